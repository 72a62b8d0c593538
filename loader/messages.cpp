// Message boxes of the front-end: no owner window, no caption, OK only.
#include <windows.h>

#include "mount_io.h"
#include "run_report.h"

void ShowMessage(const char* text)
{
    BoxReasonLine(text);
    MessageBoxA(nullptr, text, nullptr, MB_OK);
}
