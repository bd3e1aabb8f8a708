// The layer a host back end writes under the DOS rules of host_services.h: what a handle is
// on the host and its calls (open, read, write, seek, the lock of a file written to, close),
// the drives, the clock, the console and its modes, a source of key events, and, where the
// host can tell, the answers of those calls found by looking alone (a dry run). It answers
// in DOS's terms (a Fault, the facts behind a device word) and keeps none of DOS's rules:
// the handle table and the standard handles, the open bytes, the sharing retry, the
// read-only rule, the device names and the device word, the argument checks and the pause
// and break of the keys stand once, above it. One back end is built for each kind of
// host: src/dos/posix/ and src/dos/windows/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dos/dos_names.h"
#include "dos/fault.h"
#include "dos/key_watch.h"
#include "dos/services.h"

namespace dos {

struct HostOptions {
  std::string command_tail;            // as the platform hands it over, at most command_area
  std::optional<std::string> drives;   // QUIBREL_DRIVES; unset means "C=/"
  std::string lpt1 = "/dev/lp0";       // QUIBREL_LPT1
  // How long a wait for another process's hold on a file lasts: a lock, a share mode, a
  // device or pipe that sends nothing.
  std::chrono::milliseconds lock_wait{10000};
  // How other writers of a log are kept out (QUIBREL_LOCKING): the file system's record
  // locks, with a lock file beside the log as well where they may not reach every node
  // (automatic), or the lock file everywhere besides the record locks (lock_file, "file").
  enum class Locking : uint8_t { automatic, lock_file };
  Locking locking = Locking::automatic;
  // A variable set to a value it does not take, as one line that names both: the run ends
  // at the start with it.
  std::optional<std::string> refused_setting;
  // Where failures and warnings go besides the screen: the system log's socket
  // (QUIBREL_SYSLOG_SOCKET, the host's own by default); empty under QUIBREL_SYSLOG=off.
  std::string system_log;
};

// DOS's command area in the program segment prefix: what lies beyond it is never read.
inline constexpr size_t command_area = 127;

// The options of this process: its arguments and the environment, read once.
HostOptions host_options_from(int argc, char** argv);
// The setting that make_host's host would refuse at its start, as the one line it would
// print (without "quibrel: "), or nothing when every setting is sound (for a dry run).
std::optional<std::string> refused_setting_of(const HostOptions& options);

// What a host file says of itself for its device word (IOCTL 4400h).
struct DeviceFacts {
  bool character = false;  // a character device (a terminal, a printer, the null device)
  bool null = false;       // the null device
  bool console = false;    // a terminal, or the console
};

// A file the host has open for one DOS handle: a disk file, a device, a pipe. Its
// destructor gives back what it holds (its lock, a terminal's mode) and closes the host's
// handle when this process opened it.
class HostFile {
 public:
  virtual ~HostFile() = default;

  // A file on a disk, reached at a position: zero bytes written cut it there, and a file
  // opened to keep other writers out is locked for its writes.
  virtual bool disk_file() const = 0;
  // Whether it is a character device, as DOS's device header would say.
  virtual bool is_character() = 0;

  // 3Eh: closes the host's handle, whoever opened it; the fault the close met.
  virtual std::optional<Fault> close() = 0;
  virtual Result<uint16_t> read(std::span<uint8_t> into) = 0;          // at most 65,535 bytes
  virtual Result<uint16_t> write(std::span<const uint8_t> bytes) = 0;  // 1 to 65,535 bytes
  virtual std::optional<Fault> cut() = 0;  // a disk file: it ends at the position
  // 42h with an origin DOS knows: the new position; a device or pipe answers 0.
  virtual Result<uint64_t> seek(int64_t offset, Origin origin) = 0;
  // 5Ch on the whole of a disk file opened to keep other writers out (the log), as
  // Services::lock_for_writing says, in the three steps that HostServices puts together:
  // the lock, waited for until `deadline` (nothing once it holds; nothing left held when it
  // refuses); whether the name it was opened under still names the file it holds (asked
  // under the lock: a log rotated while the run waited); and the file that the name names
  // now (made anew when none stands there) taken in its place, from its start, the lock
  // to be taken on it again.
  virtual std::optional<Fault> acquire_lock_until(std::chrono::steady_clock::time_point deadline) = 0;
  virtual bool names_same_file() = 0;
  virtual std::optional<Fault> adopt_file_named_now(std::chrono::steady_clock::time_point deadline) = 0;
  virtual Result<DeviceFacts> device_facts() = 0;
  // A character device's raw mode (bit 5 of the device word); false when a terminal
  // refuses the mode.
  virtual bool set_raw(bool raw) = 0;
  virtual void flush() = 0;  // 0Dh: what the host holds back of a disk file goes to it
};

// How a file is asked for: the open byte's access and sharing, and what the caller does
// when it is missing.
struct OpenRequest {
  uint8_t access = open_read;
  uint8_t sharing = share_compatibility;
  bool keeps_writers_out = false;
  IfMissing if_missing = IfMissing::fail;
};

struct Opened {
  std::unique_ptr<HostFile> file;
  bool read_only = false;  // a disk file with DOS's read-only attribute
};

// How a write to a file would keep other writers out, and whether it could now; what a dry
// run asks before the write it does not make.
struct WriteOutlook {
  enum class Guard : uint8_t { nothing, record_lock, lock_file_and_record_lock };
  Guard guard = Guard::nothing;     // nothing: a device or a FIFO
  std::string lock_call = "fcntl";  // the host's call that takes the record lock
  bool shared_file_system = false;  // other machines may write it too
  std::string lock_file;            // the lock file's host path, where one is taken
  std::string holder;               // who holds it now; empty when none does
  std::string remark;               // what else the write would meet (a stale lock file)
  Answer<Unit> lock;                // what lock_for_writing would answer now
  // A write that would reach past this offset stops short there (a full disk, a file-size
  // limit); nothing when the host cannot tell.
  std::optional<uint64_t> room_end;
};

// A dry run's questions (quibrel-check): what the calls of a Host would answer, found
// without creating, writing, locking or changing anything. A host that can tell offers
// them (Host::look); the DOS rules around them stand in HostServices, as for the calls.
class HostLook {
 public:
  virtual ~HostLook() = default;

