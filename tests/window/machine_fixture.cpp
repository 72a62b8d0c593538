// The machine of one form test, and the test's hands on the window.
#include "machine_fixture.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QTableWidget>
#include <QTest>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <tarnclient.h>
#include <windows.h>

#include "disk_images.h"
#include "drive_list.h"
#include "globals.h"

namespace {

// The answers given so far in this process: the platform consumes the list
// in TARNVALE_ANSWERS from its start, counting every question it asked.
std::vector<std::string> scriptedAnswers;
// Runs on across all tests of the process and is not reset in SetUp, because the platform's place
// in its answer list is not reset either.
int questionsAsked = 0;
// Byte offset in the current test's box file up to which lines were read, so each box is picked up
// once.
std::streamoff recordRead = 0;
std::vector<RecordedBox> pendingBoxes;

// Turns \t, \r and \n into control characters. After a backslash any other character stands for
// itself, so a doubled backslash gives one, and a lone backslash at the end is kept.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out.push_back(n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

unsigned TypeOf(const std::string& buttons)
{
    if (buttons == "YESNO")
        return MB_YESNO;
    if (buttons == "OKCANCEL")
        return MB_OKCANCEL;
    if (buttons == "YESNOCANCEL")
        return MB_YESNOCANCEL;
    // Unknown names count as a plain OK box, which takes no answer. A further kind of question has
    // to be added above, or the count of answers used falls behind.
    return MB_OK;
}

void ReadNewBoxes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    // No file means that no box was recorded yet, which is not an error.
    if (!in)
        return;
    in.seekg(recordRead);
    std::string line;
    while (std::getline(in, line)) {
        // Remembered after each line, so the next call continues behind it. This relies on records
        // ending in a newline.
        recordRead = in.tellg();
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string part;
        while (std::getline(fields, part, '\t'))
            f.push_back(part);
        if (f.size() < 3)
            continue;
        // The fields are buttons, caption and text. Unescaping comes after the split, since a tab
        // inside a text would otherwise cut it in two.
        RecordedBox box{Unescape(f[1]), Unescape(f[2]), TypeOf(f[0])};
        // Only boxes with a choice use up an entry of the answer list.
        if (box.type != MB_OK)
            ++questionsAsked;
        pendingBoxes.push_back(box);
    }
}

std::string RunCommand(const std::string& command, int* status)
{
    CommandResult r = RunShell(command);
    if (status)
        *status = r.status;
    return r.output;
}

} // namespace

