/*
 * Counts entries as they come, in tables keyed by the bytes as written, and joins different
 * spellings only when callers or extensions is called. Both entry and entries lead to count, which
 * applies the selection and updates the tables. Tallies of separate parts are joined by absorb,
 * which must be given them in log order. callers keeps its result until count or absorb brings new
 * entries.
 */
#include "report/tally.h"

#include <algorithm>

namespace report {

namespace {

// "A.TAR.GZ" gives "GZ"; "README" and "README." both give the empty extension.
std::string_view extension_of(std::string_view file) {
  size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : file.substr(dot + 1);
}

}  // namespace

bool Tally::is_selected(std::string_view name) const {
  return !selection_.caller || glob_matches(*selection_.caller, decoded(name, selection_.encoding));
}

uint64_t& Tally::day_count(const Date& date, std::string_view written) {
  if (last_day_count_ == nullptr || written != last_date_written_) {
    last_date_written_ = written;
    // An unordered_map keeps its elements in place when it grows, so this address stays good while
    // other days are added.
    last_day_count_ = &days_[date.key()];
  }
  return *last_day_count_;
}

void Tally::entry(const Entry& entry) { count(entry, NameCounts::hash(entry.name)); }

void Tally::entries(const Entry* batch, size_t count_of_batch) {
  constexpr size_t most = 64;
  std::array<uint64_t, most> hashes;
  // 150 entries are taken as 64, 64 and 22. The hashes are kept rather than slot addresses, since
  // count may grow the table and move the slots.
  for (size_t done = 0; done < count_of_batch; done += most) {
    size_t count_now = std::min(most, count_of_batch - done);
    for (size_t i = 0; i < count_now; ++i) {
      hashes[i] = NameCounts::hash(batch[done + i].name);
      names_.prefetch(hashes[i]);
    }
    for (size_t i = 0; i < count_now; ++i) count(batch[done + i], hashes[i]);
  }
}

// entry.file must view the log line itself: the date is read from the bytes after it, ending
// tail_length bytes past its end.
void Tally::count(const Entry& entry, uint64_t name_hash) {
  const Date& date = entry.moment.date;
  // Entries outside the dates leave before a slot is made, so a caller with no others is not
  // listed at all.
  if ((selection_.since && date.key() < selection_.since->key()) ||
      (selection_.until && date.key() > selection_.until->key()))
    return;
  NameCounts::Slot* name = &names_.slot(name_hash);
  // The glob is matched once per spelling: the slot made here remembers a name left out by
  // not_selected, which the next line tests.
  if (name->hash == 0) name = &names_.add(*name, name_hash, entry.name, is_selected(entry.name));
  if (name->uploads == NameCounts::not_selected) return;
  ++entries_;
  callers_made_ = false;
  int64_t moment = entry.moment.key();
  ++name->uploads;
  name->first = std::min(name->first, moment);
  name->last = std::max(name->last, moment);
  first_ = std::min(first_, moment);
  last_ = std::max(last_, moment);
  // The date's bytes as written sit at the end of the file name's line.
  std::string_view written(entry.file.data() + entry.file.size() + tail_length - date_length,
                           date_length);
  ++day_count(date, written);
  ++hours_[std::min(entry.moment.hour, hours_per_day - 1)];  // 24:00:00 ends hour 23
  std::string_view extension = extension_of(entry.file);
  // The test for absent matters at the start: last_extension_ is empty then, and a first file
  // without an extension would otherwise pass for one already placed.
  if (last_extension_place_ == ByteIndex::absent || extension != last_extension_) {
    last_extension_place_ = extension_place(extension);
    last_extension_ = extension;
  }
  ++extensions_[last_extension_place_].second;
}

// "zip" and "ZIP" get places of their own here, both under the text "ZIP"; extensions() adds them
// up.
uint32_t Tally::extension_place(std::string_view key) {
  uint32_t place = extension_index_.find(key);
  if (place == ByteIndex::absent) {
    place = static_cast<uint32_t>(extensions_.size());
    extension_index_.insert(key, place);
    std::string upper(key);
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    extensions_.emplace_back(std::move(upper), 0);
  }
  return place;
}

void Tally::bad_line(uint64_t line_number, LineFault fault) {
  ++bad_lines_.count;
  if (bad_lines_.first.size() < bad_lines_named) bad_lines_.first.push_back({log_, line_number, fault});
}

// part must have been made with the same selection: a not_selected marker, UINT64_MAX, found in
// part alone would be added as a count.
void Tally::absorb(Tally&& part, uint64_t lines_before) {
  if (names_.empty() && bad_lines_.count == 0 && lines_before == 0) {
    *this = std::move(part);
    return;
  }
  part.names_.for_each([this](std::string_view name, const NameCounts::Slot& counts) {
    uint64_t name_hash = NameCounts::hash(name);
    NameCounts::Slot* slot = &names_.slot(name_hash);
    if (slot->hash == 0)
      slot = &names_.add(*slot, name_hash, name, counts.uploads != NameCounts::not_selected);
    if (slot->uploads == NameCounts::not_selected) return;
    slot->uploads += counts.uploads;
    slot->first = std::min(slot->first, counts.first);
    slot->last = std::max(slot->last, counts.last);
  });
  entries_ += part.entries_;
  callers_made_ = callers_made_ && part.entries_ == 0;
  for (const auto& [day, count] : part.days_) days_[day] += count;
  for (int hour = 0; hour < hours_per_day; ++hour) hours_[hour] += part.hours_[hour];
  // Keyed by their upper-cased bytes here: extensions() joins them by their text anyway.
  for (const auto& [upper, count] : part.extensions_) extensions_[extension_place(upper)].second += count;
  first_ = std::min(first_, part.first_);
  last_ = std::max(last_, part.last_);
  bad_lines_.count += part.bad_lines_.count;
  // A line numbered 7 in a part that follows 1000 lines becomes 1007. Because parts come in log
  // order, the list stays that of the first hundred.
  for (const auto& line : part.bad_lines_.first) {
    if (bad_lines_.first.size() == bad_lines_named) break;
    bad_lines_.first.push_back({line.log, lines_before + line.number, line.fault});
  }
}

const std::vector<Caller>& Tally::callers() const {
  if (callers_made_) return callers_;
  callers_.clear();
  std::unordered_map<std::string, uint32_t> by_key;  // a caller's key (caller_key): its caller
  names_.for_each([&](std::string_view name, const NameCounts::Slot& counts) {
    if (counts.uploads == NameCounts::not_selected) return;
    std::string text = decoded(name, selection_.encoding);
    // The size before push_back is the index the new caller will get; a key already known keeps
    // its old index, and the first spelling stays as the name.
    auto [known, added] = by_key.try_emplace(caller_key(text), static_cast<uint32_t>(callers_.size()));
    if (added) callers_.push_back({std::move(text), 0, INT64_MAX, INT64_MIN});
    Caller& caller = callers_[known->second];
    caller.uploads += counts.uploads;
    caller.first = std::min(caller.first, counts.first);
    caller.last = std::max(caller.last, counts.last);
  });
  callers_made_ = true;
  return callers_;
}

std::map<int32_t, uint64_t> Tally::days() const { return {days_.begin(), days_.end()}; }

std::vector<std::pair<std::string, uint64_t>> Tally::extensions() const {
  std::map<std::string, uint64_t> merged;
  for (const auto& [bytes, count] : extensions_) merged[decoded(bytes, selection_.encoding)] += count;
  return {merged.begin(), merged.end()};
}

std::optional<Moment> Tally::first() const {
  // Without entries first_ is still INT64_MAX, which stands for no moment.
  if (entries_ == 0) return std::nullopt;
  return Moment::from_key(first_);
}

std::optional<Moment> Tally::last() const {
  if (entries_ == 0) return std::nullopt;
  return Moment::from_key(last_);
}

}  // namespace report
