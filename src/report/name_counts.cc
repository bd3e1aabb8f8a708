/*
 * Adds names to an open-addressed table and doubles it as it fills: a look-up finds an empty slot,
 * add claims it, and grow places the taken slots anew by their hashes.
 */
#include "report/name_counts.h"

#include <cstring>

#include "report/byte_index.h"

namespace report {

uint64_t NameCounts::hash(std::string_view name) {
  uint64_t h = hash_of_bytes(name);
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

NameCounts::Slot& NameCounts::add(Slot& empty, uint64_t name_hash, std::string_view name, bool selected) {
  empty.hash = name_hash;
  if (!selected) empty.uploads = not_selected;
  names_ += static_cast<char>(name.size());
  names_.append(name);
  // Linear probing stays short up to four slots in five taken.
  if (++size_ * 5 <= slots_.size() * 4) return empty;
  grow();
  // grow has moved the slots, so empty no longer refers to anything and the name is looked up
  // afresh.
  return slot(name_hash);
}

void NameCounts::grow() {
  // 1024 doubled stays a power of two, which the mask relies on.
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    size_t at = s.hash & mask;
    while (slots_[at].hash != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

}  // namespace report
