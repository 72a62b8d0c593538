// One host side of the container code (POSIX, the driver's kernel side or
// the front-end's Win32 side), for the tests that run the same container
// code on every side. Each side_<name>.cpp supplies these.
#pragma once

#include <string>

#include "krvh.h"

namespace side {

// "posix", "nt" or "win32".
extern const char* const kName;

// Brings up what the side's calls need (nothing, an in-process kernel, a
// machine of the test program's own, in a folder of its own), with any
// other state below dir; false when it cannot.
bool Start(const std::string& dir);
void Stop();

// Opens an existing host file for reading (and writing); nullptr when it
// cannot. Close releases what Open made.
KRVH_FILE Open(const std::string& path, bool writable);
// Makes a new host file (refused when one is there) and opens it for reading
// and writing; nullptr when it cannot.
KRVH_FILE Create(const std::string& path);
void Close(KRVH_FILE file);

// The started side for a test program's whole run, in a folder of its own:
// side_environment.cpp starts it before the first test and stops it after
// the last; false when it did not start.
bool Started();

// What KrvhHostRead and KrvhHostWrite report on this side where the sides
// differ by design.
struct TransferResults {
    LONG cutShortRead;  // asked 4096 bytes, 2048 left before the end of the file
    LONG readAtEnd;     // asked 4096 bytes at the end of the file
    LONG refusedWrite;  // asked 512 bytes on a file open for reading only
};
extern const TransferResults kResults;

}  // namespace side
