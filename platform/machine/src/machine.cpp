// machine.cpp - boot from the settings, serve, clean shutdown; the machine's
// admin texts and the add-volume command.
#include "machine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine_root.h"
#include "session.h"
#include "tarn/kernel.h"
#ifdef TARN_HAVE_HOSTVIEW
#include "drive_devices.h"
#include "tarn/hostview.h"
#endif

namespace tarn::machine {
namespace k = tarn::kernel;

namespace {

std::atomic<Server*> gServer{nullptr};

void OnStopSignal(int) {
  if (Server* s = gServer.load()) s->RequestStop();
}

// Readiness goes to the client that started the machine; a machine run by
// hand says why it cannot run on its standard error.
void Report(int fd, const std::string& text) {
  if (fd < 0) {
    if (!text.empty() && text[0] == 'E') std::fprintf(stderr, "tarnvale-machine: %s\n", text.c_str() + 1);
    return;
  }
  [[maybe_unused]] ssize_t w = ::write(fd, text.data(), text.size());
}

k::DriveKind KindOf(VolumeType t) {
  switch (t) {
    case VolumeType::kFixed: return k::DriveKind::Fixed;
    case VolumeType::kRemovable: return k::DriveKind::Removable;
    case VolumeType::kCdrom: return k::DriveKind::CdRom;
    case VolumeType::kRemote: return k::DriveKind::Remote;
  }
  return k::DriveKind::Fixed;
}

std::string Hex(NTSTATUS s) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(s));
  return b;
}

// Holds the machine lock for the life of the process: only one machine per
// root. A lock still held a moment after start belongs to a machine that is
// shutting down; wait for it briefly (hang guard, not a timing contract).
int TakeMachineLock(const std::string& root) {
  int fd = OpenRootFile(MachineLockPath(root).c_str(), O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  for (int i = 0; i < 200; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::usleep(50 * 1000);
  }
  ::close(fd);
  return -1;
}

}  // namespace

bool Machine::IsAdmin(uid_t uid) const { return uid == 0 || uid == ::geteuid(); }

// Root is served too: its requests then run with the machine's user's
// rights, fewer than its own, so nothing is opened to it that it could not
// open anyway.
bool Machine::Serves(uid_t uid) const { return ::geteuid() == 0 || uid == 0 || uid == ::geteuid(); }

void Machine::RequestShutdown() {
  if (server_) server_->RequestStop();
}

int Machine::Serve(const std::string& root, int readyFd) {
  root_ = root;
  if (root.empty() || !MakeDirectories(root)) {
    Report(readyFd, "Ecannot create the machine root " + root);
    return 1;
  }
  std::string error;
  // A root that others may write (or own) would let them plant links and
  // files that the machine, perhaps root, then writes through or trusts.
  if (!CheckRootSafe(root, error)) {
    Report(readyFd, "E" + error);
    return 1;
  }
  int lock = TakeMachineLock(root);
  if (lock < 0) {
    Report(readyFd, "Eanother machine runs at " + root);
    return 1;
  }
  auto loaded = LoadSettings(SettingsPath(root), error);
  if (!loaded) {
    Report(readyFd, "E" + error);
    return 1;
  }
  settings_ = *loaded;
  if (::access(SettingsPath(root).c_str(), F_OK) != 0 && !SaveSettings(SettingsPath(root), settings_, error)) {
    Report(readyFd, "E" + error);
    return 1;
  }

  k::BootConfig config;
  config.machineRoot = root;
  config.architecture = settings_.x64 ? k::Architecture::x64 : k::Architecture::x86;
  config.hostRootVolume = false;
  for (const auto& v : settings_.volumes) {
    if (v.letter == 'C' && v.kind == VolumeKind::kDirectory) config.systemVolumeDir = HostPath(root, v);
    if (v.letter == 'Z' && v.kind == VolumeKind::kDirectory && v.path == "/") config.hostRootVolume = true;
  }
  config.registryFile = RegistryPath(root);
  config.debugLogFile = LogPath(root);
  config.debugLogLimit = settings_.logLimit;
  NTSTATUS booted = k::Boot(config);
  if (!NT_SUCCESS(booted)) {
    Report(readyFd, "Ethe kernel did not boot: " + Hex(booted));
    return 1;
  }
  for (const auto& v : settings_.volumes) {
    bool builtIn = (v.letter == 'C' && v.kind == VolumeKind::kDirectory) ||
                   (v.letter == 'Z' && v.kind == VolumeKind::kDirectory && v.path == "/");
    if (builtIn) continue;
    std::string path = HostPath(root, v);
    NTSTATUS s = v.kind == VolumeKind::kDirectory ? k::AddDirectoryVolume(v.letter, path, KindOf(v.type))
                                                  : k::AddFileVolume(v.letter, path, KindOf(v.type));
    if (!NT_SUCCESS(s))
      k::DebugLog("machine: volume " + std::string(1, v.letter) + ": (" + path + ") not added: " + Hex(s) + "\n");
  }
  scm_.StartAutoStartServices();

  server_ = std::make_unique<Server>(MakeSessionFactory(*this));
  if (!server_->Listen(SocketPath(root), error)) {
    Report(readyFd, "E" + error);
    k::Shutdown();
    return 1;
  }
  gServer.store(server_.get());
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // A hang-up (its terminal or session gone) ends the machine as cleanly as
  // a stop: drivers unload and their images are written back.
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  k::DebugLog("machine: serving " + root + "\n");
#ifdef TARN_HAVE_HOSTVIEW
  // The driver drives as files for host programs; without FUSE the machine
  // runs on without them (the view says so once in the log).
  if (!settings_.hostViewFolder.empty()) {
    tarn::hostview::Config view;
    view.folder = settings_.hostViewFolder[0] == '/' ? settings_.hostViewFolder : root + "/" + settings_.hostViewFolder;
    view.driveDevicePrefixes = {kDriveDevicePrefix};
    view.log = [](const std::string& line) { k::DebugLog(line + "\n"); };
    (void)tarn::hostview::Start(view);
  }
#endif
  Report(readyFd, "R");
  if (readyFd >= 0) ::close(readyFd);

  server_->Run();

  // Clients are gone (their handles closed); now the drivers may unload.
#ifdef TARN_HAVE_HOSTVIEW
  // Its volume handles go before the drivers do.
  tarn::hostview::Stop();
#endif
  scm_.StopAll();
  k::DebugLog("machine: shut down\n");
  k::Shutdown();
  gServer.store(nullptr);
  ::close(lock);
  return 0;
}

