// The log read back: entries taken apart from the right, lines cut from blocks of any size,
// names decoded and merged, dates as a sysop writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/byte_index.h"
#include "report/date_time.h"
#include "report/entry.h"
#include "report/log_reader.h"
#include "report/tally.h"
#include "report/text.h"
#include "report/views.h"

namespace report {
namespace {

// One log line and what parse_entry must make of it. For a line that must be refused, name, file
// and moment stay empty and are not compared.
struct EntryCase {
  std::string line;
  LineFault fault;
  std::string name, file, moment;  // moment as mm-dd-yyyy hh:mm:ss
};

TEST(ReportEntry, TakesLinesApartFromTheRight) {
  // The name runs up to the last " uploaded ", so it may hold that word itself, and both name and
  // file may be empty. The limits are tried from both sides: a name of 30 bytes passes and 31 is
  // long_name, a file of 126 passes and 127 is not_an_entry, 24:00:00 passes and 24:00:01 is
  // bad_time. A tab is allowed in a name but not in a file. The NUL comes from std::string(1,
  // '\0') because a literal turned into a string would end there.
  const std::vector<EntryCase> cases = {
      {"Guest uploaded FILE.ZIP at 14:03:27 on 03-15-1999", LineFault::none, "Guest", "FILE.ZIP",
       "03-15-1999 14:03:27"},
      {"JOHN SMITH uploaded A.ZIP at 00:00:00 on 01-01-1980", LineFault::none, "JOHN SMITH", "A.ZIP",
       "01-01-1980 00:00:00"},
      {"Mr uploaded Smith uploaded N.TXT at 08:00:00 on 03-03-2020", LineFault::none,
       "Mr uploaded Smith", "N.TXT", "03-03-2020 08:00:00"},
      {" uploaded ANON.ZIP at 14:00:00 on 03-05-2020", LineFault::none, "", "ANON.ZIP",
       "03-05-2020 14:00:00"},
      {"Guest uploaded  at 15:00:00 on 03-05-2020", LineFault::none, "Guest", "", "03-05-2020 15:00:00"},
      {" uploaded  at 15:00:00 on 03-05-2020", LineFault::none, "", "", "03-05-2020 15:00:00"},
      {"Guest uploaded A:F.ZIP at 24:00:00 on 12-31-1999", LineFault::none, "Guest", "A:F.ZIP",
       "12-31-1999 24:00:00"},
      {"Guest uploaded F at 01:00:00 on 02-29-2100", LineFault::bad_date, "", "", ""},  // 2100 is no leap year
      {"Guest uploaded F at 01:00:00 on 01-01-2100", LineFault::none, "Guest", "F", "01-01-2100 01:00:00"},
      {"Guest uploaded F at 12:00:00 on 02-29-2020", LineFault::none, "Guest", "F", "02-29-2020 12:00:00"},
      {"TAB\tNAME uploaded F at 12:00:00 on 02-28-2021", LineFault::none, "TAB\tNAME", "F",
       "02-28-2021 12:00:00"},
      {"J\x99RG uploaded F at 12:00:00 on 02-28-2021", LineFault::none, "J\x99RG", "F",
       "02-28-2021 12:00:00"},
      {std::string(30, 'N') + " uploaded F at 12:00:00 on 02-28-2021", LineFault::none,
       std::string(30, 'N'), "F", "02-28-2021 12:00:00"},
      {std::string(31, 'N') + " uploaded F at 12:00:00 on 02-28-2021", LineFault::long_name, "", "", ""},
      {"Guest uploaded " + std::string(126, 'F') + " at 12:00:00 on 02-28-2021", LineFault::none,
       "Guest", std::string(126, 'F'), "02-28-2021 12:00:00"},
      {"Guest uploaded " + std::string(127, 'F') + " at 12:00:00 on 02-28-2021", LineFault::not_an_entry, "", "", ""},
      {"Guest uploaded F at 12:00:00 on 02-29-2021", LineFault::bad_date, "", "", ""},
      {"Guest uploaded F at 12:00:00 on 13-45-2020", LineFault::bad_date, "", "", ""},
      {"Guest uploaded F at 12:00:00 on 00-10-2020", LineFault::bad_date, "", "", ""},
      {"Guest uploaded F at 25:00:00 on 02-28-2021", LineFault::bad_time, "", "", ""},
      {"Guest uploaded F at 24:00:01 on 02-28-2021", LineFault::bad_time, "", "", ""},
      {"Guest uploaded F at 12:60:00 on 02-28-2021", LineFault::bad_time, "", "", ""},
      {"Guest uploaded F at 1a:00:00 on 02-28-2021", LineFault::not_an_entry, "", "", ""},
      {"Guest uploaded F at 12:00:00 on 02/28/2021", LineFault::not_an_entry, "", "", ""},
      {"Guest uploaded F at 12:00:00 on 2021-02-28", LineFault::not_an_entry, "", "", ""},
      {"Guest sent F at 12:00:00 on 02-28-2021", LineFault::not_an_entry, "", "", ""},
      {"Guest uploaded A B at 12:00:00 on 02-28-2021", LineFault::not_an_entry, "", "", ""},
      {"Guest uploaded F\tG at 12:00:00 on 02-28-2021", LineFault::not_an_entry, "", "", ""},
      {"uploaded F at 12:00:00 on 02-28-2021", LineFault::not_an_entry, "", "", ""},
      {"Guest uploaded F at 12:00:00 on 02-28-2021 ", LineFault::not_an_entry, "", "", ""},
      {"BO" + std::string(1, '\0') + "B uploaded F at 12:00:00 on 02-28-2021", LineFault::control_byte, "", "", ""},
      {"BOB uploaded F at 12:00:00 on 02-28-2021\x7f", LineFault::control_byte, "", "", ""},
      {"BOB uploaded F\x1b at 12:00:00 on 02-28-2021", LineFault::control_byte, "", "", ""},
      {"", LineFault::not_an_entry, "", "", ""},
      {std::string(200, 'x'), LineFault::too_long, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Entry entry;
    // The second parse runs only when the check fails, to put the fault's text in the message. A
    // failed ASSERT leaves the whole test, so the cases after it are not tried.
    ASSERT_EQ(parse_entry(c.line, entry), c.fault) << fault_text(parse_entry(c.line, entry));
    if (c.fault != LineFault::none) continue;
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.file, c.file);
    EXPECT_EQ(log_text(entry.moment), c.moment);
  }
}

// Puts entries and refused lines into one list in the order they are reported, so a comparison
// with seen checks their order as well as their content.
class Lines final : public EntrySink {
 public:
  // Name and file are copied into a new string, so seen depends on nothing the reader holds.
  void entry(const Entry& entry) override { seen.push_back(std::string(entry.name) + "|" + std::string(entry.file)); }
  void bad_line(uint64_t number, LineFault fault) override {
    seen.push_back("line " + std::to_string(number) + ": " + std::string(fault_text(fault)));
  }
  std::vector<std::string> seen;
};

// Feeds the log in pieces of block bytes, the last one shorter when the length does not divide
// evenly. A feed that returns false ends the loop, but finish is still called, since a line left
// open is reported only then. block must not be 0, or the loop would not advance.
std::vector<std::string> read_in_blocks(const std::string& log, size_t block) {
  Lines lines;
  LogReader reader(lines);
  for (size_t at = 0; at < log.size(); at += block)
    if (!reader.feed(std::string_view(log).substr(at, block))) break;
  reader.finish();
  return lines.seen;
}

TEST(ReportLogReader, CutsLinesTheSameFromBlocksOfAnySize) {
  // The log mixes good lines with a bad one, one ending in LF alone, an empty one and one of 1000
  // bytes. The literal is split after \x1a because the E that follows is a hex digit and would be
  // taken into the escape.
  std::string log = "A uploaded F.ZIP at 10:00:00 on 03-01-2020\r\n"
                    "half a line\r\n"
                    "B B uploaded G at 10:00:00 on 03-01-2020\n"
                    "\r\n" + std::string(1000, 'x') + "\r\n"
                    "C uploaded H at 10:00:00 on 03-01-2020\r\n"
                    "D uploaded I at 10:00:00 on 03-01-2020\r\n\x1a"
                    "E uploaded J at 10:00:00 on 03-01-2020\r\n";
  // Refused lines count in the numbering too, and reading picks up again at C after the overlong
  // line. E is missing because 0x1A ends the log, even when the bytes after it are in the same
  // block.
  const std::vector<std::string> expected = {
      "A|F.ZIP", "line 2: not an entry of quibrel's", "line 3: it does not end with CR LF",
      "line 4: not an entry of quibrel's", "line 5: it is longer than any entry", "C|H", "D|I"};
  // The sizes put block ends at awkward places. The first line is 42 bytes plus CR LF, so 44 ends
  // a block right after it and 45 takes one byte of the next; 1 parts each CR from its LF. The
  // longest entry is 30 + 10 + 126 + 26 = 192 bytes, 194 with CR LF, so 193 falls between those
  // two. 4096 takes the log whole.
  for (size_t block : {1, 2, 3, 7, 44, 45, 193, 194, 4096}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(read_in_blocks(log, block), expected);
  }
}

TEST(ReportLogReader, ALineLeftOpenAtTheEndWasTorn) {
  // An open line may lack both CR and LF, lack the LF alone, be cut off by 0x1A before its CR LF,
  // or be too long as well.
  for (const std::string& log : {std::string("A uploaded F at 10:00:00 on 03-01-2020"),
                                 std::string("A uploaded F at 10:00:00 on 03-01-2020\r"),
                                 std::string("A uploaded F at 10:00:00 on 03-01-2020\x1a\r\n"),
                                 std::string(300, 'x')}) {
    SCOPED_TRACE(log);
    std::vector<std::string> seen = read_in_blocks(log, 16);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].substr(0, 8), "line 1: ");
    // Only the 300 x's exceed 200 bytes, and they must be reported as too long rather than as
    // unended; the other logs are about 40 bytes.
    EXPECT_NE(seen[0].find(log.size() > 200 ? "longer" : "CR LF"), std::string::npos);
  }
  // With no byte before the end, whether of the log or at 0x1A, no line was begun and none is
  // reported.
  EXPECT_TRUE(read_in_blocks("", 16).empty());
  EXPECT_TRUE(read_in_blocks("\x1a junk", 16).empty());
}

