// File channels over the in-memory DOS: the open table for each of the program's four
// opens, the critical-error table, the failures after opening, numbers and closing.
#include <gtest/gtest.h>

#include <functional>

#include "support/faulty_services.h"
#include "support/memory_services.h"
#include "support/test_step.h"
#include "runtime/channels.h"
#include "runtime/print.h"
#include "runtime/runtime.h"

namespace {

using testing_support::test_step;
using runtime::AccessMode;
using runtime::OpenMode;
using runtime::RunError;
using runtime::SharingMode;
using Opened = std::optional<dos::Answer<dos::Handle>>;

// Runs one step and turns its outcome into a number the tests can compare: the code of the
// RunError it throws, or 0 when it returns. Other exceptions, a ProcessExit for one, pass through
// and fail the test.
uint16_t error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const RunError& e) {
    return e.code;
  }
  return 0;
}

// One open statement with what it asks for, and in open_byte the access and sharing byte its first
// DOS open must carry. A record length of -1 is accepted, while 0 and -2 are refused with error 5
// (see ChecksBeforeDos).
struct Use {
  const char* what;
  const char* name;
  OpenMode mode;
  AccessMode access;
  SharingMode sharing;
  int16_t record_length;
  uint8_t open_byte;
};

// Tests pick entries by position: uses[1] is the random open and uses[3] the append, so new
// entries belong at the end. In the last column the low bits are the access (0 read, 2 read and
// write) and 0x40 is the sharing mode that denies nothing to others.
const Use uses[] = {
    {"configuration", "C:\\Q.CFG", OpenMode::input, AccessMode::not_given, SharingMode::not_given, -1, 0x00},
    {"node.dat", "C:\\NODE.DAT", OpenMode::random, AccessMode::read, SharingMode::shared, 256, 0x40},
    {"who-is-on", "C:\\WHOSON.1", OpenMode::input, AccessMode::read, SharingMode::shared, 30, 0x40},
    {"log", "C:\\QUIBREL.LOG", OpenMode::append, AccessMode::not_given, SharingMode::not_given, 80, 0x02},
};

// The channel number is fixed at 1, which is why the tests look for the result with find(1).
void open_use(runtime::Runtime& rt, const Use& use) {
  runtime::open_channel(rt, use.name, 1, use.record_length, use.mode, use.access, use.sharing, test_step);
}

// Expected result of the first open's DOS answer; 0 means "created and opened".
struct Row {
  // The answer to the first open, with the extended error DOS reports beside it. The extended code
  // matters for answer 5: with 0x20 or 0x21 the open ends in 70, with 5 in 75.
  uint16_t dos_error;
  uint16_t extended;
  // The expected error for each open mode; a test takes the column that matches its use.
  uint16_t input, random, append;
};

// Crosses the four uses with the eight DOS answers, each pair on a fresh disk without files. An
// answer of 2 therefore sends random and append on to create the file and open it again, while
// input ends in 53.
TEST(OpenChannel, EveryRowOfTheOpenTable) {
  const Row rows[] = {
      {2, 0, 53, 0, 0},
      {3, 0, 76, 76, 76},
      {4, 0, 67, 67, 67},
      {5, 0x20, 70, 70, 70},  // the append retry answers 5 too: access_error
      {5, 0x21, 70, 70, 70},
      {5, 5, 75, 75, 75},
      {12, 0, 53, 75, 75},
      {0x20, 0, 53, 75, 75},
  };
  for (const Use& use : uses) {
    for (const Row& row : rows) {
      dos::MemoryServices dos;
      dos::FaultyServices faulty(dos);
      faulty.set_extended_error(row.extended);
      int first = 0;
      faulty.on_open([&](const std::string&, uint8_t byte) -> Opened {
        // Just the first open is held to the table's byte, because the append's retry after a
        // refusal asks for another one.
        EXPECT_TRUE(first > 0 || byte == use.open_byte) << use.what;
        // Error 5 is given to every open, so the append's write-only retry is refused as well.
        // With other errors the first open alone fails and later ones reach the memory disk: after
        // a 2 the second open finds the file just created.
        if (first++ == 0 || (row.dos_error == 5)) return dos::Answer<dos::Handle>(0, row.dos_error);
        return std::nullopt;
      });
      runtime::Runtime rt(faulty);
      uint16_t expected = use.mode == OpenMode::input    ? row.input
                          : use.mode == OpenMode::random ? row.random
                                                         : row.append;
      EXPECT_EQ(error_of([&] { open_use(rt, use); }), expected)
          << use.what << " DOS error " << row.dos_error << " extended " << row.extended;
      // A failed open must leave no entry in the channel table, or its number would stay taken.
      EXPECT_EQ(rt.channels.find(1) != nullptr, expected == 0) << use.what;
      if (expected == 0) {
        EXPECT_TRUE(dos.has_file(use.name)) << use.what;
        EXPECT_EQ(dos.open_handles(), 1) << use.what;  // the created handle was closed
      } else {
        EXPECT_EQ(dos.open_handles(), 0) << use.what;
      }
    }
  }
}

