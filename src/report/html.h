// One page for the sysop's eyes: the summary, the top uploaders and an SVG chart of the
// uploads per day, week or month; no script, nothing fetched, well-formed XML throughout.
#pragma once

#include <string>

#include "report/views.h"

namespace report {

// top: the caller view's rows.
std::string html_page(const Summary& summary, const Table& top, const Chart& chart);

}  // namespace report
