// The window mode: the application object, the main form Form1 and its
// message loop. An exception that escapes them is shown by the
// application's standard exception display; then the program returns 0.
#include <vcl/forms.h>
#include <vcl/sysutils.h>

#include "Unit1.h"
#include "startup.h"

int RunWindowMode()
{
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
