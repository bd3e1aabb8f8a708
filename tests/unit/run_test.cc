// The whole run over the in-memory DOS: both branches, the errors that end it, the
// ending's rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support.h"
#include "recorder/steps.h"

using testing_support::Host;
using testing_support::node_record;
using testing_support::usage_screen_bytes;

namespace {

// Gives the report up to the address, which differs by step; callers therefore compare it with the
// start of the console text.
std::string report_of(const std::string& text) {
  return "\r\n" + text + " in line No line number in module QUIBREL  at address ";
}

TEST(Run, RecordsTheWorkedExample) {
  Host host;
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(host.log(), "Guest uploaded FILE.ZIP at 14:03:27 on 03-15-1999\r\n");
  // A run that succeeds writes its line to the log and nothing anywhere else.
  EXPECT_EQ(host.dos.redirected_output(), "");
  EXPECT_EQ(host.dos.console(), "");
}

TEST(Run, OpensEachFileWithItsOwnByte) {
  Host host;
  ASSERT_EQ(host.run(), 0);
  // Of all recorded calls only the opens (3D) and creates (3C) are kept, in the order they were
  // made, so a changed order fails the test as well as a changed mode byte.
  std::vector<std::string> opens;
  for (const auto& call : host.faulty.calls())
    if (call.rfind("3D ", 0) == 0 || call.rfind("3C ", 0) == 0) opens.push_back(call);
  // The log is missing: created, and opened again. The files a run may create are named
  // so at each of their opens.
  EXPECT_EQ(opens, (std::vector<std::string>{
                       "3D C:\\WORK\\Q.CFG 00", "3D C:\\BBS\\NODE.DAT 40 create",
                       "3D C:\\BBS\\MWORK\\WHOSON.1 40", "3D C:\\WORK\\QUIBREL.LOG 02 create",
                       "3C C:\\WORK\\QUIBREL.LOG", "3D C:\\WORK\\QUIBREL.LOG 02 create"}));
  // Every file opened during the run has been closed by its end.
  EXPECT_EQ(host.dos.open_handles(), 0);
}

TEST(Run, UsageScreenWhenNoWordOrNoConfigurationFile) {
  // Spaces and tabs count as no word at all, and a configuration name with no file behind it leads
  // to the same screen. Both end with 0 and leave no log behind.
  for (std::string tail : {"", "   ", " \t \t", "missing.cfg c:\\x"}) {
    Host host;
    host.dos.set_command_tail(tail);
    EXPECT_EQ(host.run(), 0) << tail;
    EXPECT_EQ(host.dos.redirected_output(), usage_screen_bytes) << tail;
    EXPECT_EQ(host.dos.console(), "") << tail;
    EXPECT_FALSE(host.dos.has_file("C:\\WORK\\QUIBREL.LOG")) << tail;
  }
}

TEST(Run, UsageScreenOnTheTerminalWaitsForNoKey) {
  Host host;
  // These bits mark standard output as the console, so the same bytes must appear on the display
  // and not in the redirected output.
  host.dos.set_output_word(dos::device_character | dos::device_console_output);
  host.dos.set_command_tail("");
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(host.dos.redirected_output(), "");
  EXPECT_EQ(host.dos.display(), usage_screen_bytes);
  EXPECT_EQ(host.dos.keys_read(), 0);
}

TEST(Run, NodeNumberPicksTheWhoIsOnFile) {
  struct Case {
    std::string node_dat;
    std::string who_is_on;
  };
  // The node number starts at the last of these 96 bytes. The file ends after its low byte, the
  // record is filled with zeros, and so 0xC8 reads as 200. With 95 bytes no part of the number is
  // there, and it reads as 0.
  std::string ninety_six(96, '\0');
  ninety_six[95] = '\xC8';
  // The extension keeps at most three characters of the number, the sign included: 1234 gives 123,
  // 1009 gives 100 and -32768 gives -32.
  const Case cases[] = {
      {"", "WHOSON.0"},
      {std::string(95, 'x'), "WHOSON.0"},
      {ninety_six, "WHOSON.200"},
      {node_record(352), "WHOSON.352"},
      {node_record(-1), "WHOSON.-1"},
      {node_record(1234), "WHOSON.123"},
      {node_record(1009), "WHOSON.100"},
      {node_record(-32768), "WHOSON.-32"},
  };
  for (const auto& c : cases) {
    Host host;
    host.dos.add_file("C:\\BBS\\NODE.DAT", c.node_dat);
    host.dos.add_file("C:\\BBS\\MWORK\\" + c.who_is_on, "Sysop\r\n");
    EXPECT_EQ(host.run(), 0) << c.who_is_on;
    // The name from the expected file appears in the log, which shows that this file was the one
    // read.
    EXPECT_EQ(host.log().substr(0, 15), "Sysop uploaded ") << c.who_is_on;
  }
}

TEST(Run, MissingNodeDatIsCreatedEmpty) {
  Host host;
  host.dos.remove_file("C:\\BBS\\NODE.DAT");
  // The new file is empty, so the node number reads as 0 and this is the file the run looks for.
  host.dos.add_file("C:\\BBS\\MWORK\\WHOSON.0", "Zero\r\n");
  EXPECT_EQ(host.run(), 0);
  EXPECT_TRUE(host.dos.has_file("C:\\BBS\\NODE.DAT"));
  EXPECT_EQ(host.dos.file_text("C:\\BBS\\NODE.DAT"), "");
  EXPECT_EQ(host.log().substr(0, 14), "Zero uploaded ");
}

TEST(Run, UntrappedErrorsReportAndEndWith255) {
  struct Case {
    const char* what;
    std::string config;
    const char* text;
  };
  // With LF alone the whole configuration is a single line, so the read of the second line meets
  // the end of the file just as in the case with one line.
  const Case cases[] = {
      {"empty configuration", "", "Input past end of file"},
      {"one line", "C:\\BBS\r\n", "Input past end of file"},
      {"LF-only lines", "C:\\BBS\nC:\\BBS\n", "Input past end of file"},
      {"missing node directory", "C:\\NOPE\r\nC:\\BBS\r\n", "Path not found"},
      {"missing who-is-on directory", "C:\\BBS\r\nC:\\NOPE\r\n", "Path not found"},
  };
  for (const auto& c : cases) {
    Host host;
    host.dos.add_file("C:\\WORK\\Q.CFG", c.config);
    EXPECT_EQ(host.run(), 255) << c.what;
    // rfind with position 0 tests whether the console text starts with the report.
    EXPECT_EQ(host.dos.console().rfind(report_of(c.text), 0), 0u) << c.what << ": " << host.dos.console();
    EXPECT_EQ(host.dos.redirected_output(), "") << c.what;
    // These errors come before the log is opened, so it must not have been created.
    EXPECT_FALSE(host.dos.has_file("C:\\WORK\\QUIBREL.LOG")) << c.what;
  }
}

TEST(Run, MissingWhoIsOnFileGivesTheWorkedReport) {
  Host host;
  host.dos.remove_file("C:\\BBS\\MWORK\\WHOSON.1");
  EXPECT_EQ(host.run(), 255);
  const std::string& out = host.dos.console();
  // After the fixed text come nine characters of address and the two of the line end.
  ASSERT_EQ(out.size(), report_of("File not found").size() + 9 + 2) << out;
  EXPECT_EQ(out.substr(0, report_of("File not found").size()), report_of("File not found"));
  std::string address = out.substr(report_of("File not found").size(), 9);
  EXPECT_EQ(address[4], ':');
  // The address is four hex digits, a colon and four more, with letters in upper case. Position 4
  // is left out because it holds the colon.
  for (size_t i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_TRUE(std::isxdigit(address[i]) && !std::islower(address[i]));
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  EXPECT_EQ(host.dos.keys_read(), 0);  // standard output is redirected: no prompt

  Host again;  // the same failing step has the same address in every run
  again.dos.remove_file("C:\\BBS\\MWORK\\WHOSON.1");
  again.run();
  EXPECT_EQ(again.dos.console(), out);

  Host node;  // another failing step has another
  node.dos.add_file("C:\\WORK\\Q.CFG", "C:\\NOPE\r\nC:\\BBS\r\n");
  node.run();
  // The last 11 characters are the address and the line end, so the comparison does not depend on
  // the differing error texts.
  EXPECT_NE(node.dos.console().substr(node.dos.console().size() - 11),
            out.substr(out.size() - 11));
}

// Each failing step's report ends with that step's own address from the table of steps.
TEST(Run, ReportNamesTheFailingStepByItsAddress) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture and must do everything
    // through the Host they are given.
    void (*fault)(Host&);
    runtime::Where step;
  };
  // The faults follow the order of the run, each letting it get one step further than the last.
  // With a full disk the log can still be opened; the error comes up only when the line is
  // written, and so carries the address of the run's end.
  const Case cases[] = {
      {"empty configuration", [](Host& h) { h.dos.add_file("C:\\WORK\\Q.CFG", ""); },
       recorder::at::config_line_1},
      {"one line", [](Host& h) { h.dos.add_file("C:\\WORK\\Q.CFG", "C:\\BBS\r\n"); },
       recorder::at::config_line_2},
      {"missing node directory",
       [](Host& h) { h.dos.add_file("C:\\WORK\\Q.CFG", "C:\\NOPE\r\nC:\\BBS\r\n"); },
       recorder::at::node_dat_open},
      {"missing who-is-on file", [](Host& h) { h.dos.remove_file("C:\\BBS\\MWORK\\WHOSON.1"); },
       recorder::at::who_is_on_open},
      {"empty who-is-on file", [](Host& h) { h.dos.add_file("C:\\BBS\\MWORK\\WHOSON.1", ""); },
       recorder::at::who_is_on_read},
      {"read-only log",
       [](Host& h) { h.dos.add_file("C:\\WORK\\QUIBREL.LOG", "kept\r\n", true); },
       recorder::at::log_open},
      {"disk full", [](Host& h) { h.dos.set_disk_space(0); }, recorder::at::run_end},
  };
  for (const Case& c : cases) {
    Host host;
    c.fault(host);
    EXPECT_EQ(host.run(), 255) << c.what;
    std::string ending = " at address " + runtime::address_text(c.step.address()) + "\r\n";
    EXPECT_TRUE(host.dos.console().ends_with(ending)) << c.what << ": " << host.dos.console();
  }
}

