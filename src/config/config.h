// The configuration records and their decoder. Start-up decodes the file once into a Config
// that lives for the whole process; later readers only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

// One exclude pattern as written in the configuration file, with the line it is on.
struct PatternLine {
  std::string text;
  int64_t line = 0;
};

struct BucketMapping {
  std::string Folder;    // "folder"
  std::string BucketID;  // "bucketId"
  // "exclude" and "excludeFrom": patterns for this folder only, after the top-level ones.
  std::vector<PatternLine> Exclude{};
  std::string ExcludeFrom{};
};

struct OAuth2DeviceFlowConfig {
  std::string IssuerURL;            // "issuerUrl"
  std::string Realm;                // "realm"
  std::string ClientID;             // "clientId"
  std::vector<std::string> Scopes;  // "scopes"
  std::string TokenFile;            // "tokenFile"
};

struct VornCloudConfig {
  std::string BaseURL;                           // "baseUrl"
  std::string BucketID;                          // "bucketId"
  std::string AuthToken;                         // "authToken"
  std::optional<OAuth2DeviceFlowConfig> OAuth2;  // "oauth2"
  int64_t Timeout = 0;                           // "timeout", seconds
  int64_t RetryCount = 0;                        // "retryCount"
  std::vector<BucketMapping> BucketMappings;     // "bucketMappings"
};

struct Config {
  std::vector<std::string> Folders;          // "folders", accepted and unused
  std::string WorkingDirectory;              // "workDir"
  std::string Dst;                           // "dstPath"
  std::optional<VornCloudConfig> VornCloud;  // "vornCloud"
  // "stateDir": where durable mode keeps the saved listing and the pending journal; empty (the
  // default) leaves durable mode off.
  std::string StateDir;
  // "maxEventsPerRound": changes handed on per polling round; 0 or less means 10.
  int64_t MaxEventsPerRound = 0;
  // "initialSync": at a start with no saved listing, the first listing is delivered too.
  bool InitialSync = false;
  std::string WatchMode = "auto";  // "watchMode": "auto" or "poll"
  // "exclude": patterns (git's ignore rules) for every watched folder; "excludeFrom": a file of
  // more, one a line.
  std::vector<PatternLine> Exclude;
  std::string ExcludeFrom;
  // "keepModes": the local mirror carries permission bits and mode changes.
  bool KeepModes = false;
  // "keepLinks": a symbolic link is mirrored as a link with the same target text, never followed;
  // uploads leave links out.
  bool KeepLinks = false;
  // "rescanSeconds": in "auto" mode, the period of the listing that finds changes no
  // notification told of; 0 (the default) lets it follow the measured cost of that listing.
  int64_t RescanSeconds = 0;
  // "versionsDir": the local mirror keeps what a removal, a newer copy, a change of type or a
  // rename onto it would destroy there first; empty (the default) keeps nothing. Refused in cloud
  // mode and where it could mix with the watched folders or the mirror (checked at start).
  std::string VersionsDir;
  // "keepVersionsDays": versions older than this are pruned; from 1 to kMaxKeepVersionsDays.
  int64_t KeepVersionsDays = 30;
};

inline constexpr int64_t kMaxKeepVersionsDays = 100000;

// Decodes the first JSON value of contents into a Config; what follows it is ignored.
// Contents with no value at all fail with kind kEndOfInput.
Result<Config> DecodeConfig(std::string_view contents);

}  // namespace vorn
