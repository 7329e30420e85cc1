// Whole-file reads for the few small files the service reads in one go (the configuration, the
// token cache). Free functions without state; safe from any thread.
#pragma once

#include <string>

#include "platform/error.h"

namespace vorn {

// The file's whole contents; errors read "open <path>: reason" or "read <path>: reason".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace vorn
