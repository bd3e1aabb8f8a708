/*
 * Turns a table of typed cells into an aligned terminal table, CSV or JSON lines, and builds the
 * summary from such tables. A cell becomes text in one place, which picks the log's form of a date
 * for the terminal and the ISO form for the other two. The writers append to an Output, which
 * either passes text on to a file or holds it until it is taken as a string. Widths and bar scales
 * need all rows, so the terminal table reads them twice.
 */
#include "report/formats.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "report/text.h"

namespace report {

namespace {

constexpr size_t bar_width = 50;
constexpr size_t eighths = 8;
// U+2588 full block, and U+258F to U+2589: one to seven eighths of one.
constexpr std::string_view full_block = "\u2588";
// The index is the number of eighths left over; 0 is the empty string, so a bar of whole blocks
// gets nothing added.
constexpr std::array<std::string_view, eighths> partial_blocks{
    "", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589"};

struct CellText {
  const Format format;
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(uint64_t count) const { return fmt::format("{}", count); }
  std::string operator()(const Date& date) const {
    return format == Format::table ? log_text(date) : iso_text(date);
  }
  std::string operator()(const Moment& moment) const {
    return format == Format::table ? log_text(moment) : iso_text(moment);
  }
};

std::string cell_text(const Cell& cell, Format format) { return std::visit(CellText{format}, cell); }

// The columns a cell takes in a terminal table, without a copy of its text where that can be
// helped: a table may have a row for each of 100,000 callers.
size_t cell_width(const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return text_width(*text);
  if (const auto* count = std::get_if<uint64_t>(&cell)) return fmt::formatted_size("{}", *count);
  return text_width(cell_text(cell, Format::table));
}

std::string csv_field(const std::string& text) {
  // A field is quoted only if it holds a comma, a quote, a CR or an LF, and a quote inside it is
  // doubled: a "b" becomes "a ""b""" with the outer quotes.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a byte of a UTF-8 sequence would be negative
        // there and be escaped as if it were a control character. Such bytes pass through
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + '"';
}

void csv(const Table& table, Output& out) {
  constexpr std::string_view record_end = "\r\n";  // RFC 4180
  // The comma goes before a column unless it is the first. The column names are written without
  // csv_field, so they must hold nothing that needs quoting.
  for (size_t i = 0; i < table.columns.size(); ++i) (out += (i ? "," : "")) += table.columns[i];
  out += record_end;
  for (const auto& row : table.rows) {
    for (size_t i = 0; i < row.size(); ++i) (out += (i ? "," : "")) += csv_field(cell_text(row[i], Format::csv));
    out += record_end;
  }
}

void json_lines(const Table& table, Output& out) {
  // A row is an object of its own on one line, with the column names as keys; a table without rows
  // writes nothing.
  for (const auto& row : table.rows) {
    out += '{';
    for (size_t i = 0; i < row.size(); ++i) {
      // Counts are written as bare JSON numbers, and text, dates and moments as strings.
      std::string value = cell_text(row[i], Format::json);
      (((out += (i ? "," : "")) += json_string(table.columns[i])) += ':') +=
          std::holds_alternative<uint64_t>(row[i]) ? value : json_string(value);
    }
    out += "}\n";
  }
}

// text filled with blanks to width columns, on the left when right-aligned.
void append_padded(std::string& line, const std::string& text, size_t width, bool right) {
  // The min keeps the unsigned subtraction from wrapping when the text is wider than the column;
  // it is then written whole.
  size_t fill = width - std::min(width, text_width(text));
  if (right) line.append(fill, ' ');
  line += text;
  if (!right) line.append(fill, ' ');
}

std::string title_of(const std::string& column) {
  std::string title = column;
  // Plain arithmetic on the letter, so a column name must start with a lower-case ASCII letter.
  if (!title.empty()) title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

// Two passes over the rows: the widths of the columns, then the lines.
void terminal_table(const Table& table, Bars bars, Output& out) {
  std::vector<size_t> widths;
  // The headings set the least widths. Capitalising the first letter later does not change them.
  for (const auto& column : table.columns) widths.push_back(text_width(column));
  uint64_t largest = 0;
  for (const auto& row : table.rows) {
    for (size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], cell_width(row[i]));
    // The bar column must hold counts: std::get throws for a cell of another type.
    if (table.bar_column) largest = std::max(largest, std::get<uint64_t>(row[*table.bar_column]));
  }
  auto numeric = [&](size_t i) {
    // The first row decides for the whole column, heading included, so a column must hold the same
    // type in all rows. Without rows the headings stand on the left.
    return !table.rows.empty() && std::holds_alternative<uint64_t>(table.rows[0][i]);
  };
  auto write_line = [&](const std::vector<std::string>& cells, const std::string& tail) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line += "  ";
      append_padded(line, cells[i], widths[i], numeric(i));
    }
    line += tail;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    (out += line) += '\n';
  };
  std::vector<std::string> cells;
  for (const auto& column : table.columns) cells.push_back(title_of(column));
  write_line(cells, "");
  for (const auto& row : table.rows) {
    cells.clear();
    for (const auto& cell : row) cells.push_back(cell_text(cell, Format::table));
    std::string tail;
    // The bar comes after the last column and is not part of the widths, as nothing has to line up
    // behind it.
    if (table.bar_column) tail = "  " + bar(std::get<uint64_t>(row[*table.bar_column]), largest, bar_width, bars);
    write_line(cells, tail);
  }
}

std::string terminal_table(const Table& table, Bars bars) {
  Output out;
  terminal_table(table, bars, out);
  return out.take();
}

}  // namespace

