// Test harness for the TarnDisk driver (see driver_harness.h).
#include "driver_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "krvh.h"
#include "krvh_host_posix.h"

namespace tarndisk_test {

namespace {

// Runs the TarnDisk driver inside the test process on an emulated kernel and wraps the native
// calls the tests need. DriverMachine owns the temporary folder and the kernel's lifetime: its
// constructor boots, Install writes the driver file and service keys, Load starts the driver, and
// Start does both and drains the log. Client is a separate process identity, and each of its calls
// enters that process for its own duration. The remaining helpers build attach records, create
// image files with recognisable content and read them back.
constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TarnDisk";

// Borrows the characters of text, so the string must outlive the result; callers therefore keep a
// named local. Length counts bytes without the terminator: eight characters give 16.
UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<char16_t*>(text.c_str());
    s.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    s.MaximumLength = s.Length;
    return s;
}

// Creates every key of an absolute registry path in turn; the handle of the last.
NTSTATUS CreateKeyPath(const std::u16string& path, HANDLE* key)
{
    const std::u16string prefix = u"\\Registry\\Machine";
    NTSTATUS status = STATUS_SUCCESS;
    // Starts on the separator after the prefix, so path must begin with it. For
    // \Registry\Machine\SYSTEM\X the first search starts at 18, stops at 24 and yields
    // \Registry\Machine\SYSTEM.
    size_t pos = prefix.size();
    *key = nullptr;
    while (pos != std::u16string::npos) {
        // After the last separator this gives npos, substr then takes the whole path, and the loop
        // ends once that key is made.
        pos = path.find(u'\\', pos + 1);
        std::u16string part = path.substr(0, pos);
        UNICODE_STRING name = Counted(part);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        // Each name is absolute, so the parent's handle is not needed for the child. Only the last
        // handle stays open, and the caller must close it.
        if (*key != nullptr) (void)tarn::kernel::NtClose(*key);
        *key = nullptr;
        ULONG disposition = 0;
        status = tarn::kernel::NtCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           &disposition);
        if (!NT_SUCCESS(status)) return status;
    }
    return status;
}

NTSTATUS SetValue(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG size)
{
    UNICODE_STRING valueName = Counted(name);
    return tarn::kernel::NtSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), size);
}

NTSTATUS SetDword(HANDLE key, const std::u16string& name, ULONG value)
{
    return SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS SetString(HANDLE key, const std::u16string& name, const std::u16string& value)
{
    // The stored size includes the terminating zero: a two-character string is written as (2 + 1)
    // * 2 = 6 bytes.
    return SetValue(key, name, REG_SZ, value.c_str(), static_cast<ULONG>((value.size() + 1) * sizeof(char16_t)));
}

}  // namespace

fs::path DriverImage(Architecture arch) { return arch == Architecture::x86 ? TARNDISK_X86_IMAGE : TARNDISK_X64_IMAGE; }

