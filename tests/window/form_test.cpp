// TForm1 against a machine started for each test: what every handler does
// to the machine's drives, to the list and to the settings file, the eject
// questions and their answers, and the arming of the popup menu.
#include <QMenu>
#include <QTest>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

#include "machine_fixture.h"
#include "takeover.h"

namespace {

// The tests put a form in front of a private machine, act on it with button clicks and mouse
// events, and compare three views of the result: the drive definitions, the cells of the table and
// the recorded message boxes. What the window reads on opening, such as extra volumes or
// autorun.ini, has to exist before CreateForm1. The file for the open dialog and the answers to
// questions have to be set before the click that needs them. TakeBoxes hands over each box once,
// so a later call sees only newer boxes. Loading and ejecting refill the list and drop the
// selection, which is why rows are looked up by letter and clicked again.
constexpr char kSpaces[] = "\u3000\u3000\u3000\u3000\u3000";

// Captions are compared whole, so the padding counts: 'D' gives "D:" followed by five ideographic
// spaces (U+3000), not ASCII blanks.
std::string CaptionOf(char letter)
{
    return std::string(1, letter) + ":" + kSpaces;
}

std::string ReadText(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so a caller's comparison with expected
    // text fails instead of the read.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The image as the open dialog names it: a Win32 path on Z:, the host's
// root.
std::string DialogName(const std::string& hostPath)
{
    // The path must be absolute: "/tmp/a.img" becomes "Z:\tmp\a.img". Without the leading slash
    // the name would be relative to the current directory of Z:.
    std::string name = "Z:" + hostPath;
    for (char& c : name)
        if (c == '/')
            c = '\\';
    return name;
}

using FormOnMachine = MachineForm;

TEST_F(FormOnMachine, StartShowsEveryLetterThatCanTakeAnImageAndCentresTheWindow)
{
    CreateForm1();
    // A fresh machine has C: (system) and Z: (host root), both fixed.
    ASSERT_EQ(Form1->ListView1->Items->Count, 22);
    // D to Y are 22 letters, so with C: and Z: left out row 0 is D and row 21 is Y.
    EXPECT_EQ(Form1->ListView1->Items->Item(0)->Caption.Get(), CaptionOf('D'));
    EXPECT_EQ(Form1->ListView1->Items->Item(21)->Caption.Get(), CaptionOf('Y'));
    EXPECT_EQ(ImageOfRow(0), "");
    EXPECT_EQ(Table()->item(0, 0)->text(), QString::fromStdString(CaptionOf('D')));
    // 499 plus a 3-pixel frame on each side makes an outer width of 505.
    EXPECT_EQ(created.width, 499 + 2 * 3) << "a tool window's frame";
    EXPECT_EQ(created.left, (Screen->Width - created.width) / 2);
    EXPECT_EQ(created.top, (Screen->Height - created.height) / 2);
    EXPECT_FALSE(Application->Terminated()) << "the first instance stays";
    ExpectNoBoxes();
}

TEST_F(FormOnMachine, LoadMountsFromTheFirstRowOrFromTheSelectedOne)
{
    const std::string first = MakeImage("first.img");
    const std::string second = MakeImage("second.img");
    CreateForm1();

    ChooseFile(first);
    Form1->Button1->Click();
    // Nothing was selected, so the first row, D:, took the image.
    EXPECT_EQ(DriverLetters(), "D");
    EXPECT_EQ(ImageOfRow(RowOf('D')), "\\??\\" + first);

    // E: is the next free letter here, so a mount at H: can only come from the selection.
    LeftClickRow(RowOf('H'));
    ChooseFile(second);
    Form1->Button1->Click();
    EXPECT_EQ(DriverLetters(), "DH");
    EXPECT_EQ(ImageOfRow(RowOf('H')), "\\??\\" + second);
    EXPECT_EQ(Form1->ListView1->ItemIndex, -1) << "the list was filled again";
    ExpectNoBoxes();
}

// The device count that the driver installation wrote for the driver.
DWORD NumberOfDevices()
{
    HKEY key = nullptr;
    // Without the driver's key the result is 0, which cannot pass for the 22 devices expected
    // below.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnDisk\\Parameters", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LSTATUS r = RegQueryValueExA(key, "NumberOfDevices", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A missing value, one of another type or one too large for a DWORD also counts as 0.
    return r == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

TEST_F(FormOnMachine, LoadInstallsTheDriverWithOneDevicePerRow)
{
    // A network drive is listed like a free letter but opens: the rows
    // (22) and the letters that do not open (21) differ.
    const std::string share = TempFile("share");
    std::filesystem::create_directories(share);
    int status = -1;
    // R: was already listed as a free letter, so adding it as a network drive leaves the row count
    // at 22.
    const std::string added = Admin("add-volume R: --type remote --dir " + share, &status);
    ASSERT_EQ(status, 0) << added;
    CreateForm1();
    ASSERT_EQ(Form1->ListView1->Items->Count, 22);
    ASSERT_GE(RowOf('R'), 0);
    HANDLE r = CreateFileA("\\\\.\\R:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE) << "the network drive opens";
    CloseHandle(r);
    ChooseFile(MakeImage("a.img"));
    Form1->Button1->Click();
    // The count follows the rows of the list. Counting the letters that fail to open would give
    // 21, because R: opens.
    EXPECT_EQ(NumberOfDevices(), 22u);
    EXPECT_EQ(DriverLetters(), "D");
}

TEST_F(FormOnMachine, DoubleClickLoadsLikeTheButton)
{
    const std::string image = MakeImage("a.img");
    CreateForm1();
    ChooseFile(image);
    // No row is selected beforehand. If the double click did not select I: first, the image would
    // land on D:.
    DoubleClickRow(RowOf('I'));
    EXPECT_EQ(DriverLetters(), "I") << "the double click selected the row it hit";
}

TEST_F(FormOnMachine, WithNoRowAtAllLoadStartsAtTheFirstLetter)
{
    // Every letter a local disk: the list has no row.
    for (char l = 'D'; l <= 'Y'; ++l) {
        const std::string folder = TempFile(std::string("volume-") + l);
        std::filesystem::create_directories(folder);
        int status = -1;
        const std::string added = Admin(std::string("add-volume ") + l + ": --type fixed --dir " + folder, &status);
        // One volume that could not be added would leave a row in the list, so the test stops at
        // the first failure.
        ASSERT_EQ(status, 0) << added;
    }
    const std::string image = MakeImage("a.img");
    CreateForm1();
    ASSERT_EQ(Form1->ListView1->Items->Count, 0);
    ChooseFile(image);
    Form1->Button1->Click();
    std::vector<RecordedBox> boxes = TakeBoxes();
    // back() on an empty vector is undefined, so this check has to stop the test before the next
    // line.
    ASSERT_FALSE(boxes.empty());
    // The text says that loading to C: failed because the letter is in use. Only the last box is
    // checked, so earlier ones may exist.
    EXPECT_EQ(boxes.back().text, "加载:" + image + "到C：错误:盘符占用") << "tried from C: on, no letter was free";
    EXPECT_EQ(DriverLetters(), "");
}

TEST_F(FormOnMachine, ImageAlreadyShownIsRefusedAndTheListStillRebuilt)
{
    const std::string image = MakeImage("a.img");
    CreateForm1();
    ChooseFile(image);
    Form1->Button1->Click();
    ASSERT_EQ(DriverLetters(), "D");

    // A different, free row is selected, so the refusal comes from the image and not from an
    // occupied letter.
    LeftClickRow(RowOf('K'));
    ChooseFile(image);
    Form1->Button1->Click();
    EXPECT_EQ(DriverLetters(), "D") << "nothing more is mounted";
    std::vector<RecordedBox> boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "");
    // The text says that the file is already loaded and cannot be loaded again.
    EXPECT_EQ(boxes[0].text, "文件已经加载，不能重复加载");
    EXPECT_EQ(boxes[0].type, static_cast<unsigned>(MB_OK));
    EXPECT_EQ(Form1->ListView1->ItemIndex, -1) << "the list was filled again";
}

TEST_F(FormOnMachine, CancelledDialogChangesNothing)
{
    CreateForm1();
    LeftClickRow(3);
    // The item's address is kept because a refilled list would show the same captions and could
    // not be told apart by text.
    TListItem* before = Form1->ListView1->Items->Item(0);
    CancelDialog();
    Form1->Button1->Click();
    EXPECT_EQ(Form1->ListView1->ItemIndex, 3);
    EXPECT_EQ(Form1->ListView1->Items->Item(0), before) << "the list was not filled again";
    // The driver is installed as part of a load, so a cancelled dialog has to return before that
    // step.
    EXPECT_EQ(Admin("services").find("TarnDisk"), std::string::npos) << "no driver installed";
    ExpectNoBoxes();
}

TEST_F(FormOnMachine, SelectedDriveIsEjectedOnlyAfterYes)
{
    const std::string image = MakeImage("a.img");
    CreateForm1();
    ChooseFile(image);
    Form1->Button1->Click();
    ASSERT_EQ(DriverLetters(), "D");

    // The load refilled the list and cleared the selection, so D: has to be clicked before it can
    // be ejected.
    LeftClickRow(RowOf('D'));
    AnswerBoxes({IDNO});
    Form1->Button2->Click();
    EXPECT_EQ(DriverLetters(), "D");
    // Taking the box here also empties the record, so the count at the end of the test covers the
    // second question alone.
    std::vector<RecordedBox> boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "确认弹出磁盘");
    EXPECT_EQ(boxes[0].text, "选择弹出驱动器" + CaptionOf('D'));
    // The mask keeps only the button set and drops icon and default-button bits.
    EXPECT_EQ(boxes[0].type & MB_TYPEMASK, static_cast<unsigned>(MB_YESNO));

    LeftClickRow(RowOf('D'));
    AnswerBoxes({IDYES});
    Form1->Button2->Click();
    EXPECT_EQ(DriverLetters(), "");
    EXPECT_EQ(ImageOfRow(RowOf('D')), "");
    EXPECT_EQ(TakeBoxes().size(), 1u);
}

TEST_F(FormOnMachine, WithoutSelectionEachDriverDriveIsOfferedUntilAYes)
{
    CreateForm1();
    for (const char* name : {"a.img", "b.img", "c.img"}) {
        // With no selection each load takes the next free letter, so the three images land on D:,
        // E: and F: in turn.
        ChooseFile(MakeImage(name));
        Form1->Button1->Click();
    }
    ASSERT_EQ(DriverLetters(), "DEF");

    // No goes to D: and Yes to E:. F: has no answer queued because it must not be asked about.
    AnswerBoxes({IDNO, IDYES});
    Form1->Button2->Click();
    EXPECT_EQ(DriverLetters(), "DF") << "only the second drive is ejected";
    std::vector<RecordedBox> boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u) << "no further drive is offered after the Yes";
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].caption, "弹出磁盘");
        // The string literal is indexed by question: 0 gives D, 1 gives E. The size check above
        // keeps i within these two.
        EXPECT_EQ(boxes[i].text, "没有选择驱动器，弹出磁盘" + CaptionOf("DE"[i]));
    }
}

