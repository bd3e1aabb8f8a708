// A view written for a terminal (aligned columns, bars), for scripts (RFC 4180 CSV, JSON
// Lines) and the summary a sysop reads first.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "report/views.h"

namespace report {

enum class Format { table, csv, json };
enum class Bars { unicode, ascii };

// Text as it is made: kept whole, or passed on to a file in pieces, so that a table of
// 100,000 callers is never all in memory at once.
class Output {
 public:
  explicit Output(std::FILE* file = nullptr) : file_(file) {}
  Output& operator+=(std::string_view text) {
    text_ += text;
    if (file_ && text_.size() >= piece) pass_on();
    return *this;
  }
  Output& operator+=(char c) { return *this += std::string_view(&c, 1); }
  // Passes what is left to the file and flushes it; false when a write failed.
  bool finish();
  std::string take() { return std::move(text_); }

 private:
  static constexpr size_t piece = 1 << 16;
  void pass_on();
  std::FILE* file_;
  std::string text_;
  bool failed_ = false;
};

void write_formatted(const Table& table, Format format, Bars bars, Output& out);
std::string formatted(const Table& table, Format format, Bars bars);
// The summary on a terminal: the figures, the top uploaders, the chart.
std::string summary_text(const Summary& summary, const Table& top, const Chart& chart, Bars bars);
// A bar of count against the largest count, at most width columns.
std::string bar(uint64_t count, uint64_t largest, size_t width, Bars bars);

}  // namespace report
