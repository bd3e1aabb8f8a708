// Names as bytes and as text: CP437 (what a DOS host writes) and UTF-8 (what a Linux host
// writes), the one caller behind names that differ in case or trailing blanks, and globs.
#pragma once

#include <string>
#include <string_view>

namespace report {

enum class Encoding { automatic, cp437, utf8 };

// The UTF-8 text of bytes written in CP437.
std::string cp437_to_utf8(std::string_view bytes);
// CP437 bytes for UTF-8 text, "?" for what CP437 cannot hold.
std::string utf8_to_cp437(std::string_view text);
bool is_valid_utf8(std::string_view bytes);
// Bytes taken as UTF-8, U+FFFD in place of each byte that does not fit.
std::string repaired_utf8(std::string_view bytes);
// The UTF-8 text of a name or file name: automatic takes bytes that are valid UTF-8 with a
// multi-byte sequence in them as UTF-8, any other as CP437.
std::string decoded(std::string_view bytes, Encoding encoding);

// The characters of UTF-8 text (each takes one column on a terminal and in CP437).
size_t text_width(std::string_view text);

// One caller's key: the text without trailing blanks, its letters upper-cased as DOS
// compares names (a to z, and the accented letters of CP437).
std::string caller_key(std::string_view text);

// Whether text matches a glob of "*" (any characters) and "?" (one character), letters
// compared as caller_key does, trailing blanks of either ignored.
bool glob_matches(std::string_view glob, std::string_view text);

}  // namespace report
