// A test's entry in the build's list of what a dead test leaves behind.
#include "test_listing.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// When this process started (field 22 of /proc/self/stat, clock ticks since
// boot): with the process id, it names this process and no later one.
std::string ProcessStart()
{
    std::ifstream in("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name, in parentheses, may hold spaces: count after it.
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int i = 0; i < 20 && (fields >> field); ++i) {
    }
    return field;
}

}  // namespace

TestListing::TestListing(const std::vector<std::pair<std::string, std::string>>& fields)
{
    const char* folder = getenv("TARNVALE_TEST_MACHINES");
    if (folder == nullptr || *folder == '\0')
        return;
    static std::atomic<unsigned> count{0};
    const std::string entry = std::string(folder) + "/" + std::to_string(getpid()) + "-" + std::to_string(count++) +
                              ".entry";
    // Written whole before it is seen under its name.
    const std::string partial = entry + ".new";
    bool written;
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto& [name, value] : fields)
            out << name << "=" << value << "\n";
        out << "pid=" << getpid() << "\nstart=" << ProcessStart() << "\n";
        written = static_cast<bool>(out.flush());
    }
    if (written && std::rename(partial.c_str(), entry.c_str()) == 0)
        entry_ = entry;
    else
        std::remove(partial.c_str());
}

TestListing::~TestListing()
{
    if (!entry_.empty())
        std::remove(entry_.c_str());
}
