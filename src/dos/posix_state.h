// What the host back end keeps between calls; shared by its translation units only.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/posix_calls.h"
#include "dos/posix_names.h"
#include "dos/fault.h"
#include "dos/open_rules.h"
#include "dos/host_services.h"

namespace dos {

// Host errors as DOS answers (posix_errors.cc), one function for each kind of call.
Fault open_fault(int error, bool writing);       // open(2) of a disk file, or its lock
Fault disk_open_fault(int error, bool writing);  // and where a device may stand under the name
Fault lookup_fault(int error);                   // a directory on the way
Fault device_fault(int error);                   // open(2) of a DOS device
Fault read_fault(int error, bool on_device);
Fault write_fault(int error, bool on_device);
bool is_short_write(int error);                  // the disk is full: fewer bytes written
Fault close_fault(int error);
Fault seek_fault(int error);

// The terminal modes this process changes, noted before each change (the mode before it
// and the mode set) and dropped once it is given back (posix_console.cc): a hang-up or
// termination gives back every mode still noted, newest first, so that the terminal has
// its modes from the start again before the signal takes its effect. Giving a mode back
// never stops the process, from the terminal's background neither. note_terminal_mode
// answers the note (-1 when none was free).
int note_terminal_mode(int fd, const termios& before, const termios& set);
void move_terminal_mode_note(int note, int fd);  // the handle closes; another stays on it
void drop_terminal_mode_note(int note);
void give_back_terminal_modes_now();  // async-signal-safe

// Catches hang-up and termination, once, for their ending (posix_locks.cc): the lock file
// removed, the terminal modes given back, then the signal's usual effect. An ignored one
// stays ignored.
void catch_end_signals();

struct OpenFile {
  int fd = -1;
  bool owned = true;                   // false for a standard handle this process inherited
  std::optional<Device> device;  // opened under a DOS device name
  char drive = 0;                      // disk files: the drive they were opened on
  bool raw = false;                    // bit 5 set through IOCTL 4401h
  std::optional<dev_t> terminal;       // the terminal this handle switched to raw mode
  bool disk_file = false;              // a regular file this back end opened
  bool nonblocking = false;            // a FIFO: a read that would wait answers EAGAIN
  uint64_t position = 0;               // a disk file's: read and written at, moved without a call
  // A disk file's bytes read ahead of small reads: from `ahead_at`, and whether they reached
  // the end of the file then. Dropped when the file is written.
  std::vector<uint8_t> ahead;
  uint64_t ahead_at = 0;
  bool ahead_to_end = false;
  // A disk file opened for writing in compatibility mode (the log): the host path it was
  // opened under, and the file it is, so that its lock finds the file the name names then.
  bool keeps_writers_out = false;
  std::string path;
  int flags = 0;  // the open's access
  dev_t device_number = 0;
  ino_t inode = 0;
  // Its lock, taken for the first write and given back at the close.
  bool guarded = false;                // locked: from the first write, hang-up and termination wait
  bool written = false;                // guarded, and written to
  bool shared_file_system = false;     // a file system other machines may write too
  std::string lock_file;               // the lock file it holds beside the log, if any
  std::string lock_owner;              // and the owner's line in it: another may take its name
  struct stat lock_made {};            // and the file it was made as
  bool lost = false;                   // the lock file was taken over: nothing more is written
  std::optional<uint64_t> size_at_lock;  // its size once locked, until it is written
};

struct HostServices::State {
  explicit State(HostOptions options) : options(std::move(options)) {}

  HostOptions options;
  std::map<Handle, OpenFile> channels;
  std::array<bool, 3> standard_closed{};
  uint16_t extended = 0;
  LastSharingRefusal last_refusal;

