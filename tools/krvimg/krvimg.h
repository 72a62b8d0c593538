// krvimg: makes and inspects KRVMDISK containers. Shared helpers of the
// subcommands; each subcommand lives in its own cmd_*.cpp.
#pragma once

#include "krvh.h"
#include "krvh_host_posix.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Prints "krvimg: FILE: reason" on standard error; returns the exit code 1.
int Fail(const std::string& file, const std::string& reason);
// Why an image could not be opened (KrvhOpenImageFd's errno as a text).
[[nodiscard]] std::string OpenErrorText(int error);
// Prints "krvimg: reason" and the usage hint; returns 2.
int UsageError(const std::string& reason);

// "4096", "64K", "1M", "2G", "1T" (binary multiples); nullopt when malformed or too large.
[[nodiscard]] std::optional<std::uint64_t> ParseSize(const std::string& text);

// A FILETIME of the header (local time) as "YYYY-MM-DD HH:MM:SS".
[[nodiscard]] std::string FormatLocalTime(KRVH_TIME stamp);

// A new file written under a temporary name next to its target and renamed
// over it by Commit; removed again when not committed.
class TempOutput {
public:
    explicit TempOutput(std::string target);
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    [[nodiscard]] bool Open();  // false with errno set
    [[nodiscard]] int Fd() const { return fd_; }
    [[nodiscard]] const std::string& TempPath() const { return temp_; }
    // Flushes and renames; replace = false refuses an existing target (EEXIST).
    [[nodiscard]] bool Commit(bool replace);

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// The container over fd the way a mount opens it: flags 6, ZeroFill on.
// Returns nullptr when the file holds no valid container.
[[nodiscard]] KRVH_IMG_RW* OpenMounted(KRVH_FILE file);

// 0 when every host write the container code made to file succeeded;
// otherwise prints the error for path and returns 1.
[[nodiscard]] int WriteOutcome(const std::string& path, const KRVH_POSIX_FILE& file);

// Header validation code of the file (0 valid, -1, -2, -3), without writing.
[[nodiscard]] LONG HeaderCodeOf(KRVH_FILE file);

// A byte count that is a multiple of 512 and fits a virtual disk of sectors.
[[nodiscard]] bool SectorAligned(std::uint64_t value) ;

// The first executable file called name in a folder of PATH, or "".
[[nodiscard]] std::string FindOnPath(const char* name);

int CmdCreate(const std::vector<std::string>& args);
int CmdInfo(const std::vector<std::string>& args);
int CmdRead(const std::vector<std::string>& args);
int CmdWrite(const std::vector<std::string>& args);
int CmdConvert(const std::vector<std::string>& args);
int CmdCheck(const std::vector<std::string>& args);
int CmdMap(const std::vector<std::string>& args);
int CmdBench(const std::vector<std::string>& args);
