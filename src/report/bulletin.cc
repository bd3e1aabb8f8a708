/*
 * Draws the bulletin as one string: a centred title and period, a rule, a row with a bar for each
 * caller in the table, a second rule and the totals. The text passes through a Writer, which adds
 * colour sequences if they are wanted and ends the lines, so the layout code is the same with and
 * without colour. Bars are scaled to the count in the first row.
 */
#include "report/bulletin.h"

#include <algorithm>

#include <fmt/format.h>

#include "report/entry.h"
#include "report/text.h"

namespace report {

namespace {

// Lines stay within 79 columns: a terminal that wraps at the 80th never breaks one.
constexpr size_t line_width = 79;
// A row takes 6 columns for the rank, 30 for the name, 1 blank, 28 for the bar and 9 for the
// count: 74 of the 79.
constexpr size_t bar_width = 28;
constexpr std::string_view line_end = "\r\n";
constexpr char double_rule = '\xCD';  // ═
constexpr char full_block = '\xDB';   // █
constexpr char left_half = '\xDD';    // ▌

// ANSI SGR sequences.
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view title_colour = "\x1b[1;33m";
constexpr std::string_view rule_colour = "\x1b[0;36m";
constexpr std::string_view name_colour = "\x1b[1;32m";
constexpr std::string_view bar_colour = "\x1b[0;34m";
constexpr std::string_view count_colour = "\x1b[1;37m";

class Writer {
 public:
  explicit Writer(Colour colour) : colour_(colour) {}
  // Text in CP437, in a colour when the bulletin has colour.
  Writer& put(std::string_view cp437, std::string_view colour = {}) {
    // A colour stays on until another is put or the line ends, so text put without one takes on
    // the colour before it.
    if (colour_ == Colour::ansi && !colour.empty()) out_ += colour;
    out_ += cp437;
    return *this;
  }
  void end_line() {
    // Resetting before the line end keeps a colour from running into the next line or into what
    // the host prints afterwards.
    if (colour_ == Colour::ansi) out_ += reset;
    out_ += line_end;
  }
  std::string take() { return std::move(out_); }

 private:
  Colour colour_;
  std::string out_;
};

std::string centred(std::string_view text) {
  // The 13 characters of "TOP UPLOADERS" get (79 - 13) / 2 = 33 blanks. The min keeps the unsigned
  // subtraction from wrapping for a longer text, which then gets no blanks and is not cut.
  size_t left = (line_width - std::min(line_width, text.size())) / 2;
  return std::string(left, ' ') + std::string(text);
}

std::string bar_of(uint64_t count, uint64_t largest) {
  // Rounded to the nearest half block, and at least one half so that a small count still shows.
  // With largest 10, a count of 3 gives (168 + 5) / 10 = 17 halves: eight full blocks and a left
  // half. largest must not be 0.
  size_t halves = std::max<uint64_t>(1, (count * bar_width * 2 + largest / 2) / largest);
  std::string bar(halves / 2, full_block);
  if (halves % 2) bar += left_half;
  return bar;
}

}  // namespace

std::string bulletin(const Summary& summary, const Table& top, Colour colour) {
  Writer out(colour);
  std::string rule(line_width, double_rule);
  out.put(centred("TOP UPLOADERS"), title_colour).end_line();
  std::string period = summary.first ? fmt::format("{} to {}", log_text(summary.first->date),
                                                   log_text(summary.last->date))
                                     : "no uploads yet";
  out.put(centred(period), title_colour).end_line();
  out.put(rule, rule_colour).end_line();
  // The rows must come with the largest count first. A later row with a larger one could give a
  // bar wider than bar_width, and the padding below would wrap around.
  uint64_t largest = top.rows.empty() ? 0 : std::get<uint64_t>(top.rows[0][2]);
  for (const auto& row : top.rows) {
    std::string name = utf8_to_cp437(std::get<std::string>(row[1]));
    // Pads a short name and cuts a long one to 30. This follows the conversion because in CP437 a
    // byte is one column, which does not hold for UTF-8.
    name.resize(longest_name, ' ');
    uint64_t count = std::get<uint64_t>(row[2]);
    std::string bar = bar_of(count, largest);
    out.put(fmt::format(" {:>3}. ", std::get<uint64_t>(row[0])))
        .put(name, name_colour)
        .put(" ")
        .put(bar + std::string(bar_width - bar.size(), ' '), bar_colour)
        .put(fmt::format(" {:>8}", count), count_colour)
        .end_line();
  }
  out.put(rule, rule_colour).end_line();
  out.put(centred(fmt::format("{} uploads by {} callers", summary.entries, summary.callers)))
      .end_line();
  return out.take();
}

}  // namespace report
