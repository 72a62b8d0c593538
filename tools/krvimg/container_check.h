// An independent reader of a container file for krvimg check, info and map:
// walks table 0, the three table levels and the map chain straight from the
// file (not through the table cache) and reports every problem with its place.
#pragma once

#include "krvh_format.h"

#include <cstdint>
#include <string>
#include <vector>

struct CheckReport {
    LONG headerCode = 0;  // 0 valid; -1 unreadable, -2 not a container, -3 checksum
    KRVH_HEADER header{};
    std::uint64_t fileSectors = 0;
    std::uint64_t allocatedBlocks = 0;
    // (block, ModifyTag) of every allocated block, ascending: the walk visits
    // table 0, then each table level, in index order.
    std::vector<std::pair<ULONG, ULONG>> blocks;
    std::uint64_t tables = 0;     // table 0, tables of the block map, map tables
    std::vector<std::pair<ULONG, ULONG>> mapPairs;  // without the terminator
    bool mapPresent = false;
    std::string mapError;  // the first problem of the map chain itself, if any
    bool cleanlyClosed = false;  // the map was written for the header's generation
    std::vector<std::string> problems;  // corruption: what a reader or writer must not meet
    std::vector<std::string> leaks;     // sectors no one owns; harmless
    std::vector<std::string> notes;     // what a crash before a flush may leave; harmless
    std::uint64_t leakedSectors = 0;
};

// Reads and checks the container open at fd. Never writes. A header that
// cannot be read or is no container's (-1, -2) is a problem of its own; the
// check then could not run.
[[nodiscard]] CheckReport CheckContainer(int fd);

// The text for a header validation code.
[[nodiscard]] const char* HeaderCodeText(LONG code);