  // The host path that a full name's file comes to (never a device name's): the entry an
  // open reaches, or the one that a create would make; nothing when a directory on the
  // way is not there.
  virtual std::optional<std::string> path_of(const DosName& name, IfMissing if_missing) = 0;
  // What stands behind a DOS device on the host; nothing where nothing does (CLOCK$).
  virtual std::optional<std::string> device_path(Device device) = 0;
  // What open_file would answer; where it would open for writing, a file that only reads.
  virtual Result<Opened> open_to_look(const DosName& name, const OpenRequest& request) = 0;
  // What create_file would answer: the file that stands under the name, opened to read
  // alone, or none where a new one would be made (nothing is).
  virtual Result<Opened> create_to_look(const DosName& name) = 0;
  // How the first write of the file (opened to keep other writers out) would be guarded,
  // in `outlook`, but for its `lock`: what lock_for_writing would meet now, or nothing.
  virtual std::optional<Fault> write_outlook(const DosName& name, WriteOutlook& outlook) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // How long a wait for another process's hold on a file lasts (HostOptions::lock_wait).
  virtual std::chrono::milliseconds lock_wait() const = 0;

  // A full name's file, or what stands under its name on the host (a FIFO, a device
  // reached through a path); never one whose last component is a DOS device name.
  virtual Result<Opened> open_file(const DosName& name, const OpenRequest& request) = 0;
  // 3Ch: the file of the name, read and write, or a new empty one (the last component is no
  // device name and holds no wildcard).
  virtual Result<Opened> create_file(const DosName& name) = 0;
  // Whether the directory in which a device name stands is there: the fault when it is not.
  virtual std::optional<Fault> directory_fault(const DosName& name) = 0;
  // A DOS device other than CLOCK$, with the open byte's access.
  virtual Result<Opened> open_device(Device device, uint8_t access) = 0;
  // A standard handle (0 to 2) as the process inherited it; nullptr when it has none.
  virtual std::unique_ptr<HostFile> standard_file(Handle handle) = 0;

  virtual char current_drive() = 0;
  virtual bool drive_valid(char drive) = 0;
  virtual Result<std::string> current_directory(char drive) = 0;  // of a valid drive
  virtual DateTime now() = 0;
  virtual std::string command_tail() = 0;
  [[noreturn]] virtual void exit(uint8_t code) = 0;

  virtual void console_out(std::string_view bytes) = 0;
  virtual void display_out(std::string_view bytes) = 0;
  virtual Screen screen() = 0;
  virtual void flush_keys() = 0;
  // One key from the console, consumed whole; 0 when none can come. Nothing when standard
  // input is not the console.
  virtual std::optional<uint8_t> read_console_key() = 0;
  virtual uint8_t read_input_byte() = 0;  // standard input's next byte; 0 at its end

  // The keys: from take_keys to give_keys_back the host's key events go to `keys`.
  virtual void take_keys(KeyWatch& keys) = 0;
  virtual void give_keys_back() = 0;
  // The console while the watch is on (nothing typed is echoed).
  virtual void watch_keys(bool on) = 0;
  // Key events that wait at the console to be looked at, taken into `keys`.
  virtual void look_for_keys(KeyWatch& keys) = 0;
  // A pause: holds until a key comes (consumed whole; then keys.key_came()) or
  // keys.pause_ended(); at once where no key can come.
  virtual void wait_for_key(KeyWatch& keys) = 0;

  // A dry run's questions, answered by this host; nullptr where it cannot answer them.
  virtual HostLook* look() = 0;

  // The sysop told of a notice, with what the host knows of its cause; nothing where the
  // host keeps no system log.
  virtual void notify_sysop(Notice, std::string_view) {}
};

// The host this program is built for.
std::unique_ptr<Host> make_host(HostOptions options);

}  // namespace dos
