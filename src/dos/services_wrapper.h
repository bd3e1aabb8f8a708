// DOS services that pass every call on to other ones: the base of a layer that changes a
// few calls (a test's faults, a dry run's intents) and forwards the rest, so that a new
// service is forwarded here once and each layer overrides only what it changes.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "dos/services.h"

namespace dos {

class ServicesWrapper : public Services {
 public:
  explicit ServicesWrapper(Services& wrapped) : wrapped_(wrapped) {}

  Version version() override { return wrapped_.version(); }
  using Services::open;
  Answer<Handle> open(const std::string& full_name, uint8_t open_byte,
                      IfMissing if_missing) override {
    return wrapped_.open(full_name, open_byte, if_missing);
  }
  Answer<Handle> create(const std::string& full_name) override { return wrapped_.create(full_name); }
  Answer<Unit> close(Handle handle) override { return wrapped_.close(handle); }
  Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) override {
    return wrapped_.read(handle, into);
  }
  Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) override {
    return wrapped_.write(handle, bytes);
  }
  Answer<Unit> lock_for_writing(Handle handle) override { return wrapped_.lock_for_writing(handle); }
  Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) override {
    return wrapped_.seek(handle, offset, origin);
  }
  Answer<uint16_t> device_info(Handle handle) override { return wrapped_.device_info(handle); }
  Answer<Unit> set_device_info(Handle handle, uint16_t word) override {
    return wrapped_.set_device_info(handle, word);
  }
  uint16_t extended_error() override { return wrapped_.extended_error(); }
  void disk_reset() override { wrapped_.disk_reset(); }

  char current_drive() override { return wrapped_.current_drive(); }
  bool drive_valid(char drive) override { return wrapped_.drive_valid(drive); }
  Answer<std::string> current_directory(char drive) override {
    return wrapped_.current_directory(drive);
  }

  DateTime now() override { return wrapped_.now(); }

  void console_out(std::string_view bytes) override { wrapped_.console_out(bytes); }
  void display_out(std::string_view bytes) override { wrapped_.display_out(bytes); }
  Screen screen() override { return wrapped_.screen(); }
  void flush_keys() override { wrapped_.flush_keys(); }
  uint8_t read_key() override { return wrapped_.read_key(); }

  std::string command_tail() override { return wrapped_.command_tail(); }
  [[noreturn]] void exit(uint8_t code) override {
    wrapped_.exit(code);
    std::abort();  // GCC does not take [[noreturn]] from a virtual call
  }

  void take_keys(bool on) override { wrapped_.take_keys(on); }
  void watch_keys(bool on) override { wrapped_.watch_keys(on); }
  KeyRequests take_key_requests() override { return wrapped_.take_key_requests(); }
  void hold_until_key() override { wrapped_.hold_until_key(); }

  void notify_sysop(Notice notice, std::string_view what) override {
    wrapped_.notify_sysop(notice, what);
  }

 protected:
  Services& wrapped() { return wrapped_; }

 private:
  Services& wrapped_;
};

}  // namespace dos
