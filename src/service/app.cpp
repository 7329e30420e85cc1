#include "service/app.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"
#include "base/flags.h"
#include "base/log.h"
#include "cloud/device_flow_auth.h"
#include "cloud/vorn_cloud_connector.h"
#include "cloud/vorn_cloud_handler.h"
#include "config/config.h"
#include "durable/durable_state.h"
#include "service/excludes.h"
#include "service/status_command.h"
#include "service/verify_command.h"
#include "service/versions_command.h"
#include "service/watch_run.h"
#include "service/watched_places.h"

namespace vorn {
namespace {

enum FlagIndex {
  kConfigFlag,
  kLogFlag,
  kConsoleFlag,
  kFetchBucketsFlag,
  kAuthOnlyFlag,
  kCheckPathFlag,
  kStatusFlag,
  kJsonFlag,
  kAcceptRemovalsFlag,
  kVerifyFlag,
  kChecksumFlag,
  kVersionsFlag,
};

const std::vector<FlagSpec>& flagSpecs() {
  static const std::vector<FlagSpec> specs = {
      {"c", false, "config.json", "Absolute path to configuration file"},
      {"l", false, "default.log", "Absolute path to store log file, with filename"},
      {"d", true, "", "Use this to allow printing to console all information"},
      {"fetch-buckets", true, "",
       "Authenticate (if needed) and fetch buckets, then output JSON to stdout and exit"},
      {"auth-only", true, "", "Perform OAuth2 device flow authentication, save token, and exit"},
      {"check-path", false, "",
       "Print whether this path would be synced and, if not, why, then exit (0 synced, 1 not "
       "synced, 3 configuration error)"},
      {"status", true, "",
       "Print what durable mode has pending and held, then exit (status 0: nothing, 3: some)"},
      {"json", true, "", "With -status or -verify: print it as JSON"},
      {"accept-removals", false, "",
       "Let the removals held under this watched folder be delivered, then exit"},
      {"verify", true, "",
       "Compare each watched folder with the mirror, print the differences, then exit (0 equal, "
       "3 different, 1 cannot compare)"},
      {"checksum", true, "", "With -verify: compare the contents of files too"},
      {"versions", false, "",
       "List the kept versions of this watched path, newest first, with the command that copies "
       "one back, then exit (0 found, 1 none, 3 configuration error)"},
  };
  return specs;
}

FlagValues parseFlagsOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "vornfilesync";
  FlagResult r = ParseFlags(flagSpecs(), args);
  if (std::holds_alternative<FlagHelp>(r)) {
    WriteAll(STDERR_FILENO, FlagUsage(flagSpecs(), program));
    ExitNow(0);
  }
  if (auto* err = std::get_if<FlagError>(&r)) {
    WriteAll(STDERR_FILENO, err->message + "\n" + FlagUsage(flagSpecs(), program));
    ExitNow(2);
  }
  return std::get<FlagValues>(std::move(r));
}

[[noreturn]] void errorExit(const std::string& message) {
  WriteAll(STDERR_FILENO, message + "\n");
  ExitNow(1);
}

[[noreturn]] void runAuthOnly(const Config& config) {
  if (!config.VornCloud) errorExit("ERROR: vornCloud section missing from config");
  if (!config.VornCloud->OAuth2) errorExit("ERROR: vornCloud.oauth2 section missing from config");
  // The sign-in object is kept here so that the command can tell whether the token reached
  // the cache file: a sign-in whose token was not stored has not done what the command is for.
  std::shared_ptr<DeviceFlowAuth> signedIn;
  VornCloudConnectorOptions opts;
  opts.newDeviceFlowAuth =
      [&signedIn](const OAuth2DeviceFlowConfig& oc) -> Result<AccessTokenSource> {
    auto auth = NewDeviceFlowAuth(oc);
    if (!auth) return std::unexpected(auth.error());
    signedIn = *auth;
    return AccessTokenSource([a = *auth] { return a->GetAccessToken(); });
  };
  auto connector = NewVornCloudConnector(*config.VornCloud, std::move(opts));
  if (!connector->HasDeviceFlowAuth() || !signedIn) {
    // The sign-in failed (its warnings are above); claiming a saved token would be false.
    errorExit("ERROR: authentication failed: no token was saved");
  }
  if (Status saved = signedIn->LastSave(); !saved) {
    std::string file = signedIn->getTokenFilePath();
    errorExit(FormatEscaped("ERROR: signed in, but the token was not saved{}: {}",
                            file.empty() ? "" : " to " + file, saved.error()));
  }
  if (auto buckets = connector->FetchBuckets(); !buckets) {
    WriteAll(STDERR_FILENO, FormatEscaped("WARNING: auth completed but bucket test failed: {}\n",
                                          buckets.error()));
  }
  WriteAll(STDERR_FILENO, "Authentication complete. Token saved.\n");
  ExitNow(0);
}

[[noreturn]] void runFetchBuckets(const Config& config) {
  if (!config.VornCloud) errorExit("ERROR: vornCloud section missing from config");
  auto connector = NewVornCloudConnector(*config.VornCloud);
  auto buckets = connector->FetchBuckets();
  if (!buckets) errorExit(FormatEscaped("ERROR: failed to fetch buckets: {}", buckets.error()));
  WriteAll(STDOUT_FILENO, MarshalBucketsIndent(*buckets) + "\n");
  ExitNow(0);
}

// -check-path: answers on standard output without starting anything; 0 synced, 1 not synced,
// 3 when the configuration cannot be read (the message on standard error).
[[noreturn]] void runCheckPath(const std::string& configPath, const std::string& path) {
  constexpr int kCannotTell = 3;
  auto contents = ReadWholeFile(configPath);
  if (!contents) {
    WriteAll(STDERR_FILENO, "File reading error " + contents.error().text + "\n");
    ExitNow(kCannotTell);
  }
  auto config = DecodeConfig(*contents);
  if (!config) {
    WriteAll(STDERR_FILENO, config.error().text + "\n");
    ExitNow(kCannotTell);
  }
  auto excludes = LoadExcludes(*config, configPath);
  if (!excludes) {
    WriteAll(STDERR_FILENO, excludes.error().text + "\n");
    ExitNow(kCannotTell);
  }
  // A configuration the watch run refuses syncs nothing; the same reason is the answer here.
  Status places = CheckStatePlace(*config, **excludes);
  if (places && MayMirror(*config)) places = CheckMirrorPlaces(*config, **excludes);
  if (places && MayMirror(*config)) places = CheckVersionsPlace(*config);
  if (!places) {
    WriteAll(STDERR_FILENO, places.error().text + "\n");
    ExitNow(kCannotTell);
  }
  std::vector<std::string> folders;
  if (config->VornCloud) {
    for (const auto& m : config->VornCloud->BucketMappings) folders.push_back(m.Folder);
  }
  // With a storage service configured the run uploads, and a kept link is left out.
  LinkHandling links = LinkHandling::kFollowed;
  if (config->KeepLinks) {
    const bool uploads = config->VornCloud && !config->VornCloud->BaseURL.empty();
    links = uploads ? LinkHandling::kLeftOutOfUploads : LinkHandling::kKeptInMirror;
  }
  PathCheck answer = CheckPath(path, folders, **excludes, links);
  WriteAll(STDOUT_FILENO, answer.text + "\n");
  ExitNow(answer.synced ? 0 : 1);
}

// The configuration, read and decoded; lives for the whole process, as threads read it until the
// end. A file that cannot be read, or holds nothing, ends the process with status 0.
const Config& loadConfigOrExit(const std::string& configPath) {
  auto contents = ReadWholeFile(configPath);
  if (!contents) {
    WriteAll(STDOUT_FILENO, "File reading error " + contents.error().text + "\n");
    ExitNow(0);
  }
  static Config config;
  auto decoded = DecodeConfig(*contents);
  if (!decoded) {
    if (decoded.error().Is(ErrorKind::kEndOfInput)) ExitNow(0);
    FatalLine(decoded.error().text);
  }
  config = std::move(*decoded);
  return config;
}

[[noreturn]] void runStatusCommand(const Config& config, const std::string& configHint, bool json,
                                   bool status, const std::string& acceptFolder) {
  StatusRequest request;
  request.stateDir = config.StateDir;
  if (config.VornCloud)
    for (const auto& m : config.VornCloud->BucketMappings) request.folders.push_back(m.Folder);
  request.configHint = configHint;
  request.json = json;
  ExitNow(status ? RunStatus(request) : RunAcceptRemovals(request, acceptFolder));
}

// Durable mode's state, when the configuration names a state folder; lives for the whole
// process, as upload tasks and the loop use it.
DurableState* openDurableState(const Config& config, const std::string& configHint) {
  static std::unique_ptr<DurableState> durable;
  if (!config.StateDir.empty()) {
    auto opened = DurableState::Open(config.StateDir);
    if (!opened) FatalLine(opened.error().text);
    durable = std::move(*opened);
    durable->acceptHint = configHint;
  }
  return durable.get();
}

// The service itself: watches until it is stopped.
[[noreturn]] void runWatch(const Config& config, const std::string& configPath,
                           const std::string& configHint) {
  Log("VornFileSync is starting...");
  if (!config.VornCloud) {
    // Watched folders come only from the cloud section's mappings: without it there is nothing
    // to watch, and idling forever would hide the mistake.
    FatalLine(
        "no \"vornCloud\" section in the configuration: its \"bucketMappings\" name the folders "
        "to watch, so there is nothing to watch");
  }
  auto excludes = LoadExcludes(config, configPath);
  if (!excludes) FatalLine(excludes.error().text);
  // Before the state folder is made: inside a watched folder it would never be left alone.
  if (Status st = CheckStatePlace(config, **excludes); !st) FatalLine(st.error().text);
  DurableState* const durable = openDurableState(config, configHint);
  // In durable mode a storage service that is down at start must not turn the run into a
  // mirror for good (its changes would never be uploaded); a section without "baseUrl" is a
  // mirror setup and keeps falling back.
  static VornCloudHandler handler =
      NewVornCloudHandler(config.VornCloud, config.VornCloud->BucketMappings,
                          durable != nullptr && !config.VornCloud->BaseURL.empty());
  Log(handler.IsEnabled() ? "VornCloud integration enabled" : "VornCloud integration disabled");

  std::vector<std::string> folders;
  for (const auto& m : config.VornCloud->BucketMappings) folders.push_back(m.Folder);

  if (!handler.IsEnabled() && config.Dst.empty()) {
    // Mirroring with no destination would write relative to the file system root.
    FatalLine(
        "\"dstPath\" is empty: local mirroring needs a destination folder; set \"dstPath\" in "
        "the configuration");
  }
  if (!handler.IsEnabled()) {
    if (Status st = CheckMirrorPlaces(config, **excludes); !st) FatalLine(st.error().text);
  }
  WatchOptions options;
  options.versions = OpenVersionsOrExit(config, handler.IsEnabled());
  options.maxEvents = config.MaxEventsPerRound;
  options.initialSync = config.InitialSync;
  options.durable = durable;
  options.mode = watchModeNamed(config.WatchMode);
  options.excludes = *excludes;
  options.keepModes = config.KeepModes;
  options.keepLinks = config.KeepLinks;
  options.rescan = std::chrono::seconds(config.RescanSeconds);
  StartFWatch(folders, config.Dst, config.WorkingDirectory, &handler, options);
  ExitNow(0);
}

}  // namespace

