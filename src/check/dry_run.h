// A dry run of the DOS services: a wrapper around any dos::Services that passes every read
// (and every call it does not name) through and turns every create, write and lock into an
// intent it keeps, so that a run over it does what it would do and changes nothing. What only the host can tell (the host
// path of a name, whether a write open or a create would succeed, the lock a write would
// meet) it asks of HostQuestions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos/host_services.h"
#include "dos/services.h"
#include "dos/services_wrapper.h"

namespace check {

// What a dry run asks the host: answers found without changing anything.
class HostQuestions {
 public:
  virtual ~HostQuestions() = default;
  // The host path of a full DOS name (the file, or where a create would make it).
  virtual std::optional<std::string> host_path(const std::string& full_name,
                                               dos::IfMissing if_missing) = 0;
  // What open would answer; where it would open for writing, a handle that only reads.
  virtual dos::Answer<dos::Handle> open_to_look(const std::string& full_name, uint8_t open_byte,
                                                dos::IfMissing if_missing) = 0;
  // What create would answer.
  virtual dos::Answer<dos::Unit> create_to_look(const std::string& full_name) = 0;
  // How the file's first write would be guarded, and what its lock would answer now.
  virtual dos::WriteOutlook write_outlook(const std::string& full_name) = 0;
};

// One file the run opens, or tries to, as the run would meet it.
struct FileIntent {
  std::string full_name;
  std::optional<std::string> host_path;
  bool for_writing = false;
  dos::Answer<dos::Handle> opened;                // the first open's answer
  std::optional<dos::Answer<dos::Unit>> created;  // the create the run would make, if any
  std::optional<uint64_t> size;                   // its end, as the run found it
  bool not_a_file = false;                        // a device or a FIFO stands under the name
  std::optional<dos::WriteOutlook> outlook;       // asked where the run takes its lock
  std::optional<uint64_t> room_end;               // where a write would stop short
  std::optional<uint64_t> written_at;             // where its first write would go
  std::string written;                            // what its writes would put there
  bool stopped = false;                           // a write would stop short
  bool taken_back = false;                        // a failing write would be cut back
};

// The process's end, which a dry run turns into this exception: the caller reports then.
struct RunEnded {
  uint8_t code;
};

class DryRunServices final : public dos::ServicesWrapper {
 public:
  DryRunServices(dos::Services& host, HostQuestions& questions)
      : ServicesWrapper(host), questions_(questions) {}

  // The files in the order the run first opens them.
  const std::vector<FileIntent>& files() const { return files_; }
  // What the run would print on standard output (the console, the display, handle 1).
  const std::string& output() const { return output_; }
  // Whether the run would wait for a key (its key prompt).
  bool waits_for_key() const { return waits_for_key_; }
  // What the run would tell the sysop beside the screen, in order.
  const std::vector<dos::Notice>& notices() const { return notices_; }

  using Services::open;
  dos::Answer<dos::Handle> open(const std::string& full_name, uint8_t open_byte,
                                dos::IfMissing if_missing) override;
  dos::Answer<dos::Handle> create(const std::string& full_name) override;
  dos::Answer<dos::Unit> close(dos::Handle handle) override;
  dos::Answer<uint16_t> read(dos::Handle handle, std::span<uint8_t> into) override;
  dos::Answer<uint16_t> write(dos::Handle handle, std::span<const uint8_t> bytes) override;
  dos::Answer<dos::Unit> lock_for_writing(dos::Handle handle) override;
  dos::Answer<uint64_t> seek(dos::Handle handle, int64_t offset, dos::Origin origin) override;
  dos::Answer<uint16_t> device_info(dos::Handle handle) override;
  dos::Answer<dos::Unit> set_device_info(dos::Handle handle, uint16_t word) override;
  void disk_reset() override {}  // nothing is written, so nothing is held back

  void console_out(std::string_view bytes) override { output_ += bytes; }
  void display_out(std::string_view bytes) override { output_ += bytes; }
  // The keys stay the terminal's: a dry run neither waits for one nor takes one.
  void flush_keys() override {}
  uint8_t read_key() override {
    waits_for_key_ = true;
    return 0;
  }
  [[noreturn]] void exit(uint8_t code) override { throw RunEnded{code}; }
  void take_keys(bool) override {}
  void watch_keys(bool) override {}
  dos::KeyRequests take_key_requests() override { return {}; }
  void hold_until_key() override {}
  // Noted, not sent: the system log hears nothing of a dry run.
  void notify_sysop(dos::Notice notice, std::string_view) override { notices_.push_back(notice); }

 private:
  // A handle of the run: the host's, or one of a file the run would create, which reads
  // as the empty file it would be.
  struct Opened {
    size_t file = 0;
    bool made = false;
    uint64_t position = 0;  // a made file's
  };

  FileIntent& file_named(const std::string& full_name, bool& fresh);
  dos::Handle add_made(size_t file);
  Opened* opened(dos::Handle handle);
  uint64_t position_of(dos::Handle handle, const Opened& opened);

  HostQuestions& questions_;
  std::vector<FileIntent> files_;
  std::map<dos::Handle, Opened> handles_;
  std::set<std::string> made_;  // the full names of the files the run would create
  dos::Handle next_made_ = 0xFFFF;
  std::string output_;
  bool waits_for_key_ = false;
  std::vector<dos::Notice> notices_;
};

}  // namespace check
