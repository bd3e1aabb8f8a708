// The log's bytes, in blocks of any size, cut into lines and entries as DOS reads a text
// file: lines end with CR LF, and the text ends at a Ctrl-Z.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/entry.h"

namespace report {

class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void entry(const Entry& entry) = 0;
  // Entries of consecutive lines, in their order: a sink may look them up all at once.
  virtual void entries(const Entry* batch, size_t count) {
    for (size_t i = 0; i < count; ++i) entry(batch[i]);
  }
  // line_number counts from 1 in each log.
  virtual void bad_line(uint64_t line_number, LineFault fault) = 0;
};

class LogReader {
 public:
  explicit LogReader(EntrySink& sink) : sink_(sink) {}
  // Takes the next bytes of the log; false once its text has ended, at a Ctrl-Z.
  bool feed(std::string_view block);
  // The end of the log: a line left without its line end was torn.
  void finish();
  uint64_t lines() const { return line_number_; }

 private:
  void line(std::string_view bytes);  // one line, its LF taken off
  void end_partial_line();
  void bad_line(LineFault fault);
  void pass_entries();

  // Entries held back to be passed on together, their views into the bytes fed.
  static constexpr size_t batch_size = 16;
  std::array<Entry, batch_size> batch_;
  size_t batched_ = 0;

  EntrySink& sink_;
  std::string partial_;   // the start of a line that the next block goes on with
  bool overlong_ = false;  // the partial line outgrew any entry: its bytes are not kept
  bool ended_ = false;
  uint64_t line_number_ = 0;
};

}  // namespace report
