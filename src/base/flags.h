// Command-line flags in the service's style: one or two dashes, string values after "=" or as the
// next argument, switches alone or with "=" and one of the twelve boolean spellings. Parsing stops
// at the first non-flag argument or after "--". Called once, on the main thread, at start-up.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace vorn {

struct FlagSpec {
  std::string name;
  bool isSwitch = false;
  std::string defaultValue;  // for string flags
  std::string usage;
};

struct FlagValues {
  std::vector<std::string> strings;  // by flag index; the default where not given
  std::vector<bool> switches;        // by flag index
  std::vector<std::string> rest;     // arguments left after parsing
};

struct FlagHelp {};  // "-h" or "-help": print the usage and end with status 0
struct FlagError {
  std::string message;  // "flag provided but not defined: -x" and the like
};

using FlagResult = std::variant<FlagValues, FlagHelp, FlagError>;

// Parses args (without the program name) against specs.
FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag, in name order.
std::string FlagUsage(const std::vector<FlagSpec>& specs, const std::string& program);

}  // namespace vorn