// A write-only open that succeeds doesn't rescue the append: its handle is closed again, no
// channel is left and the statement still ends in 75.
TEST(OpenChannel, AppendRetriesWriteOnlyOnAccessDenied) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  dos.add_file("C:\\QUIBREL.LOG", "x");
  std::vector<uint8_t> bytes;
  // Records the byte of each open in order, so the final comparison also proves that there is no
  // third attempt.
  faulty.on_open([&](const std::string&, uint8_t byte) -> Opened {
    bytes.push_back(byte);
    if (byte == 0x02) return dos::Answer<dos::Handle>(0, 5);
    return std::nullopt;  // the write-only open succeeds
  });
  runtime::Runtime rt(faulty);
  EXPECT_EQ(error_of([&] { open_use(rt, uses[3]); }), 75);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x02, 0x01}));
  EXPECT_EQ(dos.open_handles(), 0);
  EXPECT_EQ(rt.channels.find(1), nullptr);
}

// Each open of the log, the retry and the one after creating included, tells DOS that a
// missing log is created.
TEST(OpenChannel, WriteOnlyRetryThatFindsNoFileCreatesAndOpensAsAsked) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  int opens = 0;
  // The answers go by count. The first, 5, leads to the write-only retry; the second, 2, leads to
  // the create; the third open reaches the disk and finds the new file. That last open must ask
  // for 02 again and not keep the retry's 01.
  faulty.on_open([&](const std::string&, uint8_t) -> Opened {
    ++opens;
    if (opens == 1) return dos::Answer<dos::Handle>(0, 5);
    if (opens == 2) return dos::Answer<dos::Handle>(0, 2);
    return std::nullopt;
  });
  runtime::Runtime rt(faulty);
  EXPECT_EQ(error_of([&] { open_use(rt, uses[3]); }), 0);
  // Keeps the opens (3D) and creates (3C) alone, so that other DOS calls made on the way don't
  // disturb the comparison of their order.
  std::vector<std::string> calls;
  for (const auto& call : faulty.calls())
    if (call.starts_with("3D ") || call.starts_with("3C ")) calls.push_back(call);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "3D C:\\QUIBREL.LOG 02 create", "3D C:\\QUIBREL.LOG 01 create",
                       "3C C:\\QUIBREL.LOG", "3D C:\\QUIBREL.LOG 02 create"}));
}

// Follows a missing file through its two later steps, the create and the second open, and lets one
// of them fail in each case. Whatever fails, no handle may stay open.
TEST(OpenChannel, CreateAndSecondOpenFailures) {
  struct Case {
    const char* what;
    uint16_t create_error;  // 0: the create succeeds
    uint16_t extended;
    // Answer of the opens after the create; 0 lets them through to the memory disk.
    uint16_t reopen_error;
    uint16_t random, append;
  };
  const Case cases[] = {
      {"directory full", 5, 0x52, 0, 67, 67},
      {"create refused", 5, 5, 0, 75, 75},
      {"create not found", 2, 0, 0, 53, 53},
      {"create other", 3, 0, 0, 75, 75},
      {"reopen not found", 0, 0, 2, 53, 53},
      {"reopen refused", 0, 0x20, 5, 70, 70},
      {"reopen other", 0, 0, 3, 75, 75},
  };
  for (const Case& c : cases) {
    // The random and the append use alone get this far: for input a missing file already ends in
    // 53, as the first row of the open table shows.
    for (const Use* use : {&uses[1], &uses[3]}) {
      dos::MemoryServices dos;
      dos::FaultyServices faulty(dos);
      faulty.set_extended_error(c.extended);
      int opens = 0;
      faulty.on_open([&](const std::string&, uint8_t) -> Opened {
        ++opens;
        // "File not found" on the first open is what leads to the create.
        if (opens == 1) return dos::Answer<dos::Handle>(0, 2);
        // Later opens all get the same answer, so in the "reopen refused" case a further attempt
        // by the append would fail in the same way.
        if (c.reopen_error) return dos::Answer<dos::Handle>(0, c.reopen_error);
        return std::nullopt;
      });
      faulty.on_create([&](const std::string&) -> Opened {
        if (c.create_error) return dos::Answer<dos::Handle>(0, c.create_error);
        return std::nullopt;
      });
      runtime::Runtime rt(faulty);
      uint16_t expected = use->mode == OpenMode::random ? c.random : c.append;
      EXPECT_EQ(error_of([&] { open_use(rt, *use); }), expected) << c.what << " " << use->what;
      EXPECT_EQ(dos.open_handles(), 0) << c.what;
      if (c.create_error == 0) {
        EXPECT_TRUE(dos.has_file(use->name)) << "the created file remains";
      }
    }
  }
}

