// The POSIX host under the DOS rules (dos/host_services.h): drive letters mapped to host
// directories, DOS names to host names, errno and signals turned into DOS answers. Its
// parts each own their data: the name lookup (lookup.h), the log's locks and the signals
// held around its write (log_lock/protocol.h), the terminals and their modes (terminal.h), and
// all that a signal handler touches (signals.h); files.h is what a handle holds, look.h
// what a dry run asks.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "dos/host.h"
#include "files.h"
#include "log_lock/protocol.h"
#include "look.h"
#include "lookup.h"
#include "terminal.h"

namespace dos::posix {

class PosixHost final : public Host {
 public:
  // A faulty drive map or setting ends the process at once, with one line on standard
  // error and exit code 255: the run would do what the sysop did not ask.
  explicit PosixHost(HostOptions options);

  Result<Opened> open_file(const DosName& name, const OpenRequest& request) override;
  Result<Opened> create_file(const DosName& name) override;
  std::optional<Fault> directory_fault(const DosName& name) override;
  Result<Opened> open_device(Device device, uint8_t access) override;
  std::unique_ptr<HostFile> standard_file(Handle handle) override;

  char current_drive() override { return lookup_.here().drive; }
  bool drive_valid(char drive) override { return lookup_.drives().directory(drive) != nullptr; }
  Result<std::string> current_directory(char drive) override;
  DateTime now() override;
  std::string command_tail() override { return options_.command_tail; }
  [[noreturn]] void exit(uint8_t code) override;

  void console_out(std::string_view bytes) override;
  void display_out(std::string_view bytes) override { console_out(bytes); }
  Screen screen() override;
  void flush_keys() override;
  std::optional<uint8_t> read_console_key() override;
  uint8_t read_input_byte() override;

  void take_keys(KeyWatch& keys) override;
  void give_keys_back() override;
  void watch_keys(bool on) override;
  void look_for_keys(KeyWatch&) override {}  // the keys' signals record them as they come
  void wait_for_key(KeyWatch& keys) override;
  HostLook* look() override { return &look_; }
  void notify_sysop(Notice notice, std::string_view what) override;

  // What the files share.
  LogGuard& guard() { return guard_; }
  Terminals& terminals() { return terminals_; }
  // How long a read of what sends nothing, or a write to what takes nothing, may wait.
  std::chrono::milliseconds bound() const { return options_.lock_wait; }
  // The host's side of the latest failure, told to the sysop with its report: the call,
  // the path it was made on, and its errno.
  void note_cause(std::string_view call, const std::string& path, int error) {
    cause_ = {std::string(call), path, error};
  }
  std::chrono::milliseconds lock_wait() const override { return bound(); }

 private:
  Result<Opened> open_disk(const Target& target, int flags, bool keeps_writers_out);
  void note_failure(std::string_view call, const Target& target, int error);
  std::string sysop_message(std::string_view what) const;
  Result<Opened> open_other(int fd, const struct stat& status, const std::string& path, int flags);

  struct Cause {
    std::string call;
    std::string path;
    int error = 0;
  };

  HostOptions options_;
  Cause cause_;
  Lookup lookup_;
  LogGuard guard_;
  Terminals terminals_;
  PosixLook look_{*this, lookup_, options_};
};

// The arguments after the program name joined by single blanks, as far as DOS's command
// area reaches: what lies beyond it is never read, however long the line.
std::string command_tail_of(int argc, const char* const* argv);

}  // namespace dos::posix
