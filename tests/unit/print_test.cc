// Print output on its three targets: redirected standard output, the terminal, a channel.
#include <gtest/gtest.h>

#include "support/faulty_services.h"
#include "support/memory_services.h"
#include "support/test_step.h"
#include "runtime/channels.h"
#include "runtime/print.h"
#include "runtime/runtime.h"
#include "runtime/termination.h"

namespace {

using testing_support::test_step;
using runtime::OpenMode;
using runtime::RunError;
using runtime::Separator;

// integer decides which of the other two fields counts: value when it is true, text otherwise. The
// unused one keeps its default and never reaches the runtime.
struct Item {
  bool integer = false;
  std::string text;
  int16_t value = 0;
  Separator separator = Separator::end_of_statement;
};
// These two helpers fill Item by position, so a change in the order of its fields has to be
// repeated here.
Item text(std::string t, Separator s = Separator::end_of_statement) { return {false, std::move(t), 0, s}; }
Item number(int16_t v, Separator s = Separator::end_of_statement) { return {true, "", v, s}; }

// Each item is a separate call on the same Runtime, so the column reached by one item carries over
// to the next. The cases with a semicolon separator depend on that.
void print(runtime::Runtime& rt, const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (item.integer) runtime::print_integer(rt, item.value, item.separator, test_step);
    else runtime::print_text(rt, item.text, item.separator, test_step);
  }
}

TEST(Print, RedirectedStandardOutput) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string bytes;
  };
  // Longer than the 80 columns, so it fits on no line. At column 1 it goes out unbroken, and after
  // ten characters a line end comes first and then all 100 bytes in one piece.
  const std::string hundred(100, 'h');
  // An item stays on the line if it ends by column 80: 70 + 10 fits, while 70 + 11 = 81 puts a
  // line end before the second item. The tab after "ab" moves to column 9, leaving 72 columns, so
  // 72 characters fit and 73 do not. After 79 characters a form feed goes back to column 1, which
  // is why 80 more need no break. An empty item past the width adds nothing but its own line end.
  const Case cases[] = {
      {"banner", {text("Quibrel.EXE  version ", Separator::semicolon), number(5)},
       "Quibrel.EXE  version  5 \r\n"},
      {"Usage:", {text("Usage:")}, "Usage:\r\n"},
      {"empty item", {text("")}, "\r\n"},
      {"integers", {number(0, Separator::semicolon), number(-7, Separator::semicolon), number(-32768)},
       " 0 -7 -32768 \r\n"},
      {"100 bytes at column 1", {text(hundred)}, hundred + "\r\n"},
      {"100 bytes at column 11", {text("0123456789", Separator::semicolon), text(hundred)},
       "0123456789\r\n" + hundred + "\r\n"},
      {"80 fit at column 1", {text(std::string(80, 'e'))}, std::string(80, 'e') + "\r\n"},
      {"item that does not fit the rest", {text(std::string(70, 'a'), Separator::semicolon), text(std::string(11, 'b'))},
       std::string(70, 'a') + "\r\n" + std::string(11, 'b') + "\r\n"},
      {"item that fits the rest", {text(std::string(70, 'a'), Separator::semicolon), text(std::string(10, 'b'))},
       std::string(70, 'a') + std::string(10, 'b') + "\r\n"},
      {"CR and LF in a text", {text("a\rb\nc")}, "a\r\nb\r\nc\r\n"},
      {"tab moves the column to 8k+1", {text("ab\t", Separator::semicolon), text(std::string(72, 'x'))},
       "ab\t" + std::string(72, 'x') + "\r\n"},
      {"tab past the fit", {text("ab\t", Separator::semicolon), text(std::string(73, 'x'))},
       "ab\t\r\n" + std::string(73, 'x') + "\r\n"},
      {"empty item past the width", {text(std::string(100, 'x'), Separator::semicolon), text("")},
       std::string(100, 'x') + "\r\n"},
      {"form feed returns to column 1", {text(std::string(79, 'x') + "\f", Separator::semicolon), text(std::string(80, 'y'))},
       std::string(79, 'x') + "\f" + std::string(80, 'y') + "\r\n"},
  };
  // A new Runtime for each case starts the column afresh, so no case depends on the one before.
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    runtime::Runtime rt(dos);
    rt.output_redirected = true;
    print(rt, c.items);
    EXPECT_EQ(dos.redirected_output(), c.bytes) << c.what;
    // The bytes must reach one target only, so the screen is checked to be empty as well.
    EXPECT_EQ(dos.display(), "") << c.what;
  }
}

TEST(Print, Terminal) {
  struct Case {
    const char* what;
    int width;
    std::vector<Item> items;
    std::string bytes;
  };
  // Unlike redirected output, the terminal breaks inside an item: 25 characters at width 10 give
  // rows of 10, 10 and 5. A row filled exactly leaves the wrap pending, and the statement's line
  // end takes its place, so 80 characters are followed by one line end and not two. At width 20,
  // 10 + 11 = 21 is one too many and the second item starts a new row.
  const Case cases[] = {
      {"81 characters wrap at the edge", 80, {text(std::string(81, 'w'))},
       std::string(80, 'w') + "\r\nw\r\n"},
      {"exactly the width leaves the wrap pending", 80,
       {text(std::string(80, 'w')), text("next")}, std::string(80, 'w') + "\r\nnext\r\n"},
      {"empty item", 80, {text("")}, "\r\n"},
      {"width from the terminal", 20, {text("0123456789", Separator::semicolon), text(std::string(11, 'b'))},
       "0123456789\r\n" + std::string(11, 'b') + "\r\n"},
      {"long text wraps rows", 10, {text(std::string(25, 'z'))},
       std::string(10, 'z') + "\r\n" + std::string(10, 'z') + "\r\n" + std::string(5, 'z') + "\r\n"},
  };
  for (const Case& c : cases) {
    dos::MemoryServices dos;
    dos.set_screen({c.width, 25});
    runtime::Runtime rt(dos);
    print(rt, c.items);
    EXPECT_EQ(dos.display(), c.bytes) << c.what;
    EXPECT_EQ(dos.redirected_output(), "") << c.what;
  }
}

