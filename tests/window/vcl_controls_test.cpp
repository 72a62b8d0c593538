// The visual classes of the class library on Qt's offscreen platform:
// application title, form geometry, list view selection and its events,
// popup menu arming, open dialog script, tab order, exception display.
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vcl/comctrls.h>
#include <vcl/dialogs.h>
#include <vcl/extctrls.h>
#include <vcl/forms.h>
#include <vcl/menus.h>
#include <vcl/stdctrls.h>

#include <tarnclient.h>
#include <tarnwin32.h>
#include <windows.h>

#include "temp_dir.h"

namespace {

// The visual classes need no machine. A platform call that would start one
// (Application->Initialize reads the program's version block for Qt's
// translations) finds none and fails instead, as for a program without a
// version block; every test runs on this thread.
class NoMachineStarts : public ::testing::Environment {
public:
    // An environment's SetUp runs before the first test, and no TearDown puts the old setting
    // back, so it holds for the rest of the run.
    void SetUp() override { (void)TarnSetThreadAutoStart(FALSE); }
};
// The pointer exists so that its initialiser runs before main starts the tests; googletest owns
// the object from then on, and nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const noMachineStarts =
    ::testing::AddGlobalTestEnvironment(new NoMachineStarts);

// The name starts after the last slash or backslash and ends at its first dot; its first letter
// stays as it is. So "Z:\tools\MY.LOADER.exe" gives "MY.LOADER.exe", then "MY", then "My", while
// ".hidden" and "dir/" leave nothing.
TEST(ApplicationTitle, IsTheFileNameCutAtItsFirstDotWithTheRestLowerCased)
{
    struct Case {
        const char* exePath;
        const char* title;
    };
    const Case cases[] = {
        {"/opt/tarnvale/bin/tarnvale", "tarnvale"},
        {"C:\\Program Files\\Tarnvale\\TarnVale.EXE", "Tarnvale"},
        {"Z:\\tools\\MY.LOADER.exe", "My"},
        {"relative/ABC", "Abc"},
        {"noext", "noext"},
        {".hidden", ""},
        {"dir/", ""},
        {"", ""},
        {"/x/Ünicode", "Ünicode"},  // bytes of multi-byte characters are kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultApplicationTitle(c.exePath), c.title) << c.exePath;
}

// The name of the test binary is fixed here: renaming the build target breaks this test and the
// message box titles expected further down. ExeName is searched rather than compared because its
// directory depends on the build.
TEST(ApplicationTitle, DefaultsToTheTestExecutablesName)
{
    EXPECT_EQ(Application->Title.Get(), "vcl_window_tests");
    EXPECT_NE(Application->ExeName.Get().find("vcl_window_tests"), std::string::npos);
}

// googletest builds a new fixture object for each test, so no form carries over. The tests create
// their controls with the form as owner and delete none of them; that is left to the form, as in
// the VCL.
struct FormFixture : ::testing::Test {
    TForm* form = new TForm(nullptr);
    ~FormFixture() override { delete form; }
};

TEST_F(FormFixture, ToolWindowKeepsItsClientSizeAndAddsItsFrameToTheOuterSize)
{
    form->BorderStyle = bsToolWindow;
    form->ClientWidth = 499;
    form->ClientHeight = 360;
    EXPECT_EQ(form->ClientWidth, 499);
    EXPECT_EQ(form->ClientHeight, 360);
    // The frame counts on both sides in each direction, the caption in the height alone.
    EXPECT_EQ(form->Width, 499 + 2 * form->FrameWidth());
    EXPECT_EQ(form->Height, 360 + form->CaptionHeight() + 2 * form->FrameWidth());
    EXPECT_GT(form->Height, form->ClientHeight);
    // Fixed size: the window system may not resize it.
    EXPECT_EQ(form->Widget()->minimumSize(), form->Widget()->maximumSize());

    form->Left = 37;
    form->Top = 21;
    EXPECT_EQ(form->Left, 37);
    EXPECT_EQ(form->Top, 21);
    EXPECT_EQ(form->ClientWidth, 499) << "moving keeps the size";

    // With a frame 4 wide, for example, the client width becomes 300 - 8 = 292.
    form->Width = 300;  // outer width: the client shrinks by the frame
    EXPECT_EQ(form->ClientWidth, 300 - 2 * form->FrameWidth());
}

TEST_F(FormFixture, CaptionAndFontReachTheWindowAndItsChildren)
{
    form->Caption = "Tarnvale 镜像文件加载本地工具(1.2)";
    EXPECT_EQ(form->Caption.Get(), "Tarnvale 镜像文件加载本地工具(1.2)");
    EXPECT_EQ(form->Widget()->windowTitle(), QString::fromUtf8("Tarnvale 镜像文件加载本地工具(1.2)"));

    // The button is created and parented before the font changes, so the checks below show that a
    // later change still reaches a child that already exists.
    auto* button = new TButton(form);
    button->Parent = form;
    form->Font->Name = "MS Sans Serif";
    // A negative height is the character height in pixels. At 96 dots per inch 11 pixels are 11 *
    // 72 / 96 = 8.25 points, hence the Size of 8; Qt gets the same height as a positive pixel
    // size.
    form->Font->Height = -11;
    EXPECT_EQ(form->Font->Size, 8);
    EXPECT_EQ(button->Font->Height, -11) << "children take the parent's font";
    EXPECT_EQ(button->Widget()->font().pixelSize(), 11);
    EXPECT_EQ(button->Widget()->font().family(), QString("MS Sans Serif"));
}

TEST_F(FormFixture, ChildBoundsAreInTheParentsClientArea)
{
    auto* button = new TButton(form);
    button->Parent = form;
    button->SetBounds(8, 325, 75, 25);
    button->Caption = "加载";
    // Qt's geometry is relative to the parent widget, so the parent has to be checked too before
    // the rectangle below proves a position in the client area.
    EXPECT_EQ(button->Widget()->parentWidget(), form->Widget());
    EXPECT_EQ(button->Widget()->geometry(), QRect(8, 325, 75, 25));
    EXPECT_EQ(button->Left, 8);
    EXPECT_EQ(button->Width, 75);
    EXPECT_EQ(static_cast<QPushButton*>(button->Widget())->text(), QString::fromUtf8("加载"));
}

TEST_F(FormFixture, ButtonClickFiresOnClickWithTheButtonAsSender)
{
    auto* button = new TButton(form);
    button->Parent = form;
    button->SetBounds(0, 0, 75, 25);
    std::vector<TObject*> senders;
    // The click arrives by two routes, a mouse event through Qt and a direct call of Click(), and
    // each must run the handler once. The handler refers to a local vector, so the button may not
    // be clicked after this test's body.
    button->OnClick = [&](TObject* s) { senders.push_back(s); };
    QTest::mouseClick(button->Widget(), Qt::LeftButton);
    button->Click();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0], button);
    EXPECT_EQ(senders[1], button);
}

