// Texts that print addresses, made comparable across runs.
#pragma once

#include <string>

namespace lumotest {

// text with every address ("0x" and lower-case hex digits) as "0xADDR".
std::string Masked(const std::string& text);

}  // namespace lumotest
