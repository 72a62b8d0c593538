// Choosing the command form from the byte lengths of the arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace {

// The plan together with the two buffers handed to ChooseCommandForm, held in one object so that
// the buffers live as long as the plan is read.
struct Chosen {
    CommandPlan plan;
    char letter[kPathSize] = {};
    char volume[kPathSize] = {};
};

// Fills the caller's object in place instead of returning one, so the buffers keep the addresses
// that ChooseCommandForm was given.
void Choose(const std::vector<std::string>& words, Chosen& out)
{
    // These pointers borrow from the strings in words and hold only while that list lives. A
    // caller passing a temporary list should afterwards read only text kept in the buffers, as the
    // long-letter test does.
    std::vector<const char*> args;
    for (const std::string& w : words)
        args.push_back(w.c_str());
    // The count covers the arguments alone, with no program name in front; an empty list gives a
    // count of 0.
    CommandArgs a{static_cast<int>(args.size()), args.data()};
    out.plan = ChooseCommandForm(a, out.letter, sizeof out.letter, out.volume, sizeof out.volume);
}

// One command line and the plan expected of it. The form decides which text columns are compared,
// so a column left "" for another form is not checked.
struct FormCase {
    std::vector<std::string> args;
    CommandForm form;
    bool debug;
    // Each entry ends in a semicolon and keeps its case: "x:" gives "x:;", while a mount turns
    // "e:" into "E:".
    const char* ejectList;  // eject form
    const char* letter;     // mount / takeover
    const char* second;     // mount: the path; takeover: the volume
};

TEST(CommandLine, TypicalCommandLinesFallIntoTheirForms)
{
    // Two-byte words make an eject list, even "12", which is no letter. In X: /img Y: the
    // four-byte word is left out, giving "X:;Y:;". A three-byte second word makes a takeover, even
    // with Y: after it. The word debug counts in any case, but only in first place and only whole.
    const FormCase cases[] = {
        {{}, CommandForm::Window, false, "", "", ""},
        {{"debug"}, CommandForm::Window, true, "", "", ""},
        {{"DeBuG", "X:", "/img"}, CommandForm::Window, true, "", "", ""},
        {{"X:", "debug"}, CommandForm::Mount, false, "", "X:", "debug"},
        {{"debugger"}, CommandForm::Mount, false, "", "DEBUGGER", ""},
        {{"x:"}, CommandForm::Eject, false, "x:;", "", ""},
        {{"X:", "Y:"}, CommandForm::Eject, false, "X:;Y:;", "", ""},
        {{"12"}, CommandForm::Eject, false, "12;", "", ""},
        {{"e:", "/images/disk.img"}, CommandForm::Mount, false, "", "E:", "/images/disk.img"},
        {{"E:", "c:\\"}, CommandForm::TakeOver, false, "", "E:", "C:\\"},
        {{"d:\\", "d:\\"}, CommandForm::TakeOver, false, "", "D:\\", "D:\\"},
        {{"X:", "/img", "Y:"}, CommandForm::Eject, false, "X:;Y:;", "", ""},
        {{"/img", "Y:"}, CommandForm::Eject, false, "Y:;", "", ""},
        {{"X:", "C:\\", "Y:"}, CommandForm::TakeOver, false, "", "X:", "C:\\"},
        {{"image.img"}, CommandForm::Mount, false, "", "IMAGE.IMG", ""},
        {{"X:", ""}, CommandForm::Mount, false, "", "X:", ""},
    };
    for (const FormCase& c : cases) {
        // A new object for each row starts with zeroed buffers, so no text from the row before can
        // satisfy a comparison.
        Chosen chosen;
        Choose(c.args, chosen);
        std::string label = c.args.empty() ? "(none)" : c.args[0] + " ... (" + std::to_string(c.args.size()) + ")";
        EXPECT_EQ(chosen.plan.form, c.form) << label;
        EXPECT_EQ(chosen.plan.debugSwitch, c.debug) << label;
        if (c.form == CommandForm::Eject) {
            EXPECT_STREQ(chosen.plan.ejectList, c.ejectList) << label;
        }
        if (c.form == CommandForm::Mount) {
            EXPECT_STREQ(chosen.plan.letterText, c.letter) << label;
            EXPECT_STREQ(chosen.plan.imagePath, c.second) << label;
        }
        if (c.form == CommandForm::TakeOver) {
            EXPECT_STREQ(chosen.plan.letterText, c.letter) << label;
            EXPECT_STREQ(chosen.plan.volumeText, c.second) << label;
        }
    }
}

