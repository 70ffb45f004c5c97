// The manager's stop: compressions under way when it begins still report how they ended. One that
// finishes is a success, one whose result is larger keeps its name, and one that fails (its
// encoder killed by the stop) is reported cancelled: it did not finish, the image is as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/base/settings.h"
#include "app/task/manager.h"
#include "support/img_test_support.h"

namespace app::task {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

TEST(ManagerStopTest, RunsUnderWayReportHowTheyEndedAndAFailureIsACancellation) {
  TempDir images, cache;
  StubBinDir bin;
  LogCapture log;
  const std::string savedCache = base::CacheDir;
  base::CacheDir = cache.path().string();
  // The stand-in announces itself, waits for the gate, then acts on a word in its input.
  WriteFile(bin.File("small.jpg"), MakeJPEG(2, 2));
  bin.Stub("cjpeg-mod", "eval last=\\${$#}\ntouch \"" + bin.File("started") +
                            "-$$\"\nwhile [ ! -e '" + bin.File("gate") +
                            "' ]; do sleep 0.01; done\n"
                            "if grep -q FAILS \"$last\"; then exit 1; fi\n"
                            "if grep -q SMALL \"$last\"; then cat '" +
                            bin.File("small.jpg") + "'; else cat \"$last\" \"$last\"; fi");
  auto started = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(bin.Path())) {
      n += entry.path().filename().string().starts_with("started-");
    }
    return n;
  };

  std::mutex mutex;
  std::map<std::string, std::string> outcomes;  // file name -> "success" or the failure text
  {
    TaskManager manager(3, bin.Path());
    manager.OnCompressSuccess = [&](const auto& image) {
      std::lock_guard lock(mutex);
      outcomes[std::filesystem::path(image->Path).filename()] = "success";
    };
    manager.OnCompressFailed = [&](const auto& image, const Error& error) {
      std::lock_guard lock(mutex);
      outcomes[std::filesystem::path(image->Path).filename()] = std::string(error.Text());
    };
    ASSERT_FALSE(manager.Start());
    std::map<std::string, Bytes> originals;
    for (const char* word : {"FAILS", "SMALL", "LARGE"}) {
      Bytes bytes = MakeJPEG(16, 16);
      const std::string text = word;
      bytes.insert(bytes.end(), text.begin(), text.end());
      const std::string name = std::string(word) + ".jpg";
      WriteFile(images.File(name), bytes);
      originals[name] = bytes;
    }
    manager.Include(nullptr, {images.path().string()});
    manager.Compress({}, std::make_shared<const CompressOptions>());
    for (int i = 0; i < 4000 && started() < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started(), 3);

    manager.BeginStop();
    WriteFile(bin.File("gate"), {});
    EXPECT_TRUE(manager.Stop(std::chrono::steady_clock::now() + 20s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"FAILS.jpg", "cancelled"},
                                                            {"LARGE.jpg", "COMPRESS_LARGER"},
                                                            {"SMALL.jpg", "success"}}));
    EXPECT_EQ(ReadAll(images.File("FAILS.jpg")), originals["FAILS.jpg"]);
    EXPECT_EQ(ReadAll(images.File("LARGE.jpg")), originals["LARGE.jpg"]);
  }
  base::CacheDir = savedCache;
}

}  // namespace
}  // namespace app::task
