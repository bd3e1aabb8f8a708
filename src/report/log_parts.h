// A regular file read in parts at once, one thread to a part, each part cut at a line end
// and read into a tally of its own; the parts' tallies are added up in the log's order, so
// that names first seen, skipped lines and --strict's stop come as a read from start to end
// gives them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "report/input.h"
#include "report/tally.h"

namespace report {

struct ReadSettings {
  unsigned threads = 1;  // 1: the log read from start to end
  size_t block = 0;      // bytes a read asks for
};

// For this log on this machine. QUIBREL_REPORT_THREADS and QUIBREL_REPORT_BLOCK set the
// threads (for a log of any size) and the block, for the tests.
ReadSettings read_settings(const Log& log);

// Reads the regular file at log.path in settings.threads parts. Not opened: nothing read
// (read it from start to end then, which says why); else what went wrong, if anything.
struct PartsRead {
  bool opened = false;
  std::optional<std::string> error;
};
PartsRead read_in_parts(const Log& log, const ReadSettings& settings, Tally& tally,
                        Progress& progress, bool (*stop)(const Tally&));

}  // namespace report
