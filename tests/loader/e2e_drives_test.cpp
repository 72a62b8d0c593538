// End to end: ejecting, the driver installation, the settings file and the
// takeover, with the tarnvale executable and, where a step belongs to the
// window (saving [Auto], restoring [DiskInfo], the debug switch), the
// front-end's own functions called in this process against the same machine.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <tarnclient.h>
#include <tarnproto.h>
#include <windows.h>

#include "disk_images.h"
#include "drive_list.h"
#include "drive_scan.h"
#include "eject.h"
#include "globals.h"
#include "install.h"
#include "machine_session.h"
#include "mount_io.h"
#include "settings.h"
#include "takeover.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A host path as the machine's Z: names it: /a/b -> Z:\a\b.
std::string MachinePath(const std::string& host)
{
    std::string path = "Z:" + host;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// What the driver reports for a drive: the attach record it holds.
struct Attached {
    bool ok = false;
    std::int64_t deviceLength = 0;
    std::int64_t imageOffset = 0;
    std::string name;
};

Attached QueryAttached(char letter)
{
    Attached a;
    char volume[] = {'\\', '\\', '.', '\\', letter, ':', '\0'};
    HANDLE h = CreateFileA(volume, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return a;
    std::vector<std::uint8_t> reply(TARN_DISK_QUERY_BUFFER_SIZE);
    DWORD got = 0;
    if (DeviceIoControl(h, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply.data(), static_cast<DWORD>(reply.size()),
                        &got, nullptr) &&
        got >= TARN_DISK_OPEN_RECORD_MIN_INPUT) {
        TARN_DISK_OPEN_RECORD record;
        std::memcpy(&record, reply.data(), TARN_DISK_OPEN_RECORD_HEAD);
        a.ok = true;
        a.deviceLength = record.DeviceLength;
        a.imageOffset = record.ImageOffset;
        a.name.assign(reinterpret_cast<const char*>(reply.data()) + TARN_DISK_OPEN_RECORD_HEAD, record.FileNameLength);
    }
    CloseHandle(h);
    return a;
}

// The line of "tarnvale-machine drives" for a letter, after "L:\t": its
// type and every definition, newest first.
std::string DrivesLine(MachineSession& m, char letter)
{
    std::istringstream lines(m.Admin("drives").output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(std::string(1, letter) + ":\t", 0) == 0)
            return line.substr(3);
    return "";
}

class FrontEndDrives : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"sfdisk", "mkfs.vfat"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        // This process acts like the front-end: a 32-bit program.
        (void)TarnSetProcessBits(32);
        WriteDriverFile = true;
        DriveList.Clear();
    }
    void TearDown() override { TarnDisconnect(); }

    // A one-partition FAT image; returns its path.
    std::string OnePartitionImage(const std::string& name)
    {
        std::string image = m.File(name);
        EXPECT_TRUE(MakeSfdiskImage(image, 8 * kMiB, "label: dos\nstart=2048, size=8192, type=c\n"));
        EXPECT_TRUE(PutFileSystem(image, 2048, 8192, "mkfs.vfat", "HELLO.TXT", name + "\n"));
        return image;
    }

    MachineSession m;
};

TEST_F(FrontEndDrives, InstallWritesTheDriverRegistersAndConfiguresTheService)
{
    std::string image = OnePartitionImage("a.img");
    ASSERT_EQ(m.Tarnvale({"E:", image}).status, 0);
    // x64 machine, WOW64 front-end: the 64-bit driver in the native folder.
    std::filesystem::path driver = std::filesystem::path(m.Root()) / "drive_c/Windows/System32/drivers/TarnDisk.Sys";
    ASSERT_TRUE(std::filesystem::exists(driver));
    std::string services = m.Admin("services").output;
    EXPECT_NE(services.find("TarnDisk"), std::string::npos) << services;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnDisk\\Parameters", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD count = 0, size = sizeof count, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "NumberOfDevices", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_GE(count, 20u) << "free letters plus driver drives";
}

