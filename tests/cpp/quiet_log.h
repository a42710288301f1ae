#pragma once

#include <gtest/gtest.h>

#include "tree/logger.h"

namespace kdtree::testing_support {

/// A fixture (over `Base`, a testing::Test) whose tests run with the logger at the warning
/// level, as a batch-heavy caller would set it; the level it found comes back after each test.
template <class Base = testing::Test>
class QuietLogTest : public Base {
protected:
    void SetUp() override {
        previous = getLogger()->level();
        getLogger()->set_level(spdlog::level::warn);
    }
    void TearDown() override { getLogger()->set_level(previous); }

private:
    spdlog::level::level_enum previous = spdlog::level::info;
};

}  // namespace kdtree::testing_support
