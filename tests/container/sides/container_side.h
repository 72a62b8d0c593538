// One host side of the container code (POSIX, the driver's kernel side or
// the front-end's Win32 side), for the tests that run the same container
// code on every side. Each side_<name>.cpp supplies these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krvh.h"
#if !defined(KRVH_SIDE_NT) && !defined(KRVH_SIDE_WIN32)
#include "krvh_host_posix.h"  // KrvhTransfer; the side's file counts its own transfers
#else
// One host transfer the container code asked for.
struct KrvhTransfer {
    bool write;
    std::uint64_t position;  // bytes
    LONG bytes;              // requested
};
#endif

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

#if defined(KRVH_SIDE_NT) || defined(KRVH_SIDE_WIN32)
// The container code's host transfers of one file, counted (and logged in
// order while a log is set) by side_transfers.cpp. ForgetTransfers starts the
// file's count afresh: a handle value comes back after a close.
void ForgetTransfers(KRVH_FILE file);
void LogTransfers(KRVH_FILE file, std::vector<KrvhTransfer>* log);
std::uint64_t Reads(KRVH_FILE file);
std::uint64_t Writes(KRVH_FILE file);
#endif

}  // namespace side