std::string Machine::StatusText() const {
  std::string out;
  out += "state\trunning\n";
  out += "pid\t" + std::to_string(::getpid()) + "\n";
  out += "root\t" + root_ + "\n";
  out += std::string("architecture\t") + (settings_.x64 ? "x64" : "x86") + "\n";
  out += "clients\t" + std::to_string(server_ ? server_->ClientCount() : 0) + "\n";
  // Each process's connections (its lanes), and the takers of its request
  // ring: how many run, how many serve a request, how many sleep.
  const Server::Threads threads = server_ ? server_->ThreadCounts() : Server::Threads{};
  out += "lanes\t" + std::to_string(threads.lanes) + "\n";
  out += "takers\t" + std::to_string(threads.takers) + "\n";
  out += "takers_serving\t" + std::to_string(threads.serving) + "\n";
  out += "takers_asleep\t" + std::to_string(threads.asleep) + "\n";
  out += "drivers\t" + std::to_string(k::ListDrivers().size()) + "\n";
  return out;
}

std::string Machine::DrivesText() const {
  std::string out;
  for (const auto& d : k::ListDrives()) {
    out += k::Utf8(std::u16string(1, d.letter)) + ":\t" + std::string(k::DriveTypeWord(d.type));
    for (const auto& def : d.definitions) out += "\t" + k::Utf8(def);
    out += "\n";
  }
  return out;
}

std::uint32_t Machine::AddVolume(const std::u16string& letter, const std::u16string& type, const std::u16string& kind,
                                 const std::string& path, std::string& message) {
  auto fail = [&](NTSTATUS s, const std::string& why) {
    message = why;
    return static_cast<std::uint32_t>(s);
  };
  if (letter.size() != 2 || letter[1] != u':' || letter[0] < u'A' || letter[0] > u'Z')
    return fail(STATUS_OBJECT_NAME_INVALID, "a volume letter is written X: (A-Z)");
  auto t = ParseTypeWord(k::Utf8(type));
  if (!t) return fail(STATUS_INVALID_PARAMETER, "the type is fixed, removable, cdrom or remote");
  if (kind != u"dir" && kind != u"file") return fail(STATUS_INVALID_PARAMETER, "give --dir DIR or --file FILE");
  if (path.empty() || path[0] != '/' || path.find('\t') != std::string::npos || path.find('\n') != std::string::npos)
    return fail(STATUS_OBJECT_PATH_SYNTAX_BAD, "the host path must be absolute, without tabs or line breaks");
  struct stat st {};
  bool isDir = kind == u"dir";
  if (::stat(path.c_str(), &st) != 0 || (isDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
    return fail(STATUS_OBJECT_PATH_NOT_FOUND, path + (isDir ? ": not a directory" : ": not a regular file"));

  std::lock_guard lock(settingsMu_);
  char l = static_cast<char>(letter[0]);
  for (const auto& v : settings_.volumes)
    if (v.letter == l) return fail(STATUS_OBJECT_NAME_COLLISION, std::string(1, l) + ": is already a volume");
  NTSTATUS s = isDir ? k::AddDirectoryVolume(letter[0], path, KindOf(*t)) : k::AddFileVolume(letter[0], path, KindOf(*t));
  if (!NT_SUCCESS(s)) return fail(s, std::string(1, l) + ": not added: " + Hex(s));
  Settings next = settings_;
  next.volumes.push_back({l, *t, isDir ? VolumeKind::kDirectory : VolumeKind::kFile, path});
  std::string error;
  if (!SaveSettings(SettingsPath(root_), next, error)) {
    // Served now, but would be lost at the next start: say so.
    message = std::string(1, l) + ": added, but the settings were not saved: " + error;
    return static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL);
  }
  settings_ = next;
  std::u16string device;
  for (const auto& v : k::ListVolumes())
    if (v.letter == letter[0]) device = v.deviceName;
  message = std::string(1, l) + ":\t" + TypeWord(*t) + "\t" + k::Utf8(device) + "\n";
  return 0;
}

}  // namespace tarn::machine
