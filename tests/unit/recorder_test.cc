// The recorder's own rules: words, names, the base name, time and date, the caller's
// name, the configuration lines, and the keyboard between statements.
#include <gtest/gtest.h>

#include "runtime/startup.h"
#include "support.h"

namespace {

using recorder::WordList;
using testing_support::Host;

TEST(Words, SplitAtBlanksAndTabs) {
  struct Case {
    std::string tail;
    int16_t count;
    std::vector<std::string> words;
  };
  // Blanks and tabs separate words; quotes do not group, and LF and form feed stay inside a word.
  // A NUL or CR ends the text, so what follows it is lost. Only the first five words are taken: of
  // seven, f and g are dropped and the count is 5. Letters become capitals, but the byte 0xE9
  // stays as it is.
  const Case cases[] = {
      {"", 0, {}},
      {" \t  \t", 0, {}},
      {" cfg.txt\t c:\\up\\file.zip ", 2, {"CFG.TXT", "C:\\UP\\FILE.ZIP"}},
      {"one", 1, {"ONE"}},
      {"a b c d e f g", 5, {"A", "B", "C", "D", "E"}},
      {"\"my file.zip\"", 2, {"\"MY", "FILE.ZIP\""}},
      {"\xE9t\xE9 x\ny\fz", 2, {"\xE9T\xE9", "X\nY\fZ"}},
      {std::string("ab\0cd ef", 8), 1, {"AB"}},
      {"ab\rcd ef", 1, {"AB"}},
      {"\tlead", 1, {"LEAD"}},
  };
  for (const Case& c : cases) {
    Host host;
    runtime::Runtime rt(host.dos);
    WordList list;
    // A value that no split can give, so a call that leaves the count unset is noticed.
    int16_t count = -1;
    recorder::split_words(rt, runtime::command_text_of(c.tail), count, list, 5);
    EXPECT_EQ(count, c.count) << c.tail;
    // Words are stored from slot 1. Slot 0 and the slots after the last word must be empty.
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(list[i], i >= 1 && i <= c.words.size() ? c.words[i - 1] : "") << c.tail << " slot " << i;
  }
}

TEST(Words, CommandTextTakesNothingBeyondTheTailArea) {
  std::string tail(200, 'a');
  EXPECT_EQ(runtime::command_text_of(tail), std::string(126, 'A'));
  // Only leading blanks are removed here. The tab stops the trimming and stays in the text, and
  // split_words deals with it later.
  EXPECT_EQ(runtime::command_text_of("  \tx"), "\tX");
}

TEST(LogEntry, BaseName) {
  struct Case {
    const char* upload;
    const char* base;
  };
  // The base name is what follows the last backslash. A slash or a drive colon does not separate,
  // so those names come back whole, and a path that ends in a backslash gives an empty name.
  const Case cases[] = {
      {"C:\\UP\\FILE.ZIP", "FILE.ZIP"}, {"FILE.ZIP", "FILE.ZIP"}, {"C:\\UP\\", ""},
      {"A:FILE.ZIP", "A:FILE.ZIP"},     {"C:/UP/FILE.ZIP", "C:/UP/FILE.ZIP"},
      {"C:\\UP\\\\FILE.ZIP", "FILE.ZIP"}, {"", ""}, {"\\", ""},
  };
  for (const Case& c : cases) {
    Host host;
    runtime::Runtime rt(host.dos);
    EXPECT_EQ(recorder::base_name_of(rt, c.upload), c.base) << c.upload;
  }
  Host host;
  runtime::Runtime rt(host.dos);
  EXPECT_EQ(recorder::count_char(rt, "A\\B\\\\C", "\\"), 3);
  EXPECT_EQ(recorder::count_char(rt, "", "\\"), 0);
  EXPECT_EQ(recorder::count_char(rt, "ABA", "A"), 2);
}

TEST(LogEntry, TimeCarriesTheHundredths) {
  struct Case {
    int hour, minute, second, hundredths;
    const char* text;
  };
  // From 50 hundredths on, the time goes up to the next second, and the carry can run through
  // minutes and hours: 10:59:59.75 gives 11:00:00. At the end of the day it stops at 24:00:00 and
  // does not go back to zero.
  const Case cases[] = {
      {9, 5, 3, 10, "09:05:03"},  {10, 15, 42, 49, "10:15:42"}, {10, 15, 42, 50, "10:15:43"},
      {10, 59, 59, 75, "11:00:00"}, {23, 59, 59, 50, "24:00:00"}, {0, 0, 0, 0, "00:00:00"},
  };
  for (const Case& c : cases) {
    Host host;
    host.dos.set_clock_readings({{2026, 1, 1, c.hour, c.minute, c.second, c.hundredths}});
    runtime::Runtime rt(host.dos);
    EXPECT_EQ(runtime::time_text(rt), c.text);
  }
}

TEST(LogEntry, Date) {
  struct Case {
    int year, month, day;
    const char* text;
  };
  // The order is month, day, year. Month and day are padded to two digits, and the year has four
  // in each century tried here.
  const Case cases[] = {
      {1999, 3, 5, "03-05-1999"}, {2000, 1, 1, "01-01-2000"}, {2099, 12, 31, "12-31-2099"},
      {1980, 1, 1, "01-01-1980"}, {2100, 1, 1, "01-01-2100"}, {2226, 7, 4, "07-04-2226"},
  };
  for (const Case& c : cases) {
    Host host;
    host.dos.set_clock_readings({{c.year, c.month, c.day, 0, 0, 0, 0}});
    runtime::Runtime rt(host.dos);
    EXPECT_EQ(runtime::date_text(rt), c.text);
  }
}

TEST(LogEntry, MidnightBetweenTheTwoReadings) {
  Host host;
  // The time is taken from the first reading and the date from the second. 23:59:59.60 rounds to
  // 24:00:00, and by then the clock shows the next day, so the line joins 24:00:00 with 12-22.
  host.dos.set_clock_readings({{2026, 12, 21, 23, 59, 59, 60}, {2026, 12, 22, 0, 0, 0, 1}});
  ASSERT_EQ(host.run(), 0);
  EXPECT_EQ(host.log(), "Guest uploaded FILE.ZIP at 24:00:00 on 12-22-2026\r\n");
}

TEST(Lookup, CallerName) {
  struct Case {
    std::string line;
    std::string name;
  };
  // The name ends at a line feed, is cut to 30 characters and loses its outer blanks. The final
  // trim has to follow the cut: 29 letters, a blank and more text are cut to 30 characters, and
  // that last blank must still go. Tabs are not trimmed. The line feed matters because read_line
  // keeps a lone LF inside a line.
  const Case cases[] = {
      {"  JOHN SMITH   ", "JOHN SMITH"},
      {std::string(29, 'a') + " " + std::string(10, 'b'), std::string(29, 'a')},
      {std::string(40, 'c'), std::string(30, 'c')},
      {"\tTAB ", "\tTAB"},
      {"", ""},
      {"a\nb\n", "a"},                      // a line feed ends the name
      {"  Ann  \nBob", "Ann"},
      {"\n" + std::string(40, 'x'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder::caller_name_of(c.line), c.name);
  // Unlike a printed integer, this text has no blanks around it, so it can stand inside a file
  // name such as WHOSON.1.
  EXPECT_EQ(recorder::node_text(0), "0");
  EXPECT_EQ(recorder::node_text(-32768), "-32768");
}

TEST(Run, ConfigurationLinesAndCallers) {
  struct Case {
    const char* what;
    std::string config;
    std::string who_is_on_name;  // where the who-is-on file lies
    std::string who_is_on;
    std::string tail;
    std::string line;  // the log line up to " at "
  };
  // The first word of the tail names the configuration file and the second the upload. A backslash
  // is added to a configured directory only when it has none, and an empty line therefore leads to
  // the root. In the log, control bytes other than tab, and 0x7F, appear as question marks, while
  // 0xE9 and 0xFF pass unchanged.
  const Case cases[] = {
      {"backslash kept", "C:\\BBS\\\r\nC:\\BBS\\\r\n", "C:\\BBS\\MWORK\\WHOSON.1", "Al\r\n", "q.cfg x",
       "Al uploaded X"},
      {"five lines, second without line end", "C:\\BBS\r\nC:\\BBS\r\n3\r\n4\r\n5", "C:\\BBS\\MWORK\\WHOSON.1",
       "Al", "q.cfg x", "Al uploaded X"},
      {"last line without line end", "C:\\BBS\r\nC:\\BBS", "C:\\BBS\\MWORK\\WHOSON.1", "Al", "q.cfg x",
       "Al uploaded X"},
      {"empty line is the root", "\r\n\r\n", "C:\\MWORK\\WHOSON.1", "Root\r\n", "q.cfg", "Root uploaded "},
      {"one word logs an empty name", "C:\\BBS\r\nC:\\BBS\r\n", "C:\\BBS\\MWORK\\WHOSON.1", "Al\r\n", "q.cfg",
       "Al uploaded "},
      {"seven words", "C:\\BBS\r\nC:\\BBS\r\n", "C:\\BBS\\MWORK\\WHOSON.1", "Al\r\n", "q.cfg b c d e f g",
       "Al uploaded B"},
      {"empty caller", "C:\\BBS\r\nC:\\BBS\r\n", "C:\\BBS\\MWORK\\WHOSON.1", "\r\nx\r\n", "q.cfg z",
       " uploaded Z"},
      {"LF-only who-is-on file", "C:\\BBS\r\nC:\\BBS\r\n", "C:\\BBS\\MWORK\\WHOSON.1", "Ann\nBob\n", "q.cfg z",
       "Ann uploaded Z"},
      {"control bytes shown as ?", "C:\\BBS\r\nC:\\BBS\r\n", "C:\\BBS\\MWORK\\WHOSON.1",
       "\x07" "Bell\tTab\x7F\x1B[0m\xE9\r\n", "q.cfg c:\\up\\a\x1A" "b\x1B[31m\x01\x7F\xFF.zip",
       "?Bell\tTab??[0m\xE9 uploaded A?B?[31M??\xFF.ZIP"},
  };
  for (const Case& c : cases) {
    Host host;
    host.dos.add_file("C:\\WORK\\Q.CFG", c.config);
    // The case with empty configuration lines looks for its files from the root, so a node record
    // has to lie there as well.
    host.dos.add_file("C:\\NODE.DAT", testing_support::node_record(1));
    host.dos.add_file(c.who_is_on_name, c.who_is_on);
    host.dos.set_command_tail(c.tail);
    EXPECT_EQ(host.run(), 0) << c.what << host.dos.console();
    EXPECT_EQ(host.log(), c.line + " at 14:03:27 on 03-15-1999\r\n") << c.what;
  }
  Host blank;  // a blank at the end of a line keeps it, and a backslash follows
  blank.dos.add_file("C:\\WORK\\Q.CFG", "C:\\BBS \r\nC:\\BBS\r\n");
  EXPECT_EQ(blank.run(), 255);
  EXPECT_NE(blank.dos.console().find("Path not found"), std::string::npos);
  const auto& calls = blank.faulty.calls();
  // The recorded open shows the path as it was built, with the blank kept before the added
  // backslash.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "3D C:\\BBS \\NODE.DAT 40 create"), calls.end());
}

TEST(Run, WhoIsOnFileEmptyOrEndingAtOnce) {
  for (std::string bytes : {"", "\x1A" "Name\r\n"}) {
    Host host;
    host.dos.add_file("C:\\BBS\\MWORK\\WHOSON.1", bytes);
    EXPECT_EQ(host.run(), 255);
    // Searching backwards from position 0 can match only at the start, so this tests how the
    // message begins and leaves its ending open.
    EXPECT_EQ(host.dos.console().rfind("\r\nInput past end of file in ", 0), 0u);
    EXPECT_EQ(host.log(), "");  // the log is opened after the who-is-on file is read
  }
}

TEST(Run, DosBefore3RefusesTheSharedOpen) {
  Host host;
  // 2.11 passes the start-up check, which asks for 2.10 or later, so the run gets as far as the
  // shared open and fails there.
  host.dos.set_version({2, 11});
  EXPECT_EQ(host.run(), 255);
  EXPECT_EQ(host.dos.console().rfind("\r\nFeature unavailable in ", 0), 0u);
}

TEST(Run, StartUpUnderOldDos) {
  Host two;
  two.dos.set_version({2, 0});
  EXPECT_EQ(two.run(), 255);
  EXPECT_EQ(two.dos.console(), "\r\nrun-time error R6004\r\n- DOS 2.10 or later required");
  // Version 1.10 ends differently from 2.0: no message, and exit code 0.
  Host one;
  one.dos.set_version({1, 10});
  EXPECT_EQ(one.run(), 0);
  EXPECT_EQ(one.dos.console(), "");
}

TEST(Keyboard, BreakEndsTheRunWithExitCode0) {
  Host host;
  // Each statement check takes one entry, whose flags stand for break, pause and printer switch in
  // that order. The break therefore comes at the third check, before the log file is created.
  host.dos.set_key_requests({{}, {}, {true, false, false}});
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(host.dos.console(), "*Break*");  // standard output redirected: no prompt
  EXPECT_FALSE(host.dos.has_file("C:\\WORK\\QUIBREL.LOG"));
  EXPECT_FALSE(host.dos.watching());
  EXPECT_FALSE(host.dos.keys_taken());
}

TEST(Keyboard, StartUpTakesTheKeysAndTheEndingGivesThemBack) {
  for (bool too_old : {false, true}) {
    Host host;
    if (too_old) host.dos.set_version({2, 0});  // ends at the version check, before anything is taken
    runtime::Runtime rt(host.faulty);
    // start_up returns an exit code when the run must end at once and nullopt when it may go on.
    EXPECT_EQ(runtime::start_up(rt), too_old ? std::optional(255) : std::nullopt);
    EXPECT_EQ(host.dos.keys_taken(), !too_old) << "before the first statement check";
    EXPECT_FALSE(host.dos.watching());
    // Called after a refused start as well, when no keys were taken, so giving back has to work
    // with nothing to return.
    runtime::give_back_startup(rt);
    EXPECT_FALSE(host.dos.keys_taken());
  }
}

TEST(Keyboard, BreakAfterTheLinePrintedStillWritesIt) {
  Host probe;  // counts the statement checks of a whole run
  // Each check uses up one empty entry, so the number missing after the run is the number of
  // checks. This works only while a run makes fewer than 1000 of them.
  probe.dos.set_key_requests(std::deque<dos::KeyRequests>(1000));
  ASSERT_EQ(probe.run(), 0);
  size_t checks = 1000 - probe.dos.key_requests_left();

  Host late;  // the break lands on the last check, after the log line was printed
  std::deque<dos::KeyRequests> requests(checks - 1);
  requests.push_back({true, false, false});
  late.dos.set_key_requests(requests);
  // Giving standard output the same device word as standard input makes it count as the terminal,
  // so the prompt is shown.
  late.dos.set_output_word(late.dos.device_info(dos::standard_input).value);
  EXPECT_EQ(late.run(), 0);
  // The log line may still be in the channel's buffer when the break comes, so the ending must
  // write it out.
  EXPECT_EQ(late.log(), "Guest uploaded FILE.ZIP at 14:03:27 on 03-15-1999\r\n");
  EXPECT_EQ(late.dos.console(), "*Break*\r\nHit any key to return to system\r\n");
}

TEST(Keyboard, PauseHoldsAndPrinterSwitchCopies) {
  Host host;
  host.dos.set_command_tail("");
  host.dos.set_output_word(host.dos.device_info(dos::standard_input).value);
  // The pause comes at the first check and the printer switch at the second, both before the usage
  // text starts, as the printer must receive the whole of it.
  host.dos.set_key_requests({{false, true, false}, {false, false, true}});
  EXPECT_EQ(host.run(), 0);
  EXPECT_EQ(host.faulty.calls().front(), "pause");
  std::string copied;  // every character given to the screen; the line end is CR
  for (char c : std::string(testing_support::usage_screen_bytes))
    if (c != '\n') copied += c;
  EXPECT_EQ(host.dos.printer(), copied);
  EXPECT_EQ(host.dos.display(), testing_support::usage_screen_bytes);
}

}  // namespace
