// Choosing the form of a run from the command line.
#include "command_line.h"

#include <cstring>

#include "text.h"

void AnsiLower(char* text)
{
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
}

void AnsiUpper(char* text)
{
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
}

namespace {

// Apart from debug, byte lengths alone decide the form: "E:" ejects, "E: D:\" takes over and "E:
// C:\a.img" mounts. letterText, imagePath and volumeText point into args and the caller's two
// buffers, which must outlive the plan.
CommandPlan ChoosePositionalForm(const CommandArgs& args, char* upperLetter, std::size_t upperLetterSize,
                                 char* upperVolume, std::size_t upperVolumeSize)
{
    CommandPlan plan;
    const int n = args.count;
    if (n == 0)
        return plan;

    // Only "debug" matters, so a cut copy of a long A1 decides the same.
    char first[8];
    CopyText(first, sizeof first, args.At(1));
    AnsiLower(first);
    if (std::strlen(args.At(1)) == 5 && std::strcmp(first, "debug") == 0) {
        plan.debugSwitch = true;
        return plan;
    }

    bool eject = false;
    std::size_t used = 0;
    for (int k = 1; k <= n; ++k) {
        const char* a = args.At(k);
        if (std::strlen(a) != 2)
            continue;
        // The entry and a terminator must fit in 260 bytes: the 86th entry starts at 255 and
        // leaves used at 258, so an 87th is only counted as dropped.
        if (used + 3 < kEjectListSize) {
            std::memcpy(plan.ejectList + used, a, 2);
            plan.ejectList[used + 2] = ';';
            used += 3;
            plan.ejectList[used] = '\0';
        } else {
            ++plan.ejectEntriesDropped;
        }
        if (k >= 2 || n == 1)
            eject = std::strlen(args.At(2)) != 3;
    }

    if (eject) {
        plan.form = CommandForm::Eject;
    } else if (std::strlen(args.At(2)) == 3) {
        plan.form = CommandForm::TakeOver;
        CopyText(upperVolume, upperVolumeSize, args.At(2));
        AnsiUpper(upperVolume);
        CopyText(upperLetter, upperLetterSize, args.At(1));
        AnsiUpper(upperLetter);
        plan.volumeText = upperVolume;
        plan.letterText = upperLetter;
    } else {
        // A lone word that is neither debug nor two bytes long also ends here, with an empty
        // imagePath from At(2).
        plan.form = CommandForm::Mount;
        CopyText(upperLetter, upperLetterSize, args.At(1));
        AnsiUpper(upperLetter);
        plan.letterText = upperLetter;
        plan.imagePath = args.At(2);
    }
    return plan;
}

} // namespace

CommandPlan ChooseCommandForm(const CommandArgs& args, char* upperLetter,
                              std::size_t upperLetterSize, char* upperVolume,
                              std::size_t upperVolumeSize)
{
    // Option words are recognised only at the front, so an image path or a
    // letter list further on keeps its meaning whatever it looks like.
    bool readOnly = false;
    int k = 1;
    for (; k <= args.count; ++k) {
        const char* a = args.At(k);
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "/?") == 0) {
            CommandPlan plan;
            plan.form = CommandForm::Help;
            return plan;
        }
        if (std::strcmp(a, "--version") == 0) {
            CommandPlan plan;
            plan.form = CommandForm::Version;
            return plan;
        }
        if (std::strcmp(a, "--read-only") == 0) {
            // Only remembered, since the form is not known yet; a --help or --version right after
            // it still decides the run.
            readOnly = true;
            continue;
        }
        if (a[0] == '-' && a[1] == '-' && ((a[2] >= 'a' && a[2] <= 'z') || (a[2] >= 'A' && a[2] <= 'Z'))) {
            CommandPlan plan;
            plan.form = CommandForm::Refused;
            plan.refusal = "unknown option";
            plan.refusedWord = a;
            return plan;
        }
        break;
    }

    // k stands at the first positional word, or at count + 1 when there is none. After one option
    // k is 2, so the second word becomes A1.
    CommandArgs rest{args.count - (k - 1), args.args + (k - 1)};
    CommandPlan plan = ChoosePositionalForm(rest, upperLetter, upperLetterSize, upperVolume, upperVolumeSize);
    if (readOnly) {
        // Without further words the form is Window, so a bare --read-only is refused too.
        if (plan.form != CommandForm::Mount) {
            CommandPlan refused;
            refused.form = CommandForm::Refused;
            refused.refusal = "--read-only needs a drive letter and an image: tarnvale --read-only E: IMAGE";
            return refused;
        }
        plan.readOnly = true;
    }
    return plan;
}
