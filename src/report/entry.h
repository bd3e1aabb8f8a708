// One line of quibrel.log read back: "NAME uploaded FILE at hh:mm:ss on mm-dd-yyyy", taken
// apart from the right, since the name may hold blanks and even " uploaded ".
#pragma once

#include <cstddef>
#include <string_view>

#include "report/date_time.h"

namespace report {

// The longest name quibrel writes (it cuts a caller's name to 30 characters) and the longest
// file name its command line can hold; so no entry is longer than 192 bytes before CR LF.
constexpr size_t longest_name = 30;
constexpr size_t longest_file = 126;
constexpr std::string_view uploaded_text = " uploaded ";
constexpr std::string_view at_text = " at ";
constexpr std::string_view on_text = " on ";
constexpr size_t time_length = 8;
constexpr size_t date_length = 10;
constexpr size_t tail_length = at_text.size() + time_length + on_text.size() + date_length;
constexpr size_t shortest_entry = uploaded_text.size() + tail_length;
constexpr size_t longest_entry = longest_name + longest_file + shortest_entry;

struct Entry {
  std::string_view name;  // the caller's bytes as written (CP437 or UTF-8)
  std::string_view file;
  Moment moment;
};

// Why a line is not an entry.
enum class LineFault {
  none,
  not_an_entry,   // not in the entry's form at all
  bad_date,       // in the form, but no day of the calendar (13-45-2020)
  bad_time,       // in the form, but no time of day (25:61:00)
  long_name,      // a name longer than quibrel writes
  control_byte,   // a NUL or another control byte, which quibrel writes as "?"
  too_long,       // longer than any entry
  no_line_end,    // not ended by CR LF (a line feed alone, or torn at the end of the file)
};

std::string_view fault_text(LineFault fault);

// A line without its CR LF; entry is set when the answer is LineFault::none, its views
// pointing into line.
LineFault parse_entry(std::string_view line, Entry& entry);

}  // namespace report
