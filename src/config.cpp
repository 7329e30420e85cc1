/*
 * Gives back a default Config whatever text it is passed.
 */
#include "config.h"

namespace vorn {

Result<Config> DecodeConfig(std::string_view) { return Config{}; }

}  // namespace vorn
