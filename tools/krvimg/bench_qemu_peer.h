// krvimg bench --peer qemu: the container against qemu-img's qcow2 (and
// qemu's raw driver as its own baseline) on the same patterns, in one run.
#pragma once

#include "bench_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct PeerSettings {
    std::uint64_t seqBytes = 0;       // 1 MiB sequential writes, then reads, then 4 KiB scattered reads
    std::uint64_t randDiskBytes = 0;  // 4 KiB scattered writes into an empty disk of this size
    std::uint64_t ops = 0;            // 4 KiB requests per scattered pattern
};

struct PeerResult {
    std::string pattern;
    std::uint64_t bytes = 0;
    std::uint64_t ops = 0;
    double containerSeconds = 0;
    double plainSeconds = 0;  // pwrite/pread of a plain file, same requests
    double qcow2Seconds = 0;
    double qemuRawSeconds = 0;
    std::string qcow2Aio;    // the qemu-img -i mode of the best run
    std::string qemuRawAio;
};

struct PeerOutcome {
    bool ran = false;         // false: qemu-img missing, skipped (not an error)
    std::string qemuVersion;  // "qemu-img version ..." line
    std::string qemuAios;     // the -i modes tried, "threads and io_uring"
    std::uint64_t strideBytes[2] = {0, 0};  // step of the scattered reads and writes
    std::vector<PeerResult> results;
};

// Runs the comparison in scratch. Returns false with error naming the file
// or command that failed; a missing qemu-img is not a failure.
[[nodiscard]] bool RunQemuPeer(const PeerSettings& settings, const Scratch& scratch, PeerOutcome& out,
                               std::string& error);

// The one-line note printed when qemu-img is missing.
extern const char* const kQemuMissing;

void PrintPeerText(const PeerOutcome& out);
// The comparison as JSON objects, each followed by ", " (for the bench array).
[[nodiscard]] std::string PeerJson(const PeerOutcome& out);

}  // namespace bench
