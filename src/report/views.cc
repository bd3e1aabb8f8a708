/*
 * Turns the counts held in a Tally into rows of typed cells and into a chart, leaving the writing
 * out to others. view_table picks one builder per view; the ranked builders sort and cut to top,
 * while the others follow the calendar or the clock. chart_of works in three steps: it picks a
 * period from the span of days, lays out a zero bar for each period, then adds each day's count to
 * its bar. Nothing is kept between calls, and the tally is only read.
 */
#include "report/views.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace report {

namespace {

constexpr int64_t most_days_by_day = 62;
// 434 days, which keeps a weekly chart to about as many bars as the longest daily one.
constexpr int64_t most_days_by_week = 62 * days_per_week;

// Gives positions in callers rather than copies, so the tally's own order stays as it is.
std::vector<size_t> ranked(const std::vector<Caller>& callers) {
  std::vector<size_t> order(callers.size());
  std::iota(order.begin(), order.end(), 0);
  // Most uploads first; among equals, the one first seen first.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return callers[a].uploads > callers[b].uploads; });
  return order;
}

// Without top all rows count; a top above count is cut to count, so the loops cannot index past
// the end.
size_t limit(size_t count, std::optional<size_t> top) { return top ? std::min(count, *top) : count; }

Table caller_table(const Tally& tally, std::optional<size_t> top) {
  Table table{{"rank", "caller", "uploads", "first", "last"}, {}, std::nullopt};
  const std::vector<Caller>& callers = tally.callers();
  std::vector<size_t> order = ranked(callers);
  for (size_t i = 0; i < limit(order.size(), top); ++i) {
    const Caller& caller = callers[order[i]];
    table.rows.push_back({uint64_t{i + 1}, caller.name, caller.uploads,
                          Moment::from_key(caller.first), Moment::from_key(caller.last)});
  }
  return table;
}

Table day_table(const Tally& tally) {
  Table table{{"day", "weekday", "uploads"}, {}, 2};
  // Only days the tally holds get a row; unlike the chart, gaps are not filled with zeros.
  for (const auto& [key, count] : tally.days()) {
    Date date = Date::from_key(key);
    table.rows.push_back({date, std::string(weekday_name(weekday(date))), count});
  }
  return table;
}

Table month_table(const Tally& tally) {
  Table table{{"month", "uploads"}, {}, 1};
  std::map<int32_t, uint64_t> months;
  // Dropping the key's last two digits merges the days of a month: 19940315 gives 199403, later
  // split into "1994-03".
  for (const auto& [key, count] : tally.days()) months[key / 100] += count;
  for (const auto& [month, count] : months)
    table.rows.push_back({fmt::format("{:04}-{:02}", month / 100, month % 100), count});
  return table;
}

Table weekday_table(const Tally& tally) {
  Table table{{"weekday", "uploads"}, {}, 1};
  // The braces zero the counts, so a weekday without uploads still gets its row, with 0.
  std::array<uint64_t, days_per_week> counts{};
  for (const auto& [key, count] : tally.days()) counts[weekday(Date::from_key(key))] += count;
  for (int day = 0; day < days_per_week; ++day)
    table.rows.push_back({std::string(weekday_name(day)), counts[day]});
  return table;
}

Table hour_table(const Tally& tally) {
  Table table{{"hour", "uploads"}, {}, 1};
  for (int hour = 0; hour < hours_per_day; ++hour)
    table.rows.push_back({fmt::format("{:02}", hour), tally.hours()[hour]});
  return table;
}

Table extension_table(const Tally& tally, std::optional<size_t> top) {
  Table table{{"rank", "extension", "uploads"}, {}, std::nullopt};
  auto extensions = tally.extensions();  // in name order
  // The sort must be stable: extensions with equal counts then stay in name order.
  std::stable_sort(extensions.begin(), extensions.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < limit(extensions.size(), top); ++i)
    table.rows.push_back({uint64_t{i + 1}, extensions[i].first, extensions[i].second});
  return table;
}

// The first day of the period that date is in.
Date period_start(Period period, const Date& date) {
  switch (period) {
    case Period::day: return date;
    // weekday counts from Monday as 0, so a Wednesday goes back 2 days. Going through day numbers
    // lets a week begin in the previous month or year.
    case Period::week: return date_of_day_number(day_number(date) - weekday(date));
    case Period::month: return {date.year, date.month, 1};
  }
  return date;
}

// Expects a start that period_start gave; the result is then again the first day of a period.
Date next_period(Period period, const Date& start) {
  switch (period) {
    case Period::day: return date_of_day_number(day_number(start) + 1);
    case Period::week: return date_of_day_number(day_number(start) + days_per_week);
    case Period::month:
      return start.month == 12 ? Date{start.year + 1, 1, 1} : Date{start.year, start.month + 1, 1};
  }
  return start;
}

}  // namespace

