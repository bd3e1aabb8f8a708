/*
 * Makes the text of one log line out of an upload path and a caller's name. base_name_of strips
 * the directories, using count_char to learn how many cuts it takes, and compose_log_line joins
 * both names with the time and the date. Nothing here opens or writes a file; the finished line
 * goes back to the caller.
 */
#include <string>

#include "recorder/recorder.h"
#include "recorder/steps.h"
#include "runtime/startup.h"
#include "runtime/text.h"

namespace recorder {

using namespace runtime;

int16_t count_char(Runtime& rt, const std::string& text, const std::string& character) {
  statement_check(rt, at::count_before_count);
  int16_t count = 0;
  statement_check(rt, at::count_before_find);
  // find_text counts positions from 1, so 0 means the character does not occur and the loop can be
  // skipped.
  if (find_text(text, character) == 0) return 0;
  int16_t length = static_cast<int16_t>(text.size());
  for (int16_t i = 1; i <= length; i = increment(i, at::count_next_character)) {
    statement_check(rt, at::count_before_character);
    std::string one = mid_text(text, i, 1, at::count_character);
    // Only the first character of `character` is compared, one position at a time.
    std::string wanted = left_text(character, 1, at::count_wanted);
    if (one == wanted) count = increment(count, at::count_one_more);
  }
  return count;
}

std::string base_name_of(Runtime& rt, const std::string& upload_filename) {
  statement_check(rt, at::base_name_before_count);
  int16_t backslash_count = count_char(rt, upload_filename, "\\");
  statement_check(rt, at::base_name_before_copy);
  std::string base_name = upload_filename;
  // Each pass cuts through the first backslash left, so the count taken beforehand is exactly the
  // number of passes: "C:\UP\A.ZIP" has two and goes to "UP\A.ZIP", then "A.ZIP". A name without a
  // backslash gets no pass and comes back whole, with any drive letter.
  for (int16_t pass = 1; pass <= backslash_count; pass = increment(pass, at::base_name_next_pass)) {
    statement_check(rt, at::base_name_before_find);
    int16_t position = find_text(base_name, "\\");
    statement_check(rt, at::base_name_before_cut);
    int16_t after = increment(position, at::base_name_after_backslash);
    base_name = mid_text(base_name, after, at::base_name_cut);
  }
  return base_name;
}

std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and turn into "?".
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) c = '?';
  }
  return shown;
}

std::string compose_log_line(Runtime& rt, const std::string& caller_name,
                             const std::string& base_name) {
  // printable swaps byte for byte and never lengthens a name, so the lengths added up in
  // longest_log_line still hold.
  std::string line = join(printable(caller_name), " uploaded ", at::line_caller);
  line = join(line, printable(base_name), at::line_base_name);
  line = join(line, " at ", at::line_at);
  line = join(line, time_text(rt), at::line_time);
  line = join(line, " on ", at::line_on);
  return join(line, date_text(rt), at::line_date);
}

}  // namespace recorder