TEST(Run, KeyPromptOnlyWhenNeitherHandleIsRedirected) {
  const uint16_t console = dos::device_character | dos::device_console_input |
                           dos::device_console_output;
  struct Case {
    uint16_t input, output;
    bool prompt;
  };
  // A word of 0 is no character device and counts as redirected. The null device is a character
  // device but lacks the console bit, and counts as redirected too. One such handle is enough to
  // drop the prompt.
  for (const Case& c : {Case{console, console, true}, Case{0, console, false},
                        Case{console, 0, false}, Case{console, dos::device_character | dos::device_null, false}}) {
    Host host;
    host.dos.set_input_word(c.input);
    host.dos.set_output_word(c.output);
    host.dos.remove_file("C:\\BBS\\MWORK\\WHOSON.1");
    EXPECT_EQ(host.run(), 255);
    const std::string prompt = "\r\nHit any key to return to system";
    bool prompted = host.dos.console().find(prompt) != std::string::npos;
    EXPECT_EQ(prompted, c.prompt);
    EXPECT_EQ(host.dos.keys_read(), c.prompt ? 1 : 0);
    if (c.prompt) {
      // Another line end follows the prompt, hence the 2 beyond its own length.
      EXPECT_EQ(host.dos.console().substr(host.dos.console().size() - prompt.size() - 2),
                prompt + "\r\n");
      std::vector<std::string> keys;
      for (const auto& call : host.faulty.calls())
        if (call == "0C" || call == "07") keys.push_back(call);
      // 0C empties the keyboard buffer and 07 reads a key without echo. Emptying first keeps a key
      // typed earlier from answering the prompt, and emptying afterwards leaves nothing over for
      // the next program.
      EXPECT_EQ(keys, (std::vector<std::string>{"0C", "07", "0C"}));
    }
  }
}