  // The lock of a compatibility-mode write open (posix_locks.cc): a record lock on the
  // whole file, and a lock file beside it where record locks may not reach every writer;
  // waits for another holder up to the bound, then makes sure the name still names the
  // file (and takes the one it names now when not).
  std::optional<Fault> lock(OpenFile& channel);
  // Before each write: from the first write of a locked channel to its close, hang-up and
  // termination wait (and the file-size signal, so that the write answers EFBIG).
  // A fault when the lock is no longer the channel's own: then nothing may be written.
  std::optional<Fault> note_write(OpenFile& channel);
  // Before the channel's descriptor is closed: removes its lock file while the record lock
  // still keeps the next run out, so that the one the kernel lets in next finds it gone.
  void let_lock_file_go(OpenFile& channel);
  // After the channel's descriptor is closed: removes its lock file if that is still to do;
  // once no locked channel is left, the held signals take their usual effect.
  void unlock(OpenFile& channel);
  // Whether the file-size signal is held now; a write that met the limit then says so.
  bool signals_held() const { return signals_held_; }
  void size_limit_met() { size_limit_met_ = true; }

  // A terminal's mode before the first handle switched it to raw, and how many hold it so.
  struct TerminalHold {
    termios original{};
    termios raw{};     // the mode the handles set
    int holders = 0;
    int note = -1;     // its note_terminal_mode
    int noted_fd = -1;  // the handle the note gives the mode back through
  };
  std::map<dev_t, TerminalHold> terminals;

  // The keys of the watch: taken over from start-up to the ending, watched from the first
  // statement check. The controlling terminal echoes nothing meanwhile.
  bool keys_taken = false;
  bool watching = false;
  struct KeysTerminal {
    int fd = -1;
    bool opened = false;  // /dev/tty, opened for this
    termios before{};
    termios quiet{};  // the mode the watch set
    int note = -1;
  };
  std::optional<KeysTerminal> keys_terminal;  // once asked; fd -1: no echo to switch off

  // A write past a file-size limit answers EFBIG (a short write) and one to a closed pipe
  // EPIPE, instead of ending the process; set up before the first write they concern.
  void before_write(const OpenFile& channel);

  // The terminal mode of a standard handle, or nothing when it is not a terminal; asked
  // once (IOCTL 4400h asks first, the keyboard watch after it).
  std::optional<termios> standard_mode(int fd);
  void not_a_terminal(int fd) { standard_modes_[static_cast<size_t>(fd)].emplace(); }

  const posix::DriveMap& drives();

  // Where the working directory lies: the current drive and, when the map holds it, the
  // DOS text of the directory (or the error that function 47h answers).
  struct Here {
    char drive = 'C';
    bool inside = false;
    std::optional<std::string> directory;
    std::vector<std::string> host_components;  // the host names of the path below the drive
    std::vector<std::string> dos_components;   // and their DOS texts
    uint16_t error = error_invalid_drive;
  };
  const Here& here();  // taken once: the process never changes its working directory

  OpenFile* channel(Handle handle);  // nullptr for an invalid handle
  Answer<Handle> add(OpenFile channel);

  bool make_raw(OpenFile& channel);
  void release_raw(OpenFile& channel);

  template <class T>
  Answer<T> fail(const Fault& fault) {
    return failure<T>(fault, extended);
  }

 private:
  std::optional<posix::DriveMap> drive_map_;
  std::optional<Here> here_;
  std::array<std::optional<std::optional<termios>>, 3> standard_modes_;
  bool pipe_signal_ignored_ = false;
  bool size_signal_ignored_ = false;
  void ignore_signal(int signal_number);

  void hold_signals();
  void let_signals_through();
  // The parts of lock(): each answers what refuses the lock, or nothing once it holds.
  // With `wait` false, one try: a refusal when another holds the lock file. `owner` is
  // the line it is made with.
  std::optional<Fault> take_lock_file(OpenFile& channel, const std::string& owner,
                                      std::chrono::steady_clock::time_point deadline, bool wait);
  std::optional<Fault> take_record_lock(OpenFile& channel, std::chrono::steady_clock::time_point deadline);
  std::optional<Fault> take_file_named_now(OpenFile& channel);
  int guarded_channels_ = 0;
  bool signals_held_ = false;
  bool size_limit_met_ = false;
  sigset_t mask_before_{};
};

}  // namespace dos
