/*
 * Turns run-time error codes into texts, exceptions and the final report. A failing step throws
 * its code and place through raise_error; error_report later rebuilds a readable message from the
 * same two values. Whole messages and the fragments the report is assembled from share one table,
 * and error_message is the lookup used for both.
 */
#include "runtime/errors.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace runtime {
namespace {

// Moves a numbered error into its own key range, so that 53 is stored as 0x1035.
constexpr uint16_t numbered(uint16_t n) { return 0x1000 + n; }

// The size must equal the number of entries: more would not compile, fewer would leave entries
// with key 0 and an empty text, which code 0 would then match. The entry for 255 must stay, since
// error_message falls back on it.
constexpr std::array<MessagePair, 73> messages{{
    {numbered(2), "Syntax error"},
    {numbered(3), "RETURN without GOSUB"},
    {numbered(4), "Out of DATA"},
    {numbered(5), "Illegal function call"},
    {numbered(6), "Overflow"},
    {numbered(7), "Out of memory"},
    {numbered(9), "Subscript out of range"},
    {numbered(10), "Duplicate definition"},
    {numbered(11), "Division by zero"},
    {numbered(13), "Type mismatch"},
    {numbered(14), "Out of string space"},
    {numbered(16), "String formula too complex"},
    {numbered(19), "No RESUME"},
    {numbered(20), "RESUME without error"},
    {numbered(24), "Device timeout"},
    {numbered(25), "Device fault"},
    {numbered(27), "Out of paper"},
    {numbered(40), "Variable required"},
    {numbered(50), "FIELD overflow"},
    {numbered(51), "Internal error"},
    {numbered(52), "Bad file name or number"},
    {numbered(53), "File not found"},
    {numbered(54), "Bad file mode"},
    {numbered(55), "File already open"},
    {numbered(56), "FIELD statement active"},
    {numbered(57), "Device I/O error"},
    {numbered(58), "File already exists"},
    {numbered(59), "Bad record length"},
    {numbered(61), "Disk full"},
    {numbered(62), "Input past end of file"},
    {numbered(63), "Bad record number"},
    {numbered(64), "Bad file name"},
    {numbered(67), "Too many files"},
    {numbered(68), "Device unavailable"},
    {numbered(69), "Communication-buffer overflow"},
    {numbered(70), "Permission denied"},
    {numbered(71), "Disk not ready"},
    {numbered(72), "Disk-media error"},
    {numbered(73), "Feature unavailable"},
    {numbered(74), "Rename across disks"},
    {numbered(75), "Path/File access error"},
    {numbered(76), "Path not found"},
    {numbered(80), "Feature removed"},
    {numbered(255), "Unprintable error"},
    {0x8000, "Redo from start"},
    {0x8001, "Bytes free"},
    {0x8006, "Random-number seed (-32768 to 32767)"},
    {0x8007, "Hit any key to return to system"},
    {0x8008, " in "},
    {0x8009, " of "},
    {0x800A, "line "},
    {0x800B, "module "},
    {0x800C, " at address "},
    {0x800D, "*Break*"},
    {0x9000, "String space corrupt"},
    {0x9006, "STOP"},
    {0x9007, "Out of stack space"},
    {0x9400, "No line number in "},
    {0x9801, "Error during run-time initialization"},
    {0x9802, "Out of memory"},
    {0x9803, "DOS memory-arena error"},
    {0x9804, "Far heap corrupt"},
    {0x9A00, "R6000\r\n- stack overflow\r\n"},
    {0x9A02, "R6002\r\n- floating point not loaded\r\n"},
    {0x9A03, "R6003\r\n- integer divide by 0\r\n"},
    {0x9A04, "R6004\r\n- DOS 2.10 or later required"},
    {0x9A08, "R6008\r\n- not enough space for arguments\r\n"},
    {0x9A09, "R6009\r\n- not enough space for environment\r\n"},
    {0x9A0C, "R6012\r\n- illegal near pointer use\r\n"},
    {0x9A0D, "R6013\r\n- illegal far pointer use\r\n"},
    {0x9A0E, "R6014\r\n- control-BREAK encountered\r\n"},
    {0x9A0F, "R6015\r\n- unexpected interrupt\r\n"},
    {0x9AFF, "\r\nrun-time error "},
}};

}  // namespace

std::span<const MessagePair> message_table() { return messages; }

// Codes 1 to 255 are shifted into the numbered range and larger ones are looked up as they are. A
// code without an entry, such as 8 or 0, ends in a second call with 255, which the table holds, so
// the recursion stops there.
std::string_view error_message(uint16_t code) {
  uint16_t key = (code >= 1 && code <= 255) ? numbered(code) : code;
  for (const auto& pair : messages)
    if (pair.key == key) return pair.text;
  return error_message(error_unprintable);
}

// The place is copied into the exception, so it outlives the caller's reference while the stack
// unwinds.
void raise_error(uint16_t code, const Where& where) { throw RunError{code, where}; }

std::string address_text(Address address) {
  // Four digits, a colon, four digits and the closing NUL fill the ten characters exactly.
  char digits[10];
  std::snprintf(digits, sizeof digits, "%04X:%04X", address.segment, address.offset);
  return digits;
}

std::string error_report(uint16_t code, const Where& where) {
  std::string report = "\r\n";
  report += error_message(code);
  // Codes from 0x9400 up are reported by their text alone, without a place.
  if (code >= piece_no_line_number) return report + "\r\n";
  // Error 53 reads "File not found in line No line number in module ", then the program name and
  // the address. The pieces bring their own blanks, so their order and spacing are part of the
  // report's format.
  for (uint16_t piece : {piece_in, piece_line, piece_no_line_number, piece_module})
    report += error_message(piece);
  report += "QUIBREL ";
  report += error_message(piece_at_address);
  report += address_text(where.address());
  return report + "\r\n";
}

}  // namespace runtime
