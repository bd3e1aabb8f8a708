#include "report/name_counts.h"

#include <cstring>

namespace report {

// FNV-1a over eight bytes at a time, mixed at the end: the keys are short names.
uint64_t NameCounts::hash(std::string_view name) {
  constexpr uint64_t basis = 0xcbf29ce484222325, prime = 0x100000001b3;
  uint64_t h = basis ^ name.size();
  size_t at = 0;
  for (; at + sizeof(uint64_t) <= name.size(); at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, name.data() + at, sizeof word);
    h = (h ^ word) * prime;
    h ^= h >> 29;
  }
  for (; at < name.size(); ++at) h = (h ^ static_cast<unsigned char>(name[at])) * prime;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93;
  h ^= h >> 32;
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
  return slot(name_hash);
}

void NameCounts::grow() {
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
