// Benchmark: where the time of a command-line mount and eject of a
// one-partition image goes. Runs against a machine of its own (a temporary
// TARNVALE_MACHINE) and prints, per phase, the median time over the rounds
// and its ratio to one volume open (a single round trip to the machine)
// measured in the same run:
//
//   install   InstallDriver(NeededDeviceCount())  (driver file, service, count, start)
//   scans     NeededDeviceCount, CountDriverDrives, IsImageLoaded
//   mount     MountImage: table, letter choice, MountAtLetter (attach)
//   eject     EjectDrive
//   command   the whole "tarnvale E: image" and "tarnvale E:" as processes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <tarnclient.h>
#include <windows.h>

#include "drive_scan.h"
#include "eject.h"
#include "install.h"
#include "mount.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double Micros(F&& f)
{
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnvale-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    std::string dir = pattern;
    std::string root = dir + "/machine";
    std::string image = dir + "/one.img";
    setenv("TARNVALE_MACHINE", root.c_str(), 1);
    (void)TarnSetProcessBits(32);

    if (Shell("truncate -s 16M " + image + " && printf 'label: dos\\nstart=2048, size=16384, type=c\\n' | "
              "PATH=\"$PATH:/sbin:/usr/sbin\" sfdisk --no-reread --no-tell-kernel -q " + image) != 0) {
        std::fprintf(stderr, "bench: sfdisk failed\n");
        return 1;
    }

    std::vector<double> baseline, install, scans, mount, eject, command;
    // The first install starts the machine and loads the driver: not counted.
    InstallDriver(NeededDeviceCount());
    for (int i = 0; i < rounds; ++i) {
        baseline.push_back(Micros([] {
            HANDLE h = CreateFileA("\\\\.\\Q:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }));
        install.push_back(Micros([] { InstallDriver(NeededDeviceCount()); }));
        scans.push_back(Micros([&] {
            (void)NeededDeviceCount();
            (void)CountDriverDrives();
            (void)IsImageLoaded(image.c_str());
        }));
        mount.push_back(Micros([&] { MountImage("E:", image.c_str()); }));
        eject.push_back(Micros([] { (void)EjectDrive('E'); }));
        command.push_back(Micros([&] {
            Shell(std::string(TARNVALE_EXE) + " E: " + image + " && " + TARNVALE_EXE + " E:");
        }));
    }

    double base = Median(baseline);
    std::printf("mount and eject of a one-partition image, %d rounds (median)\n", rounds);
    std::printf("%-10s %12s %14s\n", "phase", "time (us)", "x volume open");
    auto row = [&](const char* name, const std::vector<double>& v) {
        double m = Median(v);
        std::printf("%-10s %12.1f %14.1f\n", name, m, base > 0 ? m / base : 0);
    };
    row("open", baseline);
    row("install", install);
    row("scans", scans);
    row("mount", mount);
    row("eject", eject);
    row("command", command);

    TarnDisconnect();
    Shell(std::string(TARNVALE_MACHINE_EXE) + " stop >/dev/null 2>&1");
    std::filesystem::remove_all(dir);
    return 0;
}