TEST_F(FormFixture, TabOrderFollowsTabOrderValuesNotCreationOrder)
{
    const char* names[] = {"a", "b", "c", "d"};
    std::vector<TButton*> buttons;
    for (const char* n : names) {
        auto* b = new TButton(form);
        b->Parent = form;
        b->Caption = n;
        buttons.push_back(b);
    }
    // Setting TabOrder moves a button to that place and shifts the others along; it does not swap
    // two buttons. Moving d from 3 to 0 pushes a, b and c back by one, and c then goes from 3 to
    // 1.
    buttons[3]->TabOrder = 0;  // d a b c
    buttons[2]->TabOrder = 1;  // d c a b
    ASSERT_EQ(form->TabList().size(), 4u);
    EXPECT_EQ(form->TabList()[0], buttons[3]);
    EXPECT_EQ(form->TabList()[1], buttons[2]);
    EXPECT_EQ(form->TabList()[2], buttons[0]);
    EXPECT_EQ(form->TabList()[3], buttons[1]);
    // This value was never assigned: b started at 1 and was pushed back once by each of the two
    // moves.
    EXPECT_EQ(buttons[1]->TabOrder, 3);
    // Qt's focus chain follows the same order.
    QWidget* w = buttons[3]->Widget();
    for (TButton* expected : {buttons[2], buttons[0], buttons[1]}) {
        // The step comes before the test because w starts on the previous button, which takes the
        // focus itself and would end the loop at once. Widgets in the chain that take no focus are
        // passed over.
        do {
            w = w->nextInFocusChain();
        } while (w->focusPolicy() == Qt::NoFocus);
        EXPECT_EQ(w, expected->Widget());
    }
}

