/*
 * Parses command-line arguments against a table of flag specs and renders that table as usage
 * text. ParseFlags walks the arguments once, splits each flag into a name and an optional value,
 * and returns early on a help request or the first error. A spec's position is the key to its
 * result: strings and switches both get a slot for every spec, so one index serves all three
 * lists.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/format.h"

namespace vorn {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  FlagValues values;
  for (const auto& flag : specs) {
    values.strings.push_back(flag.defaultValue);
    values.switches.push_back(false);
  }
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag, so it ends parsing and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return FlagError{fmt::format("bad flag syntax: {}", arg)};
    }
    i++;
    std::optional<std::string> value;
    // Only the first "=" splits: "-a=b=c" gives name "a" and value "b=c". "-a=" gives an empty
    // value, which still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it =
        std::find_if(specs.begin(), specs.end(), [&](const FlagSpec& s) { return s.name == name; });
    if (it == specs.end()) {
      // These two names ask for help only when no spec claims them.
      if (name == "help" || name == "h") return FlagHelp{};
      return FlagError{fmt::format("flag provided but not defined: -{}", name)};
    }
    auto idx = static_cast<size_t>(it - specs.begin());
    if (it->isSwitch) {
      // A switch never takes the next argument: in "-v false" the word "false" ends the flags and
      // lands in rest.
      if (!value) {
        values.switches[idx] = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return FlagError{
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name)};
      }
      values.switches[idx] = *b;
      continue;
    }
    if (!value) {
      // The next argument is taken whatever it looks like, even "--" or another flag.
      if (i >= args.size()) return FlagError{fmt::format("flag needs an argument: -{}", name)};
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    values.strings[idx] = *value;
  }
  values.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return values;
}

std::string FlagUsage(const std::vector<FlagSpec>& specs, const std::string& program) {
  std::vector<const FlagSpec*> sorted;
  for (const auto& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagSpec* s : sorted) {
    std::string line = "  -" + s->name;
    // The added word takes string flags past the 4-character limit below: "  -v" has 4 characters,
    // "  -v string" has 11.
    if (!s->isSwitch) line += " string";
    // One-letter switches keep their usage on the same line; everything else goes below.
    line += (line.size() <= 4) ? "\t" : "\n    \t";
    line += s->usage;
    if (!s->isSwitch && !s->defaultValue.empty()) {
      line += fmt::format(" (default {})", Quote(s->defaultValue));
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vorn
