// Start-up and command line: the window, or exactly one drive operation.
#include "startup.h"

#include <cstdio>

#include <tarnclient.h>
#include <vcl/sysutils.h>

#include "command_line.h"
#include "drive_command.h"
#include "globals.h"
#include "messages.h"
#include "mount_io.h"
#include "takeover.h"
#include "text.h"
#include "usage.h"

namespace {

void RunCommand(const CommandPlan& plan)
{
    switch (plan.form) {
    case CommandForm::Eject:
        if (plan.ejectEntriesDropped > 0) {
            char text[kMessageSize];
            FormatText(text, sizeof text, kMsgEjectListFullFormat, plan.ejectEntriesDropped);
            ShowMessage(text);
        }
        RunDriveCommand(plan.ejectList, "", true);
        break;
    case CommandForm::Mount:
        RunDriveCommand(plan.letterText, plan.imagePath, false);
        break;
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
    // window to show it, it goes to standard error.
    try {
        RunCommand(plan);
    } catch (const Exception& e) {
        std::fprintf(stderr, "tarnvale: %s; the command was abandoned\n", e.Message().c_str());
    }
    return 0;
}
