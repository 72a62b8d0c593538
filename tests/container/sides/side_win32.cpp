// The front-end's side of the container tests: a machine of the test
// program's own (TARNVALE_MACHINE below the test folder), host files opened
// with CreateFileA by their host path, as the front-end opens an image.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <tarnclient.h>
#include <windows.h>

#include "container_side.h"

namespace side {

const char* const kName = "win32";
// The requested count whenever ReadFile succeeds, however much it read; the
// negated count when a call fails.
const TransferResults kResults = {4096, 4096, -512};

bool Start(const std::string& dir) {
    const std::string root = dir + "/machine";
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ignored);
    setenv("TARNVALE_MACHINE", root.c_str(), 1);
    setenv("TARNVALE_MACHINE_EXE", TARNVALE_MACHINE_EXE, 1);
    return TarnConnect() == STATUS_SUCCESS;
}

void Stop() {
    TarnDisconnect();
    const std::string stop = std::string("'") + TARNVALE_MACHINE_EXE + "' stop >/dev/null 2>&1";
    (void)std::system(stop.c_str());
}

KRVH_FILE Open(const std::string& path, bool writable) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void Close(KRVH_FILE file) {
    if (file != nullptr) CloseHandle(file);
}

}  // namespace side
