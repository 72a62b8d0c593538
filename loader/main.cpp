// The tarnvale executable.
#include "startup.h"

#ifdef _WIN32
#include <cstdio>

#include <windows.h>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // A window program has no console of its own: the lines of the command
    // forms go to the console of the command prompt that started it.
    if (argc > 1 && AttachConsole(ATTACH_PARENT_PROCESS)) {
        (void)std::freopen("CONOUT$", "w", stdout);
        (void)std::freopen("CONOUT$", "w", stderr);
    }
#endif
    return TarnvaleMain(argc, argv);
}