TEST(ReportText, NamesDecodedAsTheHostWroteThem) {
  // 0x99 and 0x9A cannot begin a UTF-8 character, so automatic falls back to CP437, where they are
  // Ö and Ü.
  EXPECT_EQ(decoded("J\x99RG M\x9ALLER", Encoding::automatic), "JÖRG MÜLLER");  // CP437
  EXPECT_EQ(decoded("José", Encoding::automatic), "José");                       // UTF-8
  EXPECT_EQ(decoded("Jos\xC3", Encoding::automatic), "Jos├");                    // not UTF-8
  // é is C3 A9 in UTF-8; read as CP437 those two bytes are ├ and ⌐.
  EXPECT_EQ(decoded("José", Encoding::cp437), "Jos├⌐");
  EXPECT_EQ(decoded("J\x99RG", Encoding::utf8), "J\uFFFDRG");
  EXPECT_EQ(decoded("W?LLY", Encoding::automatic), "W?LLY");
  // All 128 high bytes must come back unchanged, which fails if two of them decode to the same
  // character.
  std::string every_high_byte;
  for (int b = 0x80; b <= 0xFF; ++b) every_high_byte += static_cast<char>(b);
  EXPECT_EQ(utf8_to_cp437(cp437_to_utf8(every_high_byte)), every_high_byte);
  // A character CP437 lacks becomes one question mark, however many UTF-8 bytes it takes: € has
  // three.
  EXPECT_EQ(utf8_to_cp437("Ĳ€ ok ☃"), "?? ok ?");
}