TEST_F(FormOnMachine, EjectWithAnOrdinaryRowSelectedAsksNothingButRebuildsTheList)
{
    ChooseFile(MakeImage("a.img"));
    CreateForm1();
    Form1->Button1->Click();
    // M: is a free letter with nothing mounted, so there is nothing to confirm although D: could
    // be ejected.
    LeftClickRow(RowOf('M'));
    Form1->Button2->Click();
    ExpectNoBoxes();
    EXPECT_EQ(DriverLetters(), "D");
    // The cleared selection is the sign that the list was refilled.
    EXPECT_EQ(Form1->ListView1->ItemIndex, -1);
}

TEST_F(FormOnMachine, DriveInUseIsNotEjectedAndSaysSo)
{
    ChooseFile(MakeImage("a.img"));
    CreateForm1();
    Form1->Button1->Click();
    ASSERT_EQ(DriverLetters(), "D");
    // An open handle on the volume is what makes the eject fail, so it must stay open across the
    // click.
    HANDLE busy = CreateFileA("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);

    LeftClickRow(RowOf('D'));
    AnswerBoxes({IDYES});
    Form1->Button2->Click();
    // Closed before the checks, because a failing ASSERT leaves the test early and would skip a
    // later close.
    CloseHandle(busy);
    EXPECT_EQ(DriverLetters(), "D");
    std::vector<RecordedBox> boxes = TakeBoxes();
    // The first box is the question, the second the refusal.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].caption, "");
    // The text says that the disk cannot be ejected and asks to close all access to it first.
    EXPECT_EQ(boxes[1].text, "磁盘不能弹出，请关闭对该磁盘的访问，再弹出！");
    EXPECT_EQ(ImageOfRow(RowOf('D')).empty(), false);
}

TEST_F(FormOnMachine, EjectOfAVolumeTakenOverAtItsOwnLetterGivesTheLetterBack)
{
    const std::string volume = MakeImage("volume.img");
    int status = -1;
    const std::string added = Admin("add-volume X: --type fixed --file " + volume, &status);
    ASSERT_EQ(status, 0) << added;
    // Read before the takeover, which replaces the definition of X:. It is the reference for both
    // the list and the restored letter.
    const std::string own = Definition('X');
    ASSERT_FALSE(own.empty());
    TakeOverCommand("X:\\", "X:\\");
    ASSERT_TRUE(IsDriverDrive('X'));

    CreateForm1();
    ASSERT_GE(RowOf('X'), 0);
    EXPECT_EQ(ImageOfRow(RowOf('X')), own) << "the list shows the volume's device";
    LeftClickRow(RowOf('X'));
    AnswerBoxes({IDYES});
    Form1->Button2->Click();
    EXPECT_FALSE(IsDriverDrive('X'));
    // The letter must get back exactly the definition it had, not merely stop being a driver
    // drive.
    EXPECT_EQ(Definition('X'), own);
    EXPECT_LT(RowOf('X'), 0) << "X: is a local disk again, not listed";
}

TEST_F(FormOnMachine, MenuComesUpOnlyAfterASelectionChange)
{
    CreateForm1();
    TPopupMenu* menu = Form1->PopupMenu1;
    RightClickRow(0);
    EXPECT_FALSE(menu->IsOpen()) << "no row was ever selected";

    LeftClickRow(1);
    EXPECT_TRUE(menu->AutoPopup);
    RightClickRow(1);
    EXPECT_TRUE(menu->IsOpen());
    EXPECT_FALSE(menu->AutoPopup);
    // An open menu would make the next IsOpen check true whatever the second right click did.
    menu->Menu()->close();

    RightClickRow(1);
    EXPECT_FALSE(menu->IsOpen()) << "used once: another selection change is needed";
    // Row 2 and not row 1, since clicking the row that is already selected would not change the
    // selection.
    LeftClickRow(2);
    RightClickRow(2);
    EXPECT_TRUE(menu->IsOpen());
    menu->Menu()->close();
}

TEST_F(FormOnMachine, MenuEjectDisarmsTheMenuAndEjectsTheSelectedDrive)
{
    ChooseFile(MakeImage("a.img"));
    CreateForm1();
    Form1->Button1->Click();
    LeftClickRow(RowOf('D'));
    ASSERT_TRUE(Form1->PopupMenu1->AutoPopup);
    AnswerBoxes({IDYES});
    // Triggering the action directly never opens the menu, so the disarming seen below comes from
    // the eject handler and not from the popup.
    Form1->N1->Action()->trigger();
    EXPECT_FALSE(Form1->PopupMenu1->AutoPopup);
    EXPECT_EQ(DriverLetters(), "");
    ASSERT_EQ(TakeBoxes().size(), 1u);
}

TEST_F(FormOnMachine, SaveWritesTheDriverDrivesAndClearDeletesTheFile)
{
    const std::string settings = Work() + "/autorun.ini";
    CreateForm1();
    Form1->Button5->Click();  // no file yet: nothing happens
    ExpectNoBoxes();

    const std::string a = DialogName(MakeImage("a.img"));
    LeftClickRow(RowOf('G'));
    ChooseFile(a);
    Form1->Button1->Click();
    ASSERT_EQ(DriverLetters(), "G");
    Form1->Button4->Click();
    const std::string saved = ReadText(settings);
    EXPECT_NE(saved.find("[Auto]"), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::to_string(RowOf('G')) + "=G:;" + a), std::string::npos) << saved;

    Form1->Button5->Click();
    EXPECT_FALSE(std::ifstream(settings).good()) << "the file is gone";
    ExpectNoBoxes();
}

