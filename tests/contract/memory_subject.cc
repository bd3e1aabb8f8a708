// The in-memory DOS in the contract suite: its disk holds DOS names alone, so a host name is
// put there in its 8-and-3 form, upper case.
#include <gtest/gtest.h>

#include "contract.h"
#include "dos/dos_names.h"
#include "support/memory_services.h"

namespace contract {
namespace {

// Runs the shared contract cases against dos::MemoryServices. Names given by a case go through
// disk_name, so set-up and inspection reach the same entries as the DOS calls made through dos().
// The factory at the end makes a new subject at each call, and with it a disk of its own.
class MemorySubject final : public Subject {
 public:
  dos::Services& dos() override { return dos_; }
  const std::string& root() const override { return root_; }

  void put(const std::string& name, std::string_view bytes) override {
    dos_.add_file(disk_name(name), bytes);
  }
  void make_directory(const std::string& name) override { dos_.add_directory(disk_name(name)); }
  void make_read_only(const std::string& name) override {
    // The file is added again under its own name with the bytes it has now; the last argument is
    // what changes.
    dos_.add_file(disk_name(name), dos_.file_text(disk_name(name)), true);
  }
  void rename(const std::string& from, const std::string& to) override {
    dos_.rename_file(disk_name(from), disk_name(to));
  }
  std::optional<std::string> contents(const std::string& name) const override {
    if (!dos_.has_file(disk_name(name))) return std::nullopt;
    return dos_.file_text(disk_name(name));
  }
  std::string listing(const std::string& directory) const override {
    std::string prefix = disk_name(directory);
    if (prefix.back() != '\\') prefix += '\\';
    std::string names;
    for (const std::string& file : dos_.file_names()) {
      // Files below a subdirectory are left out: for "bbs" the prefix is C:\BBS\, so
      // C:\BBS\NODE.DAT gives NODE.DAT and C:\BBS\MWORK\WHOSON.1 is skipped for its further
      // backslash.
      if (!file.starts_with(prefix) || file.find('\\', prefix.size()) != std::string::npos) continue;
      names += (names.empty() ? "" : " ") + file.substr(prefix.size());
    }
    return names;
  }

  bool long_names() const override { return false; }
  bool printer_is_a_file() const override { return false; }

 private:
  // "bbs/Node.Dat" as the disk names it: C:\BBS\NODE.DAT.
  std::string disk_name(const std::string& name) const {
    std::string full = root_;
    for (std::string_view part : dos::split(name, "/")) {
      // An empty name therefore gives the root itself, C:\, and doubled slashes count as one.
      if (part.empty()) continue;
      if (full.back() != '\\') full += '\\';
      full += dos::short_form(part).value_or(dos::upper_ascii(part));
    }
    return full;
  }

  dos::MemoryServices dos_;
  std::string root_ = "C:\\";
};

INSTANTIATE_TEST_SUITE_P(Memory, Contract,
                         ::testing::Values(Backend{"memory", [] {
                           return std::unique_ptr<Subject>(new MemorySubject);
                         }}),
                         backend_name);

}  // namespace
}  // namespace contract
