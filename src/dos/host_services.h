// The DOS services of the host the program runs on. One back end implements this class for
// each kind of host, and the build takes the one for its platform: posix_*.cc turns drive
// letters into host directories, DOS names into host names, errno and signals into DOS
// answers. Nothing above src/dos/ knows which back end it stands on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/services.h"

namespace dos {

struct HostOptions {
  std::string command_tail;            // argv[1..] as command_tail_of joins them
  std::optional<std::string> drives;   // QUIBREL_DRIVES; unset means "C=/"
  std::string lpt1 = "/dev/lp0";       // QUIBREL_LPT1
  // How long a compatibility-mode write open waits for another process's lock.
  std::chrono::milliseconds lock_wait{10000};
  // How other writers of a log are kept out (QUIBREL_LOCKING): the file system's record
  // locks, with a lock file beside the log as well where they may not reach every node
  // (automatic), or the lock file everywhere besides the record locks (lock_file, "file").
  enum class Locking : uint8_t { automatic, lock_file };
  Locking locking = Locking::automatic;
  // A variable set to a value it does not take, as one line that names both: the run ends
  // at the start with it.
  std::optional<std::string> refused_setting;
};

// The options of this process: its arguments and the environment, read once.
HostOptions host_options_from(int argc, char** argv);

#ifndef _WIN32
// The setting that HostServices would refuse at its start, as the one line it would print
// (without "quibrel: "), or nothing when every setting is sound (for a dry run).
std::optional<std::string> refused_setting_of(const HostOptions& options);
#endif

// How a write to a file would keep other writers out, and whether it could now; what a dry
// run asks before the write it does not make.
struct WriteOutlook {
  enum class Guard : uint8_t { nothing, record_lock, lock_file_and_record_lock };
  Guard guard = Guard::nothing;     // nothing: a device or a FIFO
  bool shared_file_system = false;  // other machines may write it too
  std::string lock_file;            // the lock file's host path, where one is taken
  std::string holder;               // who holds it now; empty when none does
  std::string remark;               // what else the write would meet (a stale lock file)
  Answer<Unit> lock;                // what lock_for_writing would answer now
  // A write that would reach past this offset stops short there (a full disk, a file-size
  // limit); nothing when the host cannot tell.
  std::optional<uint64_t> room_end;
};

// The arguments after the program name joined by single blanks, as far as DOS's command
// area of 127 bytes reaches: what lies beyond it is never read, however long the line.
std::string command_tail_of(int argc, const char* const* argv);

class HostServices final : public Services {
 public:
  explicit HostServices(HostOptions options);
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
  uint16_t extended_error() override;
  void disk_reset() override;

  char current_drive() override;
  bool drive_valid(char drive) override;
  Answer<std::string> current_directory(char drive) override;

  DateTime now() override;

  void console_out(std::string_view bytes) override;
  void display_out(std::string_view bytes) override;
  Screen screen() override;
  void flush_keys() override;
  uint8_t read_key() override;

  std::string command_tail() override;
  [[noreturn]] void exit(uint8_t code) override;

  void take_keys(bool on) override;
  void watch_keys(bool on) override;
  KeyRequests take_key_requests() override;
  void hold_until_key() override;

#ifndef _WIN32
  // A dry run's questions (quibrel-check, on POSIX hosts): what the calls above would
  // answer, found without creating, writing, locking or changing anything.
  // The host path that a full name comes to: the entry an open reaches, or the one that
  // a create would make; nothing when a directory on the way is not there.
  std::optional<std::string> host_path(const std::string& full_name, IfMissing if_missing);
  // What open would answer; where it would open for writing, the handle only reads.
  Answer<Handle> open_to_look(const std::string& full_name, uint8_t open_byte,
                              IfMissing if_missing);
  // What create would answer; nothing is made.
  Answer<Unit> create_to_look(const std::string& full_name);
  // How the file's first write would be guarded, and what its lock would answer now.
  WriteOutlook write_outlook(const std::string& full_name);
#endif

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace dos
