// End to end with a second host user, made by the test and removed after:
// root mounts an image; the other user, an ordinary user of the machine,
// cannot read, write, detach or redefine root's drive, see its image path
// or the debug log, and its front-end is refused at the driver
// installation. The machine root is shared read-only (0755): the tokens
// decide, not the folder modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ntsyscall.h>
#include <tarnclient.h>
#include <tarnproto.h>
#include <windows.h>

#include "disk_images.h"
#include "drive_scan.h"
#include "machine_session.h"
#include "run_tool.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// A host user of its own for one test; a unique name, as other test runs
// may make theirs at the same time.
class HostUser {
public:
    HostUser()
    {
        std::random_device random;
        name_ = "tv13u" + std::to_string(getpid()) + "x" + std::to_string(random() % 100000);
        // The user database is locked while another run adds or removes
        // its own user: try again a few times.
        bool added = false;
        for (int attempt = 0; attempt < 10 && !added; ++attempt) {
            added = RunShell("useradd --system --no-create-home --no-user-group --gid nogroup --shell /usr/sbin/nologin " +
                             name_ + " 2>&1")
                        .status == 0;
            if (!added)
                usleep(200 * 1000);
        }
        if (!added)
            return;
        if (const passwd* pw = getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            made_ = true;
        }
    }
    ~HostUser()
    {
        for (int attempt = 0; made_ && attempt < 10; ++attempt) {
            if (RunShell("userdel " + name_ + " 2>&1").status == 0 || getpwnam(name_.c_str()) == nullptr)
                break;
            usleep(200 * 1000);
        }
    }
    HostUser(const HostUser&) = delete;
    HostUser& operator=(const HostUser&) = delete;