// A list view in report style with two columns and three rows.
struct ListFixture : FormFixture {
    // The base class part is constructed first, so the form already exists when these initialisers
    // use it as owner.
    TListView* list = new TListView(form);
    TPopupMenu* menu = new TPopupMenu(form);
    std::vector<std::string> events;

    ListFixture()
    {
        list->Parent = form;
        list->SetBounds(0, 0, 300, 200);
        list->ViewStyle = vsReport;
        list->GridLines = true;
        list->ReadOnly = true;
        TListColumn* c1 = list->Columns->Add();
        c1->Caption = "驱动器";
        c1->Width = 80;
        TListColumn* c2 = list->Columns->Add();
        c2->Caption = "镜像文件路径";
        c2->Width = 196;
        for (const char* caption : {"C:", "D:", "E:"}) {
            TListItem* item = list->Items->Add();
            item->Caption = caption;
            item->SubItems->Add(std::string("image of ") + caption);
        }
        // Each selection change is logged as a sign and the row's caption, "+D:" when the row
        // gains the selection and "-D:" when it loses it, so tests can compare the order of events
        // as plain strings.
        list->OnSelectItem = [this](TObject*, TListItem* item, bool selected) {
            events.push_back((selected ? "+" : "-") + item->Caption.Get());
        };
        list->PopupMenu = menu;
        // The menu starts disarmed; a test that wants it to open on a right click must set
        // AutoPopup itself.
        menu->AutoPopup = false;
        form->Show();
    }
    QTableWidget* Table() const { return static_cast<QTableWidget*>(list->Widget()); }
    // The rectangle is in the viewport's coordinates, not the table's, which is why clicks are
    // sent to the viewport. The row must exist, as its first cell is looked up.
    QPoint RowCenter(int row) const { return Table()->visualItemRect(Table()->item(row, 0)).center(); }
    void LeftClickRow(int row) { QTest::mouseClick(Table()->viewport(), Qt::LeftButton, {}, RowCenter(row)); }
    // A right click as the window system delivers it: the button, then the
    // context-menu request.
    void RightClickRow(int row)
    {
        QPoint p = RowCenter(row);
        QTest::mouseClick(Table()->viewport(), Qt::RightButton, {}, p);
        // The position goes in twice, once in the viewport's coordinates and once in the screen's.
        QContextMenuEvent e(QContextMenuEvent::Mouse, p, Table()->viewport()->mapToGlobal(p));
        QApplication::sendEvent(Table()->viewport(), &e);
    }
};

TEST_F(ListFixture, ShowsColumnsRowsAndGridLines)
{
    QTableWidget* t = Table();
    EXPECT_TRUE(t->showGrid());
    EXPECT_EQ(t->columnCount(), 2);
    EXPECT_EQ(t->horizontalHeaderItem(1)->text(), QString::fromUtf8("镜像文件路径"));
    EXPECT_EQ(t->columnWidth(0), 80);
    EXPECT_EQ(t->columnWidth(1), 196);
    EXPECT_EQ(t->rowCount(), 3);
    // Column 0 holds the caption, so sub-item 0 of a row appears in column 1.
    EXPECT_EQ(t->item(1, 1)->text(), QString("image of D:"));
    EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(t->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->Items->Count, 3);

    // Outside an update bracket a changed sub-item reaches the table at once.
    list->Items->Item(2)->SubItems->Put(0, "");
    EXPECT_EQ(t->item(2, 1)->text(), QString());
}

