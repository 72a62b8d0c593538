// A temporary folder of a test.
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

// Has mkdtemp turn a writable, NUL-terminated copy of the pattern into a fresh folder; path_ stays
// empty on failure, and the destructor then removes nothing.
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnvale-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr)
        path_ = buffer.data();
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}
