// The rules of DOS's open (function 3Dh), kept once above the hosts (host_services.cc).
#pragma once

#include <cstdint>
#include <string>

#include "dos/services.h"

namespace dos {

constexpr uint8_t access_of(uint8_t open_byte) { return open_byte & open_access_mask; }
constexpr uint8_t sharing_of(uint8_t open_byte) { return open_byte & open_sharing_mask; }

// An access and a sharing mode that DOS knows; any other open byte answers 0Ch.
constexpr bool is_known_open(uint8_t open_byte) {
  return access_of(open_byte) <= open_read_write && sharing_of(open_byte) <= share_deny_none;
}

// Compatibility, deny-all and deny-write opens for writing keep other writers out, and
// wait a while for another that holds the file.
constexpr bool keeps_writers_out(uint8_t open_byte) {
  constexpr uint8_t share_deny_read = 0x30;
  return access_of(open_byte) != open_read && sharing_of(open_byte) < share_deny_read;
}

// The last open refused because another process held the file. The write-only retry that
// the caller makes of the same file at once is refused alike, without a second wait: a
// holder letting go in between must not turn the refusal into a success that the caller's
// table takes for another failure.
class LastSharingRefusal {
 public:
  void note(const std::string& full_name) { full_name_ = full_name; }
  // Whether this open is that retry; any open forgets the refusal.
  bool refuses(const std::string& full_name, uint8_t open_byte) {
    bool retry = access_of(open_byte) == open_write && full_name == full_name_;
    full_name_.clear();
    return retry;
  }

 private:
  std::string full_name_;
};

}  // namespace dos
