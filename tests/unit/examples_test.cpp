// The example configurations shipped in the package: each decodes, and each has what its run
// mode needs, so an operator who copies one gets the run that the README describes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

enum class Mode { kMirror, kStaticToken, kDeviceFlow };

Config decodeExample(const std::string& name) {
  fs::path p = fs::path(VORN_SOURCE_DIR) / "packaging" / "examples" / name;
  std::ifstream in(p);
  EXPECT_TRUE(in.good()) << p;
  std::stringstream text;
  text << in.rdbuf();
  auto c = DecodeConfig(text.str());
  EXPECT_TRUE(c.has_value()) << name << ": " << (c ? "" : c.error().text);
  return c ? *c : Config{};
}

TEST(Examples, EachHasWhatItsRunModeNeeds) {
  struct Case {
    const char* file;
    Mode mode;
  } cases[] = {
      {"mirror.json", Mode::kMirror},
      {"cloud-static-token.json", Mode::kStaticToken},
      {"cloud-device-flow.json", Mode::kDeviceFlow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Config cfg = decodeExample(c.file);
    // Durable mode, in the folder the unit's StateDirectory= makes writable.
    EXPECT_EQ(cfg.StateDir, "/var/lib/vornfilesync/state");
    // The watched folders come only from the mappings.
    ASSERT_TRUE(cfg.VornCloud);
    const VornCloudConfig& vc = *cfg.VornCloud;
    ASSERT_FALSE(vc.BucketMappings.empty());
    for (const auto& m : vc.BucketMappings) {
      EXPECT_TRUE(m.Folder.starts_with("/")) << m.Folder;
      // Otherwise mirrored paths and upload target paths would carry the whole folder path.
      EXPECT_TRUE(m.Folder.starts_with(cfg.WorkingDirectory)) << m.Folder;
    }
    switch (c.mode) {
      case Mode::kMirror:
        // No service address: the connection test fails and every change is mirrored.
        EXPECT_TRUE(vc.BaseURL.empty());
        EXPECT_FALSE(cfg.Dst.empty());
        break;
      case Mode::kStaticToken:
        EXPECT_TRUE(vc.BaseURL.starts_with("https://"));
        EXPECT_FALSE(vc.AuthToken.empty());
        EXPECT_FALSE(vc.OAuth2);
        // Nothing to fall back to: with durable mode an unreachable service at start keeps the
        // uploads pending; without it the run ends (and systemd retries it) instead of
        // mirroring into a folder nobody configured.
        EXPECT_TRUE(cfg.Dst.empty());
        break;
      case Mode::kDeviceFlow:
        EXPECT_TRUE(vc.BaseURL.starts_with("https://"));
        EXPECT_TRUE(vc.AuthToken.empty());
        ASSERT_TRUE(vc.OAuth2);
        EXPECT_FALSE(vc.OAuth2->IssuerURL.empty());
        EXPECT_FALSE(vc.OAuth2->Realm.empty());
        EXPECT_FALSE(vc.OAuth2->ClientID.empty());
        // The service's state folder, the one place the unit lets it write besides the mirror.
        EXPECT_TRUE(vc.OAuth2->TokenFile.starts_with("/var/lib/vornfilesync/"))
            << vc.OAuth2->TokenFile;
        EXPECT_TRUE(cfg.Dst.empty());
        break;
    }
  }
}

}  // namespace
}  // namespace vorn
