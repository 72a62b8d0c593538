// End to end: the front-end as scripts use it: option words, exit status,
// the lines on standard output and the reasons on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine_session.h"

namespace {

TEST(FrontEndScripts, OptionWordsAnswerWithoutStartingAMachine)
{
    MachineSession m;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* outStart;  // "" : nothing on standard output
        const char* errStart;  // "" : nothing on standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tarnvale", ""},
        {{"-h"}, 0, "Usage: tarnvale", ""},
        {{"/?"}, 0, "Usage: tarnvale", ""},
        {{"--help", "E:", "/img"}, 0, "Usage: tarnvale", ""},
        {{"--version"}, 0, "tarnvale 1.2.2013.1015\n", ""},
        {{"--bogus"}, 3, "", "tarnvale: unknown option: --bogus\n"},
        {{"--read-only", "E:"}, 3, "", "tarnvale: --read-only needs"},
    };
    for (const Case& c : cases) {
        TarnvaleRun run = m.Tarnvale(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << c.args[0] << ": " << run.out;
        if (c.outStart[0] == '\0') {
            EXPECT_EQ(run.out, "") << c.args[0];
        }
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << c.args[0] << ": " << run.err;
        if (c.errStart[0] == '\0') {
            EXPECT_EQ(run.err, "") << c.args[0];
        }
        EXPECT_TRUE(run.boxes.empty()) << c.args[0];
    }
    // No machine was booted: its root was never even made.
    EXPECT_FALSE(std::filesystem::exists(m.Root())) << "a machine started";
}

} // namespace
