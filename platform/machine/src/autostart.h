// autostart.h - starting a machine from a client when none answers.
#pragma once

#include <string>

namespace tarn::client {

// Connects to the machine of `root`, starting one when none answers (and
// `start` is set). Two
// processes racing here end with one machine: starters queue on the root's
// start lock, and the machine itself refuses to run twice (machine lock).
// Returns a connected socket, or -1 with `error` set.
[[nodiscard]] int ConnectOrStart(const std::string& root, bool start, std::string& error);

// The tarnvale-machine executable: $TARNVALE_MACHINE_EXE, else beside the
// running executable, else the one this library was built with, else the
// bare name (looked up on PATH).
[[nodiscard]] std::string MachineExecutable();

}  // namespace tarn::client