TEST_F(FormOnMachine, SavedMountsAreRedoneWhenTheWindowOpens)
{
    const std::string a = DialogName(MakeImage("a.img"));
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // whole before the form opens. Key 4 is not the row of J:, which is 6, so the letter in the
    // value decides where the image goes.
    std::ofstream(Work() + "/autorun.ini") << "[Auto]\r\n4=J:;" << a << "\r\n";
    CreateForm1();
    EXPECT_EQ(DriverLetters(), "J");
    EXPECT_EQ(ImageOfRow(RowOf('J')), "\\??\\" + a);
}

TEST_F(FormOnMachine, SecondInstanceEndsByItselfAfterRedoingTheSavedMounts)
{
    const std::string a = DialogName(MakeImage("a.img"));
    std::ofstream(Work() + "/autorun.ini") << "[Auto]\r\n0=K:;" << a << "\r\n";
    // This process holds the mutex of a running "tarnvale".
    HANDLE first = CreateMutexA(nullptr, FALSE, "tarnvale");
    ASSERT_NE(first, nullptr);
    std::string output;
    // The mutex handle stays open for the whole run, since the child must find the name in use
    // when it starts.
    EXPECT_EQ(RunTarnvale("", &output), 0) << output;
    CloseHandle(first);
    EXPECT_EQ(DriverLetters(), "K");
}

