// Texts the program takes from the system: its command text and the clock's time and date.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

struct Runtime;

// The command text from the tail the platform hands over: leading blanks skipped, cut at
// CR or NUL and at the tail's 126 characters, a to z upper-cased.
std::string command_text_of(std::string_view tail);
// The command text of this process.
std::string command_text(Runtime& rt);

// The time of day as hh:mm:ss, the hundredths rounding the seconds.
std::string time_text(Runtime& rt);
// The date as mm-dd-yyyy.
std::string date_text(Runtime& rt);

}  // namespace runtime
