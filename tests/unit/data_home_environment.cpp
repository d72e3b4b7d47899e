// Points the unit-test process's data folder (XDG_DATA_HOME) at a temporary folder, so code
// that uses the system's database path never touches the developer's own data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/temp_dir.hpp"

namespace {

class DataHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<zoral::test::TempDir>();
    setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<zoral::test::TempDir> home_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new DataHomeEnvironment);

}  // namespace
