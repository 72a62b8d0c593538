// "-p": the progress of a long command on standard error, as qemu-img
// shows it ("    (12.00/100%)"), only when standard error is a terminal.
#pragma once

#include <cstdint>

class Progress {
public:
    // Shows nothing unless wanted and standard error is a terminal.
    Progress(bool wanted, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // done of total; redrawn when the hundredths of a percent change.
    void Update(std::uint64_t done);

private:
    bool shown_;
    std::uint64_t total_;
    long last_ = -1;
};