TEST_F(ListFixture, UpdateBracketDefersTheRowsUntilItsEnd)
{
    list->Items->BeginUpdate();
    list->Items->Clear();
    TListItem* item = list->Items->Add();
    item->Caption = "Z:";
    // The items and the table's rows are separate: inside the bracket the items already count 1
    // while the table still has 3 rows.
    EXPECT_EQ(list->Items->Count, 1);
    EXPECT_EQ(Table()->rowCount(), 3) << "the view still shows the old rows";
    list->Items->EndUpdate();
    // Fatal on a mismatch, because the next line dereferences the cell of row 0.
    ASSERT_EQ(Table()->rowCount(), 1);
    EXPECT_EQ(Table()->item(0, 0)->text(), QString("Z:"));
}

TEST_F(ListFixture, ClickSelectsOneRowAndReportsTheLoserBeforeTheWinner)
{
    EXPECT_EQ(list->ItemIndex, -1);
    EXPECT_EQ(list->Selected.Get(), nullptr);
    LeftClickRow(1);
    EXPECT_EQ(list->ItemIndex, 1);
    EXPECT_EQ(list->Selected.Get(), list->Items->Item(1));
    LeftClickRow(2);
    EXPECT_EQ(list->ItemIndex, 2);
    EXPECT_FALSE(list->Items->Item(1)->Selected);
    // The first click has no earlier selection to drop, so it logs one event; the second logs two.
    EXPECT_EQ(events, (std::vector<std::string>{"+D:", "-D:", "+E:"}));
}

TEST_F(ListFixture, SelectionSetInCodeFiresTheSameEventsAndClearingDropsIt)
{
    list->ItemIndex = 0;
    list->Items->Item(2)->Selected = true;
    list->Selected = nullptr;
    // Index 0 gives "+C:", selecting item 2 gives "-C:" and "+E:", and the null selection gives
    // "-E:".
    EXPECT_EQ(events, (std::vector<std::string>{"+C:", "-C:", "+E:", "-E:"}));
    EXPECT_EQ(list->ItemIndex, -1);

    list->ItemIndex = 1;
    // Selecting row 1 has just logged "+D:"; the log is emptied so that what follows shows the
    // deletion alone.
    events.clear();
    list->Items->Clear();  // deleting rows is no selection change
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(list->ItemIndex, -1);
    EXPECT_EQ(list->Selected.Get(), nullptr);
}

TEST_F(ListFixture, SelectionSurvivesARebuildOfTheRows)
{
    LeftClickRow(1);
    list->Items->BeginUpdate();
    list->Items->Item(1)->SubItems->Put(0, "");
    list->Items->EndUpdate();
    // The list's own index and Qt's selection model are checked separately, since a rebuild could
    // lose either one.
    EXPECT_EQ(list->ItemIndex, 1);
    EXPECT_TRUE(Table()->selectionModel()->isRowSelected(1, QModelIndex()));
}

TEST_F(ListFixture, RightClickMovesNoSelectionAndOpensTheMenuOnlyWhileArmed)
{
    auto* item = new TMenuItem(form);
    item->Caption = "打开盘符";
    menu->Items->Add(item);
    int popups = 0;
    menu->OnPopup = [&](TObject* s) {
        EXPECT_EQ(s, menu);
        ++popups;
    };

    RightClickRow(1);
    EXPECT_EQ(list->ItemIndex, -1) << "the right button selects nothing";
    EXPECT_EQ(popups, 0);
    EXPECT_FALSE(menu->IsOpen());

    menu->AutoPopup = true;
    RightClickRow(1);
    EXPECT_EQ(popups, 1);
    // The menu is still open after the right click has returned, so opening it does not block the
    // caller. The test has to close it itself.
    EXPECT_TRUE(menu->IsOpen());
    EXPECT_EQ(menu->PopupComponent, list);
    menu->Menu()->close();
    EXPECT_TRUE(events.empty());
}

TEST_F(ListFixture, DoubleClickFiresOnDblClick)
{
    int clicks = 0;
    list->OnDblClick = [&](TObject* s) {
        EXPECT_EQ(s, list);
        ++clicks;
    };
    // Qt's test call sends ordinary presses and releases along with the double click, yet the
    // handler must run once.
    QTest::mouseDClick(Table()->viewport(), Qt::LeftButton, {}, RowCenter(0));
    EXPECT_EQ(clicks, 1);
}

