// main.cpp - tarnvale-machine: "serve" runs the machine itself; every other
// subcommand is an admin command run as a client of it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin.h"
#include "machine.h"
#include "machine_root.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    int readyFd = -1;
    if (argc == 4 && std::strcmp(argv[2], "--ready-fd") == 0) {
      char* end = nullptr;
      long v = std::strtol(argv[3], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) return tarn::machine::PrintUsage(), 2;
      readyFd = static_cast<int>(v);
    } else if (argc != 2) {
      tarn::machine::PrintUsage();
      return 2;
    }
    tarn::machine::Machine machine;
    return machine.Serve(tarn::machine::MachineRoot(), readyFd);
  }
  return tarn::machine::RunAdmin(argc, argv);
}
