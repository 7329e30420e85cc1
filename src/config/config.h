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

struct BucketMapping {
  std::string Folder;    // "folder"
  std::string BucketID;  // "bucketId"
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
};

// Decodes the first JSON value of contents into a Config; what follows it is ignored.
// Contents with no value at all fail with kind kEndOfInput.
Result<Config> DecodeConfig(std::string_view contents);

}  // namespace vorn