Table view_table(View view, const Tally& tally, std::optional<size_t> top) {
  switch (view) {
    case View::caller: return caller_table(tally, top);
    case View::day: return day_table(tally);
    case View::month: return month_table(tally);
    case View::weekday: return weekday_table(tally);
    case View::hour: return hour_table(tally);
    case View::ext: return extension_table(tally, top);
  }
  return {};
}

Summary summary_of(const Tally& tally, std::vector<std::string> logs) {
  return {tally.first(), tally.last(), tally.entries(), tally.callers().size(),
          tally.bad_lines().count, std::move(logs)};
}

Table summary_table(const Summary& summary) {
  Table table{{"first", "last", "entries", "callers", "skipped", "logs"}, {}, std::nullopt};
  // A missing moment becomes an empty text, so the row keeps a cell for each column.
  auto moment = [](const std::optional<Moment>& m) -> Cell {
    if (m) return *m;
    return std::string();
  };
  table.rows.push_back({moment(summary.first), moment(summary.last), summary.entries,
                        summary.callers, summary.skipped, uint64_t{summary.logs.size()}});
  return table;
}

Chart chart_of(const Tally& tally) {
  Chart chart;
  std::map<int32_t, uint64_t> days = tally.days();
  // Must come before begin and rbegin are read, which an empty map does not allow. The chart then
  // has no bars.
  if (days.empty()) return chart;
  Date first = Date::from_key(days.begin()->first), last = Date::from_key(days.rbegin()->first);
  // Both end days count: a single day spans 1. A span of 62 is still drawn by day, 63 to 434 by
  // week, 435 by month.
  int64_t span = day_number(last) - day_number(first) + 1;
  chart.period = span <= most_days_by_day    ? Period::day
                 : span <= most_days_by_week ? Period::week
                                             : Period::month;
  // The last day is moved to its period's start because the loop below stops on equality; an end
  // in mid-week or mid-month would never be met.
  Date end = period_start(chart.period, last);
  for (Date start = period_start(chart.period, first);; start = next_period(chart.period, start)) {
    chart.bars.push_back({start, 0});
    if (start == end) break;
  }
  for (const auto& [key, count] : days) {
    Date start = period_start(chart.period, Date::from_key(key));
    // The bars are in ascending order and cover each period between the first and last day, so the
    // search lands on exactly this day's bar and never on end().
    auto bar = std::lower_bound(chart.bars.begin(), chart.bars.end(), start.key(),
                                [](const Bar& b, int32_t k) { return b.start.key() < k; });
    bar->count += count;
  }
  return chart;
}

std::string_view period_name(Period period) {
  switch (period) {
    case Period::day: return "day";
    case Period::week: return "week";
    case Period::month: return "month";
  }
  return "";
}

std::string bar_label(Period period, const Date& start) {
  // A month's start is always day 1, so the label leaves the day out.
  if (period == Period::month) return fmt::format("{:04}-{:02}", start.year, start.month);
  return log_text(start);
}

}  // namespace report
