// The entry of the front-end: one command form, or the window.
#pragma once

// Runs the program for argv[1..argc-1]; the process exit code: 0 for the
// window; for a command form the status of run_report.h.
int TarnvaleMain(int argc, char** argv);

// The window mode (the main window and its message loop).
int RunWindowMode();