DriverMachine::DriverMachine(Architecture arch)
{
    // Failures here throw, because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    if (dir_.Path().empty()) throw std::runtime_error("no temporary folder");
    root_ = dir_.Path();
    scratch_ = root_ / "scratch";
    fs::create_directories(scratch_);
    // Other uids of the impersonation tests must reach the scratch files;
    // sticky, as /tmp, since the driver is loaded from below it only when no
    // one else could swap what lies there.
    fs::permissions(root_, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(scratch_, fs::perms::all);

    tarn::kernel::BootConfig config;
    config.machineRoot = root_ / "machine";
    config.architecture = arch;
    // This folder serves as drive C, which is how the ImagePath written by Install finds the
    // driver file copied below it.
    config.systemVolumeDir = root_ / "machine" / "c";
    config.hostRootVolume = true;
    fs::create_directories(config.machineRoot);
    const NTSTATUS status = tarn::kernel::Boot(config);
    if (!NT_SUCCESS(status)) throw std::runtime_error("kernel boot failed");  // the folder goes with dir_
}

// The body runs before the members are destroyed, so the folder held by dir_ still exists while
// the kernel shuts down.
DriverMachine::~DriverMachine()
{
    tarn::kernel::Shutdown();
}

// Returns the first failing status it checks. Without parametersKey only the service key is
// written, and without numberOfDevices the Parameters key exists but holds no such value.
NTSTATUS DriverMachine::Install(const ServiceSetup& setup)
{
    // The driver file goes where the front-end writes it.
    const fs::path drivers = root_ / "machine" / "c" / "Windows" / "System32" / "drivers";
    fs::create_directories(drivers);
    // Overwriting allows a second Install on the same machine, also with the image of the other
    // architecture.
    fs::copy_file(DriverImage(setup.image), drivers / "TarnDisk.Sys", fs::copy_options::overwrite_existing);

    // The registry is written as the system process until the scope ends.
    tarn::kernel::ProcessScope scope(tarn::kernel::SystemProcess());
    HANDLE key = nullptr;
    NTSTATUS status = CreateKeyPath(kServiceKey, &key);
    if (!NT_SUCCESS(status)) return status;
    (void)SetDword(key, u"Type", 1);
    (void)SetDword(key, u"Start", 3);
    (void)SetDword(key, u"ErrorControl", 1);
    status = SetString(key, u"ImagePath", u"\\??\\C:\\Windows\\System32\\drivers\\TarnDisk.Sys");
    (void)tarn::kernel::NtClose(key);
    // The service key is already closed here, so key can be reused for Parameters.
    if (!NT_SUCCESS(status) || !setup.parametersKey) return status;

    status = CreateKeyPath(std::u16string(kServiceKey) + u"\\Parameters", &key);
    if (!NT_SUCCESS(status)) return status;
    if (setup.numberOfDevices) status = SetDword(key, u"NumberOfDevices", *setup.numberOfDevices);
    (void)tarn::kernel::NtClose(key);
    return status;
}

NTSTATUS DriverMachine::Load()
{
    tarn::kernel::ProcessScope scope(tarn::kernel::SystemProcess());
    std::u16string name = kServiceKey;
    UNICODE_STRING service = Counted(name);
    return tarn::kernel::NtLoadDriver(&service);
}

NTSTATUS DriverMachine::Unload()
{
    tarn::kernel::ProcessScope scope(tarn::kernel::SystemProcess());
    std::u16string name = kServiceKey;
    UNICODE_STRING service = Counted(name);
    return tarn::kernel::NtUnloadDriver(&service);
}

// Returns void because the ASSERT macros require it; a failed install skips the load.
void DriverMachine::Start(ULONG devices)
{
    ServiceSetup setup;
    setup.numberOfDevices = devices;
    ASSERT_EQ(Install(setup), STATUS_SUCCESS);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    (void)NewLog();
}

std::string DriverMachine::Log() { return tarn::kernel::DebugLogText(); }

// Returns what was logged since the previous call and moves the mark. With the mark at 100 and a
// log of 140 characters it returns the last 40; a log shorter than the mark is returned whole.
std::string DriverMachine::NewLog()
{
    std::string all = Log();
    std::string fresh = all.size() >= logMark_ ? all.substr(logMark_) : all;
    logMark_ = all.size();
    return fresh;
}

// The uid, gid and administrator flag come from the caller, while the pid is the test program's
// own. The process lives until the destructor.
Client::Client(uid_t uid, gid_t gid, bool administrator)
{
    tarn::kernel::Identity identity;
    identity.uid = uid;
    identity.gid = gid;
    identity.administrator = administrator;
    identity.pid = getpid();
    process_ = tarn::kernel::CreateClientProcess(identity, true);
}

Client::~Client() { tarn::kernel::DestroyClientProcess(process_); }

NTSTATUS Client::Open(const std::u16string& name, ACCESS_MASK access, ULONG share, HANDLE* handle, ULONG options)
{
    tarn::kernel::ProcessScope scope(process_);
    UNICODE_STRING objectName = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    *handle = nullptr;
    // SYNCHRONIZE is added for the caller because synchronous handles require it. FILE_OPEN opens
    // existing objects only, so a wrong name fails instead of creating a file.
    return tarn::kernel::NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                      share, FILE_OPEN, options, nullptr, 0);
}

// Uses EXPECT because the function returns a value: a failed open is recorded and the test goes on
// with the handle as Open left it. Unbuffered access is why transfers use AlignedBuffer.
HANDLE Client::OpenDevice(ULONG number, ACCESS_MASK access)
{
    HANDLE h = nullptr;
    const NTSTATUS status =
        Open(DeviceName(number), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &h,
             FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_NON_DIRECTORY_FILE);
    EXPECT_EQ(status, STATUS_SUCCESS) << "opening device " << number;
    return h;
}

// Handles belong to the process that opened them, so closing enters the same one.
NTSTATUS Client::Close(HANDLE handle)
{
    tarn::kernel::ProcessScope scope(process_);
    return tarn::kernel::NtClose(handle);
}

NTSTATUS Client::Ioctl(HANDLE h, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                       ULONG_PTR* information)
{
    tarn::kernel::ProcessScope scope(process_);
    IO_STATUS_BLOCK io{};
    // A marker that shows whether the call wrote the count at all.
    io.Information = 0xDEAD;
    const NTSTATUS status = tarn::kernel::NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, code,
                                                                const_cast<void*>(in), inLength, out, outLength);
    // A failure that left the marker reports 0, and a failure that wrote a count reports that
    // count. A success passes the value through, so a driver that completes without setting it
    // shows up as 0xDEAD.
    if (information != nullptr) *information = NT_SUCCESS(status) || io.Information != 0xDEAD ? io.Information : 0;
    return status;
}

NTSTATUS Client::Read(HANDLE h, LONGLONG offset, void* buffer, ULONG length, ULONG_PTR* information)
{
    tarn::kernel::ProcessScope scope(process_);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER position;
    position.QuadPart = offset;
    const NTSTATUS status =
        tarn::kernel::NtReadFile(h, nullptr, nullptr, nullptr, &io, buffer, length, &position, nullptr);
    // The block starts zeroed, so a read that fails without filling it reports 0.
    if (information != nullptr) *information = io.Information;
    return status;
}

