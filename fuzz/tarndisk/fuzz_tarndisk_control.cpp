// Fuzz target: arbitrary device-control requests (codes, lengths, buffers,
// attach records) sent to a loaded TarnDisk through the kernel's I/O
// manager, on an attached and on an empty device. Every answer must be one
// of the driver's documented statuses; nothing may crash or overrun.
//
// Device 0 starts empty, device 1 with the scratch image attached (and is
// attached again whenever an input detaches it).
//
// Input: byte 0 picks the device (bit 0) and the code (known codes by
// index, or the next four bytes as a raw code); two 16-bit lengths; the
// rest is the input buffer. Attach records keep their length fields but
// name only files below the fuzzer's scratch directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Boots a kernel inside the fuzzer process, loads TarnDisk into it and turns each input into one
// device-control call, whose outcome is then checked. Setup builds the World once, AttachScratch
// puts the image on device 1, and the entry point decodes the input and sends it through Control.
// Kernel, driver and both handles live on from input to input. A successful attach or detach is
// therefore undone before the input ends, or later inputs would meet another state.
#define TARN_NTSYSCALL_KERNEL 1
#include "diskioctl.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"
#include "tarnproto.h"

namespace {

namespace fs = std::filesystem;

// The upper seven bits of the first input byte index this table, so its order is part of the input
// format: moving an entry changes what saved inputs do.
const ULONG kCodes[] = {IOCTL_DISK_GET_DRIVE_GEOMETRY,  IOCTL_CDROM_GET_DRIVE_GEOMETRY, IOCTL_DISK_VERIFY,
                        IOCTL_DISK_IS_WRITABLE,         IOCTL_DISK_GET_PARTITION_INFO_EX, IOCTL_DISK_GET_PARTITION_INFO,
                        IOCTL_DISK_GET_LENGTH_INFO,     IOCTL_DISK_SET_PARTITION_INFO,  IOCTL_DISK_CHECK_VERIFY,
                        IOCTL_CDROM_CHECK_VERIFY,       IOCTL_STORAGE_CHECK_VERIFY,     IOCTL_STORAGE_CHECK_VERIFY2,
                        IOCTL_DISK_MEDIA_REMOVAL,       IOCTL_STORAGE_MEDIA_REMOVAL,    FT_BALANCED_READ_MODE,
                        IOCTL_TARN_DISK_QUERY_FILE,     IOCTL_TARN_DISK_OPEN_FILE,      IOCTL_TARN_DISK_CLOSE_FILE};

// Removed at exit; constructed before the handler is registered, so it
// outlives it.
fs::path gRoot;

// The device handles are opened as the client process, so they are used only within a ProcessScope
// of that client, as Control does.
struct World {
    fs::path root;
    std::string imageName;  // "\??\<scratch>/f"
    tarn::kernel::ProcessRef client;
    HANDLE devices[2] = {};
};

// The result borrows the text's buffer, so the string must outlive it; a temporary must not be
// passed. Lengths are in bytes without the terminator: "SYSTEM" has 6 characters and gives 12.
UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<char16_t*>(text.c_str());
    s.Length = s.MaximumLength = static_cast<USHORT>(text.size() * 2);
    return s;
}

// Creates one key and closes it again. With a device count it writes that count; without one, a
// path ending in TarnDisk gets the service values, and other paths get just the key.
void CreateKey(const std::u16string& path, ULONG* devices)
{
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    if (!NT_SUCCESS(tarn::kernel::NtCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition))) abort();
    auto set = [&](const std::u16string& value, ULONG type, const void* data, ULONG size) {
        UNICODE_STRING valueName = Counted(value);
        (void)tarn::kernel::NtSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), size);
    };
    if (devices != nullptr) {
        set(u"NumberOfDevices", REG_DWORD, devices, 4);
    } else if (path.ends_with(u"TarnDisk")) {
        const ULONG one = 1, three = 3;
        // Names the place on the system volume to which Setup copies the driver, so the two must
        // change together. Its stored size counts the terminator, unlike the lengths from Counted.
        const std::u16string image = u"\\??\\C:\\Windows\\System32\\drivers\\TarnDisk.Sys";
        set(u"Type", REG_DWORD, &one, 4);
        set(u"Start", REG_DWORD, &three, 4);
        set(u"ImagePath", REG_SZ, image.c_str(), static_cast<ULONG>((image.size() + 1) * 2));
    }
    (void)tarn::kernel::NtClose(key);
}

