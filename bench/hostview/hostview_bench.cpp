// Throughput of the host view against the image file it shows: the same
// sequential 1 MiB and random 4 KiB reads and writes, on the drive's view
// file (FUSE -> I/O manager -> TarnDisk -> image) and on the image file
// itself, in one run, each warmed first, medians of several rounds. Prints
// MiB/s for both and their ratio. A third file,
// served from memory by a FUSE file system with the view's settings, shows
// what FUSE alone costs here: view/FUSE near 1 means the drive's path adds
// little and the rest of the gap is the host kernel's round trips. The
// "x16" patterns run 16 threads on one descriptor. For the view, "deep" is
// the share of its requests that went down to the drive while another of
// the drive's was still in flight, "most" the most in flight at once.
// TARNVALE_VIEW_WRITE_BEHIND=0 runs the view without its write-behind.
//
//   hostview_bench [MiB]      (drive size, default 128)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarn/hostview.h"
#include "memory_fuse.h"
#include "view_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pattern {
  const char* name;
  size_t block;
  bool random;
  bool write;
  int threads;  // each does its share of the transfers on the same descriptor
};

// Bytes per second of one pattern over `size` bytes of the open file.
double Measure(int fd, uint64_t size, const Pattern& p) {
  uint64_t blocks = size / p.block;
  uint64_t ops = p.random ? std::min<uint64_t>(blocks, 8192 * static_cast<uint64_t>(p.threads)) : blocks;
  auto share = [&](int thread) {
    std::mt19937_64 random(7 + thread);
    std::vector<char> buffer(p.block, 'x');
    for (uint64_t i = thread; i < ops; i += p.threads) {
      uint64_t at = (p.random ? random() % blocks : i) * p.block;
      ssize_t done = p.write ? pwrite(fd, buffer.data(), p.block, static_cast<off_t>(at))
                             : pread(fd, buffer.data(), p.block, static_cast<off_t>(at));
      if (done != static_cast<ssize_t>(p.block)) {
        std::fprintf(stderr, "%s: short transfer at %llu\n", p.name, static_cast<unsigned long long>(at));
        std::exit(1);
      }
    }
  };
  auto start = Clock::now();
  if (p.threads == 1) {
    share(0);
  } else {
    std::vector<std::thread> threads;
    for (int t = 0; t < p.threads; ++t) threads.emplace_back(share, t);
    for (std::thread& t : threads) t.join();
  }
  if (p.write) fdatasync(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(ops * p.block) / seconds;
}

constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  if (mib < 8) mib = 8;
  uint64_t size = mib << 20;

  hostview_test::ViewMachine machine;
  if (!machine.ViewRunning()) {
    std::fprintf(stderr, "hostview_bench: the host view cannot run here (FUSE)\n");
    return 1;
  }
  std::filesystem::path image = machine.Scratch() / "bench.img";
  hostview_test::MakePattern(image, size);
  if (machine.Mount('T', 0, image, 0, size) != STATUS_SUCCESS) {
    std::fprintf(stderr, "hostview_bench: the drive could not be attached\n");
    return 1;
  }

  const Pattern patterns[] = {
      {"sequential read 1 MiB", 1 << 20, false, false, 1},
      {"sequential write 1 MiB", 1 << 20, false, true, 1},
      {"random read 4 KiB", 4096, true, false, 1},
      {"random write 4 KiB", 4096, true, true, 1},
      {"random read 4 KiB x16", 4096, true, false, 16},
      {"random write 4 KiB x16", 4096, true, true, 16},
  };
  hostview_bench::MemoryFuse memory(machine.Scratch() / "fuse-memory", size);
  if (!memory.Mounted()) {
    std::fprintf(stderr, "hostview_bench: the memory FUSE file system could not be mounted\n");
    return 1;
  }
  double seqReadRatio = 0;
  std::printf("host view against the image file, %llu MiB drive (warm page cache for both), median of %d rounds\n",
              static_cast<unsigned long long>(mib), kRounds);
  std::printf("%-24s %12s %12s %12s %11s %10s %9s %6s\n", "pattern", "image MiB/s", "FUSE MiB/s", "view MiB/s",
              "view/image", "view/FUSE", "deep", "most");
  for (const Pattern& p : patterns) {
    // The image is opened only while the driver shares it for reading; a
    // write baseline runs on a second image made the same way. (Not a
    // copy: the host file system keeps a copied file's pages in smaller
    // units, which makes its small writes several times cheaper than the
    // image's, and the ratio would show that rather than the view.)
    std::filesystem::path baseline = p.write ? machine.Scratch() / "baseline.img" : image;
    if (p.write && !std::filesystem::exists(baseline)) hostview_test::MakePattern(baseline, size);
    const std::string paths[3] = {baseline.string(), memory.File().string(), machine.DriveFile('T').string()};
    // Each side is opened anew for every pass, and what the host kept of
    // the two FUSE files is dropped first (the view keeps the host's cache
    // across opens), so every pass goes through the view's path, while the
    // image's own page cache stays warm. Each side once to warm, then the
    // rounds in a rotating order so that none always runs first; medians.
    auto pass = [&](int side) {
      int fd = open(paths[side].c_str(), p.write ? O_RDWR : O_RDONLY);
      if (fd < 0) {
        std::fprintf(stderr, "hostview_bench: cannot open %s: %s\n", paths[side].c_str(), std::strerror(errno));
        std::exit(1);
      }
      if (side != 0) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      double v = Measure(fd, size, p);
      close(fd);
      return v;
    };
    std::vector<double> rounds[3];
    for (int side = 0; side < 3; ++side) (void)pass(side);
    (void)tarn::hostview::TakeRequestDepth('T');
    for (int r = 0; r < kRounds; ++r)
      for (int k = 0; k < 3; ++k) rounds[(r + k) % 3].push_back(pass((r + k) % 3));
    double base = Median(rounds[0]);
    double fuseOnly = Median(rounds[1]);
    double through = Median(rounds[2]);
    const tarn::hostview::DepthFigures depth = tarn::hostview::TakeRequestDepth('T');
    std::printf("%-24s %12.1f %12.1f %12.1f %11.3f %10.3f %8.0f%% %6u\n", p.name, base / (1 << 20),
                fuseOnly / (1 << 20), through / (1 << 20), through / base, through / fuseOnly,
                depth.requests ? 100.0 * static_cast<double>(depth.joined) / static_cast<double>(depth.requests) : 0.0,
                depth.deepest);
    if (!p.write && !p.random) seqReadRatio = through / base;
  }
  std::printf("aim: sequential reads through the view at least 0.5 x the image file: %.3f (%s)\n", seqReadRatio,
              seqReadRatio >= 0.5 ? "met" : "not met");
  if (machine.Eject('T') != 0) {
    std::fprintf(stderr, "hostview_bench: the drive did not eject\n");
    return 1;
  }
  return 0;
}
