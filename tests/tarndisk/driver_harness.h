// Test harness for the TarnDisk driver: boots the kernel in a private
// machine root, registers the "TarnDisk" service with one of the driver
// images, loads and unloads it, and acts as client processes that open
// devices and send requests through the kernel's I/O manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#define TARN_NTSYSCALL_KERNEL 1
#include "ntsyscall.h"
#include "tarn/kernel.h"
#include "tarnproto.h"
#include "temp_dir.h"

namespace tarndisk_test {

namespace fs = std::filesystem;
using tarn::kernel::Architecture;

// The two images the build makes, by architecture.
[[nodiscard]] fs::path DriverImage(Architecture arch);

// How the service key looks before a load.
struct ServiceSetup {
    Architecture image = Architecture::x64;
    bool parametersKey = true;              // create "Parameters" at all
    std::optional<ULONG> numberOfDevices = 4;  // "NumberOfDevices", absent when empty
};

// One booted kernel with its own machine root and scratch directory.
class DriverMachine {
public:
    explicit DriverMachine(Architecture arch = Architecture::x64);
    ~DriverMachine();
    DriverMachine(const DriverMachine&) = delete;
    DriverMachine& operator=(const DriverMachine&) = delete;

    [[nodiscard]] const fs::path& Scratch() const { return scratch_; }
    [[nodiscard]] NTSTATUS Install(const ServiceSetup& setup);
    [[nodiscard]] NTSTATUS Load();
    [[nodiscard]] NTSTATUS Unload();
    // Install with 4 devices (or as given) and load; asserts success.
    void Start(ULONG devices = 4);

    [[nodiscard]] static std::string Log();
    // The log written since the last call (one test step's messages).
    [[nodiscard]] std::string NewLog();

private:
    TempDir dir_;  // the machine root and the scratch files, removed at the end
    fs::path root_;
    fs::path scratch_;
    size_t logMark_ = 0;
};

// A client process: every call runs with the process current on this thread.
class Client {
public:
    // A client process of host user uid; an administrator when asked (root
    // always is), as only administrators may use the driver's devices.
    explicit Client(uid_t uid = 0, gid_t gid = 0, bool administrator = false);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens an NT name: a device ("\Device\TarnDisk\TarnDisk0") or "\??\" and a host path.
    [[nodiscard]] NTSTATUS Open(const std::u16string& name, ACCESS_MASK access, ULONG share, HANDLE* handle,
                                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT);
    [[nodiscard]] HANDLE OpenDevice(ULONG number, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
    NTSTATUS Close(HANDLE handle);

    [[nodiscard]] NTSTATUS Ioctl(HANDLE h, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                                 ULONG_PTR* information = nullptr);
    [[nodiscard]] NTSTATUS Read(HANDLE h, LONGLONG offset, void* buffer, ULONG length,
                                ULONG_PTR* information = nullptr);
    [[nodiscard]] NTSTATUS Write(HANDLE h, LONGLONG offset, const void* buffer, ULONG length,
                                 ULONG_PTR* information = nullptr);
    // A flush request (NtFlushBuffersFile).
    [[nodiscard]] NTSTATUS Flush(HANDLE h);

    // The attach request as the front-end builds it.
    [[nodiscard]] NTSTATUS Attach(HANDLE h, LONGLONG deviceLength, LONGLONG imageOffset, bool readOnly,
                                  const std::string& fileName);
    [[nodiscard]] NTSTATUS Detach(HANDLE h);

    [[nodiscard]] const tarn::kernel::ProcessRef& Process() const { return process_; }

private:
    tarn::kernel::ProcessRef process_;
};

// "\??\" followed by a host path: the object name a mount puts in the record.
[[nodiscard]] std::string ObjectName(const fs::path& hostPath);
[[nodiscard]] std::u16string DeviceName(ULONG number);

// A zero-filled attach record: head, name and 3-byte tail (+ extra bytes).
[[nodiscard]] std::vector<unsigned char> OpenRecord(LONGLONG deviceLength, LONGLONG imageOffset, bool readOnly,
                                                    const std::string& fileName, size_t extra = 0);

// Files for images: a raw file of `bytes` whose every 512-byte sector holds
// its own number, and a valid KRVMDISK container of `sectors` virtual sectors.
void MakePatternFile(const fs::path& path, uint64_t bytes);
void MakeContainer(const fs::path& path, ULONG sectors);
[[nodiscard]] uint64_t SectorStamp(const unsigned char* sector);
[[nodiscard]] std::vector<unsigned char> ReadHostFile(const fs::path& path, uint64_t offset, size_t length);

// Buffers the devices can take without intermediate buffering.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    unsigned char* data;
    size_t size;
};

}  // namespace tarndisk_test
