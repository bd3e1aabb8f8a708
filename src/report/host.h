// What quibrel-report asks of the host beyond the C++ library: terminals, the locale, binary
// standard streams, and an end at Ctrl+C that leaves no half-written file behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace report {

// Standard input and output carry bytes as they are (no CR LF translation), and the
// console shows UTF-8.
void prepare_standard_streams();
bool is_terminal(std::FILE* stream);
// Whether the user's locale writes UTF-8 (the terminal can show Unicode blocks).
bool locale_is_utf8();
// From now on Ctrl+C ends the program at once; a file named by removing_at_interrupt is
// removed first.
void end_at_interrupt();
// The one file to remove at Ctrl+C ("" for none).
void removing_at_interrupt(const std::string& path);

// A file read at any offset, by several threads at once.
class PositionalFile {
 public:
  explicit PositionalFile(const std::string& path);
  ~PositionalFile();
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;
  bool is_open() const;
  // Reads up to size bytes at offset: how many (0 at the end of the file), or -1 with errno
  // set.
  int64_t read_at(uint64_t offset, char* buffer, size_t size) const;

 private:
  intptr_t handle_;
};

}  // namespace report