TEST_F(FormFixture, MenuItemsKeepTheirOrderAndADashMakesASeparator)
{
    auto* menu = new TPopupMenu(form);
    const char* captions[] = {"打开盘符", "-", "弹出"};
    std::vector<TMenuItem*> items;
    for (const char* c : captions) {
        auto* item = new TMenuItem(form);
        item->Caption = c;
        menu->Items->Add(item);
        items.push_back(item);
    }
    int clicked = 0;
    items[2]->OnClick = [&](TObject* s) {
        EXPECT_EQ(s, items[2]);
        ++clicked;
    };
    QList<QAction*> actions = menu->Menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("打开盘符"));
    EXPECT_FALSE(actions[0]->isSeparator());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_TRUE(items[1]->IsLine());
    // Triggering the action runs the item's handler without the menu being opened.
    actions[2]->trigger();
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(menu->Items->Count(), 3);
}

TEST_F(FormFixture, OpenDialogScriptChoosesOrCancels)
{
    auto* dialog = new TOpenDialog(form);
    // The script is static, shared by all open dialogs. It stands in for the user: it may fill in
    // the dialog, and its result becomes that of Execute().
    TOpenDialog::SetScript([](TOpenDialog& d) {
        d.FileName = "/images/disk.img";
        return true;
    });
    EXPECT_TRUE(dialog->Execute());
    EXPECT_EQ(dialog->FileName, "/images/disk.img");
    TOpenDialog::SetScript([](TOpenDialog&) { return false; });
    EXPECT_FALSE(dialog->Execute());
    // Removed again so that no later test meets this script. The checks above are non-fatal, so
    // this line is reached even when one of them fails.
    TOpenDialog::SetScript(nullptr);
}

// The sizes in the headers must agree with the bytes: a row is 2 * 3 = 6 bytes, padded to a
// multiple of four, so 8, and 14 + 40 + 8 = 62 for the file. Pixels are stored blue, green, red,
// so 0, 0, 255 is red.
TEST_F(FormFixture, ImageLoadsA24BitBitmapAndReportsClicks)
{
    // A 2 × 1 bitmap file of 24 bits per pixel: red, green.
    const unsigned char bmp[] = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,             // file header
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,           // info header
        0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 255, 0, 255, 0, 0, 0};                                // pixels, padded row
    auto* image = new TImage(form);
    image->Parent = form;
    image->SetBounds(0, 0, 10, 10);
    // Ten bytes end inside the 14-byte file header.
    EXPECT_FALSE(image->Picture->LoadFromBitmapData(bmp, 10)) << "a cut file is refused";
    ASSERT_TRUE(image->Picture->LoadFromBitmapData(bmp, sizeof bmp));
    EXPECT_EQ(image->Picture->Width(), 2);
    EXPECT_EQ(image->Picture->Height(), 1);
    EXPECT_EQ(image->Picture->BitsPerPixel(), 24);
    EXPECT_EQ(image->Picture->Image()->pixelColor(0, 0), QColor(255, 0, 0));

    int clicks = 0;
    image->OnClick = [&](TObject*) { ++clicks; };
    // The point lies outside the 2 × 1 picture but inside the 10 × 10 control, so the control's
    // area decides. The right click after it must not count.
    QTest::mouseClick(image->Widget(), Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(image->Widget(), Qt::RightButton, {}, QPoint(3, 3));
    EXPECT_EQ(clicks, 1);
}

// The boxes recorded by the platform: buttons, title, text and answer,
// tab-separated, one line each.
std::vector<std::string> RecordedBoxLines(const std::string& file)
{
    std::vector<std::string> lines;
    std::FILE* f = std::fopen(file.c_str(), "r");
    // A file that cannot be opened gives an empty list, which the caller's check of the line count
    // then reports.
    if (!f)
        return lines;
    // A line of more than 1023 bytes would come back as several entries, so recorded texts have to
    // stay shorter.
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, f)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    std::fclose(f);
    return lines;
}

