// The front-end's side of the container tests: a machine of the test
// program's own (a TestMachine), host files opened
// with CreateFileA by their host path, as the front-end opens an image.
#include <memory>
#include <string>

#include <tarnclient.h>
#include <windows.h>

#include "container_side.h"
#include "test_machine.h"

namespace side {

const char* const kName = "win32";
// The requested count whenever ReadFile succeeds, however much it read; the
// negated count when a call fails.
const TransferResults kResults = {4096, 4096, -512};

// The machine is a TestMachine (a folder of its own).
std::unique_ptr<TestMachine> machine;

bool Start(const std::string&) {
    machine = std::make_unique<TestMachine>(TARNVALE_MACHINE_EXE);
    return machine->Ready() && TarnConnect() == STATUS_SUCCESS;
}

// The machine's end stops it, checks its stderr.log and removes its folder.
void Stop() {
    TarnDisconnect();
    machine.reset();
}

namespace {

KRVH_FILE OpenAs(const std::string& path, bool writable, DWORD disposition) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), FILE_SHARE_READ, nullptr,
                              disposition, 0, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

}  // namespace

KRVH_FILE Open(const std::string& path, bool writable) { return OpenAs(path, writable, OPEN_EXISTING); }
KRVH_FILE Create(const std::string& path) { return OpenAs(path, true, CREATE_NEW); }

void Close(KRVH_FILE file) {
    if (file != nullptr) CloseHandle(file);
}

}  // namespace side
