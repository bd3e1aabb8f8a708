/*
 * Joins, cuts, searches and trims texts, and forms the text of an integer. The cutting functions
 * return new strings and append_text grows its argument in place; join goes through it, so both
 * keep the one length limit. A negative count or a start below 1 raises an error, while a range
 * that runs past the end just gives a shorter text.
 */
#include "runtime/text.h"

namespace runtime {

void append_text(std::string& to, std::string_view more, const Where& where) {
  // Checked before the append, so a raise leaves `to` unchanged; a total of exactly 32,767 passes.
  if (to.size() + more.size() > max_text_length) raise_error(error_illegal_function_call, where);
  to += more;
}

std::string join(std::string_view a, std::string_view b, const Where& where) {
  std::string result(a);
  append_text(result, b, where);
  return result;
}

std::string mid_text(std::string_view text, int start, int count, const Where& where) {
  if (start < 1 || count < 0) raise_error(error_illegal_function_call, where);
  if (static_cast<size_t>(start) > text.size()) return {};
  // Position 1 is index 0: ABCDE from 2 for 3 gives BCD, and for 9 gives BCDE.
  return std::string(text.substr(static_cast<size_t>(start) - 1, static_cast<size_t>(count)));
}

std::string mid_text(std::string_view text, int start, const Where& where) {
  return mid_text(text, start, static_cast<int>(max_text_length), where);
}

std::string left_text(std::string_view text, int count, const Where& where) {
  if (count < 0) raise_error(error_illegal_function_call, where);
  return std::string(text.substr(0, static_cast<size_t>(count)));
}

std::string right_text(std::string_view text, int count, const Where& where) {
  if (count < 0) raise_error(error_illegal_function_call, where);
  // Limited to the text's size, or the subtraction below would wrap around.
  size_t n = std::min(text.size(), static_cast<size_t>(count));
  return std::string(text.substr(text.size() - n));
}

int16_t find_text(std::string_view text, std::string_view wanted) {
  if (text.empty()) return 0;
  size_t at = text.find(wanted);
  // An empty `wanted` is found at 1 in a text that is not empty. The cast holds for texts within
  // max_text_length.
  return at == std::string_view::npos ? 0 : static_cast<int16_t>(at + 1);
}

std::string trim_left(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string trim_right(std::string_view text) {
  size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string integer_text(int16_t value) {
  // In 32 bits -32768 can be negated. 7 becomes a blank, 7, a blank; -7 becomes -7 and a blank.
  int32_t v = value;
  std::string text(1, v < 0 ? '-' : ' ');
  text += std::to_string(v < 0 ? -v : v);
  text += ' ';
  return text;
}

int16_t increment(int16_t value, const Where& where) {
  if (value == INT16_MAX) raise_error(error_overflow, where);
  return static_cast<int16_t>(value + 1);
}

}  // namespace runtime
