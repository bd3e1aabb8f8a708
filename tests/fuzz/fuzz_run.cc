// The whole run over an in-memory tree built from the input. Whatever the files hold, the
// run ends in exit code 0 or 255, changes no file but the log (a missing node.dat may be
// made empty), and leaves the log as it was or with exactly one new line where new text
// goes: at its end or over a Ctrl-Z among its last 128 bytes.
//
// Input: three bytes of options, then the fields separated by FE FE: the configuration
// file, node.dat, the who-is-on file, the old log, the command tail (missing ones empty).
//   byte 0 bits 0-1  configuration: 0, 1 fixed (two spellings of C:\BBS), 2 the field,
//                    3 none (the usage screen)
//          bits 2-3  node.dat: 0 the field, 1 none, 2 and 3 the field at offset 95
//          bit  4    no who-is-on file (else it is the one the node number names)
//          bits 5-6  log: 0 none, 1 the field, 2 the field read-only, 3 the field after
//                    200 bytes of old lines
//          bit  7    a full disk: room for only as many new bytes as byte 2 says
//   byte 1 bits 0-3  the write that fails (0: none); bit 4 with a critical error instead
//                    of "access denied"; bit 5 the tail "q.cfg c:\up\file.zip", not the field
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/faulty_services.h"
#include "support/memory_services.h"
#include "recorder/recorder.h"
#include "runtime/runtime.h"
#include "runtime/termination.h"
#include "../usage_screen.h"

namespace {

constexpr std::string_view separator = "\xFE\xFE";
constexpr const char* log_name = "C:\\WORK\\QUIBREL.LOG";
constexpr std::string_view line_suffix = " at 14:03:27 on 03-15-1999";
constexpr size_t longest_name = 30;
constexpr size_t longest_tail = 126;

std::vector<std::string> split_fields(std::string_view rest, size_t wanted) {
  std::vector<std::string> fields;
  while (fields.size() + 1 < wanted) {
    size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    fields.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + separator.size());
  }
  fields.emplace_back(rest);
  fields.resize(wanted);
  return fields;
}

