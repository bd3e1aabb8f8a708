// Text operations with the checks of the language's texts: at most 32,767 characters,
// positions counted from 1, error 5 for a bad length, position or code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace runtime {

inline constexpr size_t max_text_length = 32767;

std::string join(std::string_view a, std::string_view b, const Where& where);
// Appends in place, with the check of joining.
void append_text(std::string& to, std::string_view more, const Where& where);
std::string mid_text(std::string_view text, int start, int count,
                     const Where& where);
std::string mid_text(std::string_view text, int start, const Where& where);
std::string left_text(std::string_view text, int count, const Where& where);
std::string right_text(std::string_view text, int count, const Where& where);
// Position from 1 of the first occurrence, 0 when none or when text is empty.
int16_t find_text(std::string_view text, std::string_view wanted);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);

// A text's bytes, as DOS reads and writes them.
inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The integer's text as print output writes it: sign position, digits, one blank.
std::string integer_text(int16_t value);

// An increment by 1 in the program's own code: error 6 when it leaves 16 bits.
int16_t increment(int16_t value, const Where& where);

}  // namespace runtime
