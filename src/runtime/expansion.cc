#include "runtime/expansion.h"

#include <cstring>

#include "dos/dos_names.h"
#include "runtime/dos_access.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace runtime {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool refused(unsigned char c) { return c < 0x20 || std::strchr("\"+,:;<=>[]|", c) != nullptr; }

// Builds the full name one character at a time, keeping the state of the component that
// is being written.
class Builder {
 public:
  // The drive and current directory count towards the limit like the rest of the name.
  Builder(std::string start, const Where& where) : full_(std::move(start)), where_(where) {
    if (full_.size() > max_full_name_length) fail();
    begin_component();
  }

  void separator(char c) {
    if (close_component()) return;
    put(c);
    begin_component();
  }

  void character(char c) {
    if (c == '.') return dot();
    if (dots_ > 0) fail();  // a component that begins with "." is "." or ".." only
    c = dos::upper_ascii(c);
    if (c == '*' || c == '?') pattern_ = true;
    if (!extension_) {
      if (name_length_ < 8) {
        put(c);
        ++name_length_;
        return;
      }
      put('.');
      extension_ = true;
    }
    if (extension_length_ < 3) {
      put(c);
      ++extension_length_;
    }
  }

  std::string finish() {
    if (close_component() && full_.size() > root_length() && is_separator(full_.back()))
      full_.pop_back();
    if (pattern_) fail();
    return std::move(full_);
  }

 private:
  [[noreturn]] void fail() const { raise_error(error_bad_file_name, where_); }

  // The full name is built in a space of 128 characters.
  void put(char c) {
    if (full_.size() >= max_full_name_length) fail();
    full_ += c;
  }

  void begin_component() {
    component_start_ = full_.size();
    name_length_ = extension_length_ = 0;
    dots_ = 0;
    extension_ = pattern_ = false;
  }

  void dot() {
    if (dots_ > 0 || full_.size() == component_start_) {
      if (++dots_ > 2) fail();
      put('.');
      return;
    }
    if (extension_) fail();
    extension_ = true;
    put('.');
  }

  size_t root_length() const { return 3; }  // "C:\"

  // Resolves a finished "." or ".." component; true when it was one and is gone.
  bool close_component() {
    if (dots_ == 0 || full_.size() != component_start_ + dots_) return false;
    full_.resize(component_start_);
    if (dots_ == 2) {
      // full_ ends in the separator after the parent component; remove that component.
      if (full_.size() <= root_length()) fail();
      size_t before = full_.find_last_of("\\/", full_.size() - 2);
      if (before == std::string::npos || before + 1 < root_length()) fail();
      full_.resize(before + 1);
    }
    begin_component();
    return true;
  }

  std::string full_;
  const Where& where_;
  size_t component_start_ = 0;
  int name_length_ = 0;
  int extension_length_ = 0;
  int dots_ = 0;
  bool extension_ = false;
  bool pattern_ = false;
};

}  // namespace

std::string expand_file_name(Runtime& rt, const std::string& name, const Where& where) {
  char drive;
  std::string_view rest = name;
  if (name.size() >= 2 && name[1] == ':') {
    drive = dos::upper_ascii(name[0]);
    rest.remove_prefix(2);
  } else {
    drive = dos_of(rt).current_drive();
  }
  if (drive == '@' || !dos_of(rt).drive_valid(drive)) raise_error(error_device_unavailable, where);

  std::string start{drive, ':'};
  if (rest.empty() || !is_separator(rest.front())) {
    auto directory = dos_of(rt).current_directory(drive);
    if (!directory.ok()) raise_error(error_device_unavailable, where);
    start += '\\';
    start += directory.value;
    if (start.back() != '\\') start += '\\';
  }

  Builder builder(start, where);
  if (!rest.empty() && is_separator(rest.front())) {
    builder.separator(rest.front());
    rest.remove_prefix(1);
  }
  for (char c : rest) {
    if (is_separator(c)) {
      builder.separator(c);
    } else {
      if (refused(static_cast<unsigned char>(c))) raise_error(error_bad_file_name, where);
      builder.character(c);
    }
  }
  return builder.finish();
}

}  // namespace runtime
