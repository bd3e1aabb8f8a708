// Line and record reading: the byte rules of a line, and records with zero fill.
#include <gtest/gtest.h>

#include <array>

#include "support/faulty_services.h"
#include "support/memory_services.h"
#include "support/test_step.h"
#include "runtime/channels.h"
#include "runtime/reading.h"
#include "runtime/runtime.h"

namespace {

using testing_support::test_step;
using runtime::OpenMode;
using runtime::RunError;

// The lines read from a file until the end, and the error that ended the reading.
struct Reading {
  std::vector<std::string> lines;
  // Stays 0 when no read raised an error, that is, when the loop in read_all ran out first.
  uint16_t error = 0;
};

// Each call works on its own file and Runtime. Lines read before the error are kept, so a caller
// can check both the lines and how the reading ended.
Reading read_all(const std::string& bytes, int16_t buffer_size) {
  dos::MemoryServices dos;
  dos.add_file("C:\\F.TXT", bytes);
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "C:\\F.TXT", 1, buffer_size, OpenMode::input, {}, {}, test_step);
  Reading reading;
  // The limit keeps a reader that never reports the end from looping for ever. The tests' files
  // hold fewer than ten lines, so a run to the limit shows up as error 0.
  for (int i = 0; i < 10; ++i) {
    try {
      reading.lines.push_back(runtime::read_line(rt, 1, test_step));
    } catch (const RunError& e) {
      reading.error = e.code;
      break;
    }
  }
  return reading;
}

TEST(ReadLine, ByteRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A CR ends a line and takes a following LF with it. An LF alone is data, and so is a CR
  // straight after such an LF: in "A\n\r\rB" only the second CR ends the line. NULs are dropped,
  // and Ctrl-Z ends the file. A last line without an end is still returned, but an empty rest
  // gives no line. The literals are split after \x1A because the hex escape would otherwise take
  // in the letters D, E and F.
  const Case cases[] = {
      {"ABC\r\n", {"ABC"}},
      {"ABC\rD", {"ABC", "D"}},
      {"\r\n", {""}},
      {"A\nB\r\n", {"A\nB"}},
      {"A\n\rB\r", {"A\n\rB"}},
      {"A\n\r\rB", {"A\n\r", "B"}},
      {std::string("A\0B", 3), {"AB"}},
      {"ABC\x1A" "DEF", {"ABC"}},
      {"JOHN SMITH\r\nX", {"JOHN SMITH", "X"}},
      {"one\ntwo\n", {"one\ntwo\n"}},
      {"  lead\ttab  \r\n", {"  lead\ttab  "}},
      {"\xFF\x80\r\n", {"\xFF\x80"}},
      {"", {}},
      {"\x1A" "X", {}},
  };
  // With buffers of 1 and 2 bytes the CR LF and LF CR pairs fall across refills, and the lines
  // must come out the same as with 512.
  for (int16_t buffer : {1, 2, 30, 512}) {
    for (const auto& c : cases) {
      Reading reading = read_all(c.bytes, buffer);
      EXPECT_EQ(reading.lines, c.lines) << "buffer " << buffer;
      EXPECT_EQ(reading.error, 62) << "buffer " << buffer;
    }
  }
}

TEST(ReadLine, LongLinesComeBackWhole) {
  std::string long_line(300, 'x');
  EXPECT_EQ(read_all(long_line + "\r\n", 30).lines, std::vector<std::string>{long_line});
  // 32767 bytes is the most a line may take. One byte more gives error 5, and no part of the line
  // is returned.
  std::string longest(32767, 'y');
  EXPECT_EQ(read_all(longest, 512).lines, std::vector<std::string>{longest});
  Reading too_long = read_all(longest + "y", 512);
  EXPECT_TRUE(too_long.lines.empty());
  EXPECT_EQ(too_long.error, 5);
}

// The dropped NULs count towards the bytes a line may take: an endless stream of them ends
// as an over-long line does.
TEST(ReadLine, DroppedBytesCountTowardsTheLongestLine) {
  // 32766 NULs and the "A" make exactly 32767 bytes, so the line is accepted although only one
  // character of it is left.
  std::string nuls(32766, '\0');
  EXPECT_EQ(read_all("A" + nuls + "\r\nB", 512).lines, (std::vector<std::string>{"A", "B"}));
  // 32766 + 2 = 32768 NULs pass the limit before the "A" is reached.
  Reading too_many = read_all(nuls + std::string(2, '\0') + "A\r\n", 512);
  EXPECT_TRUE(too_many.lines.empty());
  EXPECT_EQ(too_many.error, 5);

  dos::MemoryServices dos;
  // 40000 is above the limit, so the error must be 5 for the length and not 62 for the end of the
  // input.
  dos.set_device_input(std::string(40000, '\0'));
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "C:\\AUX", 1, -1, OpenMode::input, {}, {}, test_step);
  try {
    runtime::read_line(rt, 1, test_step);
    ADD_FAILURE() << "a line of NULs alone";
  } catch (const RunError& e) {
    EXPECT_EQ(e.code, 5);
  }
}