TEST_F(FormFixture, ExceptionOfAHandlerGoesToTheStandardDisplayAndTheProgramGoesOn)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string record = dir.File("boxes.txt");
    // Set before the first click, so that the boxes go to the file and none waits for a user.
    setenv("TARNVALE_MESSAGEBOX", ("record:" + record).c_str(), 1);

    struct Case {
        const char* message;
        const char* shown;
    };
    // A full stop is added unless the message already ends in one; an empty message stays empty.
    const Case cases[] = {
        {"Failed to set data for NumberOfDevices", "Failed to set data for NumberOfDevices."},
        {"Already ends in a full stop.", "Already ends in a full stop."},
        {"写入失败", "写入失败."},
        {"", ""},
    };
    auto* button = new TButton(form);
    button->Parent = form;
    int after = 0;
    for (const Case& c : cases) {
        button->OnClick = [&](TObject*) { throw Exception(c.message); };
        // Called directly, so an exception the button let through would end the test here.
        button->Click();
        ++after;  // reached: the exception did not escape
    }
    EXPECT_EQ(after, 4);
    std::vector<std::string> lines = RecordedBoxLines(record);
    // Cleared before the fatal check below, which may leave the test early and would otherwise
    // keep the recording on for later tests.
    unsetenv("TARNVALE_MESSAGEBOX");
    // Fatal because the loop indexes the cases by line number.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], std::string("OK\tvcl_window_tests\t") + cases[i].shown + "\tOK");
}

// The real dialog behind a message box: the system's texts are shown as they
// are (a path with "<b>" or "&" in it is no markup), the default title for a
// box without caption, and the answer of the button the user pressed.
TEST(MessageDialog, ShowsTheTextAsItIsAndAnswersWithThePressedButton)
{
    Application->Initialize();
    // The dialog routine itself, so that no later box of this run shows one.
    TarnMessageBoxHook show = TarnSetMessageBoxHook(nullptr);
    // Setting a null hook handed back the one in place after Initialize. The loop calls it
    // directly, so it must not be null.
    ASSERT_NE(show, nullptr);

    struct Case {
        const char* text;
        const char* caption;
        UINT type;
        QMessageBox::StandardButton press;
        int answer;
        const char* title;
    };
    const Case cases[] = {
        {"加载:Z:\\tmp\\<b>x</b>.img到D：错误", nullptr, MB_OK, QMessageBox::Ok, IDOK, "Error"},
        {"选择弹出驱动器D:\u3000 & <i>", "确认弹出磁盘", MB_YESNO, QMessageBox::Yes, IDYES, "确认弹出磁盘"},
        {"没有选择驱动器，弹出磁盘E:", "弹出磁盘", MB_YESNO, QMessageBox::No, IDNO, "弹出磁盘"},
    };
    for (const Case& c : cases) {
        QString shownText;
        QString shownTitle;
        // Starts on a value other than the expected one, so a box that was never inspected cannot
        // pass.
        Qt::TextFormat shownFormat = Qt::AutoText;
        // Answers the box once its own event loop runs.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            // The dialog call blocks, so the answer has to come from the timer inside the box's
            // own event loop. Until the box is up there is no modal widget, and the handler
            // returns and tries again at the next timeout.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->button(c.press))
                return;
            // Stopped before the click, so that the handler does not run a second time while the
            // box closes.
            answer.stop();
            shownText = box->text();
            shownTitle = box->windowTitle();
            shownFormat = box->textFormat();
            box->button(c.press)->click();
        });
        // An interval of 0 fires on each pass of the event loop, and repeats until stopped.
        answer.start(0);
        EXPECT_EQ(show(nullptr, c.text, c.caption, c.type), c.answer) << c.text;
        EXPECT_EQ(shownText, QString::fromUtf8(c.text));
        EXPECT_EQ(shownFormat, Qt::PlainText) << c.text;
        EXPECT_EQ(shownTitle, QString::fromUtf8(c.title));
    }
}

}  // namespace
