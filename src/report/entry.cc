/*
 * Takes a log line apart into name, file and moment, or says why it is no entry. The cheap tests
 * of length and control bytes come first and make the fixed positions used later readable. The
 * tail with time and date has a fixed length, so it is cut off first; the file name is then what
 * follows the last blank, and the name what stands before " uploaded ". The result refers to the
 * line's own bytes, so the line must outlive it.
 */
#include "report/entry.h"

#include <cstdint>
#include <cstring>

namespace report {

namespace {

constexpr unsigned char tab = 0x09;
constexpr unsigned char first_printable = 0x20;
constexpr unsigned char delete_byte = 0x7F;

// Two decimal digits at text[at], or -1.
int two_digits(std::string_view text, size_t at) {
  // As unsigned char, a character below '0' wraps to a large value, so one comparison refuses both
  // sides of the digits: '/' becomes 255.
  unsigned char tens = text[at] - '0', ones = text[at + 1] - '0';
  return tens <= 9 && ones <= 9 ? tens * 10 + ones : -1;
}

bool is_time(int hour, int minute, int second) {
  constexpr int end_of_day_hour = 24;  // quibrel writes 24:00:00 from 23:59:59.50 on
  if (hour == end_of_day_hour) return minute == 0 && second == 0;
  return hour >= 0 && hour < hours_per_day && minute >= 0 && minute < 60 && second >= 0 &&
         second < 60;
}

// Whether any byte of text is a control byte other than a tab (quibrel keeps tabs in names).
// Eight bytes at a time: the lines are short, and there are millions of them.
bool has_control_byte(std::string_view text) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= text.size(); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // Subtracting 0x20 from a byte below it sets its high bit, and ~word leaves out bytes that had
    // that bit already, such as accented letters. A borrow can mark a further byte, but only
    // beyond one that really is below 0x20.
    uint64_t below_blank = (word - ones * first_printable) & ~word & highs;
    // The XOR turns a delete byte into 0, and the next line marks zero bytes in the same way.
    uint64_t is_delete = word ^ (ones * delete_byte);
    is_delete = (is_delete - ones) & ~is_delete & highs;
    // i is not moved on, so the loop below starts again with this word and goes through the rest
    // of the line.
    if (below_blank | is_delete) break;  // the bytes one by one, tabs allowed
  }
  for (; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < first_printable && byte != tab) || byte == delete_byte) return true;
  }
  return false;
}

LineFault parse_moment(std::string_view tail, Moment& moment) {
  // The tail has 26 bytes: " at " from 0, the time from 4, " on " from 12 and the date from 16.
  // parse_entry must pass exactly that many.
  if (tail.substr(0, at_text.size()) != at_text || tail[6] != ':' || tail[9] != ':' ||
      tail.substr(12, on_text.size()) != on_text || tail[18] != '-' || tail[21] != '-')
    return LineFault::not_an_entry;
  int hour = two_digits(tail, 4), minute = two_digits(tail, 7), second = two_digits(tail, 10);
  int month = two_digits(tail, 16), day = two_digits(tail, 19);
  int century = two_digits(tail, 22), year = two_digits(tail, 24);
  // This must come before the date is put together: a century of -1 would otherwise make a
  // negative year and be reported as a bad date.
  if (hour < 0 || minute < 0 || second < 0 || month < 0 || day < 0 || century < 0 || year < 0)
    return LineFault::not_an_entry;
  // The date is stored before it is checked, so after a fault the caller's entry may be partly
  // changed.
  moment.date = {century * 100 + year, month, day};
  if (!is_valid(moment.date)) return LineFault::bad_date;
  if (!is_time(hour, minute, second)) return LineFault::bad_time;
  moment.hour = hour;
  moment.minute = minute;
  moment.second = second;
  return LineFault::none;
}

}  // namespace

std::string_view fault_text(LineFault fault) {
  switch (fault) {
    case LineFault::none: return "an entry";
    case LineFault::not_an_entry: return "not an entry of quibrel's";
    case LineFault::bad_date: return "its date is not a day of the calendar";
    case LineFault::bad_time: return "its time is not a time of day";
    case LineFault::long_name: return "its name is longer than 30 characters";
    case LineFault::control_byte: return "it holds a NUL or another control byte";
    case LineFault::too_long: return "it is longer than any entry";
    case LineFault::no_line_end: return "it does not end with CR LF";
  }
  return "";
}

LineFault parse_entry(std::string_view line, Entry& entry) {
  // The limit is 30 + 126 + 36 = 192 bytes.
  if (line.size() > longest_entry) return LineFault::too_long;
  // Without this test the subtraction that finds the head could wrap around.
  if (line.size() < shortest_entry) return LineFault::not_an_entry;
  if (has_control_byte(line)) return LineFault::control_byte;
  std::string_view head = line.substr(0, line.size() - tail_length);
  size_t last_blank = head.rfind(' ');
  size_t file_start = last_blank + 1;  // 0 when there is no blank: no entry then
  // The last blank must be the one that closes " uploaded ". "A uploaded B uploaded C.ZIP" thus
  // gives the name "A uploaded B" and the file C.ZIP.
  if (last_blank == std::string_view::npos || file_start < uploaded_text.size() ||
      head.substr(file_start - uploaded_text.size(), uploaded_text.size()) != uploaded_text)
    return LineFault::not_an_entry;
  std::string_view file = head.substr(file_start);
  // Tabs get through has_control_byte for the sake of names, so they are refused for the file
  // here.
  if (file.size() > longest_file || file.find('\t') != std::string_view::npos)
    return LineFault::not_an_entry;
  LineFault fault = parse_moment(line.substr(head.size()), entry.moment);
  if (fault != LineFault::none) return fault;
  std::string_view name = head.substr(0, file_start - uploaded_text.size());
  // A name can be too long within the limit for the line when the file name is short. As this test
  // is last, long_name means that the rest of the line is in order.
  if (name.size() > longest_name) return LineFault::long_name;
  entry.name = name;
  entry.file = file;
  return LineFault::none;
}

}  // namespace report
