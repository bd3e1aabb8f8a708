/*
 * Finds the caller on the node in two lookups. node_lookup takes the node number from a binary
 * record, caller_lookup uses that number as the extension of the file whose first line it returns,
 * and caller_name_of cuts the name out of that line. Each lookup takes a free file number, opens
 * its file shared for reading, reads once and closes it before returning. Both directories are
 * joined to the file names as they stand, so they must already end in a backslash.
 */
#include <array>
#include <string>

#include "recorder/recorder.h"
#include "recorder/steps.h"
#include "runtime/channels.h"
#include "runtime/reading.h"
#include "runtime/startup.h"
#include "runtime/text.h"

namespace recorder {

using namespace runtime;

namespace {
constexpr int16_t node_record_length = 256;
// Counted from 0: the number lies in bytes 95 and 96 of the record.
constexpr size_t node_number_offset = 95;
constexpr int16_t who_is_on_buffer = 30;
constexpr int caller_name_length = 30;
}  // namespace

int16_t node_lookup(Runtime& rt, const std::string& node_dir) {
  statement_check(rt, at::before_node_path);
  std::string node_path = join(node_dir, "node.dat", at::node_path);
  statement_check(rt, at::before_node_number);
  int16_t file_number = next_free_file_number(rt);
  statement_check(rt, at::before_node_dat_open);
  open_channel(rt, node_path, file_number, node_record_length, OpenMode::random, AccessMode::read,
               SharingMode::shared, at::node_dat_open);
  statement_check(rt, at::before_node_dat_read);
  // The braces zero the record, so a byte get_record does not fill counts as 0 and is never
  // indeterminate.
  std::array<uint8_t, node_record_length> node_record{};
  get_record(rt, file_number, node_record, node_record_length, at::node_dat_read);
  statement_check(rt, at::before_node_dat_close);
  close_channel(rt, file_number, at::node_dat_close);
  // Low byte first: 0C 00 gives 12. The bytes widen to int before the shift, and the cast brings
  // the sign back, so FF FF gives -1.
  return static_cast<int16_t>(node_record[node_number_offset] |
                              (node_record[node_number_offset + 1] << 8));
}

// Blanks around the digits would end up in the file name, so both ends are trimmed.
std::string node_text(int16_t node_number) { return trim_left(trim_right(integer_text(node_number))); }

std::string caller_lookup(Runtime& rt, const std::string& work_root, int16_t node_number) {
  statement_check(rt, at::before_node_text);
  std::string text = node_text(node_number);
  statement_check(rt, at::before_who_is_on_number);
  int16_t file_number = next_free_file_number(rt);
  statement_check(rt, at::before_who_is_on_path);
  std::string who_is_on_path = join(work_root, "mwork\\whoson.", at::who_is_on_directory);
  // Node 12 under "C:\BBS\" gives "C:\BBS\mwork\whoson.12".
  who_is_on_path = join(who_is_on_path, text, at::who_is_on_path);
  open_channel(rt, who_is_on_path, file_number, who_is_on_buffer, OpenMode::input, AccessMode::read,
               SharingMode::shared, at::who_is_on_open);
  statement_check(rt, at::before_who_is_on_read);
  std::string who_is_on_line = read_line(rt, file_number, at::who_is_on_read);
  statement_check(rt, at::before_who_is_on_close);
  close_channel(rt, file_number, at::who_is_on_close);
  return who_is_on_line;
}

std::string caller_name_of(const std::string& who_is_on_line) {
  // A line feed ends the name: a file whose lines end in a line feed alone would put the
  // next line into the entry.
  std::string_view name = who_is_on_line;
  // Without a line feed, find returns npos and substr keeps the whole line.
  name = name.substr(0, name.find('\n'));
  // The cut comes before the trimming, so leading blanks use up part of the 30: five blanks before
  // a name of 28 leave its first 25 characters.
  return trim_left(trim_right(left_text(name, caller_name_length, at::caller_name_cut)));
}

}  // namespace recorder