// A host program standing in for the browser or the file manager: writes
// its arguments, one per line, to a file (renamed into place when whole).
std::string MakeOpener(const std::string& script, const std::string& out)
{
    // The path stands between single quotes in the script, so blanks are fine but a single quote
    // in it would end the string.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << ".tmp' && mv '" << out << ".tmp' '"
                          << out << "'\n";
    // A newly written file has no execute permission, and the script is started as a program.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// Waits for a file that a started program writes. The limit only guards
// against a hang.
std::string WaitForFile(const std::string& path)
{
    // 600 waits of 50 ms make 30 seconds at most. qWait keeps Qt's events running meanwhile. After
    // a timeout the text is empty and the caller's comparison fails.
    for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i)
        QTest::qWait(50);
    return ReadText(path);
}

TEST_F(FormOnMachine, BannerClickOpensTheWebAddressInTheBrowser)
{
    const std::string out = TempFile("browser.txt");
    setenv("TARNVALE_URL_OPENER", MakeOpener(TempFile("browser.sh"), out).c_str(), 1);
    CreateForm1();
    QTest::mouseClick(Form1->Image1->Widget(), Qt::LeftButton, {}, QPoint(100, 30));
    // One line means that the opener got exactly one argument, the address.
    EXPECT_EQ(WaitForFile(out), std::string(BannerWebAddress) + "\n");
    // The variable belongs to the process and the script to this test's folder, so it must not
    // reach later tests. The check above is an EXPECT, which does not return early.
    unsetenv("TARNVALE_URL_OPENER");
}

TEST_F(FormOnMachine, OpenDriveShowsTheSelectedDriveInTheShell)
{
    const std::string folder = TempFile("drive-m");
    std::filesystem::create_directories(folder);
    // The [Drives] section maps M: to a host folder, and that folder is what the opener receives
    // in place of the drive letter.
    std::ofstream(Root() + "/programs.ini") << "[Drives]\r\nM=" << folder << "\r\n";
    const std::string out = TempFile("shell.txt");
    setenv("TARNVALE_FILE_OPENER", MakeOpener(TempFile("shell.sh"), out).c_str(), 1);
    CreateForm1();
    LeftClickRow(RowOf('M'));
    Form1->N3->Action()->trigger();
    EXPECT_EQ(WaitForFile(out), folder + "\n");
    unsetenv("TARNVALE_FILE_OPENER");
}

}  // namespace
