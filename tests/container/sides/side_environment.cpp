// Starts the host side once for a whole test program of the container suite
// (a kernel boot or a machine per test would only repeat itself) and stops
// it after the last test.
#include <gtest/gtest.h>

#include <memory>

#include "container_side.h"
#include "temp_dir.h"

namespace side {
namespace {

bool started = false;

class SideEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        started = !dir_->Path().empty() && Start(dir_->Path());
    }
    void TearDown() override {
        if (started) Stop();
        started = false;
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
};

// gtest owns the environment once added.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SideEnvironment);

}  // namespace

bool Started() { return started; }

}  // namespace side
