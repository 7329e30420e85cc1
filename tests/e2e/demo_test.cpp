// The bundled demo configuration mirrors a dropped file, as `make demo` promises.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

TEST(Demo, BundledConfigurationMirrorsADroppedFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "demo" / "in");
  fs::create_directories(dir.path() / "demo" / "out");
  std::string config = ReadFile(fs::path(VORN_SOURCE_DIR) / "packaging/examples/demo.json");
  ASSERT_NE(config.find("@DEMO_ROOT@"), std::string::npos);
  config = std::regex_replace(config, std::regex("@DEMO_ROOT@"), (dir.path() / "demo").string());
  WriteFile(dir.path() / "demo" / "config.json", config);

  BackgroundProcess proc({"-d", "-c", "demo/config.json"}, dir.str());
  fs::path dropped = dir.path() / "demo" / "in" / "hello.txt";
  // Rewrite the file until its copy shows up: the first write may land before watching starts.
  bool mirrored = WaitFor(
      [&] {
        WriteFile(dropped, "hello from the demo\n");
        fs::last_write_time(dropped, fs::file_time_type::clock::now());
        return WaitFor(
            [&] {
              return ReadFile(dir.path() / "demo" / "out" / "hello.txt") == "hello from the demo\n";
            },
            std::chrono::milliseconds(1500));
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(mirrored) << proc.Err();
}

}  // namespace
}  // namespace vorn::testing
