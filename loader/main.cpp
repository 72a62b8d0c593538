// The tarnvale executable.
#include "startup.h"

int main(int argc, char** argv)
{
    return TarnvaleMain(argc, argv);
}