// When DOS reports a critical error, that record decides the result. The same code can give two
// errors depending on the flag beside it: not ready is 71 with false and 24 with true, unknown
// media 72 and 57. An extended code of 0x20 or 0x21 turns a general failure into 70.
TEST(OpenChannel, CriticalErrorTable) {
  struct Case {
    dos::Critical critical;
    uint16_t error;
  };
  const Case cases[] = {
      {{dos::critical_write_protected, false, 0}, 70},
      {{dos::critical_general_failure, false, 0x20}, 70},
      {{dos::critical_general_failure, false, 0x21}, 70},
      {{dos::critical_unknown_unit, false, 0}, 68},
      {{dos::critical_out_of_paper, true, 0}, 27},
      {{dos::critical_write_fault, false, 0}, 25},
      {{dos::critical_not_ready, false, 0}, 71},
      {{dos::critical_not_ready, true, 0}, 24},
      {{dos::critical_unknown_media, false, 0}, 72},
      {{dos::critical_unknown_media, true, 0}, 57},
      {{dos::critical_read_fault, false, 0}, 57},
  };
  for (const Use& use : uses) {
    for (const Case& c : cases) {
      dos::MemoryServices dos;
      dos::FaultyServices faulty(dos);
      faulty.on_open([&](const std::string&, uint8_t) -> Opened {
        // The plain error code is 0x53 in every case, so the differing results can only come from
        // the critical record passed with it.
        return dos::Answer<dos::Handle>(0, 0x53, c.critical);
      });
      runtime::Runtime rt(faulty);
      EXPECT_EQ(error_of([&] { open_use(rt, use); }), c.error) << use.what;
      const auto& calls = faulty.calls();
      bool reset = std::find(calls.begin(), calls.end(), "0D") != calls.end();
      // Call 0D is the disk reset. It is expected after a write-protect error without an extended
      // code and must be absent in the other cases, including the general failures that end in the
      // same 70.
      EXPECT_EQ(reset, c.critical.code == dos::critical_write_protected && c.critical.extended == 0);
    }
  }
}

