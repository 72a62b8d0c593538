// A recording stand-in for the system functions of the mount walk
// (mount_io.h): images come from memory or from host files, letters are a
// set of letters in use, attaches and message boxes are recorded in order.
// Lets the walk run in unit tests and the fuzz target without a machine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeAttach {
    std::uint32_t device;
    char letter;
    std::int64_t offset;
    std::int64_t length;
    std::string name;
    std::uint32_t sentLength;  // FileNameLength + 23
    bool readOnly;
};

struct FakeSystem {
    std::map<std::string, std::vector<std::uint8_t>> images;  // path -> bytes
    bool readHostFiles = true;   // paths not in images are read from the host
    std::set<char> lettersInUse;  // letters that are not free
    int neededDevices = 24;
    int driverDrives = 0;
    std::set<std::uint32_t> devicesInUse;  // devices that hold an image
    // Result of each MountAtLetter; default: -1 when the letter is in use, else 0.
    std::function<int(const FakeAttach&)> attachResult;

    std::vector<FakeAttach> attaches;  // every MountAtLetter call
    std::vector<std::string> events;   // "attach L dev off len" and "box text", in order
    int openImages = 0;                // currently open images (must end at 0)
    int imageOpens = 0;
    long sectorReads = 0;

    void Reset() { *this = FakeSystem(); }
    [[nodiscard]] std::vector<std::string> Messages() const;
};

FakeSystem& Fake();
