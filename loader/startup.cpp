// Start-up and command line: the window, or exactly one drive operation.
#include "startup.h"

#include <cstdio>

#include <tarnclient.h>
#include <windows.h>
#include <vcl/sysutils.h>

#include "command_line.h"
#include "drive_command.h"
#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "run_report.h"
#include "takeover.h"
#include "text.h"
#include "usage.h"

namespace {

// A relative image path is made absolute against the current directory
// (and "." and ".." resolved): the driver opens the name in the object
// namespace, where only a full path can be found.
const char* FullImagePath(const char* path, char* full, std::size_t size)
{
    if (path[0] == '\0')
        return path;
    DWORD n = GetFullPathNameA(path, static_cast<DWORD>(size), full, nullptr);
    return n > 0 && n < size ? full : path;
}

void RunCommand(const CommandPlan& plan)
{
    switch (plan.form) {
    case CommandForm::Eject:
        if (plan.ejectEntriesDropped > 0) {
            char text[kMessageSize];
            FormatText(text, sizeof text, kMsgEjectListFullFormat, plan.ejectEntriesDropped);
            ReasonLine("too many drives to eject: %d beyond the first 86 are ignored", plan.ejectEntriesDropped);
            for (int i = 0; i < plan.ejectEntriesDropped; ++i)
                NoteFailed();
            ShowMessage(text);
        }
        RunDriveCommand(plan.ejectList, "", true);
        break;
    case CommandForm::Mount: {
        char full[kPathSize];
        RunDriveCommand(plan.letterText, FullImagePath(plan.imagePath, full, sizeof full), false);
        break;
    }
    case CommandForm::TakeOver:
        TakeOverCommand(plan.volumeText, plan.letterText);
        break;
    case CommandForm::Window:
    case CommandForm::Help:
    case CommandForm::Version:
    case CommandForm::Refused:
        break;
    }
}

} // namespace

int TarnvaleMain(int argc, char** argv)
{
    char upperLetter[kPathSize] = {};
    char upperVolume[kPathSize] = {};
    CommandArgs args{argc > 1 ? argc - 1 : 0, argv + 1};
    CommandPlan plan = ChooseCommandForm(args, upperLetter, sizeof upperLetter, upperVolume, sizeof upperVolume);

    // The option words are answered before anything reaches the machine.
    switch (plan.form) {
    case CommandForm::Help:
        PrintUsage(stdout);
        return 0;
    case CommandForm::Version:
        PrintVersion();
        return 0;
    case CommandForm::Refused:
        PrintRefusal(plan.refusal, plan.refusedWord);
        return 3;
    default:
        break;
    }
    ReadOnlyMount = plan.readOnly;

    // The front-end is a 32-bit program: under WOW64 on an x64 machine.
    (void)TarnSetProcessBits(32);

    if (plan.form == CommandForm::Window) {
        if (plan.debugSwitch)
            WriteDriverFile = false;
        return RunWindowMode();
    }
    // A refused registry or settings write abandons the command; without a
    // window to show it, it goes to standard error. The driver's registry
    // key is written before anything else, so the command did nothing.
    CommandMode = true;
    try {
        RunCommand(plan);
    } catch (const Exception& e) {
        std::fprintf(stderr, "tarnvale: %s; the command was abandoned\n", e.Message().c_str());
        // The same refusal comes from a machine that could not be started.
        if (TarnConnect() != 0)
            ReasonLine("no machine could be reached or started (the line above says why)");
        else
            ReasonLine("access denied: needs administrator rights (the driver's service settings cannot be written)");
        return kExitRefused;
    }
    return RunExitStatus();
}
