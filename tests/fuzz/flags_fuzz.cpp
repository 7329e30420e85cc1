// Fuzz target: the flag parser against the service's own flags. The input is the argument list,
// one argument per NUL-separated piece.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "base/flags.h"

namespace {

const std::vector<vorn::FlagSpec> kSpecs = {
    {"c", false, "config.json", "Absolute path to configuration file"},
    {"l", false, "default.log", "Absolute path to store log file, with filename"},
    {"d", true, "", "Use this to allow printing to console all information"},
    {"fetch-buckets", true, "", "Print the buckets and exit"},
    {"auth-only", true, "", "Sign in, save the token and exit"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vorn::FuzzText(data, size);
  std::vector<std::string> args;
  while (!text.empty()) {
    size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  auto result = vorn::ParseFlags(kSpecs, args);
  if (auto* v = std::get_if<vorn::FlagValues>(&result)) {
    FUZZ_CHECK(v->strings.size() == kSpecs.size());
    FUZZ_CHECK(v->switches.size() == kSpecs.size());
    // What is left over is always the tail of the arguments.
    FUZZ_CHECK(v->rest.size() <= args.size());
    FUZZ_CHECK(std::equal(v->rest.begin(), v->rest.end(), args.end() - v->rest.size()));
  } else if (auto* e = std::get_if<vorn::FlagError>(&result)) {
    FUZZ_CHECK(!e->message.empty());
  }
  return 0;
}
