// Names for the tag numbers the command shows (tags --names, formats).
#pragma once

#include <cstdint>

namespace zubtool {

// "bits-per-sample" for 258; "unknown" for a number without a name.
const char* TagName(uint32_t number);

}  // namespace zubtool