// The static initializer runs once, and its order matters: the kernel boots, the driver file and
// registry keys are put in place, the driver is loaded, and only then can its devices be opened.
// Device 1 is still empty on return.
World& Setup()
{
    static World world = [] {
        World w;
        std::string pattern = (fs::temp_directory_path() / "fuzz-tarndisk-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the path is read from the
        // pattern only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) abort();
        w.root = pattern;
        gRoot = w.root;
        fs::create_directories(w.root / "scratch");
        const fs::path image = w.root / "scratch" / "f";
        std::ofstream(image, std::ios::binary) << std::string(1 << 16, '\0');
        w.imageName = "\\??\\" + image.string();

        tarn::kernel::BootConfig config;
        config.machineRoot = w.root / "machine";
        config.systemVolumeDir = w.root / "machine" / "c";
        config.hostRootVolume = true;
        fs::create_directories(config.machineRoot);
        if (!NT_SUCCESS(tarn::kernel::Boot(config))) abort();
        const fs::path drivers = config.systemVolumeDir / "Windows" / "System32" / "drivers";
        fs::create_directories(drivers);
        fs::copy_file(TARNDISK_FUZZ_IMAGE, drivers / "TarnDisk.Sys", fs::copy_options::overwrite_existing);

        {
            tarn::kernel::ProcessScope scope(tarn::kernel::SystemProcess());
            std::u16string key = u"\\Registry\\Machine";
            // The path grows by one part per turn, so every parent exists before its child. The
            // last turn ends in TarnDisk and thereby writes the service values.
            for (const char16_t* part : {u"SYSTEM", u"CurrentControlSet", u"Services", u"TarnDisk"}) {
                key += u"\\";
                key += part;
                CreateKey(key, nullptr);
            }
            // Must match the two devices opened below and the size of World::devices.
            ULONG two = 2;
            CreateKey(key + u"\\Parameters", &two);
            UNICODE_STRING service = Counted(key);
            if (!NT_SUCCESS(tarn::kernel::NtLoadDriver(&service))) abort();
        }

        tarn::kernel::Identity identity;
        identity.pid = getpid();
        w.client = tarn::kernel::CreateClientProcess(identity, true);
        tarn::kernel::ProcessScope scope(w.client);
        for (ULONG n = 0; n < 2; ++n) {
            std::u16string name = u"\\Device\\TarnDisk\\TarnDisk" + tarn::kernel::Utf16(std::to_string(n));
            UNICODE_STRING objectName = Counted(name);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            IO_STATUS_BLOCK io{};
            // Synchronous handles make a control call finish before it returns, so Control can
            // keep its status block on the stack.
            if (!NT_SUCCESS(tarn::kernel::NtCreateFile(&w.devices[n], GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                                       &attributes, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                       FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
                abort();
            }
        }
        // atexit takes a plain function, so the lambda cannot capture the path and reads gRoot.
        // The kernel stops first because its machine directory lies under the tree being removed.
        std::atexit([] {
            tarn::kernel::Shutdown();
            std::error_code ignored;
            fs::remove_all(gRoot, ignored);
        });
        return w;
    }();
    return world;
}

// Information is handed back whatever the status; the block starts zeroed, so it reads 0 if the
// call never fills it in.
NTSTATUS Control(World& w, HANDLE h, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                 ULONG_PTR* information)
{
    tarn::kernel::ProcessScope scope(w.client);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        tarn::kernel::NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, code, in, inLength, out, outLength);
    *information = io.Information;
    return status;
}

// Attaches the scratch image to device 1.
void AttachScratch(World& w)
{
    // The record is a head followed directly by the name's bytes, with no terminator. Fields not
    // set here stay zero.
    std::vector<unsigned char> record(TARN_DISK_OPEN_RECORD_SIZE(w.imageName.size()), 0);
    auto* head = reinterpret_cast<TARN_DISK_OPEN_RECORD*>(record.data());
    head->DeviceLength = 1 << 16;
    head->FileNameLength = static_cast<uint16_t>(w.imageName.size());
    std::memcpy(record.data() + TARN_DISK_OPEN_RECORD_HEAD, w.imageName.data(), w.imageName.size());
    ULONG_PTR ignored = 0;
    if (Control(w, w.devices[1], IOCTL_TARN_DISK_OPEN_FILE, record.data(), static_cast<ULONG>(record.size()),
                nullptr, 0, &ignored) != STATUS_SUCCESS) {
        abort();
    }
}

// Applied to every code but the attach request, whose failures may carry file system statuses.
bool Documented(NTSTATUS s)
{
    switch (s) {
    case STATUS_SUCCESS:
    case STATUS_NO_MEDIA_IN_DEVICE:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_INVALID_PARAMETER:
    case STATUS_BUFFER_TOO_SMALL:
    case STATUS_MEDIA_WRITE_PROTECTED:
    case STATUS_ACCESS_DENIED:  // the I/O manager's check of the code's access bits
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World& w = [] () -> World& {
        World& world = Setup();
        AttachScratch(world);
        return world;
    }();
    // Five bytes are the selector and the two lengths, enough for a known code; a raw code needs
    // nine.
    if (size < 5) return 0;
    const uint8_t selector = data[0];
    HANDLE h = w.devices[selector & 1];
    size_t at = 1;
    ULONG code;
    // The table has 18 codes, so selectors 0 to 35 pick a known one. Selector 33 is device 1 with
    // index 16, the attach request.
    if ((selector >> 1) < sizeof(kCodes) / sizeof(kCodes[0])) {
        code = kCodes[selector >> 1];
    } else {
        if (size < at + 4) return 0;
        std::memcpy(&code, data + at, 4);
        at += 4;
        // Only buffered codes: other transfer methods hand raw pointers over.
        code &= ~3u;
    }
    if (size < at + 4) return 0;
    // Little-endian, reduced to 0 through 1023: bytes 00 04 make 1024, which becomes 0.
    const ULONG inLength = static_cast<ULONG>(data[at] | data[at + 1] << 8) % 1024;
    const ULONG outLength = static_cast<ULONG>(data[at + 2] | data[at + 3] << 8) % 1024;
    at += 4;

    std::vector<unsigned char> in(data + at, data + size);
    // Grows the buffer to the claimed length with zeros where the input is shorter, and never
    // shrinks it.
    in.resize(std::max<size_t>(in.size(), inLength));
    if (code == IOCTL_TARN_DISK_OPEN_FILE && in.size() > TARN_DISK_OPEN_RECORD_HEAD) {
        // Keep the lengths, but only ever name scratch files.
        const size_t room = in.size() - TARN_DISK_OPEN_RECORD_HEAD;
        // Bytes past the image's name become letters, so a longer name stays in the scratch
        // directory: byte 30 gives 30 % 26 = 4, an 'e'. A shorter length names a prefix of the
        // image's path.
        for (size_t i = 0; i < room; ++i) {
            unsigned char& c = in[TARN_DISK_OPEN_RECORD_HEAD + i];
            c = i < w.imageName.size() ? static_cast<unsigned char>(w.imageName[i]) : 'a' + c % 26;
        }
    }
    // The 64 bytes after the claimed length are a guard; the loop at the end finds any that the
    // driver changed.
    std::vector<unsigned char> out(outLength + 64, 0xEE);
    ULONG_PTR information = 0;
    const NTSTATUS status =
        Control(w, h, code, inLength ? in.data() : nullptr, inLength, outLength ? out.data() : nullptr, outLength,
                &information);
    if (code == IOCTL_TARN_DISK_CLOSE_FILE && NT_SUCCESS(status)) {
        if (h != w.devices[1]) abort();  // only device 1 has an image to detach
        AttachScratch(w);
    }
    if (code == IOCTL_TARN_DISK_OPEN_FILE) {
        // The open's own failures are the file system's; a success is undone.
        if (NT_SUCCESS(status)) {
            ULONG_PTR ignored = 0;
            if (Control(w, h, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0, &ignored) != STATUS_SUCCESS) abort();
        }
    } else if (!Documented(status)) {
        abort();
    }
    // On success the reported count must fit the output buffer; the verify request is exempt.
    if (NT_SUCCESS(status) && information > outLength && code != IOCTL_DISK_VERIFY) abort();
    for (size_t i = outLength; i < out.size(); ++i) {
        if (out[i] != 0xEE) abort();
    }
    return 0;
}
