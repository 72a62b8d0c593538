// Test images built with real tools (sfdisk, mkfs, mtools) in a temporary
// directory that is removed with its contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CommandResult {
    int status = -1;     // exit status, -1 when it did not run or exit normally
    std::string output;  // standard output and standard error together
};

// Runs a shell command line; its output is captured.
CommandResult RunShell(const std::string& command);

// Whether a program is on PATH (or in /sbin, /usr/sbin).
[[nodiscard]] bool HaveTool(const std::string& name);

// A sparse file of the given size with the sfdisk script applied.
bool MakeSfdiskImage(const std::string& path, std::uint64_t bytes, const std::string& script);

// Copies the first `bytes` bytes of `from` to `to` one sector later, after
// a zero lead sector; `to` gets the size of `from` plus 512 (sparse).
bool MakeLeadSectorCopy(const std::string& from, const std::string& to, std::uint64_t bytes);

// Reads / writes bytes of a host file.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t length);
bool WriteFileBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

// Shell quoting for a path.
[[nodiscard]] std::string Quote(const std::string& text);

// Makes a file system with mkfs (e.g. "mkfs.vfat", "mkfs.ext4 -F -q") on a
// partition-sized scratch file, optionally copies a file onto a FAT one
// with mcopy, and writes it into image at startSector.
bool PutFileSystem(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
                   const std::string& mkfs, const std::string& fatFileName = "",
                   const std::string& fatFileText = "");
