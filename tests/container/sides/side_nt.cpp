// The driver's side of the container tests: the kernel booted in-process in
// a machine root of its own, host files opened with ZwCreateFile by their
// host path ("\??\/dir/file"), as the driver opens an image.
#include <filesystem>

#include "container_side.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace side {

const char* const kName = "nt";
// Information of the request: what the file held; a read at the end is
// STATUS_END_OF_FILE, a refused write a failed status: both report 0.
const TransferResults kResults = {2048, 0, 0};

bool Start(const std::string& dir) {
    tarn::kernel::BootConfig config;
    config.machineRoot = std::filesystem::path(dir) / "machine";
    config.systemVolumeDir = config.machineRoot / "drive_c";
    config.hostRootVolume = true;
    std::error_code ignored;
    std::filesystem::create_directories(config.machineRoot, ignored);
    return NT_SUCCESS(tarn::kernel::Boot(config));
}

void Stop() { tarn::kernel::Shutdown(); }

namespace {

KRVH_FILE OpenAs(const std::string& path, bool writable, ULONG disposition) {
    std::u16string name = u"\\??\\" + tarn::kernel::Utf16(path);
    UNICODE_STRING text;
    text.Buffer = name.data();
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE file = nullptr;
    const ACCESS_MASK access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    if (!NT_SUCCESS(ZwCreateFile(&file, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                                 disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)))
        return nullptr;
    return file;
}

}  // namespace

KRVH_FILE Open(const std::string& path, bool writable) { return OpenAs(path, writable, FILE_OPEN); }
KRVH_FILE Create(const std::string& path) { return OpenAs(path, true, FILE_CREATE); }

void Close(KRVH_FILE file) {
    if (file != nullptr) ZwClose(file);
}

}  // namespace side
