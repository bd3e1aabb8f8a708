// The DOS name rules that hold on every host: 8-and-3 forms, device names and the ports
// they stand for, and the parts of a full name.
#include "dos/dos_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dos {
namespace {

// short_form gives the DOS name, or nothing when it refuses. A ninth character opens the extension
// by itself: "longdirname" is split into LONGDIRN and AME, and "abcdefghijkl" loses its l. In
// "verylongname.txt" the inserted dot and the written one would make two, and a second dot is
// refused, as in "a.b.c".
TEST(DosShortForm, FollowsTheEightAndThreeRules) {
  struct Case {
    const char* host;
    std::optional<std::string> dos;
  };
  const Case cases[] = {
      {"node.dat", "NODE.DAT"},
      {"NODEDATA.DAT", "NODEDATA.DAT"},
      {"Bbs", "BBS"},
      {"longdirname", "LONGDIRN.AME"},      // a ninth character begins the extension
      {"nodedata1", "NODEDATA.1"},
      {"abcdefghijkl", "ABCDEFGH.IJK"},     // and the extension keeps three
      {"whoson.1234", "WHOSON.123"},
      {"whoson.-32768", "WHOSON.-32"},
      {"name.", "NAME."},
      {"\xe9t\xe9", "\xe9T\xe9"},           // only a to z change case
      {"verylongname.txt", std::nullopt},   // the inserted dot and its own
      {"a.b.c", std::nullopt},
      {".profile", std::nullopt},
      {"", std::nullopt},
      {"a+b", std::nullopt},
      {"a,b", std::nullopt},
      {"a;b", std::nullopt},
      {"a=b", std::nullopt},
      {"a[1]", std::nullopt},
      {"a|b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a*", std::nullopt},
      {"a?", std::nullopt},
      {"a\\b", std::nullopt},
      {"tab\there", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty name visible in a failure.
    EXPECT_EQ(short_form(c.host), c.dos) << '"' << c.host << '"';
  }
}

// What stands before the first dot must match a device name whole, in capitals or small letters:
// NUL.A.B is NUL, while X.NUL, CONX and CO are no devices, and .NUL has nothing before its dot.
TEST(DosDeviceNames, NameBeforeTheDotDecides) {
  struct Case {
    const char* component;
    std::optional<Device> device;
  };
  const Case cases[] = {
      {"CON", Device::con},       {"CON.TXT", Device::con},  {"con", Device::con},
      {"NUL", Device::nul},       {"NUL.A.B", Device::nul},  {"PRN", Device::prn},
      {"AUX", Device::aux},       {"CLOCK$", Device::clock}, {"COM1", Device::com1},
      {"COM4.X", Device::com4},   {"LPT1", Device::lpt1},    {"LPT3", Device::lpt3},
      {"COM5", std::nullopt},     {"LPT4", std::nullopt},    {"CONX", std::nullopt},
      {"CO", std::nullopt},       {"NULL", std::nullopt},    {"X.NUL", std::nullopt},
      {".NUL", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_named(c.component), c.device) << c.component;
  }
}

// PRN and LPT1 share printer 1, and AUX and COM1 share serial port 1. Printers and serial ports
// count from 1; the other kinds have 0.
TEST(DosDeviceNames, StandForTheirPorts) {
  struct Case {
    Device device;
    Port::Kind kind;
    int number;
  };
  const Case cases[] = {
      {Device::con, Port::Kind::console, 0}, {Device::nul, Port::Kind::null, 0},
      {Device::prn, Port::Kind::printer, 1}, {Device::lpt1, Port::Kind::printer, 1},
      {Device::lpt3, Port::Kind::printer, 3}, {Device::aux, Port::Kind::serial, 1},
      {Device::com1, Port::Kind::serial, 1}, {Device::com4, Port::Kind::serial, 4},
      {Device::clock, Port::Kind::clock, 0},
  };
  for (const Case& c : cases) {
    Port port = port_of(c.device);
    EXPECT_EQ(port.kind, c.kind) << static_cast<int>(c.device);
    EXPECT_EQ(port.number, c.number) << static_cast<int>(c.device);
    EXPECT_EQ(is_printer(c.device), c.kind == Port::Kind::printer);
  }
}

// The directory and the last component joined give the text again; the last is empty when the name
// ends in a separator. Letter case and the kind of slash stay as given.
TEST(DosName, TakesTheDriveTheDirectoryAndTheLastComponent) {
  struct Case {
    // A std::string, because one row holds a NUL. Its length of 10 covers the 8 characters of
    // C:\A.LOG, the NUL and a backslash, and the text must end before the NUL.
    std::string full;
    const char* text;
    // 0 when the name gives no drive.
    char drive;
    const char* path;
    const char* directory;
    const char* last;
  };
  const Case cases[] = {
      {"C:\\BBS\\NODE.DAT", "C:\\BBS\\NODE.DAT", 'C', "\\BBS\\NODE.DAT", "C:\\BBS\\", "NODE.DAT"},
      {"c:/bbs/node.dat", "c:/bbs/node.dat", 'C', "/bbs/node.dat", "c:/bbs/", "node.dat"},
      {"C:NODE.DAT", "C:NODE.DAT", 'C', "NODE.DAT", "C:", "NODE.DAT"},
      {"BBS\\NUL", "BBS\\NUL", 0, "BBS\\NUL", "BBS\\", "NUL"},
      {"Q.CFG", "Q.CFG", 0, "Q.CFG", "", "Q.CFG"},
      {"C:\\BBS\\", "C:\\BBS\\", 'C', "\\BBS\\", "C:\\BBS\\", ""},
      {std::string("C:\\A.LOG\0\\B", 10), "C:\\A.LOG", 'C', "\\A.LOG", "C:\\", "A.LOG"},  // to the NUL
      // An empty extension is none; "." and ".." are no names with one.
      {"C:\\BBS.\\Q.", "C:\\BBS\\Q", 'C', "\\BBS\\Q", "C:\\BBS\\", "Q"},
      {"C:BBS./Q.", "C:BBS/Q", 'C', "BBS/Q", "C:BBS/", "Q"},
      {"C:\\.\\..\\Q", "C:\\.\\..\\Q", 'C', "\\.\\..\\Q", "C:\\.\\..\\", "Q"},
  };
  for (const Case& c : cases) {
    DosName name(c.full);
    EXPECT_EQ(name.text(), c.text) << c.text;
    EXPECT_EQ(name.drive(), c.drive) << c.text;
    EXPECT_EQ(name.path(), c.path) << c.text;
    EXPECT_EQ(name.directory(), c.directory) << c.text;
    EXPECT_EQ(name.last(), c.last) << c.text;
  }
  // Unlike DosName, which keeps the slashes it is given, dos_spelling turns them into backslashes.
  EXPECT_EQ(dos_spelling("C:/BBS\\MWORK/WHOSON.1"), "C:\\BBS\\MWORK\\WHOSON.1");
}

}  // namespace
}  // namespace dos