NTSTATUS Client::Flush(HANDLE h)
{
    tarn::kernel::ProcessScope scope(process_);
    IO_STATUS_BLOCK io{};
    return tarn::kernel::NtFlushBuffersFile(h, &io);
}

NTSTATUS Client::Write(HANDLE h, LONGLONG offset, const void* buffer, ULONG length, ULONG_PTR* information)
{
    tarn::kernel::ProcessScope scope(process_);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER position;
    position.QuadPart = offset;
    const NTSTATUS status = tarn::kernel::NtWriteFile(h, nullptr, nullptr, nullptr, &io, const_cast<void*>(buffer),
                                                      length, &position, nullptr);
    if (information != nullptr) *information = io.Information;
    return status;
}

NTSTATUS Client::Attach(HANDLE h, LONGLONG deviceLength, LONGLONG imageOffset, bool readOnly,
                        const std::string& fileName)
{
    std::vector<unsigned char> record = OpenRecord(deviceLength, imageOffset, readOnly, fileName);
    // The input length is exactly the record's size, name included, and no output buffer is
    // offered.
    return Ioctl(h, IOCTL_TARN_DISK_OPEN_FILE, record.data(), static_cast<ULONG>(record.size()), nullptr, 0);
}

NTSTATUS Client::Detach(HANDLE h) { return Ioctl(h, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0); }

// Only puts the object prefix in front; the host path keeps its forward slashes.
std::string ObjectName(const fs::path& hostPath) { return "\\??\\" + hostPath.string(); }

std::u16string DeviceName(ULONG number)
{
    return u"\\Device\\TarnDisk\\TarnDisk" + tarn::kernel::Utf16(std::to_string(number));
}

std::vector<unsigned char> OpenRecord(LONGLONG deviceLength, LONGLONG imageOffset, bool readOnly,
                                      const std::string& fileName, size_t extra)
{
    // Zero-filled, so the extra bytes after the name are zeros that FileNameLength does not count.
    std::vector<unsigned char> record(TARN_DISK_OPEN_RECORD_SIZE(fileName.size()) + extra, 0);
    auto* head = reinterpret_cast<TARN_DISK_OPEN_RECORD*>(record.data());
    head->DeviceLength = deviceLength;
    head->ImageOffset = imageOffset;
    head->ReadOnly = readOnly ? 1 : 0;
    // The field has 16 bits, so names must stay within 65535 bytes. The name is stored without a
    // terminator.
    head->FileNameLength = static_cast<uint16_t>(fileName.size());
    std::memcpy(record.data() + TARN_DISK_OPEN_RECORD_HEAD, fileName.data(), fileName.size());
    return record;
}

// Fills each 512-byte sector with its own number, repeated 64 times, so data read back tells which
// sector it came from.
void MakePatternFile(const fs::path& path, uint64_t bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<unsigned char> sector(512);
    for (uint64_t n = 0; n * 512 < bytes; ++n) {
        for (size_t i = 0; i < 512; i += 8) std::memcpy(&sector[i], &n, 8);
        // The last sector is cut to the requested size: for 1000 bytes, sector 0 is written whole
        // and sector 1 gives 488.
        out.write(reinterpret_cast<const char*>(sector.data()),
                  static_cast<std::streamsize>(std::min<uint64_t>(512, bytes - n * 512)));
    }
}

// Creates an empty container of the given number of sectors, which must be at least 1 because the
// limit passed on is one less and the type is unsigned.
void MakeContainer(const fs::path& path, ULONG sectors)
{
    KrvhPosixFile file;
    ASSERT_TRUE(file.Open(path.string(), true, true));
    // The header's Size is the limit plus one.
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, sectors - 1, KRVH_FLAG_CREATE);
    ASSERT_NE(rw, nullptr);
    (void)KRVH_Img_Destroy(rw);
}

// Reads back the number MakePatternFile stored, from the first 8 bytes only; memcpy avoids any
// alignment demand on the pointer.
uint64_t SectorStamp(const unsigned char* sector)
{
    uint64_t n;
    std::memcpy(&n, sector, 8);
    return n;
}

std::vector<unsigned char> ReadHostFile(const fs::path& path, uint64_t offset, size_t length)
{
    std::vector<unsigned char> data(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
    // Shrinks to what was really read: 200 bytes asked at offset 900 of a 1000-byte file return
    // 100. A file that cannot be opened gives an empty vector.
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

AlignedBuffer::AlignedBuffer(size_t bytes) : data(nullptr), size(bytes)
{
    void* p = nullptr;
    // A request for 0 bytes still allocates 4096, so data is a real pointer while size stays 0.
    if (posix_memalign(&p, 4096, bytes == 0 ? 4096 : bytes) != 0) throw std::bad_alloc();
    data = static_cast<unsigned char*>(p);
    std::memset(data, 0, bytes);
}

// Memory from posix_memalign has to be released with free, not delete.
AlignedBuffer::~AlignedBuffer() { free(data); }

}  // namespace tarndisk_test
