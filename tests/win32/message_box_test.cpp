// Message boxes of a real process: the record line and the scripted answers.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "probe_runner.h"
#include "temp_dir.h"

namespace {

using tarn::win32::test::RunProgram;

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a folder.
    ASSERT_FALSE(dir_.Path().empty());
    record_ = dir_.File("boxes.txt");
  }

  // Each call starts a new probe process, so the answer script begins afresh while the record file
  // keeps growing. The result is the button's number as printed: 1 for OK, 6 for Yes, 7 for No.
  std::string Box(UINT type, const std::string& caption, const std::string& text, const std::string& answers) {
    auto r = RunProgram({WIN32_PROBE, "msgbox", std::to_string(type), caption, text},
                        {{"TARNVALE_MESSAGEBOX", "record:" + record_}, {"TARNVALE_ANSWERS", answers}});
    EXPECT_EQ(r.status, 0);
    return r.out;
  }
  std::string Record() {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir_;
  std::string record_;
};

TEST_F(MessageBoxTest, RecordsOneLinePerBoxWithTheAnswer) {
  EXPECT_EQ(Box(MB_OK, "-", "UnMOunt Err:-3", "yes"), "1\n");  // OK boxes consume no answer
  EXPECT_EQ(Box(MB_YESNO | MB_ICONQUESTION, "提示", "确定弹出吗？", "yes,no"), "6\n");
  EXPECT_EQ(Box(MB_YESNO, "提示", "second", "No"), "7\n");
  EXPECT_EQ(Box(MB_YESNO, "t", "no script", ""), "7\n");         // no answers: No
  EXPECT_EQ(Box(MB_OK, "-", "line\tone\nline two \\ end", ""), "1\n");
  // The "-" caption is recorded as an empty field. Tabs, newlines and backslashes in the text are
  // escaped, which keeps each box on one line of four tab-separated fields.
  EXPECT_EQ(Record(),
            "OK\t\tUnMOunt Err:-3\tOK\n"
            "YESNO\t提示\t确定弹出吗？\tYES\n"
            "YESNO\t提示\tsecond\tNO\n"
            "YESNO\tt\tno script\tNO\n"
            "OK\t\tline\\tone\\nline two \\\\ end\tOK\n");
}

TEST_F(MessageBoxTest, AnswersAreConsumedInOrderWithinAProcess) {
  // The final "3" asks for three boxes in one process. Spaces and case in the script are ignored:
  // " YES " gives 6, "no" gives 7.
  auto r = RunProgram({WIN32_PROBE, "msgbox", std::to_string(MB_YESNO), "q", "eject?", "3"},
                      {{"TARNVALE_MESSAGEBOX", "record:" + record_}, {"TARNVALE_ANSWERS", " YES ,no"}});
  EXPECT_EQ(r.out, "6\n7\n7\n");  // the third finds the list used up: No
  EXPECT_EQ(Record(), "YESNO\tq\teject?\tYES\nYESNO\tq\teject?\tNO\nYESNO\tq\teject?\tNO\n");
}

TEST_F(MessageBoxTest, UnwritableRecordFileGivesZero) {
  // The folder "missing" is not created, so the record cannot be written and the box returns 0 in
  // place of OK's 1.
  auto r = RunProgram({WIN32_PROBE, "msgbox", "0", "-", "x"},
                      {{"TARNVALE_MESSAGEBOX", "record:" + dir_.File("missing/boxes.txt")}});
  EXPECT_EQ(r.out, "0\n");
}

}  // namespace
