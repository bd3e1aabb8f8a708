/*
 * Hashes byte strings and fills the index's slot array, with linear probing from the slot that the
 * hash picks. Short keys live in their slots and longer ones in the arena, and growing moves slots
 * without reading the keys again.
 */
#include "report/byte_index.h"

#include <cstring>

namespace report {

uint64_t hash_of_bytes(std::string_view key) {
  constexpr uint64_t basis = 0xcbf29ce484222325, prime = 0x100000001b3;
  // The length goes in first, so keys that differ by trailing NUL bytes start from different
  // states.
  uint64_t h = basis ^ key.size();
  size_t at = 0;
  for (; at + sizeof(uint64_t) <= key.size(); at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, key.data() + at, sizeof word);
    h = (h ^ word) * prime;
    h ^= h >> 29;
  }
  for (; at < key.size(); ++at) h = (h ^ static_cast<unsigned char>(key[at])) * prime;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93;
  return h ^ (h >> 32);
}

uint64_t ByteIndex::hash(std::string_view key) { return hash_of_bytes(key); }

void ByteIndex::insert(std::string_view key, uint32_t value) {
  // With 1024 slots, the 769th key makes the array grow. The empty slots left over are also what
  // ends the search in position for a key that is not there.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();  // at most three slots in four taken
  uint64_t key_hash = hash(key);
  Slot& slot = slots_[position(key, key_hash)];
  slot.hash = key_hash;
  slot.value = value;
  slot.length = static_cast<uint32_t>(key.size());
  if (key.size() <= inline_bytes) {
    if (!key.empty()) std::memcpy(slot.bytes, key.data(), key.size());  // data() may be null
  } else {
    auto offset = static_cast<uint32_t>(arena_.size());
    std::memcpy(slot.bytes, &offset, sizeof offset);
    arena_.append(key);
  }
  ++size_;
}

void ByteIndex::grow() {
  // Doubling keeps the slot count a power of two, which the mask needs.
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.value == absent) continue;
    size_t at = slot.hash & mask;
    while (slots_[at].value != absent) at = (at + 1) & mask;
    // The copied slot stays valid for a long key too, since it holds an offset into the arena,
    // which is not touched here.
    slots_[at] = slot;
  }
}

}  // namespace report