    [[nodiscard]] bool Made() const { return made_; }
    [[nodiscard]] uid_t Uid() const { return uid_; }
    [[nodiscard]] gid_t Gid() const { return gid_; }
    // A shell prefix that runs a command as this user.
    [[nodiscard]] std::string As() const
    {
        return "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) + " --clear-groups ";
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

// Runs body in a child process that has become the user: a client process
// of the machine of its own. What body returns comes back as text.
std::string RunAsUser(const HostUser& user, std::string (*body)())
{
    TarnDisconnect();
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        std::string text = "not the user";
        if (setgroups(0, nullptr) == 0 && setresgid(user.Gid(), user.Gid(), user.Gid()) == 0 &&
            setresuid(user.Uid(), user.Uid(), user.Uid()) == 0)
            text = body();
        [[maybe_unused]] ssize_t w = write(pipefd[1], text.data(), text.size());
        _exit(0);
    }
    close(pipefd[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

// "name error" for an open that failed, "name ok" for one that worked.
std::string OpenResult(const char* what, const char* path, DWORD access)
{
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string line = std::string(what) + " " + (h == INVALID_HANDLE_VALUE ? std::to_string(GetLastError()) : "ok");
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return line + "\n";
}

// What an ordinary user tries against root's E: and the driver.
std::string TryRootsDrive()
{
    std::string out;
    out += OpenResult("read", "\\\\.\\E:", GENERIC_READ);
    out += OpenResult("write", "\\\\.\\E:", GENERIC_WRITE);
    out += OpenResult("device", "\\\\.\\TarnDisk1", GENERIC_READ | GENERIC_WRITE);
    HANDLE h = CreateFileA("\\\\.\\E:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    out += std::string("type ") + (GetDriveTypeA("E:\\") == DRIVE_FIXED ? "fixed" : "other") + "\n";
    if (h != INVALID_HANDLE_VALUE) {
        std::uint8_t reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
        DWORD got = 0;
        BOOL ok = DeviceIoControl(h, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof reply, &got, nullptr);
        out += "query " + (ok ? std::string("ok") : std::to_string(GetLastError())) + "\n";
        ok = DeviceIoControl(h, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0, &got, nullptr);
        out += "detach " + (ok ? std::string("ok") : std::to_string(GetLastError())) + "\n";
        // Locking or dismounting the volume would keep root out of it.
        ok = DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
        out += "lock " + (ok ? std::string("ok") : std::to_string(GetLastError())) + "\n";
        ok = DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
        out += "dismount " + (ok ? std::string("ok") : std::to_string(GetLastError())) + "\n";
        CloseHandle(h);
    }
    char name[260] = {};
    (void)QueryImageName('E', name);
    out += std::string("name [") + name + "]\n";
    // Its own definition of E: is its own; root's stays as it is.
    BOOL defined = DefineDosDeviceA(DDD_RAW_TARGET_PATH, "E:", "\\Device\\TarnDisk\\TarnDisk1");
    char target[1024] = {};
    (void)QueryDosDeviceA("E:", target, sizeof target);
    out += std::string("define ") + (defined ? "ok" : "failed") + " " + target + "\n";
    BOOL removed = DefineDosDeviceA(DDD_REMOVE_DEFINITION, "E:", nullptr);
    removed = removed && DefineDosDeviceA(DDD_REMOVE_DEFINITION, "E:", nullptr);
    out += std::string("remove-global ") + (removed ? "ok" : std::to_string(GetLastError())) + "\n";
    // Its named objects go where named objects go, not among root's letters
    // or the drivers.
    for (std::u16string name : {u"\\GLOBAL??\\F:", u"\\Driver\\Tarn"}) {
        UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE mutant = nullptr;
        NTSTATUS s = NtCreateMutant(&mutant, MUTANT_ALL_ACCESS, &oa, FALSE);
        out += "mutant " + std::string(s == STATUS_ACCESS_DENIED ? "denied" : "made") + "\n";
        if (NT_SUCCESS(s))
            NtClose(mutant);
    }
    return out;
}

// Host paths are opened in the machine's process: the user tries the
// machine's own open files through Z:\proc\self\fd (a transfer window of
// root's client among them). The count of those it could open.
std::string TryTheMachinesOpenFiles()
{
    int opened = 0;
    for (int n = 0; n < 64; ++n) {
        std::string path = "Z:\\proc\\self\\fd\\" + std::to_string(n);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ++opened;
            CloseHandle(h);
        }
    }
    return std::to_string(opened);
}

// A file of root's, in a folder of root's the user may read but not change,
// and one of the user's in a folder of its own.
std::string gRootsFile, gUsersFile;

// The user opens both for deletion on close and ends without closing: the
// machine closes the handles after the user's process is gone.
std::string TryDeletingBothFiles()
{
    for (const std::string& file : {gRootsFile, gUsersFile}) {
        std::string name = "Z:" + file;
        std::replace(name.begin(), name.end(), '/', '\\');
        (void)CreateFileA(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    return {};
}

// A file of the machine's user's that only that user may read.
std::string gPrivateFile;

std::string TryThePrivateFile()
{
    std::string name = "Z:" + gPrivateFile;
    std::replace(name.begin(), name.end(), '/', '\\');
    return OpenResult("private", name.c_str(), GENERIC_READ);
}

class FrontEndUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make and be a second host user";
        for (const char* tool : {"sfdisk", "mkfs.vfat", "useradd", "userdel", "setpriv"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        user_ = std::make_unique<HostUser>();
        if (!user_->Made())
            GTEST_SKIP() << "no host user could be made";
        (void)TarnSetProcessBits(32);
    }
    void TearDown() override { TarnDisconnect(); }

    std::string OnePartitionImage(const std::string& name)
    {
        std::string image = m.File(name);
        EXPECT_TRUE(MakeSfdiskImage(image, 8 * kMiB, "label: dos\nstart=2048, size=8192, type=c\n"));
        EXPECT_TRUE(PutFileSystem(image, 2048, 8192, "mkfs.vfat", "HELLO.TXT", name + "\n"));
        return image;
    }
    // The machine's admin command run as the user.
    CommandResult AdminAsUser(const std::string& arguments)
    {
        return RunShell("TARNVALE_MACHINE=" + Quote(m.Root()) + " " + user_->As() + Quote(TARNVALE_MACHINE_EXE) + " " +
                        arguments + " 2>&1");
    }

    MachineSession m;
    std::unique_ptr<HostUser> user_;
};

TEST_F(FrontEndUsers, AnOrdinaryUserCannotTouchRootsDrives)
{
    std::string image = OnePartitionImage("root.img");
    std::string theirs = OnePartitionImage("theirs.img");
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    ASSERT_EQ(chown(theirs.c_str(), user_->Uid(), user_->Gid()), 0);
    ASSERT_EQ(m.Tarnvale({"E:", image}).boxes, std::vector<std::string>{});
    // Shared read-only with everyone, as a machine root may be.
    for (const std::string& d : {m.File(""), m.Root(), m.Work()})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    const std::string own = "\\??\\" + image;

    const std::string seen = RunAsUser(*user_, TryRootsDrive);
    const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
    const std::string expected = "read " + denied + "\nwrite " + denied + "\ndevice " + denied +
                                 "\ntype fixed\nquery " + denied + "\ndetach " + denied + "\nlock " + denied +
                                 "\ndismount " + denied + "\nname []\ndefine ok \\Device\\TarnDisk\\TarnDisk1\nremove-global " + denied +
                                 "\nmutant denied\nmutant denied\n";
    EXPECT_EQ(seen, expected);

    // The admin commands and the front-end, as the user.
    CommandResult read = AdminAsUser("read E: 0 512");
    EXPECT_EQ(read.status, 1) << read.output;
    EXPECT_NE(read.output.find("E: cannot be opened: 0xC0000022 (access denied)"), std::string::npos) << read.output;
    CommandResult write = RunShell("echo evil | TARNVALE_MACHINE=" + Quote(m.Root()) + " " + user_->As() +
                                   Quote(TARNVALE_MACHINE_EXE) + " write E: 0 2>&1");
    EXPECT_EQ(write.status, 1) << write.output;
    CommandResult log = AdminAsUser("log");
    EXPECT_EQ(log.status, 1) << log.output;
    EXPECT_NE(log.output.find("(access denied)"), std::string::npos) << log.output;
    EXPECT_EQ(log.output.find(image), std::string::npos) << "no image path in what the user sees";
    TarnvaleRun mount = m.Tarnvale({"F:", theirs}, user_->As());
    EXPECT_EQ(mount.status, 3) << mount.err;
    EXPECT_NE(mount.err.find("needs administrator rights"), std::string::npos) << mount.err;
    TarnvaleRun eject = m.Tarnvale({"E:"}, user_->As());
    EXPECT_NE(eject.status, 0) << eject.err;

    // Root's drive is as it was, and root's writes still land in root's image.
    EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0");
    EXPECT_EQ(m.DefinitionOf('F'), "");
    char name[260] = {};
    EXPECT_EQ(QueryImageName('E', name), 0);
    EXPECT_EQ(std::string(name), own);
    ASSERT_EQ(RunShell("printf ROOT | TARNVALE_MACHINE=" + Quote(m.Root()) + " " + Quote(TARNVALE_MACHINE_EXE) +
                       " write E: 512")
                  .status,
              0);
    EXPECT_EQ(ReadFileBytes(image, 2048 * 512 + 512, 4), (std::vector<std::uint8_t>{'R', 'O', 'O', 'T'}));
    EXPECT_EQ(m.Tarnvale({"E:"}).boxes, std::vector<std::string>{});
}

TEST_F(FrontEndUsers, AnOrdinaryUserCannotOpenTheMachinesOwnFiles)
{
    ASSERT_EQ(m.Admin("start").status, 0);
    for (const std::string& d : {m.File(""), m.Root()})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    // A client of root's that stays connected, with its transfer window.
    HeldTool follower({TARNVALE_MACHINE_EXE, "log", "--follow"});
    ASSERT_GT(follower.Pid(), 0);
    for (int wait = 0; wait < 200 && m.Admin("status").output.find("clients\t2") == std::string::npos; ++wait)
        usleep(20 * 1000);
    EXPECT_EQ(RunAsUser(*user_, TryTheMachinesOpenFiles), "0");
    follower.Kill(SIGTERM);
    (void)follower.Wait();
}

TEST_F(FrontEndUsers, AnOrdinaryUserDeletesNothingItMayNotDelete)
{
    ASSERT_EQ(m.Admin("start").status, 0);
    for (const std::string& d : {m.File(""), m.Root()})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    gRootsFile = m.File("roots.txt");
    std::ofstream(gRootsFile) << "root's\n";
    const std::string theirs = m.File("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), user_->Uid(), user_->Gid()), 0);
    gUsersFile = theirs + "/own.txt";
    std::ofstream(gUsersFile) << "the user's\n";
    ASSERT_EQ(chown(gUsersFile.c_str(), user_->Uid(), user_->Gid()), 0);
    (void)RunAsUser(*user_, TryDeletingBothFiles);
    // The machine counts a client only until its process has ended and its
    // handles are closed: then the status caller is the only one.
    for (int wait = 0; wait < 200 && m.Admin("status").output.find("clients\t1\n") == std::string::npos; ++wait)
        usleep(20 * 1000);
    EXPECT_TRUE(std::filesystem::exists(gRootsFile)) << "the machine deleted root's file for the user";
    EXPECT_FALSE(std::filesystem::exists(gUsersFile)) << "the user's own file stayed";
}

// A root machine does not start in a root that the other user owns.
TEST_F(FrontEndUsers, ARootMachineRefusesTheUsersRoot)
{
    ASSERT_EQ(m.Admin("start").status, 0);
    ASSERT_EQ(m.Admin("stop").status, 0);
    ASSERT_EQ(chown(m.Root().c_str(), user_->Uid(), user_->Gid()), 0);
    CommandResult start = m.Admin("start 2>&1");
    EXPECT_EQ(start.status, 1) << start.output;
    EXPECT_NE(start.output.find("bad ownership or modes for the machine root"), std::string::npos) << start.output;
    ASSERT_EQ(chown(m.Root().c_str(), 0, 0), 0);
}

// Nor in a root of its own below a folder of the user's, who could swap the
// root for one of its making while the machine runs.
TEST_F(FrontEndUsers, ARootMachineRefusesARootInTheUsersFolder)
{
    ASSERT_EQ(m.Admin("start").status, 0);
    ASSERT_EQ(m.Admin("stop").status, 0);
    const std::string above = std::filesystem::path(m.Root()).parent_path().string();
    ASSERT_EQ(chown(above.c_str(), user_->Uid(), user_->Gid()), 0);
    CommandResult start = m.Admin("start 2>&1");
    EXPECT_EQ(start.status, 1) << start.output;
    EXPECT_NE(start.output.find("bad ownership or modes for " + above), std::string::npos) << start.output;
    ASSERT_EQ(chown(above.c_str(), 0, 0), 0);
    EXPECT_EQ(m.Admin("start").status, 0);
    EXPECT_EQ(m.Admin("stop").status, 0);
}

// A driver runs as the machine's user: one installed into a folder the other
// user owns (made there while the root was open to it, and left when the
// root was closed) is not loaded, since that user could swap its code.
TEST_F(FrontEndUsers, ADriverTheUserCouldReplaceIsNotLoaded)
{
    ASSERT_EQ(m.Admin("start").status, 0);
    ASSERT_EQ(m.Admin("stop").status, 0);
    const std::string drivers = m.Root() + "/drive_c/Windows/System32/drivers";
    ASSERT_EQ(chown(drivers.c_str(), user_->Uid(), user_->Gid()), 0);
    TarnvaleRun mount = m.Tarnvale({"E:", OnePartitionImage("root.img")});
    EXPECT_NE(mount.status, 0) << mount.err;
    EXPECT_EQ(m.DefinitionOf('E'), "");
    CommandResult log = m.Admin("log");
    EXPECT_NE(log.output.find(drivers + " is not the machine's user's alone"), std::string::npos) << log.output;
    ASSERT_EQ(chown(drivers.c_str(), 0, 0), 0);
}

// A machine run by an ordinary user cannot take on anyone else's host
// identity, so it serves that user (and root, who then acts with fewer
// rights) alone: another ordinary user's host opens would run with the
// machine's user's rights.
TEST_F(FrontEndUsers, AnOrdinaryUsersMachineServesNoOtherUser)
{
    HostUser other;
    if (!other.Made())
        GTEST_SKIP() << "no second host user could be made";
    ASSERT_EQ(chmod(m.File("").c_str(), 0755), 0);
    const std::string root = m.File("owners");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(chown(root.c_str(), user_->Uid(), user_->Gid()), 0);
    gPrivateFile = m.File("private.txt");
    std::ofstream(gPrivateFile) << "the owner's\n";
    ASSERT_EQ(chmod(gPrivateFile.c_str(), 0600), 0);
    ASSERT_EQ(chown(gPrivateFile.c_str(), user_->Uid(), user_->Gid()), 0);
    const std::string atRoot = "TARNVALE_MACHINE=" + Quote(root) + " ";
    const std::string exe = Quote(TARNVALE_MACHINE_EXE);
    CommandResult start = RunShell(atRoot + user_->As() + exe + " start 2>&1");
    ASSERT_EQ(start.status, 0) << start.output;
    setenv("TARNVALE_MACHINE", root.c_str(), 1);

    const std::string owner = RunAsUser(*user_, TryThePrivateFile);
    const std::string stranger = RunAsUser(other, TryThePrivateFile);
    CommandResult status = RunShell(atRoot + other.As() + exe + " status 2>&1");
    CommandResult asRoot = RunShell(atRoot + exe + " status 2>&1");
    TarnDisconnect();
    const std::string rootsOpen = TryThePrivateFile();
    TarnDisconnect();
    CommandResult stop = RunShell(atRoot + user_->As() + exe + " stop 2>&1");
    setenv("TARNVALE_MACHINE", m.Root().c_str(), 1);

    EXPECT_EQ(owner, "private ok\n");
    EXPECT_EQ(stranger, "private " + std::to_string(ERROR_ACCESS_DENIED) + "\n");
    EXPECT_NE(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("the machine in " + root + " belongs to another user"), std::string::npos)
        << status.output;
    EXPECT_EQ(asRoot.status, 0) << asRoot.output;
    EXPECT_EQ(rootsOpen, "private ok\n") << "root's opens run with the owner's rights";
    EXPECT_EQ(stop.status, 0) << stop.output;
}

} // namespace