TEST(CommandLine, EjectListHoldsEightySixEntriesAndCountsTheRest)
{
    // 86 entries of three bytes fill 258 characters; the other 90 - 86 = 4 are counted, not
    // stored.
    std::vector<std::string> words(90, "Q:");
    Chosen chosen;
    Choose(words, chosen);
    EXPECT_EQ(chosen.plan.form, CommandForm::Eject);
    EXPECT_EQ(std::string(chosen.plan.ejectList).size(), 86u * 3u);
    EXPECT_EQ(chosen.plan.ejectEntriesDropped, 4);
}

TEST(CommandLine, LongLetterTextIsCutNotOverrun)
{
    std::string huge(10000, 'k');
    Chosen chosen;
    Choose({huge, "/img"}, chosen);
    EXPECT_EQ(chosen.plan.form, CommandForm::Mount);
    // One byte of the buffer is left for the terminator, and the part that is kept is still
    // upper-cased.
    EXPECT_EQ(std::string(chosen.plan.letterText), std::string(kPathSize - 1, 'K'));
}

} // namespace

namespace {

struct OptionCase {
    std::vector<std::string> args;
    CommandForm form;
    // Compared for every row: a refused or version command expects false even when --read-only was
    // given.
    bool readOnly;
    const char* letter;  // mount
    const char* path;    // mount
};

TEST(CommandLine, LeadingOptionWordsComeBeforeTheFormScan)
{
    // Leading options are taken off first and the remaining words choose the form, so --read-only
    // e: /img mounts like e: /img. Help and version win over whatever follows them. An unknown
    // word such as --bogus is refused, but -x and -- are two bytes long and fall to eject, and
    // -help becomes a mount's letter text.
    const OptionCase cases[] = {
        {{"--help"}, CommandForm::Help, false, "", ""},
        {{"-h"}, CommandForm::Help, false, "", ""},
        {{"/?"}, CommandForm::Help, false, "", ""},
        {{"--version"}, CommandForm::Version, false, "", ""},
        {{"--help", "E:", "/img"}, CommandForm::Help, false, "", ""},
        {{"--read-only", "--version"}, CommandForm::Version, false, "", ""},
        {{"--read-only", "e:", "/img"}, CommandForm::Mount, true, "E:", "/img"},
        {{"--read-only", "--read-only", "E:", "/img"}, CommandForm::Mount, true, "E:", "/img"},
        // A read-only eject, takeover or window serves nobody.
        {{"--read-only", "E:"}, CommandForm::Refused, false, "", ""},
        {{"--read-only", "X:", "D:\\"}, CommandForm::Refused, false, "", ""},
        {{"--read-only"}, CommandForm::Refused, false, "", ""},
        {{"--read-only", "debug"}, CommandForm::Refused, false, "", ""},
        {{"--bogus", "E:"}, CommandForm::Refused, false, "", ""},
        // Options count only at the front: later words keep their meaning.
        {{"E:", "--help"}, CommandForm::Mount, false, "E:", "--help"},
        {{"E:", "-h"}, CommandForm::Eject, false, "", ""},
        {{"E:", "/img", "--read-only"}, CommandForm::Mount, false, "E:", "/img"},
        {{"-x"}, CommandForm::Eject, false, "", ""},
        {{"--"}, CommandForm::Eject, false, "", ""},
        {{"-help"}, CommandForm::Mount, false, "-HELP", ""},
    };
    for (const OptionCase& c : cases) {
        Chosen chosen;
        Choose(c.args, chosen);
        std::string label;
        // The label joins all the words, since many rows begin with the same one.
        for (const std::string& a : c.args)
            label += a + " ";
        EXPECT_EQ(chosen.plan.form, c.form) << label;
        EXPECT_EQ(chosen.plan.readOnly, c.readOnly) << label;
        if (c.form == CommandForm::Mount) {
            EXPECT_STREQ(chosen.plan.letterText, c.letter) << label;
            EXPECT_STREQ(chosen.plan.imagePath, c.path) << label;
        }
        // A refusal must carry some text; its wording is left open here.
        if (c.form == CommandForm::Refused) {
            EXPECT_STRNE(chosen.plan.refusal, "") << label;
        }
    }
}

} // namespace
