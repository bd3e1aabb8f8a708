// The DOS services of the host the program runs on: DOS's own rules, written once for
// every host, over the narrow host layer of host.h that a back end implements (src/dos/
// posix/, src/dos/windows/). Here stand the handle table and the standard handles, the
// open bytes DOS knows, the write-only retry refused after a sharing refusal, the
// read-only rule, the device names and the device word, the checks of the arguments of
// the seek and of IOCTL, reads and writes by the access an open gave, and the keyboard
// watch's pause and break. Nothing above src/dos/ knows which host it stands on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dos/fault.h"
#include "dos/handle_table.h"
#include "dos/host.h"
#include "dos/key_watch.h"
#include "dos/open_rules.h"
#include "dos/services.h"

namespace dos {

class HostServices final : public Services {
 public:
  explicit HostServices(std::unique_ptr<Host> host);
  ~HostServices() override;
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;

  Version version() override;
  using Services::open;
  Answer<Handle> open(const std::string& full_name, uint8_t open_byte,
                      IfMissing if_missing) override;
  Answer<Handle> create(const std::string& full_name) override;
  Answer<Unit> close(Handle handle) override;
  Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) override;
  Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) override;
  Answer<Unit> lock_for_writing(Handle handle) override;
  Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) override;
  Answer<uint16_t> device_info(Handle handle) override;
  Answer<Unit> set_device_info(Handle handle, uint16_t word) override;
  uint16_t extended_error() override { return extended_; }
  void disk_reset() override;

  char current_drive() override { return host_->current_drive(); }
  bool drive_valid(char drive) override { return host_->drive_valid(drive); }
  Answer<std::string> current_directory(char drive) override;

  DateTime now() override { return host_->now(); }

  void console_out(std::string_view bytes) override { host_->console_out(bytes); }
  void display_out(std::string_view bytes) override { host_->display_out(bytes); }
  Screen screen() override { return host_->screen(); }
  void flush_keys() override { host_->flush_keys(); }
  uint8_t read_key() override;

  std::string command_tail() override { return host_->command_tail(); }
  [[noreturn]] void exit(uint8_t code) override;

  void take_keys(bool on) override;
  void watch_keys(bool on) override;
  KeyRequests take_key_requests() override;
  void hold_until_key() override;
  void notify_sysop(Notice notice, std::string_view what) override {
    host_->notify_sysop(notice, what);
  }

  // A dry run's questions (quibrel-check), where the host answers them: what the calls
  // above would answer, under the same DOS rules, found without creating, writing,
  // locking or changing anything.
  // The host path that a full name comes to: the entry an open reaches, the one that a
  // create would make, or the device; nothing when a directory on the way is not there.
  std::optional<std::string> host_path(const std::string& full_name, IfMissing if_missing);
  // What open would answer; where it would open for writing, the handle only reads.
  Answer<Handle> open_to_look(const std::string& full_name, uint8_t open_byte,
                              IfMissing if_missing);
  // What create would answer; nothing is made.
  Answer<Unit> create_to_look(const std::string& full_name);
  // How the file's first write would be guarded, and what its lock would answer now.
  WriteOutlook write_outlook(const std::string& full_name);

 private:
  // A file the host opened for a name (or a device), in the table: its handle.
  Answer<Handle> add(Result<Opened> opened, const DosName& name, uint8_t access,
                     std::optional<Device> device = std::nullopt, bool keeps_writers_out = false);
  // What refuses a file the host opened (or would open) for `access`, the read-only rule
  // applied; nothing when it is open.
  static std::optional<Fault> refusal(const Result<Opened>& opened, uint8_t access);
  // What refuses an open of a device name before the host is asked.
  std::optional<Fault> device_refusal(const DosName& name, Device device);
  // What refuses a name before any host looks at it.
  std::optional<Fault> name_fault(const DosName& name);
  Answer<Handle> open_device(const DosName& name, Device device, uint8_t access);
  template <class T>
  Answer<T> fail(const Fault& fault) {
    extended_ = fault.extended;
    Answer<T> answer;
    answer.error = fault.code;
    answer.critical = fault.critical;
    return answer;
  }

  std::unique_ptr<Host> host_;
  HandleTable files_;
  uint16_t extended_ = 0;
  LastSharingRefusal last_refusal_;
  KeyWatch keys_;
  bool keys_taken_ = false;
  bool watching_ = false;
};

}  // namespace dos
