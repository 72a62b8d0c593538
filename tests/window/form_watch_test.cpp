// The window against changes made outside it, and Qt's own texts in the
// window's language: the list follows a mount and an eject from the
// command line, says so when the machine stopped (and starts none) or
// started anew under it; the system dialogs' buttons are Chinese, as the
// captions are.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "disk_images.h"
#include "machine_fixture.h"

namespace {

using FormWatch = MachineForm;

// Runs the window's message loop until done() holds; false when it did not
// within the guard's time (a hang guard, far beyond what a tick needs).
bool LoopUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 300 && !done(); ++i)
        QTest::qWait(50);
    return done();
}

TEST_F(FormWatch, TheListFollowsAMountAndAnEjectFromTheCommandLine)
{
    CreateForm1();
    const std::string image = MakeImage("cli.img");
    ASSERT_EQ(RunTarnvale("G: " + image), 0);
    EXPECT_TRUE(LoopUntil([&] { return ImageOfRow(RowOf('G')).find("cli.img") != std::string::npos; }))
        << "the mounted drive shows without a click";
    ASSERT_EQ(RunTarnvale("G:"), 0);
    EXPECT_TRUE(LoopUntil([&] { return ImageOfRow(RowOf('G')).empty(); })) << "the ejected drive goes";
    ExpectNoBoxes();
}

TEST_F(FormWatch, AMachineStartedAnewUnderTheWindowIsSaidAndTheListRefilled)
{
    CreateForm1();
    const std::string image = MakeImage("gone.img");
    ASSERT_EQ(RunTarnvale("H: " + image), 0);
    ASSERT_TRUE(LoopUntil([&] { return !ImageOfRow(RowOf('H')).empty(); }));
    (void)Admin("stop");
    (void)Admin("start");
    std::vector<RecordedBox> boxes;
    EXPECT_TRUE(LoopUntil([&] {
        for (const RecordedBox& b : TakeBoxes())
            boxes.push_back(b);
        return !boxes.empty();
    }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "系统已重新启动，之前加载的盘符都已不在，列表已刷新");
    EXPECT_EQ(boxes[0].caption, "");
    EXPECT_EQ(ImageOfRow(RowOf('H')), "") << "the drive that went with the old machine is gone from the list";
}

TEST_F(FormWatch, AStoppedMachineStaysStoppedTheListSaysSoAndFollowsTheNextOne)
{
    CreateForm1();
    const std::string image = MakeImage("stopped.img");
    ASSERT_EQ(RunTarnvale("J: " + image), 0);
    ASSERT_TRUE(LoopUntil([&] { return !ImageOfRow(RowOf('J')).empty(); }));
    (void)Admin("stop");
    EXPECT_TRUE(LoopUntil([&] { return Table()->rowCount() == 1 && ImageOfRow(0) == "系统已停止，没有加载的盘符"; }))
        << "the list says the machine is gone";
    // Several looks of the list later the machine is still stopped.
    QTest::qWait(3000);
    EXPECT_NE(Admin("status").find("state\tstopped"), std::string::npos) << "the window started a machine";
    ExpectNoBoxes();

    (void)Admin("start");
    std::vector<RecordedBox> boxes;
    EXPECT_TRUE(LoopUntil([&] {
        for (const RecordedBox& b : TakeBoxes())
            boxes.push_back(b);
        return !boxes.empty();
    }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "系统已重新启动，之前加载的盘符都已不在，列表已刷新");
    EXPECT_GE(RowOf('J'), 0) << "the letters of the new machine are listed";
    EXPECT_EQ(ImageOfRow(RowOf('J')), "");
}

TEST_F(FormWatch, ALoadAfterAStopStartsAMachineWithADevicePerLetter)
{
    CreateForm1();
    const int rows = Table()->rowCount();
    (void)Admin("stop");
    ASSERT_TRUE(LoopUntil([&] { return Table()->rowCount() == 1; }));
    const std::string image = TempFile("two.img");
    ASSERT_TRUE(MakeSfdiskImage(image, 8u << 20,
                                "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=4096, type=83\n"));
    ChooseFile(image);
    Form1->Button1->Click();
    EXPECT_EQ(Table()->rowCount(), rows) << "the new machine's letters are listed";
    EXPECT_EQ(DriverLetters(), "DE") << "the driver got a device for each of them";
    // The window started this machine itself: no notice of a restart.
    QTest::qWait(2500);
    ExpectNoBoxes();
}

TEST_F(FormWatch, SystemDialogButtonsSpeakTheWindowsLanguage)
{
    // The executable's version block says Chinese (PRC), as the front-end's does.
    Application->Initialize();
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QString::fromUtf8("是(&Y)"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QString::fromUtf8("否(&N)"));
    QMessageBox ok;
    ok.setStandardButtons(QMessageBox::Ok);
    EXPECT_EQ(ok.button(QMessageBox::Ok)->text(), QString::fromUtf8("确定"));

    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取消"));
}

}  // namespace
