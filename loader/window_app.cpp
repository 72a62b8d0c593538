// The window mode: the application object, the main form Form1 and its
// message loop. An exception that escapes them is shown by the
// application's standard exception display; then the program returns 0.
// Without a display that can be opened it says so and returns 1 before
// anything is done.
#include <cstdio>
#include <string>

#include <vcl/forms.h>
#include <vcl/sysutils.h>

#include "Unit1.h"
#include "startup.h"

namespace {

constexpr char kNoDisplayAdvice[] = "set DISPLAY, run it under xvfb-run, or set QT_QPA_PLATFORM=offscreen";

} // namespace

int RunWindowMode()
{
    const std::string problem = VclDisplayProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "tarnvale: no display for the window (%s): %s\n", problem.c_str(), kNoDisplayAdvice);
        return 1;
    }
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(&e);
    } catch (...) {
        const Exception e("");
        Application->ShowException(&e);
    }
    // The forms and the window system go while the front-end's globals
    // that the form observes still exist.
    DoneApplication();
    return 0;
}