TEST_F(FrontEndDrives, EjectResultsForEveryKindOfLetter)
{
    std::string image = OnePartitionImage("a.img");
    std::string volumeFile = m.File("data.vol");
    ASSERT_EQ(RunShell("truncate -s 4M " + Quote(volumeFile)).status, 0);
    ASSERT_TRUE(m.AddFileVolume('V', volumeFile));
    ASSERT_EQ(m.Tarnvale({"E:", image}).status, 0);
    ASSERT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0");
    Attached e = QueryAttached('E');
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.name, "\\??\\" + image);
    EXPECT_EQ(e.imageOffset, 2048 * 512);
    EXPECT_EQ(e.deviceLength, 8192 * 512);

    // A file open on the drive: the volume cannot be locked.
    HANDLE held = CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    TarnvaleRun run = m.Tarnvale({"E:"});
    EXPECT_EQ(run.status, 1) << "nothing ejected";
    EXPECT_EQ(run.err.find("tarnvale: E: the drive is in use"), 0u) << run.err;
    EXPECT_EQ(run.boxes, std::vector<std::string>{"UnMOunt Err:-2"});
    EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0") << "still attached";
    CloseHandle(held);

    // Free letter, a volume that is no driver drive, the system volume, a
    // two-byte argument that is no letter; every one is tried in order.
    run = m.Tarnvale({"Q:", "V:", "C:", "12", "E:"});
    EXPECT_EQ(run.status, 2) << "partly: only E: was ejected";
    const std::vector<std::string> expected = {"UnMOunt Err:-1", "UnMOunt Err:-3", "UnMOunt Err:-2",
                                               "UnMOunt Err:-1"};
    EXPECT_EQ(run.boxes, expected);
    EXPECT_EQ(m.DefinitionOf('E'), "") << "the letter is removed";
    EXPECT_NE(m.DefinitionOf('V'), "") << "the data volume is left as it was";

    // Ejected, the image is free: it mounts again, on device 0.
    run = m.Tarnvale({"E:", image});
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0");
}

