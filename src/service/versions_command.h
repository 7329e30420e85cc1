// The versions folder at start-up ("versionsDir": its checks and its store) and the -versions
// command, which lists the kept versions of a watched path. Start-up and the command only, on
// the main thread.
#pragma once

#include <string>

#include "config/config.h"

namespace vorn {

class VersionStore;

// The configuration's versions folder, checked (see CheckVersionsPlace) and opened, for a run
// that mirrors; null without "versionsDir". A run that uploads (cloud) is refused: the key is
// not offered there. Any refusal ends the process with a fatal line.
VersionStore* OpenVersionsOrExit(const Config& config, bool cloud);

// -versions PATH: prints the versions kept of PATH (a watched path, or its place in the mirror),
// or of everything beneath it when it names a folder, newest first: the UTC time each was
// replaced, its size and the path it is a version of, and the command that copies it back
// (shell-quoted). Returns the exit status: 0 when versions were found, 1 when none were or the
// command cannot run (no "versionsDir", a path that is not watched), 3 when the configuration
// cannot be read or decoded.
int RunVersions(const std::string& configPath, const std::string& path);

}  // namespace vorn
