// File name expansion: every example and every refusal, as one table.
#include <gtest/gtest.h>

#include "support/faulty_services.h"
#include "support/memory_services.h"
#include "support/test_step.h"
#include "runtime/expansion.h"
#include "runtime/runtime.h"

namespace {

using testing_support::test_step;

// Holds file name expansion to its rules: a name becomes an upper-case full DOS name or is refused
// with a RunError. A table covers the forms of names, a second test the 128-character limit with
// the current directory counted in, and a third a current directory that cannot be read. In a row
// of this type, error counts only when full is null.
struct Case {
  const char* name;
  const char* full;  // nullptr: refused with `error`
  uint16_t error = 0;
};

TEST(Expansion, NamesBecomeFullDosNames) {
  // A part without a dot spills past eight characters into the extension, so nodedata1 becomes
  // NODEDATA.1, and a long extension is cut to three. verylongname.txt already has an extension,
  // so its twelve-character base has nowhere to spill and is refused. Bad forms give 64, bad
  // drives 68.
  const Case cases[] = {
      {"node.dat", "C:\\BBS\\NODE.DAT"},
      {"d:\\host\\node.dat", "D:\\HOST\\NODE.DAT"},
      {"C:\\BBS\\..\\work\\mwork\\whoson.1", "C:\\WORK\\MWORK\\WHOSON.1"},
      {"C:\\longdirname\\node.dat", "C:\\LONGDIRN.AME\\NODE.DAT"},
      {"whoson.1234", "C:\\BBS\\WHOSON.123"},
      {"whoson.-32768", "C:\\BBS\\WHOSON.-32"},
      {"NODEDATA.DAT", "C:\\BBS\\NODEDATA.DAT"},
      {"nodedata1", "C:\\BBS\\NODEDATA.1"},
      {"\\node.dat", "C:\\NODE.DAT"},
      {"C:node.dat", "C:\\BBS\\NODE.DAT"},
      {"c:/up/./file.zip", "C:/UP/FILE.ZIP"},
      {".\\x", "C:\\BBS\\X"},
      {"..\\x", "C:\\X"},
      {"sub\\..", "C:\\BBS"},
      {"a*b\\name.dat", "C:\\BBS\\A*B\\NAME.DAT"},
      {"\xE9t\xE9.txt", "C:\\BBS\\\xE9T\xE9.TXT"},
      {"verylongname.txt", nullptr, 64},
      {"name*.dat", nullptr, 64},
      {"what?", nullptr, 64},
      {"\\..\\x", nullptr, 64},
      {"a.b.c", nullptr, 64},
      {".hidden", nullptr, 64},
      {"...", nullptr, 64},
      {"tab\there", nullptr, 64},
      {"quote\"d", nullptr, 64},
      {"a+b", nullptr, 64},
      {"a,b", nullptr, 64},
      {"a;b", nullptr, 64},
      {"a<b", nullptr, 64},
      {"a=b", nullptr, 64},
      {"a>b", nullptr, 64},
      {"a[b", nullptr, 64},
      {"a]b", nullptr, 64},
      {"a|b", nullptr, 64},
      {"ab:c", nullptr, 64},
      {"e:\\node.dat", nullptr, 68},
      {"@:\\node.dat", nullptr, 68},
  };
  for (const auto& c : cases) {
    dos::MemoryServices dos;
    dos.add_drive('D');
    // Makes @ a drive that exists, so the "@:" row is refused for its letter and not for a missing
    // drive. E is never added, which is what its row needs.
    dos.add_drive('@');
    dos.set_current_directory('C', "BBS");
    runtime::Runtime rt(dos);
    if (c.full) {
      EXPECT_EQ(runtime::expand_file_name(rt, c.name, test_step), c.full) << c.name;
    } else {
      try {
        runtime::expand_file_name(rt, c.name, test_step);
        // Reached only when nothing was thrown; without it, a name wrongly accepted would pass
        // unnoticed.
        ADD_FAILURE() << c.name << " was not refused";
      } catch (const runtime::RunError& e) {
        EXPECT_EQ(e.code, c.error) << c.name;
      }
    }
  }
}

TEST(Expansion, LengthLimitIs128CountingTheCurrentDirectory) {
  // True only for code 64; a refusal with another code counts as not refused and so shows up as a
  // mismatch.
  auto refused = [](runtime::Runtime& rt, const std::string& name) {
    try {
      runtime::expand_file_name(rt, name, test_step);
      return false;
    } catch (const runtime::RunError& e) {
      return e.code == 64;
    }
  };
  dos::MemoryServices dos;
  runtime::Runtime rt(dos);
  std::string name = "C:";
  while (name.size() < 128) name += "\\DIR";
  // The loop stops at 2 + 32 * 4 = 130 characters; the cut to 128 leaves a last part of "\D", so
  // the name does not end in a backslash.
  name.resize(128);
  EXPECT_EQ(runtime::expand_file_name(rt, name, test_step).size(), 128u);
  EXPECT_TRUE(refused(rt, name + "X"));

  // From a deep current directory, every relative name is measured whole: "C:\", the
  // directory, "\" and the name.
  struct Case {
    size_t directory_length;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {112, "NODE.DAT", true},      // 3 + 112 + 1 + 8 = 124
      {116, "QUIBREL.LOG", false},  // 131
      {116, "A", true},             // 121
      {123, "A", true},             // 128
      {123, "AB", false},           // 129
      {124, "A", false},            // "C:\\", the directory and "\\" fill the 128
      {125, "A", false},
      {179, "A", false},
      {179, "..\\..\\A", false},
  };
  for (const Case& c : cases) {
    dos::MemoryServices deep;
    std::string directory;
    while (directory.size() < c.directory_length) directory += "DIRNAME\\";
    directory.resize(c.directory_length);
    // Keeps the length while removing a final backslash. It matters for 112, which is 14 * 8, so
    // that "DIRNAME\" ends exactly there.
    if (directory.back() == '\\') directory.back() = 'X';
    deep.set_current_directory('C', directory);
    runtime::Runtime deep_rt(deep);
    EXPECT_EQ(!refused(deep_rt, c.name), c.accepted) << c.directory_length << " " << c.name;
    // A name with drive and root is measured alone, so even a current directory of 179 characters
    // does not count against it.
    EXPECT_EQ(refused(deep_rt, "C:\\SHORT\\NAME"), false) << c.directory_length;
  }
}

TEST(Expansion, UnreadableCurrentDirectoryOnlyMattersForRelativeNames) {
  dos::MemoryServices dos;
  dos::FaultyServices faulty(dos);
  faulty.on_current_directory([](char) {
    return std::optional(dos::Answer<std::string>({}, dos::error_invalid_drive));
  });
  runtime::Runtime rt(faulty);
  // A rooted name needs only the current drive's letter, so the failing directory call does no
  // harm.
  EXPECT_EQ(runtime::expand_file_name(rt, "\\node.dat", test_step), "C:\\NODE.DAT");
  try {
    runtime::expand_file_name(rt, "node.dat", test_step);
    ADD_FAILURE();
  } catch (const runtime::RunError& e) {
    // DOS's invalid drive error surfaces as 68, the code that a missing drive gets in the table
    // above.
    EXPECT_EQ(e.code, 68);
  }
}

}  // namespace