// Opens refused for their arguments or for what is already open. The order of the checks shows
// where two faults meet: "C:\A*" with number 0 gives 64 for the name, while "C:\A" with number 0
// gives 52.
TEST(OpenChannel, ChecksBeforeDos) {
  struct Case {
    const char* what;
    std::string name;
    int16_t number, record_length;
    OpenMode mode;
    AccessMode access;
    // The major DOS version the machine reports; with 2, an open that states an access mode ends
    // in 73.
    uint8_t major;
    uint16_t error;
  };
  const Case cases[] = {
      {"number above 255", "C:\\A", 256, -1, OpenMode::input, AccessMode::not_given, 6, 52},
      {"negative number", "C:\\A", -1, -1, OpenMode::input, AccessMode::not_given, 6, 52},
      {"access under DOS 2", "C:\\A", 1, -1, OpenMode::input, AccessMode::read, 2, 73},
      {"empty name", "", 1, -1, OpenMode::input, AccessMode::not_given, 6, 52},
      {"number 0", "C:\\A", 0, -1, OpenMode::input, AccessMode::not_given, 6, 52},
      {"bad name before number 0", "C:\\A*", 0, -1, OpenMode::input, AccessMode::not_given, 6, 64},
      {"already open", "C:\\B", 7, -1, OpenMode::input, AccessMode::not_given, 6, 55},
      {"record length 0", "C:\\A", 1, 0, OpenMode::input, AccessMode::not_given, 6, 5},
      {"record length -2", "C:\\A", 1, -2, OpenMode::input, AccessMode::not_given, 6, 5},
      {"reading the appended file", "C:\\LOG", 1, -1, OpenMode::input, AccessMode::not_given, 6, 55},
      {"appending twice", "C:\\LOG", 1, -1, OpenMode::append, AccessMode::not_given, 6, 55},
      {"appending to a read file", "C:\\B", 1, -1, OpenMode::append, AccessMode::not_given, 6, 55},
      {"PIPE", "pipe:", 1, -1, OpenMode::input, AccessMode::not_given, 6, 80},
      {"KYBD for output", "KYBD:", 1, -1, OpenMode::append, AccessMode::not_given, 6, 54},
      {"SCRN for input", "scrn:", 1, -1, OpenMode::input, AccessMode::not_given, 6, 54},
      {"CONS for random", "CONS:", 1, -1, OpenMode::random, AccessMode::not_given, 6, 54},
      {"LPT2 for input", "LPT2:", 1, -1, OpenMode::input, AccessMode::not_given, 6, 54},
  };
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    dos.set_version({c.major, 0});
    dos.add_file("C:\\A", "");
    dos.add_file("C:\\B", "");
    dos.add_file("C:\\LOG", "");
    runtime::Runtime rt(dos);
    // Sets up the conflicts the table relies on: B is open for input as 7 and LOG for append as 8.
    // The DOS 2 case needs neither and skips them. Error 55 then comes from reusing number 7, from
    // opening LOG a second time, or from appending to B.
    if (c.major >= 3) {
      runtime::open_channel(rt, "C:\\B", 7, -1, OpenMode::input, {}, {}, test_step);
      runtime::open_channel(rt, "C:\\LOG", 8, -1, OpenMode::append, {}, {}, test_step);
    }
    // Counted after the setup, so the later check proves that a refused open neither adds a
    // channel nor closes one of the two open already.
    size_t opened = rt.channels.all().size();
    EXPECT_EQ(error_of([&] {
                runtime::open_channel(rt, c.name, c.number, c.record_length, c.mode, c.access, {}, test_step);
              }),
              c.error)
        << c.what;
    EXPECT_EQ(rt.channels.all().size(), opened) << c.what;
  }
}

TEST(OpenChannel, SystemDevicesOpenInTheirModes) {
  dos::MemoryServices dos;
  // A device word of 0 lacks the character-device bit, so standard output looks like a disk file.
  // Together with output_redirected below, this makes text for SCRN: leave through handle 1
  // instead of the console.
  dos.set_output_word(0);
  runtime::Runtime rt(dos);
  rt.output_redirected = true;
  runtime::open_channel(rt, "SCRN:", 1, -1, OpenMode::random, {}, {}, test_step);
  // SCRN: accepts random but is kept as an output channel, whereas CONS: refuses random with 54
  // (see ChecksBeforeDos).
  EXPECT_EQ(rt.channels.find(1)->open_mode, OpenMode::output);
  runtime::select_print_channel(rt, 1, test_step);
  runtime::print_text(rt, "on screen", runtime::Separator::end_of_statement, test_step);
  EXPECT_EQ(dos.redirected_output(), "on screen\r\n");
  runtime::open_channel(rt, "KYBD:", 2, -1, OpenMode::input, {}, {}, test_step);
  runtime::open_channel(rt, "LPT1:", 3, -1, OpenMode::output, {}, {}, test_step);
  EXPECT_TRUE(rt.channels.find(3)->is_device);
  runtime::select_print_channel(rt, 3, test_step);
  runtime::print_text(rt, "paper", runtime::Separator::end_of_statement, test_step);
  EXPECT_EQ(dos.printer(), "paper\r\n");
  // Closes the screen, keyboard and printer channels together; no handle may remain from any of
  // them.
  runtime::close_all_channels(rt, test_step);
  EXPECT_EQ(dos.open_handles(), 0);
}

