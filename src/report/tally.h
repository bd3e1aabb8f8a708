// The counts of a record: per caller, per day, per hour and per file extension, kept in
// memory that grows with the distinct callers, days and extensions, never with the log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/byte_index.h"
#include "report/date_time.h"
#include "report/log_reader.h"
#include "report/name_counts.h"
#include "report/text.h"

namespace report {

struct Caller {
  std::string name;  // UTF-8, as first seen
  uint64_t uploads = 0;
  int64_t first = 0;  // Moment keys
  int64_t last = 0;
};

// Which entries count.
struct Selection {
  std::optional<Date> since, until;
  std::optional<std::string> caller;  // a name or a glob, UTF-8
  Encoding encoding = Encoding::automatic;
};

struct BadLines {
  uint64_t count = 0;
  // The first ones, by log and line number, for the message.
  struct Line {
    size_t log;
    uint64_t number;
    LineFault fault;
  };
  std::vector<Line> first;
};

constexpr size_t bad_lines_named = 100;

class Tally final : public EntrySink {
 public:
  explicit Tally(Selection selection) : selection_(std::move(selection)) {}

  // The log whose lines come next (an index into the caller's list of logs).
  void start_log(size_t log) { log_ = log; }
  size_t log() const { return log_; }
  const Selection& selection() const { return selection_; }
  void entry(const Entry& entry) override;
  // The slots of their names fetched at once: the tables are larger than the cache.
  void entries(const Entry* batch, size_t count) override;
  void bad_line(uint64_t line_number, LineFault fault) override;
  // Adds the counts of a part of the log read apart, the part that comes next in the log;
  // its line numbers count from the end of lines_before. Taken over whole into a tally
  // that has counted nothing yet (the first part), so the memory is not needed twice.
  void absorb(Tally&& part, uint64_t lines_before);

  uint64_t entries() const { return entries_; }
  // In the order first seen, names that differ only in case or trailing blanks as one.
  const std::vector<Caller>& callers() const;
  // Upload counts by day (Date keys), in date order.
  std::map<int32_t, uint64_t> days() const;
  const std::array<uint64_t, hours_per_day>& hours() const { return hours_; }
  // Upload counts by extension (UTF-8, upper case, "" for none), in no order.
  std::vector<std::pair<std::string, uint64_t>> extensions() const;
  std::optional<Moment> first() const;
  std::optional<Moment> last() const;
  const BadLines& bad_lines() const { return bad_lines_; }

 private:
  bool is_selected(std::string_view name) const;
  void count(const Entry& entry, uint64_t name_hash);
  // Its place in extensions_, made if new: key as written, or upper-cased when it comes
  // from another tally.
  uint32_t extension_place(std::string_view key);
  uint64_t& day_count(const Date& date, std::string_view written);

  Selection selection_;
  size_t log_ = 0;
  uint64_t entries_ = 0;
  NameCounts names_;  // per name as written
  mutable std::vector<Caller> callers_;  // the names' counts joined, made when asked for
  mutable bool callers_made_ = true;
  std::unordered_map<int32_t, uint64_t> days_;
  // The last date seen as written, and its count: the log's entries come in runs of a day.
  std::string last_date_written_;
  uint64_t* last_day_count_ = nullptr;
  std::array<uint64_t, hours_per_day> hours_{};
  ByteIndex extension_index_;  // an extension's bytes as written: its place in extensions_
  std::vector<std::pair<std::string, uint64_t>> extensions_;  // bytes, upper-cased; count
  // The last extension seen as written and its place: most logs hold few extensions.
  std::string last_extension_;
  uint32_t last_extension_place_ = ByteIndex::absent;
  int64_t first_ = INT64_MAX, last_ = INT64_MIN;
  BadLines bad_lines_;
};

}  // namespace report
