// Run-time error codes, their texts, raising, and the place a failing step is reported at.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace runtime {

// The report's location of a step: the number of a part of the program, then the step's
// number within it.
struct Address {
  uint16_t segment;
  uint16_t offset;
  constexpr bool operator==(const Address&) const = default;
};

// The step of the program's own code on whose behalf the runtime works; every operation
// the program calls takes it, so a report names the failing step. Its address is a fixed
// value of the step, from the program's table of steps: an edit of the code moves none.
class Where {
 public:
  explicit constexpr Where(Address address) : address_(address) {}
  constexpr Address address() const { return address_; }

 private:
  Address address_;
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

[[noreturn]] void raise_error(uint16_t code, const Where& where);

// An address as a report writes it: "1F2A:006A".
std::string address_text(Address address);

// The whole report of an untrapped error, as it goes to standard output.
std::string error_report(uint16_t code, const Where& where);

}  // namespace runtime