TEST(Run, ExistingLogKeepsItsBytes) {
  struct Case {
    const char* what;
    std::string before;
    std::string after_prefix;  // what stands before the new line
  };
  std::string thousand(1000, 'a');
  // The last 128 of 1000 bytes start at offset 872, so a Ctrl-Z at 500 is outside the part that is
  // searched and stays as data.
  thousand[500] = '\x1A';
  // The new line goes directly behind the old bytes. No line end is added for a log that lacks
  // one, so "one" is followed at once by "Guest".
  const Case cases[] = {
      {"lines", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"no line end", "one", "one"},
      {"final Ctrl-Z replaced", "one\r\n\x1A", "one\r\n"},
      {"Ctrl-Z outside the last 128 bytes", thousand, thousand},
  };
  for (const auto& c : cases) {
    Host host;
    host.dos.add_file("C:\\WORK\\QUIBREL.LOG", c.before);
    ASSERT_EQ(host.run(), 0) << c.what;
    EXPECT_EQ(host.log(), c.after_prefix + "Guest uploaded FILE.ZIP at 14:03:27 on 03-15-1999\r\n")
        << c.what;
  }
}

TEST(Run, CtrlZInsideTheWindowIsOverwrittenWithoutShortening) {
  Host host;
  // 3 + 1 + 100 = 104 bytes, so the Ctrl-Z lies within the last 128 and is found.
  host.dos.add_file("C:\\WORK\\QUIBREL.LOG", "old\x1A" + std::string(100, 'z'));
  ASSERT_EQ(host.run(), 0);
  std::string line = "Guest uploaded FILE.ZIP at 14:03:27 on 03-15-1999\r\n";
  // The line is 51 bytes long. Its first byte replaces the Ctrl-Z and the other 50 replace that
  // many of the 100 following bytes. The 50 left over stay, and the file keeps its 104 bytes.
  EXPECT_EQ(host.log(), "old" + line + std::string(100 - line.size() + 1, 'z'));
}

