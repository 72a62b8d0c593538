// The window mode: the application object, the main form Form1 and its
// message loop. An exception that escapes them is shown by the
// application's standard exception display; then the program returns 0.
#include <cstdio>
#include <cstdlib>

#include <vcl/forms.h>
#include <vcl/sysutils.h>

#include "Unit1.h"
#include "startup.h"

namespace {

// Without any display Qt aborts the process; say what is missing instead.
bool HasDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

} // namespace

int RunWindowMode()
{
    if (!HasDisplay()) {
        std::fprintf(stderr, "tarnvale: no display for the window: set DISPLAY, run it under xvfb-run, "
                             "or set QT_QPA_PLATFORM=offscreen\n");
        return 0;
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
