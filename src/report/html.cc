/*
 * Builds the page as one string, its style sheet included. html_page writes the head, then appends
 * in turn what figures, uploaders and svg_chart return; with no entries it closes the page after
 * the figures. Caller names and the summary's values pass through escaped, while the numbers and
 * dates of the table and chart are written as they are.
 */
#include "report/html.h"

#include <algorithm>

#include <fmt/format.h>

namespace report {

namespace {

// The chart's drawing area, in SVG user units.
constexpr int chart_width = 800;
constexpr int chart_height = 300;
constexpr int margin_left = 60;
constexpr int margin_right = 20;
constexpr int margin_top = 20;
constexpr int margin_bottom = 40;
// 800 - 60 - 20 leaves 720 units across for the bars, and 300 - 20 - 40 leaves 240 for the
// tallest.
constexpr int plot_width = chart_width - margin_left - margin_right;
constexpr int plot_height = chart_height - margin_top - margin_bottom;
constexpr double bar_share = 0.8;  // of each bar's slot; the rest is the gap between bars
constexpr std::string_view bar_fill = "#1f5fa8";
constexpr size_t labels_along = 6;  // dates written under the chart, at most

// The result fits both element content and a double-quoted attribute. A tab becomes a space, so
// the words around it stay apart. Bytes from 0x80 up are kept, so UTF-8 passes through whole;
// without the cast to unsigned they would count as negative where char is signed, and be dropped.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += ' '; break;
      default:
        // XML 1.0 allows no other control character, and quibrel writes none.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// A day or a week is named by its full start date; only a month takes the text of bar_label.
std::string label_of(Period period, const Date& start) {
  if (period == Period::month) return bar_label(period, start);
  return iso_text(start);
}

std::string svg_chart(const Chart& chart) {
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"uploads per {2}\">\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n",
      chart_width, chart_height, period_name(chart.period));
  // Stays 0 when there are no bars or all are empty. The division by it below is reached only for
  // a bar with a count, and then it is at least 1.
  uint64_t largest = 0;
  for (const Bar& b : chart.bars) largest = std::max(largest, b.count);
  // SVG's y grows downwards, so the foot of the bars is at 20 + 240 = 260 and a bar's top is the
  // baseline less its height.
  int baseline = margin_top + plot_height;
  out += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#000000\"/>\n",
                     margin_left, baseline, margin_left + plot_width);
  out += fmt::format(
      "<text x=\"{}\" y=\"{}\" font-size=\"12\" text-anchor=\"end\">{}</text>\n"
      "<text x=\"{}\" y=\"{}\" font-size=\"12\" text-anchor=\"end\">0</text>\n",
      margin_left - 6, margin_top + 12, largest, margin_left - 6, baseline);
  // The bars share the width equally: 30 of them get 24 units each. The test for an empty chart
  // avoids a division by zero.
  double slot = chart.bars.empty() ? 0 : static_cast<double>(plot_width) / chart.bars.size();
  // Rounded up, so that the labels never exceed labels_along: 30 bars give a step of 5 and 31 a
  // step of 6, six labels either way.
  size_t label_step = std::max<size_t>(1, (chart.bars.size() + labels_along - 1) / labels_along);
  for (size_t i = 0; i < chart.bars.size(); ++i) {
    const Bar& b = chart.bars[i];
    double x = margin_left + slot * i;
    std::string label = label_of(chart.period, b.start);
    // An empty bar gets no rectangle but keeps its slot and its label, so the time axis stays
    // even.
    if (b.count > 0) {
      // Scaled so that the largest count fills the plot: 5 against a largest of 20 is 60 of the
      // 240 units.
      double height = static_cast<double>(b.count) * plot_height / largest;
      // The gap is split between both sides: in a slot of 24 the bar is 19.2 wide and starts 2.4
      // in.
      out += fmt::format(
          "<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" fill=\"{}\">"
          "<title>{}: {}</title></rect>\n",
          x + slot * (1 - bar_share) / 2, baseline - height, slot * bar_share, height, bar_fill,
          label, b.count);
    }
    if (i % label_step == 0)
      out += fmt::format(
          "<text x=\"{:.2f}\" y=\"{}\" font-size=\"11\" text-anchor=\"middle\">{}</text>\n",
          x + slot / 2, baseline + 16, label);
  }
  return out + "</svg>\n";
}

std::string figures(const Summary& summary) {
  std::string out = "<dl>\n";
  auto row = [&](std::string_view term, const std::string& value) {
    // Escaped here for every row, since the names of logs may hold markup characters; the terms
    // are literals and need none.
    out += fmt::format("<dt>{}</dt><dd>{}</dd>\n", term, escaped(value));
  };
  // Only first is tested, so first and last must be set together.
  if (summary.first)
    row("Period", fmt::format("{} to {}", iso_text(summary.first->date), iso_text(summary.last->date)));
  row("Entries", fmt::format("{}", summary.entries));
  row("Callers", fmt::format("{}", summary.callers));
  row("Logs", fmt::format("{}", fmt::join(summary.logs, ", ")));
  if (summary.skipped) row("Skipped lines", fmt::format("{}", summary.skipped));
  return out + "</dl>\n";
}

// Relies on the order and types of the row's cells: rank, caller, count, then two moments.
// std::get throws if a cell holds another type, so a change to that view's columns must be made
// here too.
std::string uploaders(const Table& top) {
  std::string out =
      "<table>\n<thead><tr><th>Rank</th><th>Caller</th><th>Uploads</th><th>First</th>"
      "<th>Last</th></tr></thead>\n<tbody>\n";
  for (const auto& row : top.rows)
    out += fmt::format(
        "<tr><td class=\"n\">{}</td><td>{}</td><td class=\"n\">{}</td><td>{}</td><td>{}</td></tr>\n",
        std::get<uint64_t>(row[0]), escaped(std::get<std::string>(row[1])),
        std::get<uint64_t>(row[2]), iso_text(std::get<Moment>(row[3])),
        iso_text(std::get<Moment>(row[4])));
  return out + "</tbody>\n</table>\n";
}

}  // namespace

std::string html_page(const Summary& summary, const Table& top, const Chart& chart) {
  std::string out =
      "<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\"/>\n<title>Uploads</title>\n"
      "<style>\n"
      "body { font-family: sans-serif; margin: 2em; color: #000000; background: #ffffff; }\n"
      "dt { font-weight: bold; float: left; width: 8em; }\n"
      "dd { margin-left: 9em; }\n"
      "table { border-collapse: collapse; }\n"
      "th, td { border: 1px solid #999999; padding: 0.2em 0.6em; text-align: left; }\n"
      "td.n { text-align: right; }\n"
      "svg { max-width: 100%; height: auto; }\n"
      "</style>\n</head>\n<body>\n<h1>Uploads</h1>\n";
  out += figures(summary);
  if (summary.entries == 0) return out + "<p>No entries.</p>\n</body>\n</html>\n";
  out += fmt::format("<h2>Top {} uploaders</h2>\n", top.rows.size());
  out += uploaders(top);
  out += fmt::format("<h2>Uploads per {}</h2>\n", period_name(chart.period));
  out += svg_chart(chart);
  return out + "</body>\n</html>\n";
}

}  // namespace report
