// The top uploaders of a period as a bulletin for the host to show its callers: 80 columns
// of CP437 text with CR LF, ANSI colour if asked for.
#pragma once

#include <string>

#include "report/views.h"

namespace report {

enum class Colour { none, ansi };

// top: the caller view's rows.
std::string bulletin(const Summary& summary, const Table& top, Colour colour);

}  // namespace report
