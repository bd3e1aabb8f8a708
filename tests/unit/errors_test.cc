// Error texts, the report's bytes, the trap and the ending.
#include <gtest/gtest.h>

#include <set>

#include "support.h"
#include "support/test_step.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/print.h"

namespace {

using testing_support::test_step;
using runtime::error_message;
using testing_support::Host;

// Checks how run-time errors become text and how a run ends after one. The first tests look up
// messages by code and compare whole reports byte for byte. The others use the in-memory DOS to
// see that failed closes are reported, handles released and 255 returned, and that an armed trap
// takes a single error.
TEST(Errors, MessageTable) {
  auto table = runtime::message_table();
  EXPECT_EQ(table.size(), 73u);
  std::set<uint16_t> keys;
  for (const auto& pair : table) EXPECT_TRUE(keys.insert(pair.key).second) << pair.key;
  struct Case {
    uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {53, "File not found"}, {75, "Path/File access error"}, {5, "Illegal function call"},
      {1, "Unprintable error"}, {12, "Unprintable error"}, {300, "Unprintable error"},
      {0, "Unprintable error"}, {255, "Unprintable error"}, {0x800C, " at address "},
      {0x9A04, "R6004\r\n- DOS 2.10 or later required"}, {0x9A00, "R6000\r\n- stack overflow\r\n"},
      {0x800D, "*Break*"}, {0x1035, "File not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message(c.code), c.text) << c.code;
}

TEST(Errors, ReportForms) {
  runtime::Where where = test_step;
  auto address = where.address();
  // Room for four hex digits, a colon, four more digits and the terminating zero: 4 + 1 + 4 + 1 =
  // 10.
  char location[10];
  std::snprintf(location, sizeof location, "%04X:%04X", address.segment, address.offset);
  // Two blanks follow the module name; the second opens the text " at address ", which the table
  // holds under 0x800C.
  std::string expected = "\r\nDisk full in line No line number in module QUIBREL  at address ";
  expected.append(location);
  expected.append("\r\n");
  EXPECT_EQ(runtime::error_report(61, where), expected);
  // This code's report names neither module nor address, although a place is passed in.
  EXPECT_EQ(runtime::error_report(0x9803, where), "\r\nDOS memory-arena error\r\n");
}

TEST(Ending, FailureWhileClosingIsReportedAndTheOtherChannelsClosed) {
  dos::MemoryServices dos;
  dos.set_output_word(0);
  dos.add_file("C:\\A", "");
  dos.add_file("C:\\B", "");
  // Two bytes cannot hold the three of "abc", so neither file's text fits.
  dos.set_disk_space(2);
  // The plus turns the captureless lambda into a plain function pointer. The sequence leaves both
  // channels open, so closing them falls to the ending.
  auto main_sequence = +[](runtime::Runtime& rt) {
    runtime::open_channel(rt, "C:\\A", 1, 80, runtime::OpenMode::append, {}, {}, test_step);
    runtime::open_channel(rt, "C:\\B", 2, 80, runtime::OpenMode::append, {}, {}, test_step);
    for (int16_t n : {1, 2}) {
      runtime::select_print_channel(rt, n, test_step);
      runtime::print_text(rt, "abc", runtime::Separator::end_of_statement, test_step);
    }
  };
  EXPECT_EQ(testing_support::run_program(dos, main_sequence), 255);
  // Both closes fail (no room): two reports, and nothing stays open.
  size_t first = dos.console().find("\r\nDisk full in ");
  // Must stop the test here: npos + 1 wraps to 0, and the next search would start over from the
  // beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(dos.console().find("\r\nDisk full in ", first + 1), std::string::npos);
  EXPECT_EQ(dos.open_handles(), 0);
  EXPECT_EQ(dos.file_text("C:\\A"), "");  // what DOS took is taken back
}

TEST(Trap, CatchesOneNumberedErrorOnly) {
  dos::MemoryServices dos;
  runtime::Runtime rt(dos);
  runtime::RunError numbered{53, test_step};
  EXPECT_FALSE(runtime::trap_error(rt, numbered));  // the trap is off
  runtime::set_error_trap(rt);
  // Refusing this error does not use up the trap, as the next line shows by still catching 53.
  EXPECT_FALSE(runtime::trap_error(rt, {runtime::code_out_of_stack_space, test_step}));
  EXPECT_TRUE(runtime::trap_error(rt, numbered));
  EXPECT_EQ(rt.errors.error_code, 53);
  // An error while the trapped one is handled is reported.
  EXPECT_FALSE(runtime::trap_error(rt, {62, test_step}));
}

TEST(Ending, FailureWhileClosingIsReportedAtTheStepThatBeganTheEnding) {
  Host host;
  host.dos.set_disk_space(0);
  EXPECT_EQ(host.run(), 255);
  Host other;  // a failure at the configuration file's read has another place
  other.dos.add_file("C:\\WORK\\Q.CFG", "");
  other.run();
  // The last 11 characters are the address and the line end: nine for "SSSS:OOOO" and two for
  // "\r\n".
  std::string at_end = host.dos.console().substr(host.dos.console().size() - 11);
  EXPECT_NE(at_end, other.dos.console().substr(other.dos.console().size() - 11));
  // rfind with position 0 tests only the start, so nothing may be printed before the report.
  EXPECT_EQ(host.dos.console().rfind("\r\nDisk full in ", 0), 0u);
}

}  // namespace
