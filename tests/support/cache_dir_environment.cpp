// Every test process gets a cache folder of its own, removed at the end: operations keep their
// journal there, and a test that does not pick a cache folder must not write into the build tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/base/settings.h"

namespace {

class CacheDirEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "unit-cache-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    app::base::CacheDir = folder_;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

[[maybe_unused]] testing::Environment* const kCacheDir =
    testing::AddGlobalTestEnvironment(new CacheDirEnvironment);

}  // namespace
