// Run-time error codes, their texts, raising, and the place a failing step is reported at.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace runtime {

// The step of the program's own code on whose behalf the runtime works; every operation
// the program calls takes it, so a report names the failing statement. Where::current()
// as a default argument gives the caller's file and line.
class Where {
 public:
  static constexpr Where current(const char* file = __builtin_FILE(),
                                 uint32_t line = __builtin_LINE()) {
    return Where(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr uint32_t line() const { return line_; }

 private:
  constexpr Where(const char* file, uint32_t line) : file_(file), line_(line) {}
  const char* file_;
  uint32_t line_;
};

enum ErrorCode : uint16_t {
  error_illegal_function_call = 5,
  error_overflow = 6,
  error_out_of_memory = 7,
  error_device_timeout = 24,
  error_device_fault = 25,
  error_out_of_paper = 27,
  error_bad_file_name_or_number = 52,
  error_file_not_found = 53,
  error_bad_file_mode = 54,
  error_file_already_open = 55,
  error_device_io = 57,
  error_bad_record_length = 59,
  error_disk_full = 61,
  error_input_past_end = 62,
  error_bad_record_number = 63,
  error_bad_file_name = 64,
  error_too_many_files = 67,
  error_device_unavailable = 68,
  error_permission_denied = 70,
  error_disk_not_ready = 71,
  error_disk_media = 72,
  error_feature_unavailable = 73,
  error_path_file_access = 75,
  error_path_not_found = 76,
  error_feature_removed = 80,
  error_unprintable = 255,

  piece_hit_any_key = 0x8007,
  piece_in = 0x8008,
  piece_line = 0x800A,
  piece_module = 0x800B,
  piece_at_address = 0x800C,
  code_break = 0x800D,
  code_out_of_stack_space = 0x9007,
  piece_no_line_number = 0x9400,
  code_dos_version = 0x9A04,
  piece_run_time_error = 0x9AFF,
};

struct MessagePair {
  uint16_t key;
  std::string_view text;
};

// The ordered list of (key, text) pairs; a numbered error n is kept under 1000h + n.
std::span<const MessagePair> message_table();

// The text of a code; "Unprintable error" for a code the table does not hold.
std::string_view error_message(uint16_t code);

// A raised run-time error: its code and the step that failed.
struct RunError {
  uint16_t code;
  Where where;
};

[[noreturn]] void raise_error(uint16_t code, const Where& where = Where::current());

// The fixed number by which a report names one of the program's source files.
struct SourceFile {
  std::string_view name;  // without its directory: "run.cc"
  uint16_t code;
};

// The report's location of a step: the number of its source file, then its line. A file
// that `source_files` does not hold gets a number made from its name, the same in every run.
struct Address {
  uint16_t segment;
  uint16_t offset;
};
Address address_of(const Where& where, std::span<const SourceFile> source_files = {});

// The whole report of an untrapped error, as it goes to standard output.
std::string error_report(uint16_t code, const Where& where,
                         std::span<const SourceFile> source_files = {});

}  // namespace runtime
