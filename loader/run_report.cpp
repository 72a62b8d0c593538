// What a command run did: counts for the exit status, output and reason lines.
#include "run_report.h"

#include <cstdarg>
#include <cstdio>

bool CommandMode = false;

namespace {

int done = 0;
int failed = 0;
// A reason line was printed since the last message box.
bool reasonGiven = false;

} // namespace

void NoteAttached(char letter, int partition, const char* image)
{
    ++done;
    if (CommandMode) {
        std::printf("%c:\t%d\t%s\n", letter, partition, image);
        std::fflush(stdout);
    }
}

void NoteDone()
{
    ++done;
}

void NoteFailed()
{
    ++failed;
}

int RunExitStatus()
{
    if (done == 0)
        return kExitNothing;
    return failed == 0 ? kExitDone : kExitPartly;
}

bool RunNotedAnything()
{
    return done + failed > 0;
}

void ResetRunReport()
{
    done = 0;
    failed = 0;
}

void ReasonLine(const char* format, ...)
{
    if (!CommandMode)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "tarnvale: %s\n", text);
    std::fflush(stderr);
    reasonGiven = true;
}

void ReasonAlreadyGiven()
{
    reasonGiven = true;
}

void BoxReasonLine(const char* boxText)
{
    if (CommandMode && !reasonGiven) {
        std::fprintf(stderr, "tarnvale: %s\n", boxText);
        std::fflush(stderr);
    }
    reasonGiven = false;
}
