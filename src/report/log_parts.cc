#include "report/log_parts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "report/host.h"

namespace report {

namespace {

// Each thread has tables of its own, some 7 MB for 100,000 callers: so few threads that
// such a log is read in well under 64 MB (six read it nearly as fast as eight).
constexpr unsigned most_threads = 6;
constexpr uint64_t smallest_parted_log = 32 << 20;  // below this, threads cost more than they save
constexpr size_t sequential_block = 4 << 20;
constexpr size_t part_block = 256 << 10;
constexpr size_t cut_search_block = 64 << 10;
constexpr auto progress_interval = std::chrono::milliseconds(100);

// A positive whole number from the environment, or nothing.
std::optional<uint64_t> setting(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end || value == 0) return std::nullopt;
  return value;
}

struct Part {
  uint64_t begin = 0, end = 0;
  bool last = false;  // read on to the end of the file, however long it has become
  std::unique_ptr<Tally> tally;
  uint64_t lines = 0;
  bool ended = false;  // its text ended at a Ctrl-Z
  std::optional<std::string> error;
};

// Just after the first line feed at or after from, or the end of the file.
std::optional<uint64_t> line_start_after(const PositionalFile& file, uint64_t from, uint64_t size) {
  std::vector<char> buffer(cut_search_block);
  for (uint64_t at = from; at < size;) {
    int64_t got = file.read_at(at, buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (const void* feed = std::memchr(buffer.data(), '\n', static_cast<size_t>(got)))
      return at + (static_cast<const char*>(feed) - buffer.data()) + 1;
    at += static_cast<uint64_t>(got);
  }
  return size;
}

void read_part(const Log& log, const PositionalFile& file, size_t block, Part& part,
               std::atomic<uint64_t>& done, bool (*stop)(const Tally&)) {
  auto buffer = std::make_unique<char[]>(block);
  LogReader reader(*part.tally);
  for (uint64_t at = part.begin; part.last || at < part.end;) {
    size_t wanted = part.last ? block : static_cast<size_t>(std::min<uint64_t>(block, part.end - at));
    int64_t got = file.read_at(at, buffer.get(), wanted);
    if (got < 0) {
      part.error = fmt::format("cannot read {}: {}", log.path, std::strerror(errno));
      break;
    }
    if (got == 0) break;
    at += static_cast<uint64_t>(got);
    done += static_cast<uint64_t>(got);
    bool more = reader.feed({buffer.get(), static_cast<size_t>(got)});
    if (stop(*part.tally)) break;
    if (!more) {
      part.ended = true;
      break;
    }
  }
  reader.finish();
  part.lines = reader.lines();
}

// The parts of a file of size bytes, cut at line ends near equal shares; an empty part
// where a line runs over a whole share.
std::optional<std::vector<Part>> cut(const PositionalFile& file, uint64_t size, unsigned count) {
  std::vector<Part> parts(count);
  uint64_t begin = 0;
  for (unsigned i = 0; i < count; ++i) {
    parts[i].begin = begin;
    parts[i].last = i + 1 == count;
    if (!parts[i].last) {
      auto end = line_start_after(file, std::max(begin, size / count * (i + 1)), size);
      if (!end) return std::nullopt;
      begin = *end;
    }
    parts[i].end = begin;
  }
  return parts;
}

}  // namespace

ReadSettings read_settings(const Log& log) {
  ReadSettings settings;
  auto threads = setting("QUIBREL_REPORT_THREADS");
  settings.block = setting("QUIBREL_REPORT_BLOCK").value_or(0);
  bool parted = log.size && (threads || *log.size >= smallest_parted_log);
  if (parted)
    settings.threads = static_cast<unsigned>(
        std::clamp<uint64_t>(threads.value_or(std::thread::hardware_concurrency()), 1, most_threads));
  if (settings.block == 0) settings.block = settings.threads > 1 ? part_block : sequential_block;
  return settings;
}

PartsRead read_in_parts(const Log& log, const ReadSettings& settings, Tally& tally,
                        Progress& progress, bool (*stop)(const Tally&)) {
  PositionalFile file(log.path);
  if (!file.is_open()) return {};
  auto parts = cut(file, *log.size, settings.threads);
  if (!parts) return {true, fmt::format("cannot read {}: {}", log.path, std::strerror(errno))};
  std::atomic<uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable part_read;
  unsigned parts_read = 0;
  std::vector<std::thread> threads;
  for (Part& part : *parts) {
    part.tally = std::make_unique<Tally>(tally.selection());
    part.tally->start_log(tally.log());
    threads.emplace_back([&, part = &part] {
      read_part(log, file, settings.block, *part, done, stop);
      std::lock_guard lock(mutex);
      ++parts_read;
      part_read.notify_one();
    });
  }
  uint64_t shown = 0;
  {
    std::unique_lock lock(mutex);
    while (parts_read < parts->size()) {
      part_read.wait_for(lock, progress_interval);
      uint64_t now = done;
      progress.advance(now - shown);
      shown = now;
    }
  }
  for (auto& thread : threads) thread.join();
  uint64_t lines_before = 0;
  for (Part& part : *parts) {
    tally.absorb(std::move(*part.tally), lines_before);
    part.tally.reset();
    lines_before += part.lines;
    if (part.error) return {true, part.error};
    if (part.ended || stop(tally)) break;
  }
  return {true, std::nullopt};
}

}  // namespace report
