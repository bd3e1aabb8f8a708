// What services.h promises, call by call, held against every back end: the in-memory DOS
// that the runtime's tests and the whole-run fuzzing stand on answers as the hosts do.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "contract.h"
#include "dos/dos_names.h"

namespace contract {
namespace {

using dos::Answer;
using dos::Handle;
using dos::Origin;

// A view of the text's own memory, not a copy: the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A failing answer as "code/extended", a good one as "ok": one comparison shows both.
template <class T>
std::string outcome(const Answer<T>& answer, dos::Services& dos) {
  // The extended error is asked for here, after the call has answered, so an answer must be turned
  // into its text before the next failing call replaces that code. A refused access reads "5/5".
  if (answer.ok()) return "ok";
  if (answer.critical) return "critical " + std::to_string(answer.critical->code);
  return std::to_string(answer.error) + "/" + std::to_string(dos.extended_error());
}

// Makes a single read of at most `most` bytes and keeps only the count that came back, so a read
// at the end of the file gives an empty text. A failure comes back as text too, and so shows up in
// the comparison.
std::string read_text(dos::Services& dos, Handle handle, size_t most = 512) {
  std::vector<uint8_t> buffer(most);
  Answer<uint16_t> got = dos.read(handle, buffer);
  if (!got.ok()) return "error " + std::to_string(got.error);
  return std::string(buffer.begin(), buffer.begin() + got.value);
}

// A handle that no open gave.
constexpr Handle never_opened = 200;

// ---- Opens: the open byte, create, names.

TEST_P(Contract, EveryOpenByteDosKnowsOpensAndNoOther) {
  tree().put("file.txt", "abc");
  std::string wrong;  // "03h:ok" for each open byte that answers otherwise
  for (unsigned byte = 0; byte <= 0xFF; ++byte) {
    // Bits 0 to 2 hold the access and bits 4 to 6 the sharing. 03h fails on its access and 50h on
    // its sharing. Bits 3 and 7 are masked out, so the expected answer is the same whether they
    // are set or not.
    bool known = (byte & 0x07) <= dos::open_read_write && (byte & 0x70) <= dos::share_deny_none;
    Answer<Handle> opened = dos().open(at("FILE.TXT"), static_cast<uint8_t>(byte));
    std::string answer = outcome(opened, dos());
    if (answer != (known ? "ok" : "12/12")) {
      // "03h:" and its closing NUL take five of the eight bytes.
      char shown[8];
      std::snprintf(shown, sizeof shown, "%02Xh:", byte);
      wrong += shown + answer + " ";
    }
    // Without this close the loop would hold a handle for every byte that opens.
    if (opened.ok()) dos().close(opened.value);
  }
  EXPECT_EQ(wrong, "");
}

// The read comes first and moves the position only when it is allowed. Open for both, the "Z"
// lands on the second byte and gives "aZc"; open for writing alone, the read fails, the position
// stays at 0 and the result is "Zbc".
TEST_P(Contract, ReadsAndWritesFollowTheAccessOfTheOpen) {
  struct Case {
    uint8_t open_byte;
    const char* read;   // one byte
    const char* write;  // "Z", after that read
    const char* after;  // the file then
  };
  const Case cases[] = {
      {dos::open_read, "ok", "5/5", "abc"},
      {dos::open_write, "5/5", "ok", "Zbc"},
      {dos::open_read_write, "ok", "ok", "aZc"},
      {dos::open_read | dos::share_deny_none, "ok", "5/5", "abc"},
      {dos::open_write | dos::share_deny_none, "5/5", "ok", "Zbc"},
  };
  // The file is put afresh for each case, since the case before may have changed it.
  for (const Case& c : cases) {
    tree().put("file.txt", "abc");
    Answer<Handle> opened = dos().open(at("FILE.TXT"), c.open_byte);
    ASSERT_TRUE(opened.ok()) << int(c.open_byte);
    uint8_t byte[1];
    EXPECT_EQ(outcome(dos().read(opened.value, byte), dos()), c.read) << int(c.open_byte);
    EXPECT_EQ(outcome(dos().write(opened.value, bytes_of("Z")), dos()), c.write)
        << int(c.open_byte);
    dos().close(opened.value);
    // Looked at after the close, from the host's side, so a refused write is also shown to have
    // left the bytes alone.
    EXPECT_EQ(tree().contents("file.txt"), c.after) << int(c.open_byte);
  }
}

// DOS's plain create call, 3Ch, empties a file that exists; this create must not. The new handle
// also has to stand at the start, or the read would not give "old".
TEST_P(Contract, CreateKeepsTheBytesOfAFileThatIsThere) {
  tree().put("log.txt", "old");
  Answer<Handle> created = dos().create(at("LOG.TXT"));
  ASSERT_EQ(outcome(created, dos()), "ok");
  EXPECT_EQ(read_text(dos(), created.value), "old");
  dos().close(created.value);
  EXPECT_EQ(tree().contents("log.txt"), "old");
}

TEST_P(Contract, CreateMakesAnEmptyFileToReadAndWrite) {
  tree().make_directory("bbs");
  Answer<Handle> created = dos().create(at("BBS\\NODE.DAT"));
  ASSERT_EQ(outcome(created, dos()), "ok");
  EXPECT_EQ(read_text(dos(), created.value), "");
  EXPECT_EQ(outcome(dos().write(created.value, bytes_of("xy")), dos()), "ok");
  // The write left the position at 2, behind "xy"; without this step the next read would find the
  // end of the file.
  EXPECT_EQ(outcome(dos().seek(created.value, 0, Origin::start), dos()), "ok");
  EXPECT_EQ(read_text(dos(), created.value), "xy");
  dos().close(created.value);
  // A host with long names gives a new file its 8.3 name in lower case.
  EXPECT_EQ(tree().listing("bbs"), tree().long_names() ? "node.dat" : "NODE.DAT");
}

TEST_P(Contract, CreateRefusesWhatItCannotMake) {
  tree().put("ro.txt", "kept");
  tree().make_read_only("ro.txt");
  tree().make_directory("bbs");
  struct Case {
    const char* name;
    const char* answer;
  };
  const Case cases[] = {
      {"RO.TXT", "5/5"},            // the read-only attribute
      {"NOWHERE\\X.TXT", "3/3"},    // no such directory
      {"BBS\\A*.TXT", "3/3"},       // no file has a wildcard's name
      {"BBS\\", "3/3"},             // no name at all
  };
  // An unexpected success is closed again, so that one wrong case does not leave a handle open for
  // the rest.
  for (const Case& c : cases) {
    Answer<Handle> created = dos().create(at(c.name));
    EXPECT_EQ(outcome(created, dos()), c.answer) << c.name;
    if (created.ok()) dos().close(created.value);
  }
  EXPECT_EQ(tree().contents("ro.txt"), "kept");
  // Neither the wildcard name nor the empty one may leave an entry behind, even though the create
  // answered an error.
  EXPECT_EQ(tree().listing("bbs"), "");
}

// The codes depend on where the name fails: 2 when only the last component is missing, 3 when the
// way to it cannot be followed or the name itself is unusable, 5 when the thing is there but may
// not be opened that way.
TEST_P(Contract, OpensFailWithTheDosCodes) {
  tree().put("bbs/node.dat", "n");
  tree().put("ro.txt", "kept");
  tree().make_read_only("ro.txt");
  struct Case {
    std::string name;
    uint8_t open_byte;
    const char* answer;
  };
  const Case cases[] = {
      {"BBS\\MISSING.DAT", dos::open_read, "2/2"},
      {"NOWHERE\\NODE.DAT", dos::open_read, "3/3"},
      {"BBS\\NODE.DAT\\X", dos::open_read, "3/3"},  // a file on the way
      {"BBS\\\\NODE.DAT", dos::open_read, "3/3"},   // an empty component
      {std::string(300, 'A') + "\\X", dos::open_read, "3/3"},
      {"BBS\\", dos::open_read, "3/3"},
      {"BBS", dos::open_read, "5/5"},  // a directory
      {"RO.TXT", dos::open_write, "5/5"},
      {"RO.TXT", dos::open_read_write | dos::share_deny_none, "5/5"},
  };
  for (const Case& c : cases) {
    // The open byte matters as much as the name: RO.TXT is refused here for the two accesses that
    // include writing.
    Answer<Handle> opened = dos().open(at(c.name), c.open_byte);
    EXPECT_EQ(outcome(opened, dos()), c.answer) << c.name;
    if (opened.ok()) dos().close(opened.value);
  }
  EXPECT_EQ(tree().contents("ro.txt"), "kept");
}

TEST_P(Contract, DriveThatIsNotThereIsInvalid) {
  char missing = 'A';
  while (missing <= 'Z' && dos().drive_valid(missing)) ++missing;
  // If all 26 letters are valid drives, the loop above stops one past 'Z', and there is no missing
  // drive left to test with.
  ASSERT_LE(missing, 'Z');
  EXPECT_TRUE(dos().drive_valid(dos().current_drive()));
  // Built by hand, since at() would put the tree's own drive in front.
  std::string name = std::string(1, missing) + ":\\NODE.DAT";
  EXPECT_EQ(outcome(dos().open(name, dos::open_read), dos()), "15/15");
  EXPECT_EQ(outcome(dos().current_directory(missing), dos()), "15/15");
}

TEST_P(Contract, NamesAnswerInTheHostsCaseAndEitherSeparator) {
  // The stored name mixes upper and lower case while the names asked for are all upper case, so a
  // match by exact spelling would find nothing.
  tree().put("bbs/Mwork/WhosOn.1", "Guest");
  for (const char* name : {"BBS\\MWORK\\WHOSON.1", "BBS/MWORK/WHOSON.1", "BBS\\MWORK/WHOSON.1"}) {
    Answer<Handle> opened = dos().open(at(name), dos::open_read | dos::share_deny_none);
    ASSERT_EQ(outcome(opened, dos()), "ok") << name;
    EXPECT_EQ(read_text(dos(), opened.value), "Guest") << name;
    dos().close(opened.value);
  }
}

// The dot is dropped from a directory on the way as well as from the last component, and both when
// opening and when creating.
TEST_P(Contract, EmptyExtensionIsTheNameWithoutTheDot) {
  tree().put("q", "config");
  tree().put("bbs/id", "in bbs");
  for (auto [name, bytes] : {std::pair{"Q.", "config"}, std::pair{"BBS.\\ID", "in bbs"}}) {
    Answer<Handle> opened = dos().open(at(name), dos::open_read);
    ASSERT_EQ(outcome(opened, dos()), "ok") << name;
    EXPECT_EQ(read_text(dos(), opened.value), bytes) << name;
    dos().close(opened.value);
  }
  Answer<Handle> created = dos().create(at("BBS.\\NEW."));
  ASSERT_EQ(outcome(created, dos()), "ok");
  dos().close(created.value);
  // Upper-cased because back ends may spell a new name differently; the listing's byte order puts
  // ID before NEW.
  EXPECT_EQ(dos::upper_ascii(tree().listing("bbs")), "ID NEW");
}

TEST_P(Contract, LongNamesAnswerByTheir8And3Form) {
  if (!tree().long_names()) GTEST_SKIP() << "a disk of DOS names alone";
  // A name of eleven letters without a dot splits into eight and three: longdirname answers as
  // LONGDIRN.AME. An extension is cut after three characters, so whoson.1234 answers as
  // WHOSON.123.
  tree().put("longdirname/whoson.1234", "Guest");
  tree().put("quibrel.log-20240101", "rotated");
  Answer<Handle> opened = dos().open(at("LONGDIRN.AME\\WHOSON.123"), dos::open_read);
  ASSERT_EQ(outcome(opened, dos()), "ok");
  EXPECT_EQ(read_text(dos(), opened.value), "Guest");
  dos().close(opened.value);
  // A file its caller creates when it is missing is only the one of that whole name.
  opened = dos().open(at("QUIBREL.LOG"), dos::open_read_write, dos::IfMissing::create);
  // Matching the short form here would hand the caller the rotated log to write into; error 2
  // tells it that the file it wants is missing.
  EXPECT_EQ(outcome(opened, dos()), "2/2");
  opened = dos().open(at("QUIBREL.LOG"), dos::open_read);
  ASSERT_EQ(outcome(opened, dos()), "ok");
  // Also shows that the refused open made no quibrel.log of its own: an empty file of that exact
  // name would have been found instead.
  EXPECT_EQ(read_text(dos(), opened.value), "rotated");
  dos().close(opened.value);
}

// A device name counts with or without an extension and below any existing directory, but the
// directory is still checked first: below a missing one the answer is path not found, even for
// NUL.
TEST_P(Contract, DeviceNamesStandInEveryDirectoryThatIsThere) {
  tree().make_directory("bbs");
  for (const char* name : {"BBS\\NUL", "BBS\\NUL.TXT", "NUL"}) {
    Answer<Handle> opened = dos().open(at(name), dos::open_write);
    ASSERT_EQ(outcome(opened, dos()), "ok") << name;
    // 0x84 is bit 7, a character device, together with bit 2, the null device; both must be set.
    EXPECT_EQ(dos().device_info(opened.value).value & 0x84, 0x84) << name;  // the null device
    // The null device discards the bytes yet reports all three as written.
    EXPECT_EQ(dos().write(opened.value, bytes_of("abc")).value, 3) << name;
    dos().close(opened.value);
  }
  Answer<Handle> created = dos().create(at("BBS\\NUL"));
  ASSERT_EQ(outcome(created, dos()), "ok");
  EXPECT_NE(dos().device_info(created.value).value & dos::device_character, 0);
  dos().close(created.value);
  EXPECT_EQ(outcome(dos().open(at("NOWHERE\\NUL"), dos::open_write), dos()), "3/3");
  EXPECT_EQ(outcome(dos().open(at("BBS\\CLOCK$"), dos::open_read), dos()), "5/5");
  // Opening or creating NUL below bbs must not leave a real file of that name on the host.
  EXPECT_EQ(tree().listing("bbs"), "");
}

TEST_P(Contract, PrinterThatIsAFileIsReadFromItsStartAndWrittenAtItsEnd) {
  if (!tree().printer_is_a_file()) GTEST_SKIP() << "a printer of its own";
  tree().put("printer", "old\r\n");
  Answer<Handle> read = dos().open(at("PRN"), dos::open_read);
  ASSERT_EQ(outcome(read, dos()), "ok");
  EXPECT_EQ(read_text(dos(), read.value), "old\r\n");
  dos().close(read.value);
  Answer<Handle> written = dos().open(at("LPT1"), dos::open_read_write);
  ASSERT_EQ(outcome(written, dos()), "ok");
  // Moves the read position to 2 on purpose. A write at that position would leave "olnew"; the
  // bytes have to go behind the five already there.
  EXPECT_EQ(read_text(dos(), written.value, 2), "ol");
  EXPECT_EQ(dos().write(written.value, bytes_of("new")).value, 3);
  dos().close(written.value);
  EXPECT_EQ(tree().contents("printer"), "old\r\nnew");
}

// ---- Sharing and the lock for writing.

TEST_P(Contract, ReadersThatDenyNoneShareWithWriters) {
  // The writers give no share bits and still get in beside each other. Opening keeps nobody out
  // here; that is left to lock_for_writing.
  tree().put("log.txt", "line\r\n");
  Answer<Handle> writer = dos().open(at("LOG.TXT"), dos::open_read_write);
  Answer<Handle> other_writer = dos().open(at("LOG.TXT"), dos::open_read_write);
  Answer<Handle> reader = dos().open(at("LOG.TXT"), dos::open_read | dos::share_deny_none);
  ASSERT_EQ(outcome(writer, dos()), "ok");
  EXPECT_EQ(outcome(other_writer, dos()), "ok");
  ASSERT_EQ(outcome(reader, dos()), "ok");
  EXPECT_EQ(read_text(dos(), reader.value), "line\r\n");
  for (Handle handle : {writer.value, other_writer.value, reader.value}) dos().close(handle);
}

TEST_P(Contract, LockForWritingKeepsOtherWritersOutUntilItsClose) {
  tree().put("log.txt", "");
  Answer<Handle> first = dos().open(at("LOG.TXT"), dos::open_read_write);
  // Both opens come before the lock, so it is the second lock that is refused with 33, not the
  // second open.
  Answer<Handle> second = dos().open(at("LOG.TXT"), dos::open_read_write);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(outcome(dos().lock_for_writing(first.value), dos()), "ok");
  EXPECT_EQ(outcome(dos().lock_for_writing(first.value), dos()), "ok");  // its own, again
  EXPECT_EQ(outcome(dos().lock_for_writing(second.value), dos()), "33/33");
  EXPECT_EQ(dos().write(first.value, bytes_of("one\r\n")).value, 5);
  dos().close(first.value);
  EXPECT_EQ(outcome(dos().lock_for_writing(second.value), dos()), "ok");
  // The second handle still stands at 0 from its open. Without the seek its five bytes would
  // overwrite the first writer's five, and only "two" would remain.
  EXPECT_EQ(outcome(dos().seek(second.value, 0, Origin::end), dos()), "ok");
  EXPECT_EQ(dos().write(second.value, bytes_of("two\r\n")).value, 5);
  dos().close(second.value);
  EXPECT_EQ(tree().contents("log.txt"), "one\r\ntwo\r\n");
}

// Log rotation: a file renamed while its writer waited is left to its new name; the lock
// holds the file the name names now, a new empty one where none stands there.
TEST_P(Contract, LockForWritingTakesTheFileItsNameNamesNow) {
  // The second round starts with log.1 still there from the first, so the subject's rename has to
  // replace an existing file.
  for (bool replaced : {true, false}) {
    tree().put("log.txt", "old\r\n");
    Answer<Handle> writer = dos().open(at("LOG.TXT"), dos::open_read_write);
    ASSERT_TRUE(writer.ok());
    tree().rename("log.txt", "log.1");
    if (replaced) tree().put("log.txt", "new\r\n");
    // The handle keeps its number but must refer to another file from here on, so a position taken
    // before the lock says nothing about the file behind it.
    EXPECT_EQ(outcome(dos().lock_for_writing(writer.value), dos()), "ok") << replaced;
    // Five is the length of "new" with its line end; a file newly made by the lock is empty, so
    // its end is 0.
    EXPECT_EQ(dos().seek(writer.value, 0, Origin::end).value, replaced ? 5u : 0u) << replaced;
    EXPECT_EQ(dos().write(writer.value, bytes_of("line\r\n")).value, 6) << replaced;
    dos().close(writer.value);
    EXPECT_EQ(tree().contents("log.txt"), replaced ? "new\r\nline\r\n" : "line\r\n") << replaced;
    // The line must not reach the renamed file, which the handle was first opened on.
    EXPECT_EQ(tree().contents("log.1"), "old\r\n") << replaced;
  }
}

TEST_P(Contract, LockForWritingHasNothingToKeepOutOfAReaderOrADevice) {
  tree().put("log.txt", "");
  Answer<Handle> writer = dos().open(at("LOG.TXT"), dos::open_read_write);
  Answer<Handle> reader = dos().open(at("LOG.TXT"), dos::open_read | dos::share_deny_none);
  Answer<Handle> null = dos().open(at("NUL"), dos::open_write);
  ASSERT_TRUE(writer.ok() && reader.ok() && null.ok());
  EXPECT_EQ(outcome(dos().lock_for_writing(writer.value), dos()), "ok");
  // Answers ok although the writer holds the lock at this moment: a handle open for reading alone
  // does not compete for it.
  EXPECT_EQ(outcome(dos().lock_for_writing(reader.value), dos()), "ok");
  EXPECT_EQ(outcome(dos().lock_for_writing(null.value), dos()), "ok");
  for (Handle handle : {writer.value, reader.value, null.value}) dos().close(handle);
}

// ---- Reads, writes and seeks.

TEST_P(Contract, SeekMovesFromEachOriginAndNeverBeforeTheStart) {
  tree().put("file.txt", "0123456789");
  Answer<Handle> opened = dos().open(at("FILE.TXT"), dos::open_read);
  ASSERT_TRUE(opened.ok());
  Handle file = opened.value;
  // The position runs 3, then 5 after two bytes, 4 after the step back, 8 from the end, and 10
  // once "89" is read.
  EXPECT_EQ(dos().seek(file, 3, Origin::start).value, 3u);
  EXPECT_EQ(read_text(dos(), file, 2), "34");
  EXPECT_EQ(dos().seek(file, -1, Origin::current).value, 4u);
  EXPECT_EQ(dos().seek(file, -2, Origin::end).value, 8u);
  EXPECT_EQ(read_text(dos(), file), "89");
  EXPECT_EQ(read_text(dos(), file), "");  // the end
  // Eleven back from the end of ten bytes would be position -1.
  EXPECT_EQ(outcome(dos().seek(file, -11, Origin::end), dos()), "25/25");
  // Origin has no such member; the cast is the way to pass a value outside the known ones.
  EXPECT_EQ(outcome(dos().seek(file, 0, static_cast<Origin>(3)), dos()), "1/1");
  EXPECT_EQ(dos().seek(file, 0, Origin::current).value, 10u);  // not moved by either
  dos().close(file);
}

TEST_P(Contract, PositionsPast32BitsAreReached) {
  tree().put("file.txt", "0123456789");
  Answer<Handle> opened = dos().open(at("FILE.TXT"), dos::open_read);
  ASSERT_TRUE(opened.ok());
  // The braces make the shift a 64-bit one; in a 32-bit int it would overflow. A position cut to
  // 32 bits would come back as 1 GiB and 7 bytes, and the comparison would show it.
  constexpr uint64_t far = (uint64_t{5} << 30) + 7;  // 5 GiB and 7 bytes
  EXPECT_EQ(dos().seek(opened.value, far, Origin::start).value, far);
  EXPECT_EQ(dos().seek(opened.value, 1, Origin::current).value, far + 1);
  EXPECT_EQ(read_text(dos(), opened.value), "");
  // Seeking past the end does not make the file longer: its end is still 10.
  EXPECT_EQ(dos().seek(opened.value, 0, Origin::end).value, 10u);
  dos().close(opened.value);
}

TEST_P(Contract, WritesGrowTheFileAndNoBytesCutIt) {
  tree().put("file.txt", "0123456789");
  Answer<Handle> opened = dos().open(at("FILE.TXT"), dos::open_read_write);
  ASSERT_TRUE(opened.ok());
  dos().seek(opened.value, 4, Origin::start);
  // A write of no bytes sets the file's length to the current position, as DOS's write call does:
  // ten bytes become four. Code that may have nothing to write must therefore not make the call.
  EXPECT_EQ(outcome(dos().write(opened.value, {}), dos()), "ok");
  EXPECT_EQ(tree().contents("file.txt"), "0123");
  dos().seek(opened.value, 2, Origin::end);  // past the end: the gap is zero bytes
  EXPECT_EQ(dos().write(opened.value, bytes_of("x")).value, 1);
  dos().close(opened.value);
  // The end was 4, so the "x" goes to position 6 and the file is 7 bytes long. The length is given
  // because the literal holds NULs; without it the string would stop at "0123".
  EXPECT_EQ(tree().contents("file.txt"), std::string("0123\0\0x", 7));
}

TEST_P(Contract, OneReadTakesAtMost65535Bytes) {
  tree().put("big.dat", std::string(70000, 'b'));
  Answer<Handle> opened = dos().open(at("BIG.DAT"), dos::open_read);
  ASSERT_TRUE(opened.ok());
  std::vector<uint8_t> buffer(70000);
  // The count comes back in 16 bits, so a larger buffer is not filled in one call; the second read
  // takes up the 4,465 bytes left over. A caller with more to read has to loop.
  EXPECT_EQ(dos().read(opened.value, buffer).value, 65535);
  EXPECT_EQ(dos().read(opened.value, buffer).value, 70000 - 65535);
  dos().close(opened.value);
}

TEST_P(Contract, HandlesThatAreNotOpenAreInvalid) {
  tree().put("file.txt", "abc");
  Answer<Handle> opened = dos().open(at("FILE.TXT"), dos::open_read_write);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(outcome(dos().close(opened.value), dos()), "ok");
  uint8_t byte[1];
  // A handle that was open and one that was not must look the same, so a second close is an error
  // rather than being ignored.
  for (Handle handle : {opened.value, never_opened}) {
    EXPECT_EQ(outcome(dos().close(handle), dos()), "6/6") << handle;
    EXPECT_EQ(outcome(dos().read(handle, byte), dos()), "6/6") << handle;
    EXPECT_EQ(outcome(dos().write(handle, bytes_of("x")), dos()), "6/6") << handle;
    EXPECT_EQ(outcome(dos().seek(handle, 0, Origin::start), dos()), "6/6") << handle;
    EXPECT_EQ(outcome(dos().lock_for_writing(handle), dos()), "6/6") << handle;
    EXPECT_EQ(outcome(dos().device_info(handle), dos()), "6/6") << handle;
    EXPECT_EQ(outcome(dos().set_device_info(handle, 0), dos()), "6/6") << handle;
  }
}

// DOS gives an open the first handle free from 5 (0 to 4 are the standard ones), so a
// handle closed is the next one given: files, devices and creates alike.
TEST_P(Contract, HandlesAreTheFirstFreeFrom5AndComeBackAfterTheirClose) {
  tree().put("a.txt", "a");
  tree().put("b.txt", "b");
  std::string given;  // the handles, in order
  // Records each answer as it comes and passes the handle on, so the whole order can be compared
  // in one text at the end.
  auto note = [&](const Answer<Handle>& answer) {
    given += (given.empty() ? "" : " ") + (answer.ok() ? std::to_string(answer.value) : "failed");
    return answer.value;
  };
  Handle a = note(dos().open(at("A.TXT"), dos::open_read));
  Handle b = note(dos().open(at("B.TXT"), dos::open_read_write));
  Handle null = note(dos().open(at("NUL"), dos::open_write));
  // Frees 6 while 5 and 7 stay taken, so the create has to fill the gap instead of going on to 8.
  dos().close(b);
  Handle created = note(dos().create(at("C.TXT")));
  dos().close(a);
  Handle again = note(dos().open(at("B.TXT"), dos::open_read));
  Handle next = note(dos().open(at("A.TXT"), dos::open_read));
  // The create takes the 6 that b gave up, the next open the 5 of a. With 5, 6 and 7 in use again,
  // the last open gets 8.
  EXPECT_EQ(given, "5 6 7 6 5 8");
  for (Handle handle : {null, created, again, next}) dos().close(handle);
}

// ---- The DOS version (30h): the one every host answers, whatever it runs on.

TEST_P(Contract, VersionIsDos5) {
  dos::Version version = dos().version();
  // Joined into one text so that a mismatch shows both numbers.
  EXPECT_EQ(std::to_string(version.major) + "." + std::to_string(version.minor), "5.0");
}

// ---- Device information (IOCTL).

TEST_P(Contract, DeviceWordOfADiskFileIsItsDrive) {
  tree().put("file.txt", "abc");
  Answer<Handle> opened = dos().open(at("FILE.TXT"), dos::open_read);
  ASSERT_TRUE(opened.ok());
  // For a disk file the word is just the drive number, with A as 0: a root of "C:\\" gives 2. The
  // device bit has to be clear.
  EXPECT_EQ(dos().device_info(opened.value).value, tree().root()[0] - 'A');
  dos().close(opened.value);
}

TEST_P(Contract, SetDeviceInfoSetsADevicesRawModeAlone) {
  tree().put("file.txt", "abc");
  Answer<Handle> file = dos().open(at("FILE.TXT"), dos::open_read);
  Answer<Handle> null = dos().open(at("NUL"), dos::open_read_write);
  ASSERT_TRUE(file.ok() && null.ok());
  // Kept for the comparisons below, which expect the raw bit to be off after an open: setting it
  // must change that bit alone, and clearing it must bring this word back.
  uint16_t word = dos().device_info(null.value).value;
  EXPECT_EQ(outcome(dos().set_device_info(file.value, dos::device_raw), dos()), "1/1");
  EXPECT_EQ(outcome(dos().set_device_info(null.value, 0x0100 | dos::device_raw), dos()), "13/13");
  // The same file answers 13 here but 1 above: a bit in the high byte is refused before it matters
  // whether the handle is a device.
  EXPECT_EQ(outcome(dos().set_device_info(file.value, 0x0100), dos()), "13/13");
  EXPECT_EQ(outcome(dos().set_device_info(null.value, dos::device_raw), dos()), "ok");
  EXPECT_EQ(dos().device_info(null.value).value, word | dos::device_raw);
  EXPECT_EQ(outcome(dos().set_device_info(null.value, 0), dos()), "ok");
  EXPECT_EQ(dos().device_info(null.value).value, word);
  dos().close(file.value);
  dos().close(null.value);
}

// ---- The extended error.

TEST_P(Contract, EveryFailureLeavesItsCodeAsTheExtendedError) {
  tree().put("file.txt", "abc");
  // The handles are taken without a check for failure, and the calls in the table hold them by
  // reference, so both must stay open until the loop is done.
  Handle reader = dos().open(at("FILE.TXT"), dos::open_read | dos::share_deny_none).value;
  Handle writer = dos().open(at("FILE.TXT"), dos::open_write | dos::share_deny_none).value;
  uint8_t byte[1];
  struct Case {
    const char* what;
    uint16_t code;
    std::function<uint16_t()> call;
  };
  const Case cases[] = {
      {"file not found", 2, [&] { return dos().open(at("MISSING"), dos::open_read).error; }},
      {"path not found", 3, [&] { return dos().open(at("NO\\X"), dos::open_read).error; }},
      {"access denied", 5, [&] { return dos().read(writer, byte).error; }},
      {"invalid handle", 6, [&] { return dos().close(never_opened).error; }},
      {"invalid access", 12, [&] { return dos().open(at("FILE.TXT"), 0x03).error; }},
      {"invalid function", 1, [&] { return dos().set_device_info(reader, 0).error; }},
      {"invalid data", 13, [&] { return dos().set_device_info(reader, 0x0100).error; }},
      {"seek", 25, [&] { return dos().seek(reader, -1, Origin::start).error; }},
  };
  for (const Case& c : cases) {
    // The call's own code and the extended error are compared separately, so a back end that
    // returns one without recording the other fails here.
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(dos().extended_error(), c.code) << c.what;
    // The file has three bytes, so the later rounds read at its end; a read of no bytes is still a
    // success and must not clear the code.
    EXPECT_TRUE(dos().read(reader, byte).ok());  // a success leaves it as it was
    EXPECT_EQ(dos().extended_error(), c.code) << c.what;
  }
  dos().close(reader);
  dos().close(writer);
}

}  // namespace
}  // namespace contract
