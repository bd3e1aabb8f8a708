/*
 * Carries print items to the screen or to a file channel. rt.print_file holds the target between
 * calls: select_print_channel sets it, items ended by a semicolon keep it, and the end of a
 * statement or a failure returns it to the screen. Each item is first measured against the room
 * left on the target's line, then written. Screen bytes are either drawn on the terminal or sent
 * to redirected standard output, each with its own column count.
 */
#include "runtime/print.h"

#include <span>
#include <string>

#include "runtime/channels.h"
#include "runtime/dos_access.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace runtime {
namespace {

// Matches the line_width a Channel starts with; a channel of this width gets no line ends inserted
// before its items.
constexpr uint8_t no_line_width = 255;

// Asks DOS for the width once and keeps it until geometry_known is cleared. A reported width of 0
// becomes 80, as a zero width would break the line before each character.
void know_geometry(Runtime& rt) {
  if (rt.screen.geometry_known) return;
  dos::Screen size = dos_of(rt).screen();
  rt.screen.width = size.width > 0 ? size.width : 80;
  rt.screen.geometry_known = true;
}

// The printer copy of what is given to the screen. A printer that cannot be opened or
// that fails stops the copying; the screen output goes on.
void echo_to_printer(Runtime& rt, std::string_view bytes) {
  ScreenState& screen = rt.screen;
  if (screen.printer_failed) return;
  if (!screen.printer_open) {
    // With C as the current drive this opens C:\LPT1; DOS recognises the device name whatever the
    // directory. The handle is kept open for later copies.
    std::string name = std::string(1, dos_of(rt).current_drive()) + ":\\LPT1";
    auto opened = dos_of(rt).open(name, dos::open_write);
    if (!opened.ok()) {
      screen.printer_failed = true;
      return;
    }
    screen.printer = opened.value;
    screen.printer_open = true;
  }
  auto written = dos_of(rt).write(screen.printer, text_bytes(bytes));
  // A short write counts as a failure too, and from then on nothing more is copied.
  if (!written.ok() || written.value < bytes.size()) screen.printer_failed = true;
}

// The printer gets the bytes as given, before line ends are translated and long lines broken. CR
// and LF each make a new line here, so a CR LF pair would make two.
void draw(Runtime& rt, std::string_view bytes) {
  know_geometry(rt);
  ScreenState& screen = rt.screen;
  if (rt.printer_echo) echo_to_printer(rt, bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      screen.cursor_column = 1;
      continue;
    }
    // The break waits for the next character. After 80 characters on an 80-column screen the
    // column is 81, and a CR arriving then makes one new line, not two.
    if (screen.cursor_column > screen.width) {
      out += "\r\n";
      screen.cursor_column = 1;
    }
    out += c;
    ++screen.cursor_column;
  }
  dos_of(rt).display_out(out);
}

void write_redirected(Runtime& rt, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  int& column = rt.screen.redirected_column;
  for (char c : bytes) {
    switch (c) {
      case '\r':
      case '\n':
        out += "\r\n";
        column = 1;
        // Goes on to the next character of the loop, skipping the append below, because the line
        // end is already in the output.
        continue;
      case '\v':
      case '\f': column = 1; break;
      // Tab stops lie at columns 1, 9, 17 and so on: from column 1 or 8 the column becomes 9, from
      // 9 it becomes 17.
      case '\t': column = ((column - 1) / 8 + 1) * 8 + 1; break;
      default: ++column; break;
    }
    out += c;
  }
  // Failures are not looked at: a byte that cannot be written is lost.
  dos_of(rt).write(dos::standard_output, text_bytes(out));
}

// The target's column counted from 0, and its width.
struct Fit {
  int column;
  int width;
};

// The channel that PRINT # writes to; nullptr for the screen.
Channel* print_channel(Runtime& rt) {
  return rt.print_file == print_to_screen ? nullptr : rt.channels.find(rt.print_file);
}

// Screen columns are kept from 1, a channel's from 0, hence the subtraction. A full 80-column line
// gives column 80 of 80, so the next item finds no room.
Fit target_fit(Runtime& rt) {
  if (Channel* channel = print_channel(rt)) return {channel->print_column, channel->line_width};
  know_geometry(rt);
  int column = rt.output_redirected ? rt.screen.redirected_column : rt.screen.cursor_column;
  return {column - 1, rt.screen.width};
}

void write_target(Runtime& rt, std::string_view bytes, const Where& where) {
  if (Channel* channel = print_channel(rt)) {
    write_channel_bytes(rt, *channel, text_bytes(bytes), where);
    return;
  }
  screen_write(rt, bytes);
}

// The screen's line end is CR, which makes one new line; a channel's is CR LF, except on
// "SCRN:", whose bytes go to the screen.
void line_end(Runtime& rt, const Where& where) {
  Channel* channel = print_channel(rt);
  bool screen = !channel || channel->system_device == SystemDevice::screen;
  write_target(rt, screen ? std::string_view("\r") : std::string_view("\r\n"), where);
}

void write_item(Runtime& rt, std::string_view bytes, Separator separator, const Where& where) {
  Fit fit = target_fit(rt);
  if (fit.width != no_line_width || print_channel(rt) == nullptr) {
    // At column 75 of 80, five bytes fit and six do not. An item of 256 bytes or more never fits,
    // whatever the width. At column 0 no line end is added, since it would only leave an empty
    // line.
    bool fits = bytes.empty() ||
                (bytes.size() < 256 && fit.width - fit.column >= static_cast<int>(bytes.size()));
    if (!fits && fit.column != 0) line_end(rt, where);
  }
  write_target(rt, bytes, where);
  if (separator == Separator::semicolon) return;
  line_end(rt, where);
  // Fetched before the target is reset, because print_channel would return nullptr afterwards.
  Channel* channel = print_channel(rt);
  rt.print_file = print_to_screen;
  if (channel && channel->is_device) write_buffer(rt, *channel, where);
}

void print_item(Runtime& rt, std::string_view bytes, Separator separator, const Where& where) {
  try {
    write_item(rt, bytes, separator, where);
  } catch (...) {
    rt.print_file = print_to_screen;  // the statement ends with its failure
    throw;
  }
}

}  // namespace

// Empty text returns before the screen size is asked for or the printer opened. The printer copy
// is made in draw, so redirected output is not copied.
void screen_write(Runtime& rt, std::string_view bytes) {
  if (bytes.empty()) return;
  if (rt.output_redirected) write_redirected(rt, bytes);
  else draw(rt, bytes);
}

void select_print_channel(Runtime& rt, int16_t file_number, const Where& where) {
  // The range is checked first because find compares the low 8 bits only: 257 would otherwise
  // reach channel 1. A refused number leaves the current target as it was.
  Channel* channel = file_number >= 1 && file_number <= 255 ? rt.channels.find(file_number) : nullptr;
  if (!channel) raise_error(error_bad_file_name_or_number, where);
  if (channel->open_mode == OpenMode::input) raise_error(error_bad_file_mode, where);
  rt.print_file = file_number;
}

void print_text(Runtime& rt, std::string_view text, Separator separator, const Where& where) {
  print_item(rt, text, separator, where);
}

void print_integer(Runtime& rt, int16_t value, Separator separator, const Where& where) {
  print_item(rt, integer_text(value), separator, where);
}

void reset_print_target(Runtime& rt) { rt.print_file = print_to_screen; }

}  // namespace runtime