int RunApp(int argc, char** argv) {
  // A closed standard output (the folder notice of a removal) or a peer that hangs up must give
  // an error, not kill a daemon that runs for months.
  ::signal(SIGPIPE, SIG_IGN);
  // A copy over the file size limit (RLIMIT_FSIZE, systemd's LimitFSIZE=) must fail with EFBIG
  // for that file, not end the service.
  ::signal(SIGXFSZ, SIG_IGN);
  FlagValues flags = parseFlagsOrExit(argc, argv);
  const std::string& configPath = flags.strings[kConfigFlag];
  const std::string& logPath = flags.strings[kLogFlag];
  bool console = flags.switches[kConsoleFlag];
  bool fetchBuckets = flags.switches[kFetchBucketsFlag];
  bool authOnly = flags.switches[kAuthOnlyFlag];
  const std::string& checkPath = flags.strings[kCheckPathFlag];
  if (!checkPath.empty()) runCheckPath(configPath, checkPath);
  if (flags.switches[kVerifyFlag]) {
    ExitNow(RunVerify({configPath, flags.switches[kChecksumFlag], flags.switches[kJsonFlag]}));
  }
  if (const std::string& of = flags.strings[kVersionsFlag]; !of.empty()) {
    ExitNow(RunVersions(configPath, of));
  }
  const bool status = flags.switches[kStatusFlag];
  const std::string& acceptFolder = flags.strings[kAcceptRemovalsFlag];
  // One-shot commands log to standard error, like the account commands.
  const bool oneShot = fetchBuckets || authOnly || status || !acceptFolder.empty();
  // How the log and the status name this configuration to an operator.
  const std::string configHint = configPath == "config.json" ? "" : " -c " + configPath;

  if (!console && !oneShot) {
    int fd = ::open(logPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) Fatalf("error opening file: {}", SysError("open", logPath, errno));
    SetLogFd(fd);
  }

  const Config& config = loadConfigOrExit(configPath);
  if (authOnly) runAuthOnly(config);
  if (fetchBuckets) runFetchBuckets(config);
  if (status || !acceptFolder.empty()) {
    runStatusCommand(config, configHint, flags.switches[kJsonFlag], status, acceptFolder);
  }
  runWatch(config, configPath, configHint);
}

}  // namespace vorn
