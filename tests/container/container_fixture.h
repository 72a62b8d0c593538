// Shared fixture of the container tests: a temporary folder, containers made
// and opened the way the tools and the driver do (host files through the
// side's own calls, sides/container_side.h), and raw file access.
#pragma once

#include "container_side.h"
#include "krvh.h"
#include "krvh_internal.h"
#if !defined(KRVH_SIDE_NT) && !defined(KRVH_SIDE_WIN32)
#define KRVH_TEST_POSIX_SIDE 1
#else
#define KRVH_TEST_POSIX_SIDE 0
#endif
#include "temp_dir.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(side::Started()) << side::kName << " side did not start";
        ASSERT_FALSE(dir_.Path().empty());
    }

    std::string Path(const std::string& name) const { return dir_.File(name); }

    // A fresh container of size sectors: header and table 0, nothing else.
    void MakeContainer(const std::string& path, ULONG size) {
        KRVH_FILE file = side::Create(path);
        ASSERT_NE(file, nullptr) << path;
        KRVH_IMG_RW* rw = KRVH_Img_Create(file, 0, size - 1, KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT);
        EXPECT_NE(rw, nullptr);
        KRVH_Img_Destroy(rw);
        side::Close(file);
    }

    static std::vector<unsigned char> Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void Store(const std::string& path, const std::vector<unsigned char>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static KRVH_HEADER HeaderOf(const std::vector<unsigned char>& bytes) {
        KRVH_HEADER header{};
        std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
        return header;
    }
    static ULONG U32At(const std::vector<unsigned char>& bytes, std::size_t offset) {
        ULONG v = 0;
        if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    // The checksum as the format defines it, computed here independently.
    static ULONG Checksum(const unsigned char* header) {
        ULONG sum = 0;
        for (int i = 0; i < 0x4A; ++i) sum += header[i];
        return sum == 0 ? 0xFFFFFFFFu : sum;
    }
    static void Reseal(std::vector<unsigned char>& bytes) {
        const ULONG sum = Checksum(bytes.data());
        std::memcpy(bytes.data() + 0x4A, &sum, 4);
    }

    TempDir dir_;
};

// A host file opened (or made) through the side's own calls, closed at scope
// end.
class SideFile {
public:
    SideFile(const std::string& path, bool writable, bool create = false)
        : file_(create ? side::Create(path) : side::Open(path, writable)) {}
    ~SideFile() { Close(); }
    SideFile(const SideFile&) = delete;
    SideFile& operator=(const SideFile&) = delete;
    [[nodiscard]] bool IsOpen() const { return file_ != nullptr; }
    [[nodiscard]] KRVH_FILE Handle() { return file_; }
    void Close() {
        side::Close(file_);
        file_ = nullptr;
    }

private:
    KRVH_FILE file_;
};

// An open container in the driver's manner: flags 6, ZeroFill on; optionally a
// new generation first. Destroyed (and the file closed) at scope end.
class OpenContainer {
public:
    explicit OpenContainer(const std::string& path, bool newGeneration = false, bool writable = true) {
        file = side::Open(path, writable);
        if (file == nullptr) return;
#if !KRVH_TEST_POSIX_SIDE
        side::ForgetTransfers(file);
#endif
        rw = KRVH_Img_Create(file, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING);
        if (rw == nullptr) return;
        if (newGeneration) rw->Image->NewModifyTag();
        rw->ZeroFill = 1;
    }
    ~OpenContainer() { Close(); }
    void Close() {
        KRVH_Img_Destroy(rw);
        rw = nullptr;
        side::Close(file);
        file = nullptr;
    }
    OpenContainer(const OpenContainer&) = delete;
    OpenContainer& operator=(const OpenContainer&) = delete;
    // The container code's host transfers of the file: the POSIX side's file
    // counts and logs them itself, the other sides' through side_transfers.cpp.
#if KRVH_TEST_POSIX_SIDE
    void Log(std::vector<KrvhTransfer>* log) { file->log = log; }
    std::uint64_t Reads() { return file->reads.load(); }
    std::uint64_t Writes() { return file->writes.load(); }
#else
    void Log(std::vector<KrvhTransfer>* log) { side::LogTransfers(file, log); }
    std::uint64_t Reads() { return side::Reads(file); }
    std::uint64_t Writes() { return side::Writes(file); }
#endif

    KRVH_FILE file = nullptr;
    KRVH_IMG_RW* rw = nullptr;
};