TEST(Run, ReadOnlyLogIsRefusedAndLeftAlone) {
  Host host;
  host.dos.add_file("C:\\WORK\\QUIBREL.LOG", "kept\r\n", true);
  EXPECT_EQ(host.run(), 255);
  EXPECT_EQ(host.dos.console().rfind(report_of("Path/File access error"), 0), 0u);
  EXPECT_EQ(host.log(), "kept\r\n");
}

TEST(Run, FailedWriteLeavesTheLogAsItWas) {
  // The line goes out in one write at the close, however long. Whatever DOS took of it is
  // taken back.
  const std::string long_upload = "q.cfg c:\\up\\" + std::string(60, 'f') + ".zip";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the log's bytes, or no log
    std::string tail;
    std::optional<size_t> room;         // bytes the disk still takes
    bool write_fails = false;           // DOS answers the write with an error instead
    std::string report;
  };
  // The room decides where the write stops: 0 takes nothing, the other values stop it partway. In
  // the Ctrl-Z cases the line goes over existing bytes, so cutting the file back to its old length
  // is not enough: the Ctrl-Z and "tail" must be put back too.
  const Case cases[] = {
      {"short line, full at once", "old\r\n", "q.cfg x", 0, false, "Disk full"},
      {"short line, full midway", "old\r\n", "q.cfg x", 10, false, "Disk full"},
      {"long line, full early", "old\r\n", long_upload, 30, false, "Disk full"},
      {"long line, full late", "old\r\n", long_upload, 90, false, "Disk full"},
      {"over a Ctrl-Z", "old\r\n\x1A" "tail", long_upload, 3, false, "Disk full"},
      {"over a Ctrl-Z, at the close", "old\r\n\x1A" "tail", long_upload, 85, false, "Disk full"},
      {"new log", std::nullopt, "q.cfg x", 10, false, "Disk full"},
      {"write error", "old\r\n", long_upload, std::nullopt, true, "Path/File access error"},
  };
  for (const Case& c : cases) {
    Host host;
    if (c.before) host.dos.add_file("C:\\WORK\\QUIBREL.LOG", *c.before);
    host.dos.set_command_tail(c.tail);
    host.dos.set_disk_space(c.room);
    int writes = 0;
    if (c.write_fails) {  // a part of the line went in before the error
      host.faulty.on_write([&](dos::Handle, size_t asked) -> std::optional<dos::Answer<uint16_t>> {
        // Only the first write that carries data fails. Writes of zero bytes, with which DOS cuts
        // a file to the current position, and all later writes pass through, so the run can still
        // restore the log.
        if (asked == 0 || ++writes > 1) return std::nullopt;
        // Replaces the log's content with the old bytes and a piece of the line, as if DOS had
        // written some of it before failing.
        host.dos.add_file("C:\\WORK\\QUIBREL.LOG", c.before.value_or("") + "Guest up");
        return dos::Answer<uint16_t>(0, dos::error_access_denied);
      });
    }
    EXPECT_EQ(host.run(), 255) << c.what;
    EXPECT_EQ(host.dos.console().rfind(report_of(c.report), 0), 0u) << c.what << host.dos.console();
    // Where there was no log before, none of the line's bytes may remain.
    EXPECT_EQ(host.log(), c.before.value_or("")) << c.what;
    // The error ends the run, yet the log and the other files must still be closed.
    EXPECT_EQ(host.dos.open_handles(), 0) << c.what;
  }
}

}  // namespace
