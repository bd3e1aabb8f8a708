/*
 * Finds out what a path names, and reads a log into a tally while showing progress on standard
 * error. read_log tries a read in parts when the settings ask for more than one thread; if that
 * could open the file, its outcome is final, else the log is read here from start to end. Each
 * block then goes through one LogReader, which keeps the state of a line cut between blocks.
 */
#include "report/input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "report/host.h"
#include "report/log_parts.h"

namespace report {

namespace {

constexpr uint64_t large_input = 64 << 20;  // below this, reading takes too little to show
constexpr int progress_width = 40;
constexpr int whole = 100;

}  // namespace

Opened look_at(const std::string& path) {
  if (path == standard_input_name) return {Log{path, std::nullopt}, {}};
  namespace fs = std::filesystem;
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (error) return {std::nullopt, fmt::format("cannot read {}: {}", path, error.message())};
  switch (status.type()) {
    case fs::file_type::regular: {
      uint64_t size = fs::file_size(path, error);
      // A size that cannot be had is no error: the log is still read, its size unknown.
      return {Log{path, error ? std::nullopt : std::optional<uint64_t>(size)}, {}};
    }
    case fs::file_type::directory:
      return {std::nullopt, fmt::format("cannot read {}: it is a directory, not a log", path)};
    case fs::file_type::character:
    case fs::file_type::block:
      return {std::nullopt, fmt::format("cannot read {}: it is a device, not a log", path)};
    default:  // a FIFO or a socket: what comes through it is read
      return {Log{path, std::nullopt}, {}};
  }
}

// Visible only from large_input up, so draw never divides by a total of 0.
Progress::Progress(uint64_t total) : total_(total), visible_(total >= large_input && is_terminal(stderr)) {}

Progress::~Progress() {
  // Returns to the start of the line and erases it, so that later messages do not land on the bar.
  if (visible_) std::fputs("\r\x1b[K", stderr);
}

void Progress::advance(uint64_t bytes) {
  done_ += bytes;
  if (visible_) draw();
}

void Progress::draw() {
  // Held at 100 because more bytes may arrive than total foresaw. With 96 of 128 MB done this is
  // 75, and 30 of the 40 columns are filled.
  int percent = static_cast<int>(std::min<uint64_t>(whole, done_ * whole / total_));
  // Most blocks do not move the percentage, and the terminal is then left alone.
  if (percent == shown_percent_) return;
  shown_percent_ = percent;
  int filled = percent * progress_width / whole;
  std::fprintf(stderr, "\rreading [%s%s] %3d%%", std::string(filled, '#').c_str(),
               std::string(progress_width - filled, ' ').c_str(), percent);
  std::fflush(stderr);
}

std::optional<std::string> read_log(const Log& log, Tally& tally, Progress& progress,
                                    bool (*stop)(const Tally&)) {
  ReadSettings settings = read_settings(log);
  if (settings.threads > 1) {
    PartsRead read = read_in_parts(log, settings, tally, progress, stop);
    if (read.opened) return read.error;
  }
  const size_t block_size = settings.block;
  bool standard_input = log.path == standard_input_name;
  std::FILE* file = standard_input ? stdin : std::fopen(log.path.c_str(), "rb");
  if (!file) return fmt::format("cannot read {}: {}", log.path, std::strerror(errno));
  std::setvbuf(file, nullptr, _IONBF, 0);  // the blocks are large: no second copy
  auto buffer = std::make_unique<char[]>(block_size);
  LogReader reader(tally);
  std::optional<std::string> error;
  for (;;) {
    size_t got = std::fread(buffer.get(), 1, block_size, file);
    progress.advance(got);
    bool more = reader.feed({buffer.get(), got});
    if (stop(tally)) break;
    // fread returns less than it was asked for only at the end or on an error, and ferror tells
    // which. What was read before an error has already been fed.
    if (got < block_size) {
      if (std::ferror(file)) error = fmt::format("cannot read {}: {}", log.path, std::strerror(errno));
      break;
    }
    if (!more) break;  // the text ended at a Ctrl-Z
  }
  // Reached from every way out of the loop, so an unfinished last line is still counted and
  // reported.
  reader.finish();
  if (!standard_input) std::fclose(file);
  return error;
}

}  // namespace report
