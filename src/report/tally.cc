#include "report/tally.h"

#include <algorithm>

namespace report {

namespace {

std::string_view extension_of(std::string_view file) {
  size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : file.substr(dot + 1);
}

}  // namespace

uint32_t Tally::caller_index(std::string_view name) {
  uint32_t known = by_bytes_.find(name);
  if (known != ByteIndex::absent) return known;
  std::string text = decoded(name, selection_.encoding);
  uint32_t index = not_selected;
  if (!selection_.caller || glob_matches(*selection_.caller, text)) {
    auto [caller, added] = by_key_.try_emplace(caller_key(text), static_cast<uint32_t>(callers_.size()));
    if (added) callers_.push_back({std::move(text), 0, INT64_MAX, INT64_MIN});
    index = caller->second;
  }
  by_bytes_.insert(name, index);
  return index;
}

uint64_t& Tally::day_count(const Date& date, std::string_view written) {
  if (last_day_count_ == nullptr || written != last_date_written_) {
    last_date_written_ = written;
    last_day_count_ = &days_[date.key()];
  }
  return *last_day_count_;
}

void Tally::entry(const Entry& entry) {
  const Date& date = entry.moment.date;
  if ((selection_.since && date.key() < selection_.since->key()) ||
      (selection_.until && date.key() > selection_.until->key()))
    return;
  uint32_t index = caller_index(entry.name);
  if (index == not_selected) return;
  ++entries_;
  int64_t moment = entry.moment.key();
  Caller& caller = callers_[index];
  ++caller.uploads;
  caller.first = std::min(caller.first, moment);
  caller.last = std::max(caller.last, moment);
  first_ = std::min(first_, moment);
  last_ = std::max(last_, moment);
  // The date's bytes as written sit at the end of the file name's line.
  std::string_view written(entry.file.data() + entry.file.size() + tail_length - date_length,
                           date_length);
  ++day_count(date, written);
  ++hours_[std::min(entry.moment.hour, hours_per_day - 1)];  // 24:00:00 ends hour 23
  std::string_view extension = extension_of(entry.file);
  uint32_t place = extension_index_.find(extension);
  if (place == ByteIndex::absent) {
    place = static_cast<uint32_t>(extensions_.size());
    extension_index_.insert(extension, place);
    std::string upper(extension);
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    extensions_.emplace_back(std::move(upper), 0);
  }
  ++extensions_[place].second;
}

void Tally::bad_line(uint64_t line_number, LineFault fault) {
  ++bad_lines_.count;
  if (bad_lines_.first.size() < bad_lines_named) bad_lines_.first.push_back({log_, line_number, fault});
}

std::map<int32_t, uint64_t> Tally::days() const { return {days_.begin(), days_.end()}; }

std::vector<std::pair<std::string, uint64_t>> Tally::extensions() const {
  std::map<std::string, uint64_t> merged;
  for (const auto& [bytes, count] : extensions_) merged[decoded(bytes, selection_.encoding)] += count;
  return {merged.begin(), merged.end()};
}

std::optional<Moment> Tally::first() const {
  if (entries_ == 0) return std::nullopt;
  return Moment::from_key(first_);
}

std::optional<Moment> Tally::last() const {
  if (entries_ == 0) return std::nullopt;
  return Moment::from_key(last_);
}

}  // namespace report
