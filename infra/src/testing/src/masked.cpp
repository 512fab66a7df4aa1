/*
 * Replaces every lowercase hex literal such as 0x7ffd10 with 0xADDR.
 */
#include "testing/masked.h"

#include <regex>

namespace lumotest {

std::string Masked(const std::string& text) {
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0xADDR");
}

}  // namespace lumotest
