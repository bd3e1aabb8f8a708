// Byte strings to small numbers, for the millions of look-ups of a big log: open
// addressing over one array of slots. (libstdc++'s
// unordered_map looks a string_view up by a linear scan.)
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// A 64-bit hash of a short byte string (a name, an extension): FNV-1a over eight bytes at a
// time, mixed at the end.
uint64_t hash_of_bytes(std::string_view key);

class ByteIndex {
 public:
  static constexpr uint32_t absent = UINT32_MAX;

  ByteIndex() : slots_(initial_slots) {}
  // The value of key, or absent.
  uint32_t find(std::string_view key) const {
    const Slot& slot = slots_[position(key, hash(key))];
    return slot.value;
  }
  // Gives key the value (key not yet in the index).
  void insert(std::string_view key, uint32_t value);
  size_t size() const { return size_; }

 private:
  // A key of up to inline_bytes bytes (every name) is kept in its slot, so that a look-up
  // touches one cache line; a longer one in the arena.
  static constexpr size_t inline_bytes = 32;
  struct Slot {
    uint64_t hash = 0;
    uint32_t value = absent;
    uint32_t length = 0;
    char bytes[inline_bytes];  // the key, or the offset of its bytes in the arena
  };
  static constexpr size_t initial_slots = 1024;

  static uint64_t hash(std::string_view key);
  // The slot of key, or the empty slot where it would go.
  size_t position(std::string_view key, uint64_t key_hash) const {
    size_t mask = slots_.size() - 1;
    for (size_t at = key_hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.value == absent || (slot.hash == key_hash && key_of(slot) == key)) return at;
    }
  }
  std::string_view key_of(const Slot& slot) const {
    if (slot.length <= inline_bytes) return {slot.bytes, slot.length};
    uint32_t offset;
    std::memcpy(&offset, slot.bytes, sizeof offset);
    return {arena_.data() + offset, slot.length};
  }
  void grow();

  std::vector<Slot> slots_;
  std::string arena_;
  size_t size_ = 0;
};

}  // namespace report
