// Upload counts per caller's name as the log spells it, for the millions of entries of a
// big log: one slot of 32 bytes per name, found by a 64-bit hash of the name's bytes, so an
// entry costs one cache line. Names of one hash count as one name: for n names a chance of
// about n * n / 2^65 (one in three billion for 100,000 names).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace report {

class NameCounts {
 public:
  struct Slot {
    uint64_t hash = 0;  // 0: an empty slot
    uint64_t uploads = 0;
    int64_t first = INT64_MAX;  // Moment keys
    int64_t last = INT64_MIN;
  };
  // The uploads of a name that a --caller glob leaves out: none are counted.
  static constexpr uint64_t not_selected = UINT64_MAX;

  NameCounts() : slots_(initial_slots) {}

  static uint64_t hash(std::string_view name);
  bool empty() const { return size_ == 0; }
  // The slot of the name of this hash, or the empty slot where it would go.
  Slot& slot(uint64_t name_hash) { return slots_[position(name_hash)]; }
  const Slot& slot(uint64_t name_hash) const { return slots_[position(name_hash)]; }
  // Brings the slot where a look-up of the hash starts into the cache, while other work is
  // done.
  void prefetch(uint64_t name_hash) const { __builtin_prefetch(&slots_[name_hash & (slots_.size() - 1)]); }
  // Gives the empty slot found for name_hash (by slot) to name; its slot, wherever it
  // ends up.
  Slot& add(Slot& empty, uint64_t name_hash, std::string_view name, bool selected);
  // The names in the order first seen, each with its slot.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (size_t at = 0; at < names_.size();) {
      auto length = static_cast<unsigned char>(names_[at]);
      std::string_view name(names_.data() + at + 1, length);
      visit(name, slot(hash(name)));
      at += 1 + length;
    }
  }

 private:
  static constexpr size_t initial_slots = 1024;
  size_t position(uint64_t name_hash) const {
    size_t mask = slots_.size() - 1;
    size_t at = name_hash & mask;
    while (slots_[at].hash != name_hash && slots_[at].hash != 0) at = (at + 1) & mask;
    return at;
  }
  void grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
  std::string names_;  // each name as its length in a byte, then its bytes
};

}  // namespace report
