// Loading and unloading the driver: the device count from the service's
// parameters, the device directory, what an unload leaves behind, and the
// two images' architecture marks and checked-build texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <atomic>

#include "driver_harness.h"
#include "ntddk.h"

namespace tarndisk_test {
namespace {

// The namespace lines that belong to the driver (directory, devices, links).
std::vector<std::string> DriverObjects()
{
    std::vector<std::string> lines;
    std::istringstream dump(tarn::kernel::DumpNamespace());
    for (std::string line; std::getline(dump, line);) {
        // Type names follow a tab in the dump, so this drops the driver object's own line and
        // whatever lies under \Driver\. That lets the list come out empty while the driver is
        // still loaded, as the zero-device test expects.
        if (line.find("TarnDisk") != std::string::npos && line.find("\tDriver") == std::string::npos &&
            line.rfind("\\Driver\\", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Counts the lines with a column that starts with the given type. The tab keeps "Device" from
// matching inside a path such as \Device\TarnDisk, where a backslash stands before it.
size_t CountType(const std::vector<std::string>& lines, const std::string& type)
{
    size_t n = 0;
    for (const std::string& line : lines) n += line.find("\t" + type) != std::string::npos;
    return n;
}

bool HasDevice(ULONG number)
{
    // The closing tab ends the name, so asking for device 1 does not match TarnDisk10 when thirty
    // devices exist.
    const std::string name = "\\Device\\TarnDisk\\TarnDisk" + std::to_string(number) + "\t";
    for (const std::string& line : DriverObjects()) {
        // A match at position 0 means the line is the device's own entry, not a line that mentions
        // the path further on.
        if (line.rfind(name, 0) == 0) return true;
    }
    return false;
}

// One registry setup and its expected outcome: how many devices appear and whether the log reports
// the fallback to default values.
struct CountCase {
    const char* what;
    bool parametersKey;
    std::optional<ULONG> value;
    size_t devices;
    bool defaultMessage;
};

TEST(Load, DeviceCountComesFromTheParametersKey)
{
    // A missing key and a missing value must both end in four devices and the fallback message,
    // while a stored 1 or 30 is used as it is and leaves the message out.
    const CountCase cases[] = {
        {"no Parameters key", false, std::nullopt, 4, true},
        {"no NumberOfDevices value", true, std::nullopt, 4, true},
        {"one device", true, 1, 1, false},
        {"thirty devices", true, 30, 30, false},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.what);
        DriverMachine machine;
        ServiceSetup setup;
        setup.parametersKey = c.parametersKey;
        setup.numberOfDevices = c.value;
        ASSERT_EQ(machine.Install(setup), STATUS_SUCCESS);
        ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
        // Taking the log here also moves the mark, so the NewLog after the unload holds just the
        // unload's messages.
        const std::string log = machine.NewLog();
        EXPECT_NE(log.find("\nKRV TarnDisk DriverEntry "), std::string::npos);
        // Compares two truth values, so the message is required in the default cases and forbidden
        // in the others.
        EXPECT_EQ(log.find("TarnDisk: Query registry failed, using default values.\n") != std::string::npos,
                  c.defaultMessage);
        const std::vector<std::string> objects = DriverObjects();
        EXPECT_EQ(CountType(objects, "Device"), c.devices);
        EXPECT_EQ(CountType(objects, "SymbolicLink"), c.devices);
        EXPECT_TRUE(HasDevice(0));
        // Numbers run from 0 without a gap at the end: with thirty devices TarnDisk29 must exist
        // and TarnDisk30 must not.
        EXPECT_TRUE(HasDevice(static_cast<ULONG>(c.devices - 1)));
        EXPECT_FALSE(HasDevice(static_cast<ULONG>(c.devices)));

        // Every device opens and closes while empty.
        Client client;
        HANDLE h = client.OpenDevice(static_cast<ULONG>(c.devices - 1));
        EXPECT_EQ(client.Close(h), STATUS_SUCCESS);

        ASSERT_EQ(machine.Unload(), STATUS_SUCCESS);
        EXPECT_NE(machine.NewLog().find("\nKRV TarnDisk: Unload\nKRV TarnDisk: Unload OK"), std::string::npos);
        EXPECT_TRUE(DriverObjects().empty()) << "directory, devices and links are gone";
        EXPECT_EQ(tarn::kernel::PoolLeaksAtLastUnload(u"TarnDisk"), 0u);
    }
}

// A stored zero is not the same as an absent value, which gives four devices. The load still
// succeeds, but the driver stays listed with no devices and no unload routine, so this test never
// calls Unload.
TEST(Load, ZeroDevicesLoadsWithoutEntryPoints)
{
    DriverMachine machine;
    ServiceSetup setup;
    setup.numberOfDevices = 0;
    ASSERT_EQ(machine.Install(setup), STATUS_SUCCESS);
    EXPECT_EQ(machine.Load(), STATUS_SUCCESS);
    EXPECT_TRUE(DriverObjects().empty()) << "no device and the temporary directory is gone";
    // Without this flag the checks in the loop would pass unnoticed if the driver were not listed
    // at all.
    bool found = false;
    for (const tarn::kernel::DriverInfo& driver : tarn::kernel::ListDrivers()) {
        if (driver.serviceName != u"TarnDisk") continue;
        found = true;
        EXPECT_EQ(driver.deviceCount, 0u);
        EXPECT_FALSE(driver.hasUnload);
    }
    EXPECT_TRUE(found);
    // Asks for the blocks held now, since no unload has taken place whose leak count could be
    // read.
    EXPECT_EQ(tarn::kernel::PoolBlocksHeld(u"TarnDisk"), 0u);
}

// Creates the driver's device directory before the load, so the name is already taken when the
// driver wants it. The load must then fail with the collision status and leave no device 0.
TEST(Load, LeftoverDirectoryMakesTheLoadFail)
{
    DriverMachine machine;
    ASSERT_EQ(machine.Install(ServiceSetup{}), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TarnDisk");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT, nullptr, nullptr);
    HANDLE directory = nullptr;
    {
        // Handles belong to the process that is current when they are made, so the close below
        // enters the system process again.
        tarn::kernel::ProcessScope scope(tarn::kernel::SystemProcess());
        ASSERT_EQ(ZwCreateDirectoryObject(&directory, DIRECTORY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    }
    EXPECT_EQ(machine.Load(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_FALSE(HasDevice(0));
    {
        tarn::kernel::ProcessScope scope(tarn::kernel::SystemProcess());
        (void)ZwClose(directory);
    }
}

TEST(Load, UnloadDetachesAttachedImagesAndLeavesNothing)
{
    DriverMachine machine;
    machine.Start(4);
    const fs::path raw = machine.Scratch() / "raw.img";
    const fs::path container = machine.Scratch() / "c.krv";
    MakePatternFile(raw, 1 << 20);
    // 8192 sectors of 512 bytes make 4 MiB, the device length given when this container is
    // attached.
    MakeContainer(container, 8192);
    const std::vector<unsigned char> headerBefore = ReadHostFile(container, 0, 1024);
    {
        // The block closes both device handles and ends the client before the unload, so the
        // images are still attached but nobody has the devices open.
        Client client;
        HANDLE a = client.OpenDevice(0);
        HANDLE b = client.OpenDevice(3);
        ASSERT_EQ(client.Attach(a, 1 << 20, 0, false, ObjectName(raw)), STATUS_SUCCESS);
        ASSERT_EQ(client.Attach(b, 4 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
        AlignedBuffer data(4096);
        std::memset(data.data, 0x42, 4096);
        // Gives the container something to write back; the header comparison after the unload
        // depends on it.
        ASSERT_EQ(client.Write(b, 0, data.data, 4096), STATUS_SUCCESS);
        (void)client.Close(a);
        (void)client.Close(b);
    }
    ASSERT_EQ(machine.Unload(), STATUS_SUCCESS);
    const std::string log = machine.NewLog();
    size_t closes = 0;
    for (size_t at = log.find("TarnDiskCloseFile STATUS_SUCCESS"); at != std::string::npos;
         at = log.find("TarnDiskCloseFile STATUS_SUCCESS", at + 1)) {
        ++closes;
    }
    // One close message for the raw file and one for the container.
    EXPECT_EQ(closes, 2u);
    EXPECT_TRUE(DriverObjects().empty());
    EXPECT_EQ(tarn::kernel::PoolLeaksAtLastUnload(u"TarnDisk"), 0u);
    EXPECT_NE(ReadHostFile(container, 0, 1024), headerBefore) << "the container's header was written back";
    // Both files are closed: they open for writing again.
    Client other;
    for (const fs::path& path : {raw, container}) {
        HANDLE h = nullptr;
        // Share mode 0 tolerates no other opener, so a file handle left open by the driver would
        // turn this into a sharing violation.
        EXPECT_EQ(other.Open(tarn::kernel::Utf16(ObjectName(path)), GENERIC_READ | GENERIC_WRITE, 0, &h),
                  STATUS_SUCCESS);
        if (h != nullptr) (void)other.Close(h);
    }
}

// Unloading while clients keep reading: every request is answered (none
// is left waiting on a worker that ended), the image is detached, nothing leaks.
TEST(Load, UnloadWhileClientsRead)
{
    DriverMachine machine;
    machine.Start(2);
    const fs::path raw = machine.Scratch() / "busy.img";
    MakePatternFile(raw, 1 << 20);
    Client owner;
    HANDLE h = owner.OpenDevice(0);
    ASSERT_EQ(owner.Attach(h, 1 << 20, 0, false, ObjectName(raw)), STATUS_SUCCESS);
    (void)owner.Close(h);

    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    std::vector<int> served(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them, as they are joined below.
        readers.emplace_back([&, t] {
            Client client;
            HANDLE d = client.OpenDevice(0, GENERIC_READ);
            AlignedBuffer data(4096);
            // Counted after the device is open, so the unload below starts with four open handles.
            ++started;
            // The bound ends the thread even if reads never start to fail; normally the first read
            // refused by the unload ends it.
            for (int i = 0; i < 100000; ++i) {
                // Wraps at the 1 MiB file size: read 1 is at 4096, where the sector stamp is 8,
                // and read 256 is at 0 again.
                const LONGLONG offset = (i * 4096LL) % (1 << 20);
                if (client.Read(d, offset, data.data, 4096) != STATUS_SUCCESS) break;
                if (SectorStamp(data.data) != static_cast<uint64_t>(offset / 512)) break;
                ++served[t];
            }
            (void)client.Close(d);
        });
    }
    while (started.load() < 4) std::this_thread::yield();
    EXPECT_EQ(machine.Unload(), STATUS_SUCCESS);
    // A read that was never completed would keep its thread from ending and hang the test here.
    for (std::thread& t : readers) t.join();
    EXPECT_TRUE(DriverObjects().empty());
    EXPECT_EQ(tarn::kernel::PoolLeaksAtLastUnload(u"TarnDisk"), 0u);
    EXPECT_NE(machine.NewLog().find("TarnDiskCloseFile STATUS_SUCCESS"), std::string::npos);
}

// Tries a mismatch in both directions, then the x86 image on an x86 machine, which shows that the
// refusal comes from the pairing and not from the image itself. Installing succeeds in all three
// cases; the mismatch shows at the load.
TEST(Load, ImageOfTheOtherArchitectureIsRefused)
{
    struct Case {
        Architecture machine, image;
        bool loads;
    };
    for (Case c : {Case{Architecture::x64, Architecture::x86, false}, Case{Architecture::x86, Architecture::x64, false},
                   Case{Architecture::x86, Architecture::x86, true}}) {
        DriverMachine machine(c.machine);
        ServiceSetup setup;
        setup.image = c.image;
        setup.numberOfDevices = 1;
        ASSERT_EQ(machine.Install(setup), STATUS_SUCCESS);
        const NTSTATUS status = machine.Load();
        if (c.loads) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_TRUE(HasDevice(0));
            EXPECT_EQ(machine.Unload(), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_IMAGE_FORMAT);
            EXPECT_FALSE(HasDevice(0));
        }
    }
}

// Searches the raw bytes of both images for assertion texts: the x64 image must contain them and
// the x86 image must not. The x64 image is then loaded to see that none of its assertions fails on
// a normal start.
TEST(Load, OnlyTheCheckedImageCarriesItsAssertions)
{
    auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string checked = contents(DriverImage(Architecture::x64));
    const std::string free = contents(DriverImage(Architecture::x86));
    for (const char* text : {"DriverObject != NULL", "DeviceObject != NULL", "Irp != NULL", "Context != NULL",
                             "EX: Pageable code called at IRQL %d"}) {
        EXPECT_NE(checked.find(text), std::string::npos) << text;
        EXPECT_EQ(free.find(text), std::string::npos) << text;
    }
    DriverMachine machine;
    machine.Start(2);
    EXPECT_EQ(tarn::kernel::AssertionFailures(), 0u);
}

}  // namespace
}  // namespace tarndisk_test