TEST(OpenChannel, DeviceNamesGoRawAndAppendBecomesOutput) {
  dos::MemoryServices dos;
  dos.add_directory("C:\\ANY");  // a device name stands in a directory that is there
  dos::FaultyServices faulty(dos);
  runtime::Runtime rt(faulty);
  // The extension doesn't stop NUL.TXT from being taken as the device NUL. The record length of 80
  // isn't used for the buffer either, which is one byte for this channel.
  runtime::open_channel(rt, "C:\\ANY\\NUL.TXT", 1, 80, OpenMode::append, {}, {}, test_step);
  runtime::Channel* channel = rt.channels.find(1);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->is_device);
  EXPECT_EQ(channel->open_mode, OpenMode::output);
  EXPECT_EQ(channel->buffer.size(), 1u);
  // The call reads as function 4401 on handle 5, the first after the five standard ones, with word
  // A4: 80 for a device, 20 for raw mode and 04 for NUL.
  EXPECT_EQ(faulty.calls().back(), "4401 5 A4");  // raw bit set, high byte cleared

  // The second half refuses the switch to raw mode. By then DOS has opened the device, so the
  // failed open has to close the handle again as well as end in 57.
  dos::MemoryServices failing;
  dos::FaultyServices refusing(failing);
  refusing.on_set_device_info([](dos::Handle, uint16_t) {
    return std::optional(dos::Answer<dos::Unit>({}, 5));
  });
  runtime::Runtime rt2(refusing);
  EXPECT_EQ(error_of([&] { runtime::open_channel(rt2, "NUL", 1, -1, OpenMode::input, {}, {}, test_step); }), 57);
  EXPECT_EQ(rt2.channels.find(1), nullptr);
  EXPECT_EQ(failing.open_handles(), 0);
}

// The next free number is the lowest unused one, not the highest plus one: with 1 and 3 open it is
// 2, and once 1 is closed it is 1 again although 3 stays open. The same file may be open on two
// input channels at once.
TEST(Channels, NumbersAreFreeAgainAfterClosing) {
  dos::MemoryServices dos;
  dos.add_file("C:\\A", "");
  runtime::Runtime rt(dos);
  EXPECT_EQ(runtime::next_free_file_number(rt), 1);
  runtime::open_channel(rt, "C:\\A", 1, -1, OpenMode::input, {}, {}, test_step);
  runtime::open_channel(rt, "C:\\A", 3, -1, OpenMode::input, {}, {}, test_step);
  EXPECT_EQ(runtime::next_free_file_number(rt), 2);
  runtime::close_channel(rt, 2, test_step);  // nothing open there: nothing happens
  runtime::close_channel(rt, 1, test_step);
  EXPECT_EQ(runtime::next_free_file_number(rt), 1);
  runtime::close_all_channels(rt, test_step);
  EXPECT_TRUE(rt.channels.empty());
  EXPECT_EQ(dos.open_handles(), 0);
}

