// Shared fixture of the container tests: a temporary folder, containers made
// and opened the way the tools and the driver do, and raw file access.
#pragma once

#include "krvh.h"
#include "krvh_host_posix.h"
#include "krvh_internal.h"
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
    void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }

    std::string Path(const std::string& name) const { return dir_.File(name); }

    // A fresh container of size sectors: header and table 0, nothing else.
    void MakeContainer(const std::string& path, ULONG size) {
        KrvhPosixFile file;
        ASSERT_TRUE(file.Open(path, true, true));
        KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, size - 1, KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT);
        ASSERT_NE(rw, nullptr);
        KRVH_Img_Destroy(rw);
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

// An open container in the driver's manner: flags 6, ZeroFill on; optionally a
// new generation first. Destroyed (and the file closed) at scope end.
class OpenContainer {
public:
    explicit OpenContainer(const std::string& path, bool newGeneration = false, bool writable = true) {
        if (!file.Open(path, writable)) return;
        rw = KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING);
        if (rw == nullptr) return;
        if (newGeneration) rw->Image->NewModifyTag();
        rw->ZeroFill = 1;
    }
    ~OpenContainer() { Close(); }
    void Close() {
        KRVH_Img_Destroy(rw);
        rw = nullptr;
        file.Close();
    }
    void Log(std::vector<KrvhTransfer>* log) { file.Handle()->log = log; }
    std::uint64_t Reads() { return file.Handle()->reads.load(); }
    std::uint64_t Writes() { return file.Handle()->writes.load(); }

    KrvhPosixFile file;
    KRVH_IMG_RW* rw = nullptr;
};
