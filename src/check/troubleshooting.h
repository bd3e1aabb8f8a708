// The rows of README.md's Troubleshooting table that a dry run can quote, as they stand
// there, and which of them explain what a run would meet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/host_services.h"
#include "runtime/errors.h"

namespace check {

enum class Trouble : uint8_t {
  usage_screen,
  usage_no_word,
  usage_nine_characters,
  usage_leading_dot,
  usage_host_path_under_drive,
  drives_malformed,
  drives_directory,
  locking_value,
  device_timeout_lookup,
  device_timeout_log,
  illegal_function_call_caller,
  config_line_too_long,
  config_one_line,
  config_empty,
  who_is_on_empty,
  node_dir_missing,
  node_dat_link_to_nothing,
  work_root_missing,
  node_dat_created_who_is_on_missing,
  who_is_on_missing,
  log_link_to_nothing,
  drive_unavailable_lookup,
  drive_unavailable_log,
  bad_file_name_node_dir,
  bad_file_name_work_root,
  log_name_too_long,
  lock_held,
  lock_call_failed,
  lock_file_not_made,
  log_on_read_only_file_system,
  log_not_writable,
  lookup_not_readable,
  disk_full,
  log_device_refuses,
  upload_with_directories,
  waits_for_key,
  no_line_exit_0,
  empty_log_left,
  text_after_ctrl_z,
  upload_with_blank,
  command_line_cut,
};

// A row as README.md has it: its three cells, Markdown and all; a report's address is
// taken from the step's own value.
struct Row {
  Trouble trouble;
  std::string symptom;
  std::string cause;
  std::string fix;
};

std::span<const Row> rows();
const Row& row_of(Trouble trouble);

// A numbered run-time error the run met.
struct ErrorMet {
  uint16_t code = 0;
  runtime::Address address{};
  bool trapped = false;  // by the error trap: the usage screen, no report
};

// What a dry run found that a row may explain.
struct Facts {
  std::optional<std::string> refused_setting;  // the start-up check's line
  std::optional<ErrorMet> error;               // the error that ends the run
  std::string config_filename;                 // the first word
  // The host directory of the configuration file's drive, when it is not the root.
  std::optional<std::string> config_drive_directory;
  bool node_dat_made = false;  // the run would create node.dat
  bool log_made = false;       // and the log
  bool log_lock_held = false;  // another holds the log's lock now (else its call failed)
  bool waits_for_key = false;  // the key prompt after a report
  bool upload_with_slash = false;
  bool text_after_ctrl_z = false;  // the line would go over a Ctrl-Z and text after it
  bool upload_with_blank = false;  // the command line holds more than two words
  bool command_line_cut = false;   // the arguments reach past DOS's command line
};

// The rows that explain the facts: the one for the run's end, where one does, and those
// for what else a sysop would meet.
struct Troubles {
  std::optional<Trouble> end;
  std::vector<Trouble> also;
};
Troubles troubles_of(const Facts& facts);

}  // namespace check