// Shows which failures give up the channel. A refused write leaves it open, while a short write,
// or a failure during closing, removes it and closes its handle.
TEST(Channels, FailuresAfterOpening) {
  struct Case {
    const char* what;
    bool device;
    std::function<void(dos::MemoryServices&, dos::FaultyServices&)> arrange;
    std::function<void(runtime::Runtime&)> act;
    uint16_t error;
    // True when the channel must be gone from the table after the failure.
    bool released;
  };
  // 100 characters exceed the record length of 80, so a write happens during the print itself. The
  // shorter texts in the closing cases wait in the buffer until the close.
  auto print_line = [](runtime::Runtime& rt) {
    runtime::select_print_channel(rt, 1, test_step);
    runtime::print_text(rt, std::string(100, 'x'), runtime::Separator::end_of_statement, test_step);
  };
  auto close = [](runtime::Runtime& rt) { runtime::close_channel(rt, 1, test_step); };
  // DOS answers 5 to each write and the extended code settles the result for a file: 5 gives 75
  // and 0x21 gives 70. On a device the same refusal gives 57.
  auto write_error = [](uint16_t extended) {
    return [extended](dos::MemoryServices&, dos::FaultyServices& faulty) {
      faulty.set_extended_error(extended);
      faulty.on_write([](dos::Handle, size_t) {
        return std::optional(dos::Answer<uint16_t>(0, 5));
      });
    };
  };
  // DOS reports success but one byte fewer than asked, which on a disk file means a full disk,
  // error 61.
  auto short_write = [](dos::MemoryServices&, dos::FaultyServices& faulty) {
    faulty.on_write([](dos::Handle, size_t asked) {
      return std::optional(dos::Answer<uint16_t>(static_cast<uint16_t>(asked - 1)));
    });
  };
  // In the case with disk space 3, the text and its line end make 8 bytes, of which 3 fit, so the
  // shortage appears when the buffer is written at the close.
  const Case cases[] = {
      {"write refused while printing", false, write_error(5), print_line, 75, false},
      {"write locked while printing", false, write_error(0x21), print_line, 70, false},
      {"short write while printing", false, short_write, print_line, 61, true},
      {"short write while closing", false,
       [](dos::MemoryServices& dos, dos::FaultyServices&) { dos.set_disk_space(3); },
       [](runtime::Runtime& rt) {
         runtime::select_print_channel(rt, 1, test_step);
         runtime::print_text(rt, "abcdef", runtime::Separator::end_of_statement, test_step);
         runtime::close_channel(rt, 1, test_step);
       },
       61, true},
      {"close refused", false,
       [](dos::MemoryServices&, dos::FaultyServices& faulty) {
         faulty.on_close([](dos::Handle) {
           return std::optional(dos::Answer<dos::Unit>({}, 6));
         });
       },
       close, 75, true},
      {"critical write fault while closing", false,
       [](dos::MemoryServices&, dos::FaultyServices& faulty) {
         faulty.on_write([](dos::Handle, size_t) {
           return std::optional(dos::Answer<uint16_t>(0, 0x1D, dos::Critical{dos::critical_write_fault}));
         });
       },
       [](runtime::Runtime& rt) {
         runtime::select_print_channel(rt, 1, test_step);
         runtime::print_text(rt, "x", runtime::Separator::end_of_statement, test_step);
         runtime::close_channel(rt, 1, test_step);
       },
       25, true},
      {"device write refused", true, write_error(5), print_line, 57, false},
      {"device short write", true,
       [](dos::MemoryServices&, dos::FaultyServices& faulty) {
         faulty.on_write([](dos::Handle, size_t) {
           return std::optional(dos::Answer<uint16_t>(0));
         });
       },
       print_line, 57, true},
  };
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    dos::FaultyServices faulty(dos);
    dos.add_file("C:\\LOG", "");
    runtime::Runtime rt(faulty);
    runtime::open_channel(rt, c.device ? "C:\\NUL" : "C:\\LOG", 1, 80, OpenMode::append, {}, {}, test_step);
    // The faults are arranged after the open, so they strike the printing or the closing and not
    // the open itself.
    c.arrange(dos, faulty);
    EXPECT_EQ(error_of([&] { c.act(rt); }), c.error) << c.what;
    EXPECT_EQ(rt.channels.find(1) == nullptr, c.released) << c.what;
    // After each failure printing is back on the screen, even where the channel stays open;
    // otherwise later output would still go to the failed channel.
    EXPECT_EQ(rt.print_file, runtime::print_to_screen) << c.what;
    if (c.released) {
      EXPECT_EQ(dos.open_handles(), 0) << c.what;
    }
  }
}

// The same one-byte shortage that ends in 61 on a disk file is accepted on CON: no error is raised
// and the channel stays open.
TEST(Channels, ConsoleOutputMayTakeOneByteFewer) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  faulty.on_write([](dos::Handle, size_t asked) {
    return std::optional(dos::Answer<uint16_t>(static_cast<uint16_t>(asked - 1)));
  });
  runtime::Runtime rt(faulty);
  runtime::open_channel(rt, "CON", 1, -1, OpenMode::append, {}, {}, test_step);
  runtime::select_print_channel(rt, 1, test_step);
  EXPECT_EQ(error_of([&] { runtime::print_text(rt, "hi", runtime::Separator::end_of_statement, test_step); }), 0);
  EXPECT_NE(rt.channels.find(1), nullptr);
}

// Prints NEW to an append channel on C:\LOG and closes it.
void append_new(runtime::Runtime& rt) {
  runtime::open_channel(rt, "C:\\LOG", 1, 80, OpenMode::append, {}, {}, test_step);
  runtime::select_print_channel(rt, 1, test_step);
  // The semicolon suppresses the line end, so exactly three bytes are added. They fit in the
  // buffer, and the write, with the placing before it, comes at the close.
  runtime::print_text(rt, "NEW", runtime::Separator::semicolon, test_step);
  runtime::close_channel(rt, 1, test_step);
}

