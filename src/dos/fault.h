// A failing DOS answer as a host back end makes it: a DOS error code with its extended
// error, or a critical error; and what a host call gives back, a value or such a fault.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "dos/services.h"

namespace dos {

struct Fault {
  uint16_t code = 0;
  uint16_t extended = 0;
  std::optional<Critical> critical;

  static Fault error(uint16_t code, uint16_t extended = 0) {
    return {code, extended == 0 ? code : extended, std::nullopt};
  }
  // Extended errors 13h to 1Fh follow the critical codes 0 to 0Ch, as in DOS.
  static Fault severe(uint8_t code, bool on_device) {
    uint16_t extended = static_cast<uint16_t>(0x13 + code);
    return {0x53, extended, Critical{code, on_device, extended}};  // 53h: failed on int 24h
  }
};

// Another process holds the file.
inline Fault sharing_refusal() {
  return Fault::error(error_access_denied, extended_sharing_violation);
}

inline bool is_sharing_refusal(const Fault& fault) {
  return !fault.critical && fault.code == error_access_denied &&
         fault.extended == extended_sharing_violation;
}

// What a host call gives back: its value, or the fault that stopped it.
template <class T>
struct Result {
  Result(T v) : value(std::move(v)) {}
  Result(Fault f) : fault(std::move(f)) {}

  T value{};
  std::optional<Fault> fault;
};

}  // namespace dos