TEST(Print, PrinterEchoCopiesEveryScreenCharacter) {
  dos::MemoryServices dos;
  runtime::Runtime rt(dos);
  rt.printer_echo = true;
  print(rt, {text("Usage:")});
  // The printer gets the carriage return without the line feed that the screen gets.
  EXPECT_EQ(dos.printer(), "Usage:\r");
  EXPECT_EQ(dos.display(), "Usage:\r\n");

  dos::MemoryServices no_printer;  // a printer that cannot be opened stops the copy only
  dos::FaultyServices faulty(no_printer);
  // Returning an answer from the hook replaces the real call, so each open here fails with an
  // error.
  faulty.on_open([](const std::string&, uint8_t) {
    return std::optional(dos::Answer<dos::Handle>(0, 2));
  });
  runtime::Runtime rt2(faulty);
  rt2.printer_echo = true;
  // The second item shows that the screen goes on after the copy to the printer has failed.
  print(rt2, {text("a"), text("b")});
  EXPECT_EQ(no_printer.display(), "a\r\nb\r\n");
}

TEST(Print, FileChannelIsBufferedAndNeverBroken) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  dos.add_file("C:\\LOG", "");
  runtime::Runtime rt(faulty);
  runtime::open_channel(rt, "C:\\LOG", 1, 80, OpenMode::append, {}, {}, test_step);
  std::vector<std::string> writes;
  // The hook only notes the size asked for; std::nullopt lets the write go on to the memory
  // services.
  faulty.on_write([&](dos::Handle, size_t asked) -> std::optional<dos::Answer<uint16_t>> {
    writes.push_back(std::to_string(asked));
    return std::nullopt;
  });
  runtime::select_print_channel(rt, 1, test_step);
  // 100 characters and the line end make 102 bytes: 80 go out as a full buffer and 22 stay behind.
  runtime::print_text(rt, std::string(100, 'x'), Separator::end_of_statement, test_step);
  EXPECT_EQ(writes, std::vector<std::string>{"80"});  // the rest waits in the buffer
  // A selection lasts for one statement, so the next print goes to the screen unless the channel
  // is selected again.
  EXPECT_EQ(rt.print_file, runtime::print_to_screen);
  runtime::print_text(rt, "screen again", Separator::end_of_statement, test_step);
  runtime::select_print_channel(rt, 1, test_step);
  // The Ctrl-Z is written like other bytes and makes this text 301 long. With 22 bytes still
  // waiting, 80 - 22 = 58 complete the buffer and 301 - 58 = 243 remain.
  runtime::print_text(rt, "\x1A" + std::string(300, 'y'), Separator::end_of_statement, test_step);
  // Closing writes the last 2 bytes, so it has to come before the checks on the writes and on the
  // file.
  runtime::close_channel(rt, 1, test_step);
  // 58 bytes fill the buffer, the other 243 go straight out, the line end waits.
  EXPECT_EQ(writes, (std::vector<std::string>{"80", "80", "243", "2"}));
  EXPECT_EQ(dos.file_text("C:\\LOG"),
            std::string(100, 'x') + "\r\n\x1A" + std::string(300, 'y') + "\r\n");
  EXPECT_EQ(dos.display(), "screen again\r\n");
}

TEST(Print, SelectingABadChannel) {
  dos::MemoryServices dos;
  dos.add_file("C:\\IN", "");
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "C:\\IN", 1, -1, OpenMode::input, {}, {}, test_step);
  // Channel 2 was not opened, 0 and 256 are no usable channel numbers, and channel 1 is open but
  // for input, which gives an error of its own.
  for (auto [number, error] : {std::pair<int16_t, uint16_t>{2, 52}, {0, 52}, {256, 52}, {1, 54}}) {
    try {
      runtime::select_print_channel(rt, number, test_step);
      ADD_FAILURE() << number;
    } catch (const RunError& e) {
      EXPECT_EQ(e.code, error);
    }
    // A refused selection must leave the screen as the target, or the next print would go to a
    // channel that cannot take it.
    EXPECT_EQ(rt.print_file, runtime::print_to_screen);
  }
  EXPECT_EQ(dos.display(), "");
}

TEST(Print, RandomChannelTakesPrintWithoutOverrunningItsBuffer) {
  dos::MemoryServices dos;
  dos.add_file("C:\\R", "");
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "C:\\R", 1, 4, OpenMode::random, {}, {}, test_step);
  runtime::select_print_channel(rt, 1, test_step);
  runtime::print_text(rt, "0123456789", Separator::end_of_statement, test_step);
  // The ten bytes and the line end are more than the 4-byte record holds. Only the limit on the
  // position is checked here, not what becomes of the surplus.
  EXPECT_LE(rt.channels.find(1)->buffer_position, 4);
}

TEST(Print, DeviceChannelIsWrittenAtTheEndOfEachStatement) {
  dos::MemoryServices dos;
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "C:\\LPT1", 1, -1, OpenMode::append, {}, {}, test_step);
  runtime::select_print_channel(rt, 1, test_step);
  runtime::print_text(rt, "one", Separator::end_of_statement, test_step);
  // The channel is still open at this check, so the bytes went out with the statement and not at a
  // close, unlike those of a file channel.
  EXPECT_EQ(dos.printer(), "one\r\n");
}

}  // namespace