TEST_F(FrontEndDrives, RefusedRegistryWriteAbandonsTheCommand)
{
    if (geteuid() != 0 || !HaveTool("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the front-end as another user";
    std::string image = OnePartitionImage("a.img");
    ASSERT_EQ(m.Admin("start").status, 0);
    // Another host user may reach the machine, but is no administrator.
    for (const std::string& d : {m.File(""), m.Root(), m.Work()})
        std::filesystem::permissions(d, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    TarnvaleRun run = m.Tarnvale({"E:", image}, "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(run.status, 3) << "refused before starting";
    EXPECT_NE(run.err.find("tarnvale: access denied: needs administrator rights"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tarnvale: Failed to set data for 'NumberOfDevices'; the command was abandoned"),
              std::string::npos)
        << "err: " << run.err << "out: " << run.out << "boxes: " << run.boxes.size();
    EXPECT_EQ(m.DefinitionOf('E'), "") << "nothing mounted";
}

TEST_F(FrontEndDrives, ImageNamesLongerThanTheNameBufferAreNotCopied)
{
    // The driver reports names of up to 261 bytes; the scans read them into
    // 260 bytes, so one of 260 or 261 bytes is refused, not cut or overrun.
    ASSERT_EQ(m.Tarnvale({"Q:"}).status, 1);  // installs and starts the driver (Q: is no drive)
    struct Case {
        std::size_t nameLength;  // "\??\" and the path
        int result;
    };
    for (const Case c : {Case{259, 0}, Case{260, -1}, Case{261, -1}, Case{262, -1}}) {
        std::string dir = m.File("");
        std::string path = dir + std::string(c.nameLength - 4 - dir.size(), 'n');
        std::ofstream{path};
        std::vector<std::uint8_t> buffer(path.size() + 31, 0);
        auto* record = reinterpret_cast<TARN_DISK_OPEN_RECORD*>(buffer.data());
        record->DeviceLength = 512;
        record->FileNameLength = static_cast<std::uint16_t>(c.nameLength);
        std::memcpy(record->FileName, ("\\??\\" + path).data(), c.nameLength);
        ASSERT_EQ(MountAtLetter(static_cast<std::uint32_t>(CountDriverDrives()), record, 'E'), 0) << c.nameLength;

        char name[kPathSize + 8];
        std::memset(name, '#', sizeof name);
        std::memset(name, 0, kPathSize);
        EXPECT_EQ(QueryImageName('E', name), c.result) << c.nameLength;
        EXPECT_EQ(std::string(name), c.result == 0 ? "\\??\\" + path : "") << c.nameLength;
        EXPECT_EQ(std::string(name + kPathSize, 8), std::string(8, '#')) << "nothing past the buffer";
        EXPECT_EQ(IsImageLoaded(path.c_str()), c.result == 0) << c.nameLength;
        EXPECT_EQ(EjectDrive('E'), 0) << c.nameLength;
    }
}

TEST_F(FrontEndDrives, AutoSectionIsSavedFromTheListAndRedone)
{
    // Saved values carry the path from the drive letter of the image name
    // on, so the images are named by the machine's Z: (the host's root).
    std::string a = MachinePath(OnePartitionImage("a.img"));
    std::string b = MachinePath(OnePartitionImage("b.img"));
    ASSERT_EQ(m.Tarnvale({"E:", a}).status, 0);
    ASSERT_EQ(m.Tarnvale({"H:", b}).status, 0);

    std::string ini = m.Work() + "/autorun.ini";
    std::ofstream(ini) << "[DiskInfo]\n0=C:;\\Device\\HarddiskVolume1\n[Auto]\n0=stale\n";
    FillDriveList();
    SaveAutoMounts(ini.c_str());
    std::string text = ReadText(ini);
    EXPECT_NE(text.find("E:;" + a), std::string::npos) << text;
    EXPECT_NE(text.find("H:;" + b), std::string::npos) << text;
    EXPECT_EQ(text.find("stale"), std::string::npos) << text;
    EXPECT_NE(text.find("0=C:;\\Device\\HarddiskVolume1"), std::string::npos) << "[DiskInfo] stays";

    ASSERT_EQ(m.Tarnvale({"E:", "H:"}).status, 0);
    ASSERT_EQ(m.DefinitionOf('E'), "");
    // Redone at the next start: both again, each from its saved letter.
    LoadAutoMounts(ini.c_str());
    EXPECT_NE(m.DefinitionOf('E'), "");
    EXPECT_NE(m.DefinitionOf('H'), "");
    char name[kPathSize] = {};
    EXPECT_EQ(QueryImageName('H', name), 0);
    EXPECT_EQ(std::string(name), "\\??\\" + b);
    // A second load skips letters that are driver drives already.
    LoadAutoMounts(ini.c_str());
    EXPECT_EQ(CountDriverDrives(), 2);
}

TEST_F(FrontEndDrives, SettingsFileWithLongAndMalformedLinesMountsWhatItCan)
{
    std::string a = OnePartitionImage("a.img");
    std::string ini = m.Work() + "/autorun.ini";
    std::ofstream(ini) << "[Auto]\n"
                       << "0=" << std::string(5000, 'L') << "\n"
                       << "1=\n"
                       << "2=E:\n"
                       << "3=;;;\n"
                       << "4=F:;" << std::string(400, 'p') << "\n"
                       << "no equals sign here\n"
                       << "5=G:;" << a << "\n";
    ASSERT_EQ(m.Tarnvale({"Q:"}).status, 1);  // installs and starts the driver (Q: is no drive)
    LoadAutoMounts(ini.c_str());
    EXPECT_EQ(m.DefinitionOf('G'), "\\Device\\TarnDisk\\TarnDisk0");
    EXPECT_EQ(CountDriverDrives(), 1);
}

TEST_F(FrontEndDrives, DebugSwitchKeepsTheDriverFileInPlace)
{
    std::string image = OnePartitionImage("a.img");
    std::filesystem::path driver = std::filesystem::path(m.Root()) / "drive_c/Windows/System32/drivers/TarnDisk.Sys";
    std::string ini = m.Work() + "/autorun.ini";
    std::ofstream(ini) << "[Auto]\n0=E:;" << image << "\n";

    // Without a driver file in place the service cannot start: the mount
    // fails at the letter's second open.
    WriteDriverFile = false;
    DriveList.Clear();
    LoadAutoMounts(ini.c_str());
    EXPECT_FALSE(std::filesystem::exists(driver));
    EXPECT_EQ(m.DefinitionOf('E'), "");

    // With the file written by a normal run, the debug mode restarts the
    // service on it and mounts; the drives of the list are ejected first.
    ASSERT_EQ(m.Tarnvale({"Q:"}).status, 1);
    ASSERT_TRUE(std::filesystem::exists(driver));
    auto written = std::filesystem::last_write_time(driver);
    LoadAutoMounts(ini.c_str());
    EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0");
    FillDriveList();
    InstallDriver(NeededDeviceCount());
    EXPECT_EQ(m.DefinitionOf('E'), "") << "debug installation ejects the list's driver drives";
    EXPECT_EQ(std::filesystem::last_write_time(driver), written) << "the driver file is kept";
}

// A volume that some process holds open without sharing does not open for
// the scan either, yet it is live: a new mount passes it by, and a takeover
// at it fails as at any letter in use, so its holder's data stays its own.
TEST_F(FrontEndDrives, AVolumeHeldOpenWithoutSharingIsNoFreeLetter)
{
    std::string a = OnePartitionImage("a.img"), b = OnePartitionImage("b.img");
    ASSERT_EQ(m.Tarnvale({"E:", a}).boxes, std::vector<std::string>{});
    HANDLE held = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(LetterIsFree('E'));
    EXPECT_TRUE(LetterIsFree('F'));

    TarnvaleRun run = m.Tarnvale({"E:", b});
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(DrivesLine(m, 'E'), "fixed\t\\Device\\TarnDisk\\TarnDisk0") << "nothing stacked over E:";
    EXPECT_EQ(QueryAttached('F').name, "\\??\\" + b) << "the next free letter";

    std::string volumeFile = m.File("data.vol");
    ASSERT_EQ(RunShell("truncate -s 1M " + Quote(volumeFile)).status, 0);
    ASSERT_TRUE(m.AddFileVolume('V', volumeFile));
    run = m.Tarnvale({"E:", "V:\\"});
    const std::vector<std::string> refused = {"err: Create \\\\.\\E:", "加载:V:到E：错误:盘符占用"};
    EXPECT_EQ(run.boxes, refused);
    EXPECT_EQ(DrivesLine(m, 'E'), "fixed\t\\Device\\TarnDisk\\TarnDisk0");

    CloseHandle(held);
    EXPECT_EQ(QueryAttached('E').name, "\\??\\" + a);
    EXPECT_EQ(m.Tarnvale({"E:"}).boxes, std::vector<std::string>{});
    EXPECT_EQ(m.Tarnvale({"F:"}).boxes, std::vector<std::string>{});
}

TEST_F(FrontEndDrives, TakeoverAtAnotherLetterAndAtItsOwn)
{
    std::string volumeFile = m.File("data.vol");
    ASSERT_EQ(RunShell("truncate -s 4M " + Quote(volumeFile)).status, 0);
    ASSERT_TRUE(PutFileSystem(volumeFile, 0, 8192, "mkfs.vfat", "DATA.TXT", "volume data\n"));
    ASSERT_TRUE(m.AddFileVolume('V', volumeFile));
    std::string own = m.DefinitionOf('V');
    ASSERT_FALSE(own.empty());

    // At another letter: X shows the volume from its first byte.
    TarnvaleRun run = m.Tarnvale({"x:", "v:\\"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('X'), "\\Device\\TarnDisk\\TarnDisk0");
    EXPECT_EQ(m.DefinitionOf('V'), own) << "V: is left as it was";
    EXPECT_TRUE(m.ReadVolume('X', 0, 64 * 1024) == ReadFileBytes(volumeFile, 0, 64 * 1024));
    Attached x = QueryAttached('X');
    ASSERT_TRUE(x.ok);
    EXPECT_EQ(x.name, own) << "the volume's device path, without a prefix";
    EXPECT_EQ(x.imageOffset, 0);
    EXPECT_EQ(x.deviceLength, 4 * 1024 * 1024 + 32256) << "the volume's size and 63 sectors";
    std::string ini = m.Work() + "/autorun.ini";
    EXPECT_NE(ReadText(ini).find("V:;" + own), std::string::npos) << "[DiskInfo] saved before the takeover";

    // A volume that is a driver drive already is not taken over again.
    run = m.Tarnvale({"Y:", "X:\\"});
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('Y'), "");
    ASSERT_EQ(m.Tarnvale({"X:"}).boxes, std::vector<std::string>{});

    // At its own letter: an empty definition over the volume's, then the
    // driver device; after the eject the saved target comes back.
    run = m.Tarnvale({"V:\\", "V:\\"});
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('V'), "\\Device\\TarnDisk\\TarnDisk0");
    ASSERT_EQ(m.Tarnvale({"V:"}).boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('V'), "") << "the empty definition is on top again";
    char device[] = "v:";
    EXPECT_TRUE(RestoreDiskInfo(ini.c_str(), device));
    EXPECT_EQ(m.DefinitionOf('V'), own);
    EXPECT_TRUE(m.ReadVolume('V', 0, 4096) == ReadFileBytes(volumeFile, 0, 4096));

    // Taken over at a letter in use: -1.
    run = m.Tarnvale({"C:", "V:\\"});
    const std::vector<std::string> expected = {"err: Create \\\\.\\C:", "加载:V:到C：错误:盘符占用"};
    EXPECT_EQ(run.boxes, expected);
}

} // namespace
