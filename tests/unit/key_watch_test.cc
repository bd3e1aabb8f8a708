// The keyboard watch's rules, whatever host delivers the keys: what a statement check takes
// after each run of key presses, and how a pause ends.
#include "dos/key_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace dos {
namespace {

// The requests as letters: B(reak), P(ause), S(witch the printer copy).
std::string letters(const KeyRequests& taken) {
  return std::string(taken.break_request ? "B" : "") + (taken.pause_request ? "P" : "") +
         (taken.printer_toggle ? "S" : "");
}

// Presses keys by their letters: B(reak), P(ause), S (Ctrl+PrtSc), L (a pause found late,
// at the check, after the breaks so far).
void press(KeyWatch& keys, const std::string& presses) {
  for (char key : presses) {
    if (key == 'B') keys.break_pressed();
    if (key == 'P') keys.pause_pressed();
    if (key == 'S') keys.printer_pressed();
    if (key == 'L') {
      keys.pause_pressed();
      keys.break_came_after_the_pause();
    }
  }
}

TEST(KeyWatch, EachCheckTakesWhatThePressesSinceTheLastAskFor) {
  struct Case {
    const char* presses;
    const char* taken;
  };
  const Case cases[] = {
      {"B", "B"},
      {"P", "P"},
      {"S", "S"},
      {"SS", ""},  // each press switches: twice leaves the copy as it was
      {"SSS", "S"},
      {"PB", ""},  // the break ends the pending pause and is no break request
      {"PBB", "B"},
      {"BP", "BP"},  // a pause after the break holds before it
      {"PP", "P"},
      {"PSBS", ""},
      {"BL", ""},    // a pause that a console shows only at the check came before the break
      {"L", "P"},
      {"BBL", ""},
  };
  for (const Case& c : cases) {
    KeyWatch keys;
    keys.watch(true);
    press(keys, c.presses);
    KeyRequests taken = keys.take_requests();
    EXPECT_EQ(letters(taken), c.taken) << c.presses;
    if (taken.pause_request) {
      keys.hold();
      keys.key_came();
      keys.release();
    }
    EXPECT_EQ(letters(keys.take_requests()), "") << c.presses << ": taken once";
  }
}

TEST(KeyWatch, KeysDoNothingWhileTheWatchIsOffOrBeforeItWasReset) {
  KeyWatch keys;
  EXPECT_FALSE(keys.break_pressed());
  EXPECT_FALSE(keys.pause_pressed());
  EXPECT_FALSE(keys.printer_pressed());
  keys.watch(true);
  EXPECT_EQ(letters(keys.take_requests()), "");
  press(keys, "BPS");
  keys.reset();  // start-up takes the keys over anew
  EXPECT_EQ(letters(keys.take_requests()), "");
  keys.watch(false);
  press(keys, "BPS");
  keys.watch(true);
  EXPECT_EQ(letters(keys.take_requests()), "");
}

TEST(KeyWatch, AHeldPauseEndsByABreakOrCtrlPrtScAndABreakAfterItsKeyIsARequest) {
  for (const char* ending : {"B", "S"}) {
    KeyWatch keys;
    keys.watch(true);
    press(keys, "P");
    ASSERT_TRUE(keys.take_requests().pause_request);
    keys.hold();
    EXPECT_FALSE(keys.pause_ended());
    press(keys, ending);
    EXPECT_TRUE(keys.pause_ended()) << ending;
    keys.release();
    KeyRequests after = keys.take_requests();
    EXPECT_FALSE(after.break_request) << ending << " ended the pause, and is no break request";
  }
  KeyWatch keys;
  keys.watch(true);
  press(keys, "P");
  keys.take_requests();
  keys.hold();
  keys.key_came();  // a key ended it: the break that follows counts
  press(keys, "B");
  keys.release();
  EXPECT_EQ(letters(keys.take_requests()), "B");
}

}  // namespace
}  // namespace dos