// New text goes over the first Ctrl-Z found near the end of the file, or at the end if there is
// none. A Ctrl-Z further back counts as ordinary data.
TEST(Channels, AppendPositioning) {
  struct Case {
    const char* what;
    std::string before;
    // Offset at which the first byte of NEW must land.
    uint32_t at;
  };
  // Two marks, both within the searched part at the end. The one at 250 must win over the one at
  // 290, so a search backwards from the end would give the wrong place.
  std::string window(300, 'a');
  window[250] = '\x1A';
  window[290] = '\x1A';
  // This mark lies 500 bytes before the end, outside the searched part, so the text is added at
  // 1000.
  std::string outside(1000, 'a');
  outside[500] = '\x1A';
  const Case cases[] = {
      {"empty", "", 0},
      {"no Ctrl-Z", "abc\r\n", 5},
      {"final Ctrl-Z", "abc\r\n\x1A", 5},
      {"first Ctrl-Z of the window", window, 250},
      {"Ctrl-Z before the window", outside, 1000},
      {"short file", "\x1A\x1A", 0},
  };
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    dos.add_file("C:\\LOG", c.before);
    runtime::Runtime rt(dos);
    append_new(rt);
    std::string after = dos.file_text("C:\\LOG");
    EXPECT_EQ(after.substr(c.at, 3), "NEW") << c.what;
    EXPECT_EQ(after.substr(0, c.at), c.before.substr(0, c.at)) << c.what;
    // Placing the text doesn't shorten the file. The 300-byte file keeps its size with NEW inside
    // it, while "abc", a line end and a Ctrl-Z, 6 bytes, grow to 5 + 3 = 8.
    EXPECT_EQ(after.size(), std::max<size_t>(c.before.size(), c.at + 3)) << c.what;
  }
}

// The file is locked and its end found for the first write, not at the open: another
// writer's line that came in between is kept, and the new text follows it.
TEST(Channels, AppendIsPlacedUnderTheLockAtItsFirstWrite) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  dos.add_file("C:\\LOG", "old\r\n\x1A");
  runtime::Runtime rt(faulty);
  runtime::open_channel(rt, "C:\\LOG", 1, 80, OpenMode::append, {}, {}, test_step);
  // The file grows from 6 to 13 bytes and its Ctrl-Z moves from offset 5 to 12. A position worked
  // out at the open would overwrite the other line.
  dos.add_file("C:\\LOG", "old\r\nother\r\n\x1A");  // another node's line, meanwhile
  // Marks where the open's own calls end, so that the list below holds just those made for the
  // first write and the close.
  size_t opened = faulty.calls().size();
  runtime::select_print_channel(rt, 1, test_step);
  runtime::print_text(rt, "NEW", runtime::Separator::end_of_statement, test_step);
  runtime::close_channel(rt, 1, test_step);
  EXPECT_EQ(dos.file_text("C:\\LOG"), "old\r\nother\r\nNEW\r\n");
  std::vector<std::string> placing(faulty.calls().begin() + static_cast<ptrdiff_t>(opened),
                                   faulty.calls().end());
  // In order: lock, move to the end (offset 13), back to the start, two reads of which the second
  // finds nothing more, move to the Ctrl-Z at 12, write the 5 bytes of NEW and its line end,
  // close. The lock has to come first, or the end could move between finding it and writing.
  EXPECT_EQ(placing, (std::vector<std::string>{"5C 5", "42 5 0 2", "42 5 0 0", "3F 5 128",
                                               "3F 5 128", "42 5 12 0", "40 5 5", "3E 5"}));
}

// Lets the lock, the move and the read fail in turn. All three come before the write, so the file
// must still hold "abc", and the channel and its handle must be gone.
TEST(Channels, FailuresWhilePlacingReleaseTheChannelAndLeaveTheFile) {
  struct Case {
    const char* what;
    std::function<void(dos::FaultyServices&)> arrange;
    uint16_t error;
  };
  const Case cases[] = {
      {"lock held past the bound",
       [](dos::FaultyServices& faulty) {
         faulty.set_extended_error(dos::extended_lock_violation);
         faulty.on_lock([](dos::Handle) {
           return std::optional(dos::Answer<dos::Unit>({}, dos::error_lock_violation));
         });
       },
       70},
      {"move to the end fails",
       [](dos::FaultyServices& faulty) {
         faulty.on_seek([](dos::Handle, int64_t, dos::Origin) {
           return std::optional(dos::Answer<uint64_t>(0, dos::error_seek));
         });
       },
       63},
      {"read of the last bytes locked",
       [](dos::FaultyServices& faulty) {
         faulty.set_extended_error(dos::extended_lock_violation);
         // Access denied alone doesn't say why; the extended lock violation set above makes it 70,
         // as it does for an open.
         faulty.on_read([](dos::Handle, size_t) {
           return std::optional(dos::Answer<uint16_t>(0, dos::error_access_denied));
         });
       },
       70},
  };
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    dos::FaultyServices faulty(dos);
    dos.add_file("C:\\LOG", "abc");
    runtime::Runtime rt(faulty);
    c.arrange(faulty);
    EXPECT_EQ(error_of([&] { append_new(rt); }), c.error) << c.what;
    EXPECT_EQ(rt.channels.find(1), nullptr) << c.what;
    EXPECT_EQ(dos.open_handles(), 0) << c.what;
    EXPECT_EQ(dos.file_text("C:\\LOG"), "abc") << c.what;
  }
}

