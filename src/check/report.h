// What a dry run shows: the run's steps, step by step, as quibrel would take them, the
// report it would print, the rows of README.md's Troubleshooting table that explain it,
// and the verdict.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check/dry_run.h"
#include "check/troubleshooting.h"
#include "recorder/recorder.h"
#include "runtime/observer.h"

namespace check {

// The recorder's values and the errors of a run, as its observer hears of them.
class Notes final : public runtime::RunObserver {
 public:
  void noted(int step, std::string_view value) override {
    values_[static_cast<recorder::Step>(step)] = std::string(value);
  }
  void error_met(uint16_t code, runtime::Address address, bool trapped) override {
    error_ = ErrorMet{code, address, trapped};
  }
  const std::string* value(recorder::Step step) const {
    auto found = values_.find(step);
    return found == values_.end() ? nullptr : &found->second;
  }
  const std::optional<ErrorMet>& error() const { return error_; }

 private:
  std::map<recorder::Step, std::string> values_;
  std::optional<ErrorMet> error_;
};

// A run as a dry run saw it to its end.
struct DryRunResult {
  std::string command_tail;
  const Notes* notes = nullptr;
  const DryRunServices* services = nullptr;
  uint8_t exit_code = 0;
  int64_t lock_wait_seconds = 0;  // how long quibrel waits for another holder of the log
  bool upload_with_blank = false;  // the command line holds more words than the two read
  bool command_line_cut = false;   // the arguments reach past DOS's command line
  std::string system_log;          // the socket the run tells the sysop at; empty: none
  // The host directory of the configuration file's drive, where it is not the root.
  std::optional<std::string> config_drive_directory;
};

// The whole report of the dry run.
std::string report_of(const DryRunResult& run);
// The report when quibrel would refuse a setting at its start (the line without "quibrel: ").
std::string refused_setting_report(const std::string& command_tail, const std::string& line);

// A value with each control byte, double quote and backslash before an x as \xHH; shown,
// in double quotes.
std::string escaped(std::string_view value);
std::string shown(std::string_view value);

}  // namespace check
