// Shared set-up for the unit tests: an in-memory DOS with a small host tree, and the
// whole program run against it.
#pragma once

#include <string>

#include "support/faulty_services.h"
#include "support/memory_services.h"
#include "recorder/recorder.h"
#include "runtime/runtime.h"
#include "runtime/termination.h"
#include "../usage_screen.h"

namespace testing_support {


// A node record of 256 bytes with the node number at offset 95.
inline std::string node_record(int16_t node) {
  std::string record(256, '\0');
  record[95] = static_cast<char>(node & 0xFF);
  record[96] = static_cast<char>((node >> 8) & 0xFF);
  return record;
}

// Runs a main sequence from start-up to its exit; returns the exit code.
inline int run_program(dos::Services& dos, void (*main_sequence)(runtime::Runtime&)) {
  runtime::Runtime rt(dos);
  try {
    runtime::run_program(rt, main_sequence);
  } catch (const dos::ProcessExit& exit) {
    return exit.code;
  }
}

// A DOS whose standard output is redirected to a file, with current directory C:\WORK,
// a configuration file C:\WORK\Q.CFG naming C:\BBS for both lines, node 1 and its caller.
// The program runs over `faulty`, which logs its calls to `dos` and can make them fail.
struct Host {
  dos::MemoryServices dos;
  dos::FaultyServices faulty{dos};
  Host() {
    dos.set_output_word(0);  // standard output is a file
    dos.set_current_directory('C', "WORK");
    dos.add_directory("C:\\WORK");
    dos.add_file("C:\\WORK\\Q.CFG", "C:\\BBS\r\nC:\\BBS\r\n");
    dos.add_file("C:\\BBS\\NODE.DAT", node_record(1));
    dos.add_file("C:\\BBS\\MWORK\\WHOSON.1", "Guest\r\n");
    dos.set_clock_readings({{1999, 3, 15, 14, 3, 27, 10}});
    dos.set_command_tail("q.cfg c:\\up\\file.zip");
  }

  // Runs the whole program; returns its exit code.
  int run() { return run_program(faulty, recorder::run); }

  std::string log() const { return dos.file_text("C:\\WORK\\QUIBREL.LOG"); }
};

}  // namespace testing_support
