// What the contract suite runs against: a DOS (a dos::Services) over a fresh tree of its
// own, and the tree seen from the host's side, so that a case can put files there and look
// at what the DOS left. One factory for each back end: the in-memory DOS, the POSIX host,
// the Win32 host.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dos/services.h"

namespace contract {

class Subject {
 public:
  virtual ~Subject() = default;

  virtual dos::Services& dos() = 0;
  // The tree's directory as a full DOS name, ending in "\\" ("C:\\" for a drive's root).
  virtual const std::string& root() const = 0;

  // The host's side. Names are relative to the tree, "/" between components, in the host's
  // spelling: "bbs/Node.Dat".
  virtual void put(const std::string& name, std::string_view bytes) = 0;
  virtual void make_directory(const std::string& name) = 0;
  // The read-only attribute (on POSIX: no write permission for anyone).
  virtual void make_read_only(const std::string& name) = 0;
  // Another program renames a file, as log rotation does; the files open stay open.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // A file's bytes; nothing when there is none of that name.
  virtual std::optional<std::string> contents(const std::string& name) const = 0;
  // The names a directory holds, as the host spells them, in byte order.
  virtual std::string listing(const std::string& directory) const = 0;

  // What the host has and the in-memory DOS has not: names beyond 8 and 3 characters, in
  // the case they were given.
  virtual bool long_names() const = 0;
  // The printer (PRN, LPT1) is the file "printer" in the tree, as QUIBREL_LPT1 may make it.
  virtual bool printer_is_a_file() const = 0;
};

// A back end under its name, which the cases' names carry: "Posix/Contract.Seek/posix".
struct Backend {
  const char* name;
  std::function<std::unique_ptr<Subject>()> make;
};
inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }
inline constexpr auto backend_name = [](const auto& info) { return std::string(info.param.name); };

// The cases, over a fresh subject each. A back end's file instantiates them for itself.
class Contract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { subject_ = GetParam().make(); }

  Subject& tree() { return *subject_; }
  dos::Services& dos() { return subject_->dos(); }
  // The full DOS name of a name below the tree: "BBS\\NODE.DAT".
  std::string at(std::string_view below) const { return subject_->root() + std::string(below); }

 private:
  std::unique_ptr<Subject> subject_;
};

}  // namespace contract
