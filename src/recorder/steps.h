// The program's steps, each with the fixed address by which an error report names it
// ("at address 1F2A:006A"). Sysops' scripts and searches key on these values, so a value
// never changes: a new step gets a value of its own, and an edit elsewhere moves none. The
// segment names the part of the program, the offset the step within it.
#pragma once

#include <cstdint>

#include "runtime/errors.h"

namespace recorder::at {

namespace segment {
// source_files.cc lists the same four numbers beside the file names, 0x1F2A beside run.cc for one.
// A segment changed here has to change there too, or an address no longer leads to the file its
// step belongs to.
inline constexpr uint16_t run = 0x1F2A;
inline constexpr uint16_t words = 0x1F3C;
inline constexpr uint16_t lookup = 0x1F4E;
inline constexpr uint16_t log_entry = 0x1F60;
}  // namespace segment

// The constants below give the offset alone and the segment is added here, so a step of one part
// cannot get another part's segment by a slip in a single line. run_step(0x0073) makes 1F2A:0073.
// Being constexpr, the function can set the inline constexpr constants at compile time.
constexpr runtime::Where run_step(uint16_t offset) {
  return runtime::Where({segment::run, offset});
}
// Offsets count within one segment, so the same one may serve in several: 0x001B is usage_print_1
// under run, words_next_word under words, node_dat_open under lookup and base_name_before_count
// under log_entry. The pair of segment and offset is what must be unique.
constexpr runtime::Where words_step(uint16_t offset) {
  return runtime::Where({segment::words, offset});
}
constexpr runtime::Where lookup_step(uint16_t offset) {
  return runtime::Where({segment::lookup, offset});
}
constexpr runtime::Where log_entry_step(uint16_t offset) {
  return runtime::Where({segment::log_entry, offset});
}

// The usage screen: the statement check before each line, and the line's print.
inline constexpr runtime::Where usage_check_1 = run_step(0x001A);
// A line's print has an address apart from the check before it, so a report of 001B points at the
// print and one of 001A at the check.
inline constexpr runtime::Where usage_print_1 = run_step(0x001B);
inline constexpr runtime::Where usage_check_2 = run_step(0x001C);
inline constexpr runtime::Where usage_print_2 = run_step(0x001D);
// This print has no check constant of its own; it takes 001E, between usage_print_2 and
// usage_check_3.
inline constexpr runtime::Where usage_print_version = run_step(0x001E);
inline constexpr runtime::Where usage_check_3 = run_step(0x001F);
inline constexpr runtime::Where usage_print_3 = run_step(0x0020);
// 0021 is left out, as are 0030 and 0033 further down. The offsets have to be distinct within the
// segment and to stay as they are, but they need not be consecutive: closing a gap would move
// addresses that scripts already know.
inline constexpr runtime::Where usage_check_4 = run_step(0x0022);
inline constexpr runtime::Where usage_print_4 = run_step(0x0023);
inline constexpr runtime::Where usage_check_5 = run_step(0x0024);
inline constexpr runtime::Where usage_print_5 = run_step(0x0025);
inline constexpr runtime::Where usage_check_6 = run_step(0x0026);
inline constexpr runtime::Where usage_print_6 = run_step(0x0027);
inline constexpr runtime::Where usage_check_7 = run_step(0x0028);
inline constexpr runtime::Where usage_print_7 = run_step(0x0029);
inline constexpr runtime::Where usage_check_8 = run_step(0x002A);
inline constexpr runtime::Where usage_print_8 = run_step(0x002B);
inline constexpr runtime::Where usage_check_9 = run_step(0x002C);
inline constexpr runtime::Where usage_print_9 = run_step(0x002D);
inline constexpr runtime::Where usage_check_10 = run_step(0x002E);
inline constexpr runtime::Where usage_print_10 = run_step(0x002F);
inline constexpr runtime::Where usage_check_11 = run_step(0x0031);
inline constexpr runtime::Where usage_print_11 = run_step(0x0032);
inline constexpr runtime::Where usage_check_12 = run_step(0x0034);
inline constexpr runtime::Where usage_print_12 = run_step(0x0035);
inline constexpr runtime::Where usage_check_end = run_step(0x0036);
inline constexpr runtime::Where usage_end = run_step(0x0037);

// The run: the command line, the configuration file, the lookups, the log.
inline constexpr runtime::Where before_split_words = run_step(0x003D);
inline constexpr runtime::Where before_usage_test = run_step(0x003F);
inline constexpr runtime::Where before_config_name = run_step(0x0041);
inline constexpr runtime::Where before_error_trap = run_step(0x0044);
inline constexpr runtime::Where before_config_number = run_step(0x0048);
inline constexpr runtime::Where before_config_open = run_step(0x004A);
inline constexpr runtime::Where config_open = run_step(0x004B);
// Running out of memory has offset 0050 to itself, so a report of it can be told from one at
// config_open, 004B.
inline constexpr runtime::Where config_open_out_of_memory = run_step(0x0050);
inline constexpr runtime::Where before_trap_cleared = run_step(0x0054);
inline constexpr runtime::Where before_config_line_1 = run_step(0x0057);
// The two configuration lines have separate addresses, 0058 and 005A, so a report tells which of
// them failed.
inline constexpr runtime::Where config_line_1 = run_step(0x0058);
inline constexpr runtime::Where before_config_line_2 = run_step(0x0059);
inline constexpr runtime::Where config_line_2 = run_step(0x005A);
inline constexpr runtime::Where before_node_dir_closed = run_step(0x005B);
inline constexpr runtime::Where node_dir_closed = run_step(0x005C);
inline constexpr runtime::Where before_work_root_closed = run_step(0x005D);
inline constexpr runtime::Where work_root_closed = run_step(0x005E);
inline constexpr runtime::Where before_config_close = run_step(0x005F);
inline constexpr runtime::Where config_close = run_step(0x0060);
inline constexpr runtime::Where before_upload_name = run_step(0x0063);
inline constexpr runtime::Where before_log_number = run_step(0x0067);
inline constexpr runtime::Where before_log_open = run_step(0x0069);
// The address in the example at the top: segment 1F2A with offset 006A.
inline constexpr runtime::Where log_open = run_step(0x006A);
inline constexpr runtime::Where before_caller_name = run_step(0x006B);
inline constexpr runtime::Where before_log_line = run_step(0x006E);
inline constexpr runtime::Where log_selected = run_step(0x0070);
inline constexpr runtime::Where log_print = run_step(0x0071);
inline constexpr runtime::Where before_end = run_step(0x0072);
// The end of the run, which closes the log: its line reaches the file there.
inline constexpr runtime::Where run_end = run_step(0x0073);

// The command line's words.
inline constexpr runtime::Where words_before_count = words_step(0x000D);
inline constexpr runtime::Where words_before_scan = words_step(0x000F);
// Goes to increment with the character index, as words_next_word does with the word count, so an
// error raised while counting tells which of the two counters it was.
inline constexpr runtime::Where words_next_character = words_step(0x0012);
inline constexpr runtime::Where words_before_character = words_step(0x0013);
inline constexpr runtime::Where words_next_word = words_step(0x001B);
// split_words gives this one to the statement check and words_append to append_text: a before_
// name for the check, a plain name for the work that follows it.
inline constexpr runtime::Where words_before_append = words_step(0x001E);
inline constexpr runtime::Where words_append = words_step(0x001F);

// Node lookup: node.dat's first record.
inline constexpr runtime::Where before_node_path = lookup_step(0x0016);
inline constexpr runtime::Where node_path = lookup_step(0x0017);
inline constexpr runtime::Where before_node_number = lookup_step(0x0018);
inline constexpr runtime::Where before_node_dat_open = lookup_step(0x001A);
inline constexpr runtime::Where node_dat_open = lookup_step(0x001B);
inline constexpr runtime::Where before_node_dat_read = lookup_step(0x001D);
inline constexpr runtime::Where node_dat_read = lookup_step(0x001F);
inline constexpr runtime::Where before_node_dat_close = lookup_step(0x0020);
inline constexpr runtime::Where node_dat_close = lookup_step(0x0021);
// Caller lookup: the who-is-on file's first line.
inline constexpr runtime::Where before_node_text = lookup_step(0x0029);
inline constexpr runtime::Where before_who_is_on_number = lookup_step(0x002B);
inline constexpr runtime::Where before_who_is_on_path = lookup_step(0x002D);
// One check, 002D, is followed by three steps, 002E to 0030: the directory, the path and the open.
// A report thus separates a failure over the path from a failure to open the file.
inline constexpr runtime::Where who_is_on_directory = lookup_step(0x002E);
inline constexpr runtime::Where who_is_on_path = lookup_step(0x002F);
inline constexpr runtime::Where who_is_on_open = lookup_step(0x0030);
inline constexpr runtime::Where before_who_is_on_read = lookup_step(0x0032);
inline constexpr runtime::Where who_is_on_read = lookup_step(0x0033);
inline constexpr runtime::Where before_who_is_on_close = lookup_step(0x0034);
inline constexpr runtime::Where who_is_on_close = lookup_step(0x0035);
inline constexpr runtime::Where caller_name_cut = lookup_step(0x003E);

// The log entry: the upload's base name and the line.
inline constexpr runtime::Where count_before_count = log_entry_step(0x000C);
inline constexpr runtime::Where count_before_find = log_entry_step(0x000E);
inline constexpr runtime::Where count_next_character = log_entry_step(0x0011);
inline constexpr runtime::Where count_before_character = log_entry_step(0x0012);
// This step, count_wanted and count_one_more follow a single before_ address, 0012, so the parts
// of one pass can be told apart in a report.
inline constexpr runtime::Where count_character = log_entry_step(0x0013);
inline constexpr runtime::Where count_wanted = log_entry_step(0x0014);
inline constexpr runtime::Where count_one_more = log_entry_step(0x0015);
inline constexpr runtime::Where base_name_before_count = log_entry_step(0x001B);
inline constexpr runtime::Where base_name_before_copy = log_entry_step(0x001D);
inline constexpr runtime::Where base_name_next_pass = log_entry_step(0x001F);
inline constexpr runtime::Where base_name_before_find = log_entry_step(0x0020);
inline constexpr runtime::Where base_name_before_cut = log_entry_step(0x0022);
inline constexpr runtime::Where base_name_after_backslash = log_entry_step(0x0023);
inline constexpr runtime::Where base_name_cut = log_entry_step(0x0024);
// The pieces of the log line have an address each, 0034 to 0039, in the order they stand in the
// line: caller, base name, at, time, on, date. parse_entry in the report takes the same layout
// apart from the right.
inline constexpr runtime::Where line_caller = log_entry_step(0x0034);
inline constexpr runtime::Where line_base_name = log_entry_step(0x0035);
inline constexpr runtime::Where line_at = log_entry_step(0x0036);
inline constexpr runtime::Where line_time = log_entry_step(0x0037);
inline constexpr runtime::Where line_on = log_entry_step(0x0038);
inline constexpr runtime::Where line_date = log_entry_step(0x0039);

}  // namespace recorder::at