TEST(ReportText, OneCallerBehindCaseAndTrailingBlanks) {
  EXPECT_EQ(caller_key("john smith  "), caller_key("JOHN SMITH"));
  EXPECT_EQ(caller_key("jörg müller"), caller_key("JÖRG MÜLLER"));
  // Only trailing blanks are dropped; leading and doubled inner ones still tell callers apart.
  EXPECT_NE(caller_key(" JOHN"), caller_key("JOHN"));
  EXPECT_NE(caller_key("JOHN  SMITH"), caller_key("JOHN SMITH"));
  struct GlobCase {
    const char* glob;
    const char* text;
    bool matches;
  };
  // The glob must cover the whole text, so "john" misses "JOHN SMITH", while a star may stand for
  // nothing, as in "j?hn*" on "JOHN". A question mark takes one character, not one byte: Ö is two
  // bytes in UTF-8.
  for (const auto& c : std::vector<GlobCase>{{"john smith", "JOHN SMITH ", true},
                                              {"john*", "JOHN SMITH", true},
                                              {"*SMITH", "john smith", true},
                                              {"j?hn*", "JOHN", true},
                                              {"jö*", "JÖRG", true},
                                              {"?", "Ö", true},
                                              {"john", "JOHN SMITH", false},
                                              {"*x*", "JOHN", false},
                                              {"", "", true},
                                              {"*", "", true}}) {
    SCOPED_TRACE(std::string(c.glob) + " / " + c.text);
    EXPECT_EQ(glob_matches(c.glob, c.text), c.matches);
  }
}