std::string bar(uint64_t count, uint64_t largest, size_t width, Bars bars) {
  if (count == 0 || largest == 0) return "";
  if (bars == Bars::ascii) {
    // Rounded to the nearest cell, with at least one for a count above 0. With width 50 and
    // largest 40, a count of 7 gives (350 + 20) / 40 = 9 signs.
    size_t cells = std::max<size_t>(1, (count * width + largest / 2) / largest);
    return std::string(cells, '#');
  }
  // The same scale in eighths of a cell: a count of 7 of 40 gives (2800 + 20) / 40 = 70 parts,
  // which is eight full blocks and one of six eighths.
  size_t parts = std::max<size_t>(1, (count * width * eighths + largest / 2) / largest);
  std::string out;
  for (size_t i = 0; i < parts / eighths; ++i) out += full_block;
  return out += partial_blocks[parts % eighths];
}

void Output::pass_on() {
  // After a failed write nothing more is written, but the text is still cleared, so the buffer
  // does not build up; finish reports the failure at the end.
  if (!failed_ && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size()) failed_ = true;
  text_.clear();
}

bool Output::finish() {
  // Without a file there is nothing to write, and the text stays for take().
  if (!file_) return true;
  pass_on();
  // The flush can be the first to meet an error, such as a full disk, so its result counts along
  // with that of the earlier writes.
  return std::fflush(file_) == 0 && !failed_;
}

void write_formatted(const Table& table, Format format, Bars bars, Output& out) {
  switch (format) {
    case Format::table: return terminal_table(table, bars, out);
    case Format::csv: return csv(table, out);
    case Format::json: return json_lines(table, out);
  }
}

std::string formatted(const Table& table, Format format, Bars bars) {
  Output out;
  write_formatted(table, format, bars, out);
  return out.take();
}

std::string summary_text(const Summary& summary, const Table& top, const Chart& chart, Bars bars) {
  std::string logs = fmt::format("{}", fmt::join(summary.logs, ", "));
  std::string out;
  // This must come before the period is worked out, since first and last are read below without a
  // test and need at least one entry.
  if (summary.entries == 0) {
    out += fmt::format("No entries in {}.\n", logs);
    if (summary.skipped) out += fmt::format("Skipped  {} lines that are not entries\n", summary.skipped);
    return out;
  }
  // Both end days count, so a log whose entries are all from one day gives 0 + 1 = 1 day.
  int64_t days = day_number(summary.last->date) - day_number(summary.first->date) + 1;
  out += fmt::format("Period   {} to {} ({} day{})\n", log_text(summary.first->date),
                     log_text(summary.last->date), days, days == 1 ? "" : "s");
  out += fmt::format("Entries  {}\n", summary.entries);
  out += fmt::format("Callers  {}\n", summary.callers);
  out += fmt::format("Logs     {}\n", logs);
  if (summary.skipped) out += fmt::format("Skipped  {} lines that are not entries\n", summary.skipped);
  Table ranked{{"rank", "caller", "uploads"}, {}, std::nullopt};
  // The first three cells are taken by position, so the table passed in must begin with rank,
  // caller and uploads.
  for (const auto& row : top.rows) ranked.rows.push_back({row[0], row[1], row[2]});
  out += fmt::format("\nTop {} uploaders\n", ranked.rows.size());
  out += terminal_table(ranked, bars);
  // The 1 makes uploads the bar column, scaled to the largest period; the ranking above has no
  // bars.
  Table per_period{{std::string(period_name(chart.period)), "uploads"}, {}, 1};
  for (const Bar& b : chart.bars) per_period.rows.push_back({bar_label(chart.period, b.start), b.count});
  out += fmt::format("\nUploads per {}\n", period_name(chart.period));
  out += terminal_table(per_period, bars);
  return out;
}

}  // namespace report