// The who-is-on file the run looks for after reading this node.dat: the node number at
// offset 95 (bytes past the end read as 0), its text cut to the three characters an
// extension holds.
std::string who_is_on_name(const std::string& node_dat) {
  auto at = [&](size_t i) { return i < node_dat.size() ? static_cast<uint8_t>(node_dat[i]) : 0; };
  auto node = static_cast<int16_t>(at(95) | (at(96) << 8));
  return "C:\\BBS\\MWORK\\WHOSON." + std::to_string(node).substr(0, 3);
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The run added one line to the old log (or made it): the old bytes up to where the new
// text went, a line of printable bytes (tabs allowed) ending in CR LF, then the old bytes
// the line did not reach.
bool holds_one_new_line(const std::string& old_log, const std::string& log) {
  size_t window = old_log.size() > 128 ? old_log.size() - 128 : 0;
  size_t start = old_log.find('\x1A', window);
  if (start == std::string::npos) start = old_log.size();
  if (log.compare(0, start, old_log, 0, start) != 0) return false;
  size_t end = log.find("\r\n", start);
  if (end == std::string::npos) return false;
  std::string_view line = std::string_view(log).substr(start, end - start);
  end += 2;
  if (log.size() != std::max(end, old_log.size())) return false;
  if (log.compare(end, std::string::npos, old_log, std::min(end, old_log.size())) != 0)
    return false;
  for (char c : line) {
    auto byte = static_cast<uint8_t>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  // NAME uploaded BASE at hh:mm:ss on mm-dd-yyyy, with the clock's time and date.
  size_t uploaded = line.find(" uploaded ");
  return uploaded != std::string_view::npos && uploaded <= longest_name &&
         line.ends_with(line_suffix) &&
         line.size() <= longest_name + 10 + longest_tail + line_suffix.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t options = data[0];
  const uint8_t more = data[1];
  const uint8_t disk_space = data[2];
  std::vector<std::string> fields =
      split_fields(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), 5);
  const std::string& config_field = fields[0];
  const std::string& node_field = fields[1];
  const std::string& who_is_on_field = fields[2];
  const std::string& log_field = fields[3];
  const std::string& tail_field = fields[4];

  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  dos.set_output_word(0);  // standard output is a file: no key prompt
  dos.set_current_directory('C', "WORK");
  dos.add_directory("C:\\WORK");
  dos.add_directory("C:\\BBS");
  dos.add_directory("C:\\BBS\\MWORK");
  dos.set_clock_readings({{1999, 3, 15, 14, 3, 27, 10}});
  dos.set_command_tail((more & 0x20) ? "q.cfg c:\\up\\file.zip" : tail_field);

  switch (options & 0x03) {
    case 0: dos.add_file("C:\\WORK\\Q.CFG", "C:\\BBS\r\nC:\\BBS\r\n"); break;
    case 1: dos.add_file("C:\\WORK\\Q.CFG", "\\bbs\\\r\nc:/bbs\r\n"); break;
    case 2: dos.add_file("C:\\WORK\\Q.CFG", config_field); break;
    default: break;
  }
  std::string node_dat;
  switch ((options >> 2) & 0x03) {
    case 0: node_dat = node_field; break;
    case 1: break;
    default: node_dat = std::string(95, '\0') + node_field; break;
  }
  if (((options >> 2) & 0x03) != 1) dos.add_file("C:\\BBS\\NODE.DAT", node_dat);
  if (!(options & 0x10)) dos.add_file(who_is_on_name(node_dat), who_is_on_field);
  switch ((options >> 5) & 0x03) {
    case 0: break;
    case 1: dos.add_file(log_name, log_field); break;
    case 2: dos.add_file(log_name, log_field, true); break;
    default: {
      std::string old_lines;
      while (old_lines.size() < 200)
        old_lines += "Sysop uploaded OLD.ZIP at 01:02:03 on 01-02-1999\r\n";
      dos.add_file(log_name, old_lines.substr(0, 200) + log_field);
      break;
    }
  }
  // Writes go through one hook: the one that is made to fail, and a full disk. The disk
  // refuses new bytes only; bytes over the file's own take no room, and what a cut gives up
  // is free again, as on a real disk. One fault per run: the writes that put the log back
  // after it are not made to fail.
  unsigned failing = more & 0x0F;
  bool critical = more & 0x10;
  bool disk_limited = options & 0x80;
  if (failing || disk_limited) {
    unsigned writes = 0;
    size_t room = disk_space;
    bool faulted = false;
    using Injected = dos::FaultyServices::Injected<uint16_t>;
    faulty.on_write([&dos, failing, critical, disk_limited, writes, room, faulted](
                        auto handle, auto asked) mutable -> Injected {
      if (++writes == failing && !faulted) {
        faulted = true;
        if (critical)
          return dos::Answer<uint16_t>(0, 0x1D, dos::Critical{dos::critical_write_fault});
        return dos::Answer<uint16_t>(0, dos::error_access_denied);
      }
      if (disk_limited) {
        size_t length = dos.file_text(log_name).size();
        auto position = static_cast<size_t>(dos.seek(handle, 0, dos::Origin::current).value);
        size_t over = position < length ? length - position : 0;
        if (asked == 0) {  // a cut: what the file gives up is free again
          room += over;
          dos.set_disk_space(room);
          return std::nullopt;
        }
        size_t accepted = std::min<size_t>(asked, over + room);
        room -= accepted > over ? accepted - over : 0;
        faulted = faulted || accepted < asked;
        dos.set_disk_space(accepted);
      }
      return std::nullopt;
    });
  }

  std::map<std::string, std::string> files_before;
  for (const std::string& name : dos.file_names()) files_before[name] = dos.file_text(name);
  const bool had_log = dos.has_file(log_name);
  const std::string old_log = dos.file_text(log_name);

  int code = -1;
  runtime::Runtime rt(faulty);
  try {
    runtime::run_program(rt, recorder::run);
  } catch (const dos::ProcessExit& exit) {
    code = exit.code;
  } catch (...) {
    __builtin_trap();
  }
  check(code == 0 || code == 255);
  check(dos.open_handles() == 0);

  // No file changes but the log; the only new files are the log and an empty node.dat.
  for (const auto& [name, bytes] : files_before) {
    if (name == log_name) continue;
    check(dos.has_file(name) && dos.file_text(name) == bytes);
  }
  for (const std::string& name : dos.file_names()) {
    if (files_before.count(name) || name == log_name) continue;
    check(name.ends_with("\\NODE.DAT") && dos.file_text(name).empty());
  }

  const std::string log = dos.file_text(log_name);
  const bool log_as_before = had_log ? dos.has_file(log_name) && log == old_log : log.empty();
  if (code == 255) {
    // A failing run reports at once and leaves the log as it was.
    check(log_as_before);
    check(dos.console().starts_with("\r\n") && dos.console().ends_with("\r\n") &&
          dos.console().find(" in line No line number in module QUIBREL  at address ") !=
              std::string::npos);
  } else if (log_as_before) {
    check(dos.redirected_output() == testing_support::usage_screen_bytes && dos.console().empty());
  } else {
    check(holds_one_new_line(old_log, log));
    check(dos.redirected_output().empty() && dos.console().empty());
  }
  return 0;
}