TEST(ReportDates, CalendarAndArguments) {
  EXPECT_EQ(weekday_name(weekday({2020, 2, 29})), "Saturday");
  EXPECT_EQ(weekday_name(weekday({1980, 1, 1})), "Tuesday");
  EXPECT_EQ(weekday_name(weekday({2100, 1, 1})), "Friday");
  // Turning a day number into a date and back must give the same number, on both sides of zero.
  for (int64_t n : {-800000, -1, 0, 1, 3652, 47482, 2932896})
    EXPECT_EQ(day_number(date_of_day_number(n)), n);
  // The parentheses around Date keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ(parse_date_argument("03-15-1999"), (Date{1999, 3, 15}));
  EXPECT_EQ(parse_date_argument("1999-03-15"), (Date{1999, 3, 15}));
  // Month and day need both digits, the separator is a dash, and the day must exist in that year.
  for (const char* wrong : {"13-45-2020", "02-29-2021", "1999-3-15", "03/15/1999", "", "tomorrow"})
    EXPECT_FALSE(parse_date_argument(wrong)) << wrong;
}

// Entries on the given days (ISO dates), one at noon each.
Tally tally_of(const std::vector<std::string>& days) {
  Tally tally({});
  LogReader reader(tally);
  for (const auto& day : days) {
    // Reorders the ISO date as the log has it: "2020-03-01" gives "03-01-2020".
    std::string log = "A uploaded F at 12:00:00 on " + day.substr(5, 2) + "-" + day.substr(8, 2) +
                      "-" + day.substr(0, 4) + "\r\n";
    reader.feed(log);
  }
  reader.finish();
  return tally;
}

TEST(ReportChart, BarsPerDayWeekOrMonthByThePeriodsLength) {
  Chart days = chart_of(tally_of({"2020-03-01", "2020-03-01", "2020-03-04"}));
  EXPECT_EQ(days.period, Period::day);
  // March 1 to 4 makes four bars, since days without entries get one too. The check is an ASSERT
  // because the lines below index into bars.
  ASSERT_EQ(days.bars.size(), 4u);
  EXPECT_EQ(days.bars[0].count, 2u);
  EXPECT_EQ(days.bars[1].count, 0u);
  EXPECT_EQ(days.bars[3].count, 1u);
  EXPECT_EQ(chart_of(tally_of({"2020-01-01", "2020-03-02"})).period, Period::day);  // 62 days
  // January's 31 days and February's 29 make 60, so March 2 is day 62 and March 3 day 63, the
  // first length charted by weeks.
  Chart weeks = chart_of(tally_of({"2020-01-01", "2020-03-03"}));                  // 63 days
  EXPECT_EQ(weeks.period, Period::week);
  EXPECT_EQ(weeks.bars.front().start, (Date{2019, 12, 30}));  // its Monday
  // Nine weeks after Monday, December 30 comes March 2, so the entry of March 3 falls in a tenth
  // bar.
  EXPECT_EQ(weeks.bars.size(), 10u);
  Chart months = chart_of(tally_of({"2019-12-31", "2099-12-31", "2100-01-01"}));
  EXPECT_EQ(months.period, Period::month);
  // The years 2020 to 2099 give 80 × 12 bars; December 2019 and January 2100 add one each.
  EXPECT_EQ(months.bars.size(), 80u * 12 + 2);
  EXPECT_EQ(months.bars.back().count, 1u);
  EXPECT_EQ(bar_label(Period::month, months.bars.back().start), "2100-01");
}

TEST(ReportByteIndex, FindsEveryKeyThroughItsGrowth) {
  ByteIndex index;
  // The leading digits make each key distinct, and the k's vary its length: key(31) is "31" with
  // none, key(3) is "3" with 40. Each key is a temporary gone after its statement, so the index
  // cannot lean on the caller's bytes.
  auto key = [](uint32_t i) { return std::to_string(i) + std::string(i % 3 == 0 ? 40 : i % 31, 'k'); };
  for (uint32_t i = 0; i < 100000; ++i) {
    ASSERT_EQ(index.find(key(i)), ByteIndex::absent);
    index.insert(key(i), i);
  }
  EXPECT_EQ(index.size(), 100000u);
  for (uint32_t i = 0; i < 100000; ++i) ASSERT_EQ(index.find(key(i)), i);
  EXPECT_EQ(index.find(""), ByteIndex::absent);
  // The empty key is a key like the others: absent until inserted, then found with its value.
  index.insert("", 7);
  EXPECT_EQ(index.find(""), 7u);
}

}  // namespace
}  // namespace report