// A write that fails part-way is taken back: the file cut at the new text's first byte,
// then the Ctrl-Z and what followed it written again. Each step that fails is tried once
// more; a lock taken from the process leaves the file to its new holder.
TEST(Channels, FailedWriteIsTakenBackStepByStep) {
  struct Case {
    const char* what;
    int failing_step;  // 1: a move (to the first byte or the old end), 2: the cut, 3: old bytes
    // One failure is overcome by the second attempt; 9 is more than the attempts made, so the step
    // fails for good.
    int failures;      // how often that step fails
    bool lock_lost;    // the write answers a lock violation instead
    std::string after;
  };
  const std::string before = "old\r\n\x1A" "tail";
  const std::string fragment = "old\r\nNE" "ail";  // two bytes of NEW over the Ctrl-Z and t
  // The results show the order of the steps. If the old bytes can't be written, the file is still
  // the 10-byte fragment, so nothing was cut before them. If only the cut fails, the file already
  // reads as before, because NEW at offset 5 ends at 8 and never lengthened it.
  const Case cases[] = {
      {"nothing fails", 0, 0, false, before},
      {"the move fails once", 1, 1, false, before},
      {"the cut fails once", 2, 1, false, before},
      {"the old bytes fail once", 3, 1, false, before},
      {"the move keeps failing", 1, 9, false, fragment},
      {"the cut keeps failing", 2, 9, false, before},  // the old bytes are back: no longer
      {"the old bytes keep failing", 3, 9, false, fragment},
      {"the lock was lost", 0, 0, true, before},
  };
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    dos::FaultyServices faulty(dos);
    dos.add_file("C:\\LOG", before);
    if (c.lock_lost) faulty.set_extended_error(dos::extended_lock_violation);
    runtime::Runtime rt(faulty);
    int writes = 0, failed = 0;
    // The counter moves only when the step asked about is the failing one, so other steps don't
    // use up the failures. With failures at 1, the first attempt fails and the second passes.
    auto fails = [&](int step) { return step == c.failing_step && failed++ < c.failures; };
    faulty.on_write([&](dos::Handle, size_t asked) -> std::optional<dos::Answer<uint16_t>> {
      if (++writes == 1) {  // the new text: two bytes of it reach the disk
        // Nothing reaches the disk in this case, so the unchanged text afterwards shows that the
        // lost lock led to no further change.
        if (c.lock_lost) return dos::Answer<uint16_t>(0, dos::error_lock_violation);
        // Puts the half-written state on the disk directly, then reports 2 of 3 bytes, which
        // starts the taking back.
        dos.add_file("C:\\LOG", fragment);
        return dos::Answer<uint16_t>(2);
      }
      // A DOS write of zero bytes cuts the file at the current position, so a length of 0
      // identifies the cut and any other length the old bytes.
      if (fails(asked == 0 ? 2 : 3)) return dos::Answer<uint16_t>(0, dos::error_access_denied);
      return std::nullopt;
    });
    faulty.on_seek([&](dos::Handle, int64_t, dos::Origin) -> std::optional<dos::Answer<uint64_t>> {
      // Moves made before the first write belong to placing the text and must pass; failing them
      // would end the append before there is anything to take back.
      if (writes > 0 && fails(1)) return dos::Answer<uint64_t>(0, dos::error_seek);
      return std::nullopt;
    });
    // The error reported is that of the original write, 61 for the short one, whether or not
    // taking it back succeeds.
    EXPECT_EQ(error_of([&] { append_new(rt); }), c.lock_lost ? 70 : 61) << c.what;
    EXPECT_EQ(dos.file_text("C:\\LOG"), c.after) << c.what;
    EXPECT_EQ(dos.open_handles(), 0) << c.what;
  }
}

}  // namespace