TEST(ReadLine, ChannelChecks) {
  dos::MemoryServices dos;
  dos.add_file("C:\\LOG", "");
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "C:\\LOG", 2, 80, OpenMode::append, {}, {}, test_step);
  // Channel 2 is open, but for append, and reading it gives 62 like the end of a file, not the 54
  // that get_record gives for a wrong mode.
  for (auto [number, error] : {std::pair<int16_t, uint16_t>{0, 52}, {256, 52}, {1, 52}, {2, 62}}) {
    try {
      runtime::read_line(rt, number, test_step);
      ADD_FAILURE() << number;
    } catch (const RunError& e) {
      EXPECT_EQ(e.code, error) << number;
    }
  }
}

TEST(ReadLine, CtrlZIsAnOrdinaryByteOnADevice) {
  dos::MemoryServices dos;
  dos.set_device_input("A\x1A" "B\r\nC");
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "CON", 1, -1, OpenMode::input, {}, {}, test_step);
  // A file would end at the Ctrl-Z, so the lines below mean something only if the channel really
  // is a device.
  ASSERT_TRUE(rt.channels.find(1)->is_device);
  // The requested size of -1 gives a device a buffer of one byte.
  EXPECT_EQ(rt.channels.find(1)->buffer.size(), 1u);
  EXPECT_EQ(runtime::read_line(rt, 1, test_step), "A\x1A" "B");
  // The input stops without a CR, and the rest still comes back as a line.
  EXPECT_EQ(runtime::read_line(rt, 1, test_step), "C");
}

TEST(ReadLine, KeyboardEndsWithItsInput) {
  dos::MemoryServices dos;
  dos.set_device_input("typed\r");
  runtime::Runtime rt(dos);
  runtime::open_channel(rt, "KYBD:", 1, -1, OpenMode::input, {}, {}, test_step);
  EXPECT_EQ(runtime::read_line(rt, 1, test_step), "typed");
  try {
    runtime::read_line(rt, 1, test_step);  // the input is closed: the end of the file, not a wait
    ADD_FAILURE();
  } catch (const RunError& e) {
    EXPECT_EQ(e.code, 62);
  }
}

TEST(GetRecord, ShortFilesAreFilledWithZeros) {
  // The sizes lie on both sides of the 256-byte record: nothing, a part, exactly full, and more
  // than one record.
  for (size_t size : {0, 96, 100, 256, 300}) {
    dos::MemoryServices dos;
    std::string bytes(size, '\x41');
    dos.add_file("C:\\NODE.DAT", bytes);
    runtime::Runtime rt(dos);
    runtime::open_channel(rt, "C:\\NODE.DAT", 1, 256, OpenMode::random, runtime::AccessMode::read,
                          runtime::SharingMode::shared, test_step);
    std::array<uint8_t, 256> record;
    // A value that is neither the file's byte nor zero, so a byte that get_record left untouched
    // would show.
    record.fill(0xEE);
    runtime::get_record(rt, 1, record, 256, test_step);
    for (size_t i = 0; i < 256; ++i)
      ASSERT_EQ(record[i], i < size ? 0x41 : 0) << "size " << size << " byte " << i;
    // A file of exactly 256 bytes fills the record and does not count as at its end, though
    // nothing follows.
    EXPECT_EQ(rt.channels.find(1)->at_end, size < 256);
  }
}

TEST(GetRecord, Checks) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  dos.add_file("C:\\NODE.DAT", "");
  dos.add_file("C:\\T.TXT", "");
  runtime::Runtime rt(faulty);
  runtime::open_channel(rt, "C:\\NODE.DAT", 1, 256, OpenMode::random, {}, {}, test_step);
  runtime::open_channel(rt, "C:\\T.TXT", 2, -1, OpenMode::input, {}, {}, test_step);
  // Larger than the record, so the length of 257 fits the array and is refused only because the
  // channel was opened with 256.
  std::array<uint8_t, 512> record{};
  struct Case {
    int16_t number, length;
    uint16_t error;
  };
  // In order: a channel that is not open, one open in another mode, and a length above the
  // channel's record length.
  for (const Case& c : {Case{3, 256, 52}, Case{2, 256, 54}, Case{1, 257, 59}}) {
    try {
      runtime::get_record(rt, c.number, record, c.length, test_step);
      ADD_FAILURE() << c.number;
    } catch (const RunError& e) {
      EXPECT_EQ(e.code, c.error);
    }
  }
  // Set only now, so that the opens and the checks above run on working services. The error DOS
  // gives for the seek must come out as the runtime's 63.
  faulty.on_seek([](dos::Handle, int64_t, dos::Origin) {
    return std::optional(dos::Answer<uint64_t>(0, 0x19));
  });
  try {
    runtime::get_record(rt, 1, record, 256, test_step);
    ADD_FAILURE();
  } catch (const RunError& e) {
    EXPECT_EQ(e.code, 63);
  }
}

}  // namespace
