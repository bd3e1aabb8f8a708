/*
 * Builds the text of one log entry. The upload path is cut down to what follows its last
 * backslash, by counting the backslashes and removing one leading part for each. The caller's name
 * and the base name pass through printable before the time and date are joined on.
 */
#include <string>

#include "recorder/recorder.h"
#include "runtime/startup.h"
#include "runtime/text.h"

namespace recorder {

using namespace runtime;

int16_t count_char(Runtime& rt, const std::string& text, const std::string& character) {
  statement_check(rt);
  int16_t count = 0;
  statement_check(rt);
  if (find_text(text, character) == 0) return 0;
  int16_t length = static_cast<int16_t>(text.size());
  for (int16_t i = 1; i <= length; i = increment(i)) {
    statement_check(rt);
    std::string at = mid_text(text, i, 1);
    std::string wanted = left_text(character, 1);
    if (at == wanted) count = increment(count);
  }
  return count;
}

std::string base_name_of(Runtime& rt, const std::string& upload_filename) {
  statement_check(rt);
  int16_t backslash_count = count_char(rt, upload_filename, "\\");
  statement_check(rt);
  std::string base_name = upload_filename;
  // For "UP\A\B.ZIP" the count is 2 and the passes leave "A\B.ZIP", then "B.ZIP"; a name without a
  // backslash stays whole.
  for (int16_t pass = 1; pass <= backslash_count; pass = increment(pass)) {
    statement_check(rt);
    int16_t position = find_text(base_name, "\\");
    statement_check(rt);
    int16_t after = increment(position);
    base_name = mid_text(base_name, after);
  }
  return base_name;
}

std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    auto byte = static_cast<unsigned char>(c);
    // As an unsigned value, a byte from 80h up lies above the control range and passes unchanged.
    // Each replacement is one byte for one, so the length stays the same.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) c = '?';
  }
  return shown;
}

std::string compose_log_line(Runtime& rt, const std::string& caller_name,
                             const std::string& base_name) {
  std::string line = join(printable(caller_name), " uploaded ");
  line = join(line, printable(base_name));
  line = join(line, " at ");
  line = join(line, time_text(rt));
  line = join(line, " on ");
  return join(line, date_text(rt));
}

}  // namespace recorder
