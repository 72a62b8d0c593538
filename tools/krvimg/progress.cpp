// The progress line of a long command on a terminal.
#include "progress.h"

#include <cstdio>
#include <unistd.h>

// Redraws one percentage line in place on standard error; the destructor completes it at 100% and
// ends the line.
Progress::Progress(bool wanted, std::uint64_t total) : shown_(wanted && ::isatty(2) == 1), total_(total) {
    Update(0);
}

Progress::~Progress() {
    if (!shown_) return;
    Update(total_);
    std::fputc('\n', stderr);
}

void Progress::Update(std::uint64_t done) {
    if (!shown_) return;
    // 1 of 3 gives 3333, shown as 33.33; an empty total counts as finished.
    const long hundredths = total_ == 0 ? 10000 : static_cast<long>((done > total_ ? total_ : done) * 10000 / total_);
    if (hundredths == last_) return;
    last_ = hundredths;
    std::fprintf(stderr, "\r    (%ld.%02ld/100%%)", hundredths / 100, hundredths % 100);
    std::fflush(stderr);
}
