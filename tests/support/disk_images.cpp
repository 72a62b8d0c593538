// Test images built with real tools.
#include "disk_images.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

// Builds disk and partition images by running command-line tools through RunShell, and reads and
// writes host file bytes with C++ streams. Paths pass through Quote before they enter a command
// line. Sector numbers count 512 bytes, and failures of the tools come back as false.
bool MakeSfdiskImage(const std::string& path, std::uint64_t bytes, const std::string& script)
{
    if (RunShell("truncate -s " + std::to_string(bytes) + " " + Quote(path)).status != 0)
        return false;
    // printf '%s' hands the script over as it is, with no percent signs or backslashes
    // interpreted. The longer PATH applies to sfdisk alone.
    std::string command = "printf '%s' " + Quote(script) + " | PATH=\"$PATH:/sbin:/usr/sbin\" sfdisk --no-reread "
                          "--no-tell-kernel -q " + Quote(path);
    CommandResult r = RunShell(command);
    if (r.status != 0)
        std::fprintf(stderr, "sfdisk failed: %s\n", r.output.c_str());
    return r.status == 0;
}

bool MakeLeadSectorCopy(const std::string& from, const std::string& to, std::uint64_t bytes)
{
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(from, error);
    if (error)
        return false;
    // This has to come first, because WriteFileBytes opens only a file that exists. A source of
    // 1048576 bytes gives a target of 1049088.
    if (RunShell("truncate -s " + std::to_string(size + 512) + " " + Quote(to)).status != 0)
        return false;
    std::vector<std::uint8_t> head = ReadFileBytes(from, 0, static_cast<std::size_t>(bytes));
    return WriteFileBytes(to, 512, head);
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    // Cut to what was really read: 512 bytes asked at offset 900 of a 1000-byte file give 100, and
    // a file that cannot be opened gives none.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool WriteFileBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
{
    // Opening for both reading and writing keeps the existing contents; it also fails when the
    // file is missing.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out)
        return false;
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool PutFileSystem(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
                   const std::string& mkfs, const std::string& fatFileName, const std::string& fatFileText)
{
    std::string part = image + ".part";
    std::string path = "PATH=\"$PATH:/sbin:/usr/sbin\" ";
    // mkfs stays unquoted so that the shell splits its options into separate words.
    bool ok = RunShell("truncate -s " + std::to_string(sectors * 512) + " " + Quote(part)).status == 0 &&
              RunShell(path + mkfs + " " + Quote(part) + " >/dev/null").status == 0;
    if (ok && !fatFileName.empty()) {
        std::string text = image + ".txt";
        std::ofstream(text) << fatFileText;
        ok = RunShell("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(part) + " " + Quote(text) + " ::" + fatFileName).status == 0;
        std::filesystem::remove(text);
    }
    // notrunc keeps the image beyond the partition. With sparse, blocks of zeros are skipped and
    // not written, so the image keeps what it held there. Sector 2048 lands at byte 1048576.
    ok = ok && RunShell("dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(startSector) +
                        " conv=notrunc,sparse status=none").status == 0;
    std::filesystem::remove(part);
    return ok;
}

bool CopyPartition(const std::string& image, std::uint64_t startSector, std::uint64_t sectors, const std::string& to)
{
    std::filesystem::remove(to);
    return RunShell("dd if=" + Quote(image) + " of=" + Quote(to) + " bs=512 skip=" + std::to_string(startSector) +
                    " count=" + std::to_string(sectors) + " status=none").status == 0;
}
