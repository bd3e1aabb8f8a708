/*
 * Most calls here leave a line in calls_, ask their hook, and reach the wrapped DOS only if the
 * hook gives no answer. The line is written first, so a call made to fail is in the log too. An
 * injected error does not change the wrapped DOS's extended error; a test that needs a matching
 * one sets it with set_extended_error. The disk reset and the key calls have no hook and are only
 * logged and passed on.
 */
#include "support/faulty_services.h"

#include <cstdio>

#include "dos/dos_names.h"

namespace dos {
namespace {

std::string hex_byte(uint8_t byte) {
  // Two digits and the closing NUL fit in the four bytes; 2 gives "02".
  char text[4];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// What the hook injects, or nothing when there is no hook.
template <class Hook, class... Arguments>
typename Hook::result_type injected(const Hook& hook, const Arguments&... arguments) {
  // Calling an empty std::function would throw, so an unset hook counts as one with no answer.
  if (!hook) return std::nullopt;
  return hook(arguments...);
}

}  // namespace

Answer<Handle> FaultyServices::open(const std::string& full_name, uint8_t open_byte,
                                    IfMissing if_missing) {
  std::string name = dos_spelling(full_name);
  std::string creates = if_missing == IfMissing::create ? " create" : "";
  calls_.push_back("3D " + name + " " + hex_byte(open_byte) + creates);
  if (auto answer = injected(on_open_, name, open_byte)) return *answer;
  // The hook and the log get the DOS spelling, the wrapped DOS the name as the caller gave it.
  return wrapped().open(full_name, open_byte, if_missing);
}

Answer<Handle> FaultyServices::create(const std::string& full_name) {
  std::string name = dos_spelling(full_name);
  calls_.push_back("3C " + name);
  if (auto answer = injected(on_create_, name)) return *answer;
  return wrapped().create(full_name);
}

Answer<Unit> FaultyServices::close(Handle handle) {
  calls_.push_back("3E " + std::to_string(handle));
  // The hook is asked while the handle is still open in the wrapped DOS.
  auto answer = injected(on_close_, handle);
  Answer<Unit> closed = wrapped().close(handle);
  return answer ? *answer : closed;
}

Answer<uint16_t> FaultyServices::read(Handle handle, std::span<uint8_t> into) {
  calls_.push_back("3F " + std::to_string(handle) + " " + std::to_string(into.size()));
  // An injected count leaves the buffer unfilled and the wrapped file's position where it was.
  if (auto answer = injected(on_read_, handle, into.size())) return *answer;
  return wrapped().read(handle, into);
}

Answer<uint16_t> FaultyServices::write(Handle handle, std::span<const uint8_t> bytes) {
  if (handle == standard_output) return wrapped().write(handle, bytes);
  calls_.push_back("40 " + std::to_string(handle) + " " + std::to_string(bytes.size()));
  // An injected short count writes nothing: answering 40 of 80 does not put 40 bytes in the file.
  if (auto answer = injected(on_write_, handle, bytes.size())) return *answer;
  return wrapped().write(handle, bytes);
}

Answer<Unit> FaultyServices::lock_for_writing(Handle handle) {
  calls_.push_back("5C " + std::to_string(handle));
  if (auto answer = injected(on_lock_, handle)) return *answer;
  return wrapped().lock_for_writing(handle);
}

Answer<uint64_t> FaultyServices::seek(Handle handle, int64_t offset, Origin origin) {
  calls_.push_back("42 " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                   std::to_string(static_cast<int>(origin)));
  if (auto answer = injected(on_seek_, handle, offset, origin)) return *answer;
  return wrapped().seek(handle, offset, origin);
}

Answer<Unit> FaultyServices::set_device_info(Handle handle, uint16_t word) {
  // Only the low byte is logged; the hook and the wrapped DOS get the whole word.
  calls_.push_back("4401 " + std::to_string(handle) + " " + hex_byte(static_cast<uint8_t>(word)));
  if (auto answer = injected(on_set_device_info_, handle, word)) return *answer;
  return wrapped().set_device_info(handle, word);
}

void FaultyServices::disk_reset() {
  calls_.push_back("0D");
  wrapped().disk_reset();
}

Answer<std::string> FaultyServices::current_directory(char drive) {
  // This call leaves no line in calls_.
  if (auto answer = injected(on_current_directory_, drive)) return *answer;
  return wrapped().current_directory(drive);
}

void FaultyServices::flush_keys() {
  calls_.push_back("0C");
  wrapped().flush_keys();
}

uint8_t FaultyServices::read_key() {
  calls_.push_back("07");
  return wrapped().read_key();
}

void FaultyServices::hold_until_key() {
  calls_.push_back("pause");
  wrapped().hold_until_key();
}

}  // namespace dos
