// Start-up's checks of where the configured folders lie, made before anything is watched or
// written: watched folders whose copies would share places in the mirror, and a mirror or state
// folder that lies in a watched folder. Start-up and -check-path only, on the main thread.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "watch/exclude_set.h"

namespace vorn {

// Fails, naming what collides, when the local mirror could put two different watched entries in
// one place: "workDir" is cut from the front of a path byte for byte, so each watched folder's
// entries land beneath a place of their own, and two folders whose places nest collide unless
// the one folder lies in the other exactly as its place does (a nested mapping). Also when
// "workDir" lies inside a watched folder (part of its entries would be cut and part not), and
// when "dstPath" lies in a watched folder and is not excluded there (the mirror would copy its
// own copies ever deeper). Folders are compared whole component by component, links followed.
Status CheckMirrorPlaces(const Config& config, const ExcludeSet& excludes);

// Fails when "stateDir" lies in a watched folder and is not excluded there: the service's own
// writes to it would be changes to deliver, for ever.
Status CheckStatePlace(const Config& config, const ExcludeSet& excludes);

// Fails when "versionsDir" is set and cannot take the mirror's versions: it is missing or not a
// folder, lies on another file system than "dstPath" (versions are moved there by rename), or
// lies in a watched folder or in the mirror, or holds one of them (excluded or not: the versions
// are the mirror's, never a watched tree's). Links are followed.
Status CheckVersionsPlace(const Config& config);

// Whether a watch run of this configuration may mirror: it has a "dstPath" and does not keep
// uploads pending through an outage (durable mode with a "baseUrl").
bool MayMirror(const Config& config);

}  // namespace vorn
