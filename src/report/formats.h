// A view written for a terminal (aligned columns, bars), for scripts (RFC 4180 CSV, JSON
// Lines) and the summary a sysop reads first.
#pragma once

#include <string>

#include "report/views.h"

namespace report {

enum class Format { table, csv, json };
enum class Bars { unicode, ascii };

std::string formatted(const Table& table, Format format, Bars bars);
// The summary on a terminal: the figures, the top uploaders, the chart.
std::string summary_text(const Summary& summary, const Table& top, const Chart& chart, Bars bars);
// A bar of count against the largest count, at most width columns.
std::string bar(uint64_t count, uint64_t largest, size_t width, Bars bars);

}  // namespace report
