// The POSIX back end's names that need no disk: the DOS text of a working directory and
// where a working directory lies in the drive map.
#include "posix/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dos::posix {
namespace {

TEST(PosixDirectoryText, JoinsTheDosFormsOfTheComponents) {
  struct Case {
    const char* below;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"", ""},
      {"bbs", "BBS"},
      {"bbs/mwork", "BBS\\MWORK"},
      {"srv/longdirname", "SRV\\LONGDIRN.AME"},
      // No 8-and-3 form: the name as it is, which an exact match reaches.
      {"home/my.project.dir", "HOME\\MY.PROJECT.DIR"},
      {"a/.config", "A\\.CONFIG"},
      {"back\\slash", std::nullopt},
      {"new\nline", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directory_text(c.below), c.text) << '"' << c.below << '"';
  }
}

TEST(PosixDriveMap, ReadsLettersAndDirectories) {
  DriveMap map = DriveMap::parse("c=/srv/bbs;;G=/mnt//files/./x/..;");
  EXPECT_FALSE(map.fault());
  ASSERT_NE(map.directory('C'), nullptr);
  EXPECT_EQ(*map.directory('C'), "/srv/bbs");
  EXPECT_NE(map.directory('c'), nullptr);
  for (char drive : {'A', 'D', 'Z', '1', '@'}) {
    EXPECT_EQ(map.directory(drive), nullptr) << drive;
  }
  ASSERT_NE(map.directory('G'), nullptr);
  EXPECT_EQ(*map.directory('G'), "/mnt/files");
  EXPECT_EQ(map.first(), 'C');
  EXPECT_EQ(DriveMap::parse("Q=/q;B=/b").first(), 'B');
}

// A map that is not what the sysop meant must not be taken for one without the drive.
TEST(PosixDriveMap, NamesTheFirstFaultyEntry) {
  const std::string not_a_pair = " is not LETTER=DIRECTORY, as in C=/srv/bbs;D=/mnt/files";
  struct Case {
    const char* text;
    std::string fault;
  };
  const Case cases[] = {
      {"C:/x", "entry \"C:/x\"" + not_a_pair},
      {"/x", "entry \"/x\"" + not_a_pair},
      {"C=/srv;junk;D=/d", "entry \"junk\"" + not_a_pair},
      {"D=", "entry \"D=\"" + not_a_pair},
      {"EE=/x", "entry \"EE=/x\"" + not_a_pair},
      {"1=/y", "entry \"1=/y\"" + not_a_pair},
      {"=/z", "entry \"=/z\"" + not_a_pair},
      {" C=/x", "entry \" C=/x\"" + not_a_pair},
      {"C=/a;\x01=/b", "entry \"?=/b\"" + not_a_pair},  // a control byte shows as "?"
      {"C=/a;c=/b", "entry \"c=/b\" maps drive C a second time"},
      {"", "holds no drive; give LETTER=DIRECTORY entries, or unset it for C=/"},
      {";;", "holds no drive; give LETTER=DIRECTORY entries, or unset it for C=/"},
  };
  for (const Case& c : cases) {
    DriveMap map = DriveMap::parse(c.text);
    ASSERT_TRUE(map.fault()) << '"' << c.text << '"';
    EXPECT_EQ(*map.fault(), c.fault) << '"' << c.text << '"';
  }
  // The entries before the fault are kept, none after it.
  DriveMap cut = DriveMap::parse("C=/srv;junk;D=/d");
  EXPECT_NE(cut.directory('C'), nullptr);
  EXPECT_EQ(cut.directory('D'), nullptr);
}

TEST(PosixDriveMap, LocatesTheLongestMatch) {
  DriveMap map = DriveMap::parse("C=/;D=/srv/bbs;E=/srv/bbs/node1;F=/srv/bbs/node1");
  struct Case {
    const char* cwd;
    char drive;
    const char* below;
  };
  const Case cases[] = {
      {"/", 'C', ""},
      {"/home/user", 'C', "home/user"},
      {"/srv/bbs", 'D', ""},
      {"/srv/bbs/mwork", 'D', "mwork"},
      {"/srv/bbsx", 'C', "srv/bbsx"},  // a match ends at a component
      {"/srv/bbs/node1/x", 'E', "x"},  // of equal matches the lower letter
  };
  for (const Case& c : cases) {
    auto place = map.locate(c.cwd);
    ASSERT_TRUE(place) << c.cwd;
    EXPECT_EQ(place->drive, c.drive) << c.cwd;
    EXPECT_EQ(place->below, c.below) << c.cwd;
  }
  EXPECT_FALSE(DriveMap::parse("D=/srv/bbs").locate("/srv/bbsx"));
  EXPECT_FALSE(DriveMap::parse("D=/srv/bbs").locate("/home"));
}

}  // namespace
}  // namespace dos::posix
