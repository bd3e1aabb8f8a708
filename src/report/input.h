// The logs read as one record: each checked before any is read, then read in large blocks
// into the reader, with a progress bar on a terminal for a large input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/log_reader.h"
#include "report/tally.h"

namespace report {

constexpr std::string_view standard_input_name = "-";

struct Log {
  std::string path;               // "-" for standard input
  std::optional<uint64_t> size;   // known for a regular file
};

// The log at path, or why it cannot be read (no such file, a directory, a device).
struct Opened {
  std::optional<Log> log;
  std::string error;
};
Opened look_at(const std::string& path);

class Progress {
 public:
  // Shown only when standard error is a terminal and total is large.
  explicit Progress(uint64_t total);
  ~Progress();
  void advance(uint64_t bytes);

 private:
  void draw();
  uint64_t total_;
  uint64_t done_ = 0;
  int shown_percent_ = -1;
  bool visible_;
};

// Reads log into the tally's reader; nothing on success, else what went wrong. stop is
// asked after each block (--strict).
std::optional<std::string> read_log(const Log& log, Tally& tally, Progress& progress,
                                    bool (*stop)(const Tally&));

}  // namespace report