std::string MachineForm::BinDir()
{
    std::error_code ec;
    // The helper programs are looked for beside the test executable. If the link cannot be read,
    // the result is an empty string.
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void MachineForm::SetUp()
{
    machine_ = std::make_unique<TestMachine>(BinDir() + "/tarnvale-machine");
    ASSERT_TRUE(machine_->Ready());
    temp_ = machine_->Folder();
    root_ = machine_->Root();
    work_ = machine_->File("work");
    std::filesystem::create_directories(work_);
    boxFile_ = temp_ + "/boxes.txt";

    char cwd[4096];
    oldDir_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    ASSERT_EQ(chdir(work_.c_str()), 0);
    setenv("TARNVALE_MESSAGEBOX", ("record:" + boxFile_).c_str(), 1);
    // The box file is new for this machine, so reading starts at 0.
    recordRead = 0;
    pendingBoxes.clear();

    // A connection of its own, as the 32-bit front-end.
    TarnDisconnect();
    (void)TarnSetProcessBits(32);
    ASSERT_EQ(TarnConnect(), 0) << "the machine did not start";
    // The platform keeps the process's current directory itself.
    ASSERT_TRUE(SetCurrentDirectoryA(work_.c_str()));

    // These globals outlive a test, so they are put back before the next form reads them.
    WriteDriverFile = true;
    SettingsPath[0] = '\0';
    DriveList.Clear();
    // A test that opens the dialog without choosing a file gets a cancel.
    CancelDialog();
}

void MachineForm::TearDown()
{
    // Count the questions of this test that it did not look at, so that the
    // answers of the next test line up.
    ReadNewBoxes(boxFile_);
    pendingBoxes.clear();
    // The form goes while the machine is still running and connected, so its cleanup can still
    // reach it.
    delete Form1;
    Form1 = nullptr;
    DriveList.Clear();
    TOpenDialog::SetScript(nullptr);
    TarnDisconnect();
    // Leaves the work folder before the machine's folder, which contains it, is removed.
    if (!oldDir_.empty())
        (void)chdir(oldDir_.c_str());
    machine_.reset();  // stops the machine and removes its folder
}

void MachineForm::CreateForm1()
{
    Application->CreateForm(Form1);
    // A failed ASSERT leaves only this function; the test body that called it goes on.
    ASSERT_NE(Form1, nullptr);
    created = {Form1->Left, Form1->Top, Form1->Width, Form1->Height};
    Form1->Show();
}

std::string MachineForm::MakeImage(const std::string& name)
{
    const std::string path = TempFile(name);
    // The image has 4 MiB. The partition starts at 1 MiB (2048 sectors of 512 bytes) and is 2 MiB
    // long, so it ends at 3 MiB, inside the file.
    EXPECT_TRUE(MakeSfdiskImage(path, 4u << 20, "label: dos\nstart=2048, size=4096, type=83\n")) << path;
    return path;
}

std::string MachineForm::Definition(char letter)
{
    // QueryDosDevice takes the name as "D:", without a trailing backslash.
    char name[3] = {letter, ':', '\0'};
    char buffer[1024] = {};
    if (QueryDosDeviceA(name, buffer, sizeof buffer) == 0)
        return "";
    // The buffer can hold several strings, each ended by a NUL. Returning it as a C string keeps
    // the first, the definition in force.
    return buffer;
}

bool MachineForm::IsDriverDrive(char letter)
{
    return IsDriverDefinition(Definition(letter).c_str());
}

std::string MachineForm::DriverLetters()
{
    std::string letters;
    for (char l = 'C'; l <= 'Z'; ++l)
        if (IsDriverDrive(l))
            letters.push_back(l);
    return letters;
}

void MachineForm::ChooseFile(const std::string& path)
{
    // The path is captured by value because the script runs later, at the click, when the caller's
    // string may be gone.
    TOpenDialog::SetScript([path](TOpenDialog& d) {
        d.FileName = path;
        return true;
    });
}

void MachineForm::CancelDialog()
{
    TOpenDialog::SetScript([](TOpenDialog&) { return false; });
}

void MachineForm::AnswerBoxes(const std::vector<int>& answers)
{
    // Brings questionsAsked up to date before the list is cut to it.
    ReadNewBoxes(boxFile_);
    // Entries already used keep their places, unused ones are dropped and questions that had no
    // entry are filled with "no". After 3 questions, the answers No and Yes make a list of 5, and
    // the next question reads the fourth.
    scriptedAnswers.resize(static_cast<size_t>(questionsAsked), "no");
    for (int a : answers)
        scriptedAnswers.push_back(a == IDYES ? "yes" : "no");
    std::string joined;
    for (const std::string& a : scriptedAnswers)
        joined += (joined.empty() ? "" : ",") + a;
    setenv("TARNVALE_ANSWERS", joined.c_str(), 1);
}

std::vector<RecordedBox> MachineForm::TakeBoxes()
{
    ReadNewBoxes(boxFile_);
    std::vector<RecordedBox> boxes;
    // The swap leaves pendingBoxes empty, so a box is handed out only once.
    boxes.swap(pendingBoxes);
    return boxes;
}

void MachineForm::ExpectNoBoxes()
{
    std::string shown;
    for (const RecordedBox& box : TakeBoxes())
        shown += "[" + box.caption + "] " + box.text + "\n";
    // Comparing the joined texts, not a count, puts the unexpected boxes into the failure message.
    // They are consumed here too.
    EXPECT_EQ(shown, "") << "no message box expected";
}

QTableWidget* MachineForm::Table()
{
    return static_cast<QTableWidget*>(Form1->ListView1->Widget());
}

int MachineForm::RowOf(char letter)
{
    for (int i = 0; i < Form1->ListView1->Items->Count; ++i) {
        std::string caption = Form1->ListView1->Items->Item(i)->Caption;
        if (!caption.empty() && caption[0] == letter)
            return i;
    }
    return -1;
}

std::string MachineForm::ImageOfRow(int row)
{
    // A missing row gives a text of its own, so a check for "" (a letter without an image) cannot
    // pass for a letter that is not listed.
    if (row < 0 || row >= Table()->rowCount() || !Table()->item(row, 1))
        return "<no row>";
    return Table()->item(row, 1)->text().toStdString();
}

namespace {

QPoint RowCenter(QTableWidget* table, int row)
{
    // Scrolling comes first, because the rectangle is relative to the viewport and a row outside
    // it could not be hit.
    table->scrollToItem(table->item(row, 0));
    return table->visualItemRect(table->item(row, 0)).center();
}

} // namespace

void MachineForm::LeftClickRow(int row)
{
    // RowOf gives -1 for a letter that is not listed, and that must not reach the item lookup.
    ASSERT_GE(row, 0);
    QTest::mouseClick(Table()->viewport(), Qt::LeftButton, {}, RowCenter(Table(), row));
}

void MachineForm::DoubleClickRow(int row)
{
    ASSERT_GE(row, 0);
    QTest::mouseDClick(Table()->viewport(), Qt::LeftButton, {}, RowCenter(Table(), row));
}

void MachineForm::RightClickRow(int row)
{
    ASSERT_GE(row, 0);
    QPoint p = RowCenter(Table(), row);
    QTest::mouseClick(Table()->viewport(), Qt::RightButton, {}, p);
    // The synthetic click brings no context-menu request with it, so one is sent by hand.
    // sendEvent returns after the handlers ran, so callers can check the menu at once.
    QContextMenuEvent e(QContextMenuEvent::Mouse, p, Table()->viewport()->mapToGlobal(p));
    QApplication::sendEvent(Table()->viewport(), &e);
}

std::string MachineForm::Admin(const std::string& arguments, int* status) const
{
    CommandResult r = machine_->Admin(arguments);
    if (status)
        *status = r.status;
    return r.output;
}

int MachineForm::RunTarnvale(const std::string& arguments, std::string* output) const
{
    // The child records its boxes in a file of its own, so its questions are not counted as this
    // process's. The arguments go to the shell unquoted, so "G: /tmp/a.img" arrives as two.
    int status = -1;
    // The timeout only guards against a hang; a second instance ends at once.
    std::string out = RunCommand("cd " + Quote(work_) + " && TARNVALE_MACHINE=" + Quote(root_) + " QT_QPA_PLATFORM=offscreen " +
                  "TARNVALE_MESSAGEBOX=" + Quote("record:" + temp_ + "/child-boxes.txt") + " timeout 120 " +
                  Quote(BinDir() + "/tarnvale") + " " + arguments,
              &status);
    if (output)
        *output = out;
    return status;
}
