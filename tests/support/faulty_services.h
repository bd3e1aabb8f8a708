// A DOS for tests that passes every call on to another one and keeps a log of the calls. A
// test can make a call answer what DOS could answer instead: a short write, code 5 with a
// sharing violation behind it, a critical error on a disk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dos/services.h"
#include "dos/services_wrapper.h"

namespace dos {

class FaultyServices final : public ServicesWrapper {
 public:
  // What a hook returns: an answer given in place of the wrapped DOS's, or nothing to let
  // the call through. Names reach the hooks and the log as DOS spells a full name, with "\\"
  // between its components.
  template <class T>
  using Injected = std::optional<Answer<T>>;
  using OpenHook = std::function<Injected<Handle>(const std::string& name, uint8_t open_byte)>;
  using CreateHook = std::function<Injected<Handle>(const std::string& name)>;
  using CloseHook = std::function<Injected<Unit>(Handle)>;
  using TransferHook = std::function<Injected<uint16_t>(Handle, size_t asked)>;
  using SeekHook = std::function<Injected<uint64_t>(Handle, int64_t offset, Origin)>;
  using LockHook = std::function<Injected<Unit>(Handle)>;
  using SetDeviceInfoHook = std::function<Injected<Unit>(Handle, uint16_t word)>;
  using CurrentDirectoryHook = std::function<Injected<std::string>(char drive)>;

  explicit FaultyServices(Services& wrapped) : ServicesWrapper(wrapped) {}

  void on_open(OpenHook hook) { on_open_ = std::move(hook); }
  void on_create(CreateHook hook) { on_create_ = std::move(hook); }
  // The handle is given back to the wrapped DOS even when the close is made to fail.
  void on_close(CloseHook hook) { on_close_ = std::move(hook); }
  void on_read(TransferHook hook) { on_read_ = std::move(hook); }
  // Writes to standard output are the program's screen, never made to fail nor logged.
  void on_write(TransferHook hook) { on_write_ = std::move(hook); }
  void on_seek(SeekHook hook) { on_seek_ = std::move(hook); }
  void on_lock(LockHook hook) { on_lock_ = std::move(hook); }
  void on_set_device_info(SetDeviceInfoHook hook) { on_set_device_info_ = std::move(hook); }
  void on_current_directory(CurrentDirectoryHook hook) { on_current_directory_ = std::move(hook); }
  // What function 59h answers from now on.
  void set_extended_error(uint16_t extended) { extended_ = extended; }

  // The calls in order: "3D C:\BBS\NODE.DAT 40", "3D C:\LOG 02 create" (an open whose caller
  // creates the file when it is missing), "3C C:\LOG", "3E 5", "3F 5 80", "40 5 80",
  // "42 5 -1 2", "5C 5", "4401 5 A4", "0D", "0C", "07", "pause".
  const std::vector<std::string>& calls() const { return calls_; }

  using Services::open;
  Answer<Handle> open(const std::string& full_name, uint8_t open_byte,
                      IfMissing if_missing) override;
  Answer<Handle> create(const std::string& full_name) override;
  Answer<Unit> close(Handle handle) override;
  Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) override;
  Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) override;
  Answer<Unit> lock_for_writing(Handle handle) override;
  Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) override;
  Answer<Unit> set_device_info(Handle handle, uint16_t word) override;
  uint16_t extended_error() override { return extended_ ? *extended_ : wrapped().extended_error(); }
  void disk_reset() override;
  Answer<std::string> current_directory(char drive) override;
  void flush_keys() override;
  uint8_t read_key() override;
  void hold_until_key() override;

 private:
  OpenHook on_open_;
  CreateHook on_create_;
  CloseHook on_close_;
  TransferHook on_read_;
  TransferHook on_write_;
  SeekHook on_seek_;
  LockHook on_lock_;
  SetDeviceInfoHook on_set_device_info_;
  CurrentDirectoryHook on_current_directory_;
  std::optional<uint16_t> extended_;
  std::vector<std::string> calls_;
};

}  // namespace dos
