// The token cache file of the device-flow sign-in: where it lies, its exact JSON layout, and
// loading and saving it. Loading never fails (problems yield no token); saving logs its own
// warnings and reports the outcome only for callers that must know (the sign-in command). The
// functions hold no lock: DeviceFlowAuth serialises saves with its saveMu.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/oauth2.h"

namespace vorn {

// The configured tokenFile unchanged, else $HOME/.vornfileservice/oauth2_token.json (cleaned),
// else "" (caching off).
std::string TokenCachePath(std::string_view tokenFile);

// The file's bytes: keys access_token, token_type (when set), refresh_token (when set), expiry,
// expires_in (when not 0), two-space indent, no trailing newline.
Result<std::string> EncodeCachedToken(const Token& t);
Result<Token> DecodeCachedToken(std::string_view text);

// The token cache is trusted only where no one but the service's user (and root) could have put
// it: a regular file, not a link, owned by the user (the effective uid) and writable by neither
// its group nor others, in a folder owned by the user or root that others cannot write (sticky
// or not).

// No token when path is empty or the file cannot be read (silently), when the place is not one
// to trust, or the file does not parse (each with a logged warning naming the reason).
std::optional<Token> LoadTokenCache(const std::string& path);

// Writes the token through a temporary file (0600 from creation) in the same folder, flushed
// and renamed over the cache file; missing folders are created with 0700. A place that loading
// would not trust is refused. Logs a warning on failure and returns it. An empty path (caching
// off) logs nothing and returns an error too: nothing was stored.
Status SaveTokenCache(const std::string& path, const Token& t);

}  // namespace vorn
