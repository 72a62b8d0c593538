// Disk images of other programs' container formats: recognised by magic,
// and converted to raw images through qemu-img when it is installed.
#include "foreign_image.h"

#include "krvimg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Recognises foreign disk images by their signature and turns them into raw files by running
// qemu-img as a child process. ForeignFormatOf looks at the first 512 bytes and, for a fixed VHD,
// at the last sector, and yields a qemu-img format name. QemuImgToRaw takes such a name for its -f
// argument, waits for the child and reports failures through Fail, while FormatTitle supplies the
// name shown to users. Nothing is kept between calls.
extern char** environ;

namespace {

// pread may deliver fewer bytes than asked, so the loop resumes at offset at + done. End of file
// before n bytes counts as failure, and the file position of fd stays where it was.
bool ReadAt(int fd, unsigned char* buffer, std::size_t n, off_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buffer + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool Starts(const unsigned char* bytes, std::size_t size, const char* magic, std::size_t at = 0) {
    const std::size_t n = std::strlen(magic);
    return at + n <= size && std::memcmp(bytes + at, magic, n) == 0;
}

}  // namespace

std::string ForeignFormatOf(int fd) {
    unsigned char head[512] = {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 4) return {};
    // ReadAt fails on a short file, so the request is capped: a 300-byte file is asked for 300
    // bytes, not 512.
    const std::size_t n = std::min<std::size_t>(sizeof head, static_cast<std::size_t>(st.st_size));
    if (!ReadAt(fd, head, n, 0)) return {};
    if (Starts(head, n, "QFI\xfb")) return "qcow2";
    if (Starts(head, n, "vhdxfile")) return "vhdx";
    if (Starts(head, n, "conectix")) return "vpc";  // a dynamic VHD begins with a copy of its footer
    if (Starts(head, n, "KDMV") || Starts(head, n, "COWD") || Starts(head, n, "# Disk DescriptorFile")) return "vmdk";
    // VirtualBox: a text line, then the signature 0xBEDA107F at 0x40.
    if (n >= 0x44 && head[0x40] == 0x7F && head[0x41] == 0x10 && head[0x42] == 0xDA && head[0x43] == 0xBE)
        return "vdi";
    // A fixed VHD is the raw disk followed by a 512-byte footer.
    if (st.st_size >= 1024 && st.st_size % 512 == 0) {
        // A file of 1049088 bytes, for example, may be a 1 MiB disk plus its footer, so the tail
        // is read at 1048576.
        unsigned char tail[8];
        if (ReadAt(fd, tail, sizeof tail, st.st_size - 512) && std::memcmp(tail, "conectix", 8) == 0) return "vpc";
    }
    return {};
}

std::string FormatTitle(const std::string& format) {
    if (format == "vpc") return "VHD";
    if (format == "vhdx") return "VHDX";
    if (format == "vmdk") return "VMDK";
    if (format == "vdi") return "VDI";
    return format;
}

int QemuImgToRaw(const std::string& format, const std::string& in, const std::string& out, bool progress) {
    const std::string program = FindOnPath("qemu-img");
    if (program.empty()) {
        return Fail(in, "converting a " + FormatTitle(format) +
                            " image needs qemu-img, which is not installed (Debian package qemu-utils)");
    }
    std::vector<std::string> args = {program, "convert"};
    if (progress) args.push_back("-p");
    for (const std::string& a : {std::string("-f"), format, std::string("-O"), std::string("raw"), in, out})
        args.push_back(a);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Its progress goes where ours would: standard error, not our output.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail(in, "cannot run qemu-img: " + std::string(std::strerror(rc)));
    int status = 0;
    // A signal can interrupt the wait before the child has ended, hence the retry on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail(in, "qemu-img convert -f " + format + " -O raw failed (its message is above)");
    return 0;
}
