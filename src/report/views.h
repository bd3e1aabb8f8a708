// What a record shows: one table for each --by view, the summary's figures, and the
// bars of uploads per day, week or month.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/date_time.h"
#include "report/tally.h"

namespace report {

enum class View { caller, day, month, weekday, hour, ext };

// A cell: a text, a count, a date or a moment (each format writes dates its own way).
using Cell = std::variant<std::string, uint64_t, Date, Moment>;

struct Table {
  std::vector<std::string> columns;  // lower case: CSV's header and JSON's keys
  std::vector<std::vector<Cell>> rows;
  // The column of counts that a terminal table draws bars for, if any.
  std::optional<size_t> bar_column;
};

// top limits the ranked views (caller, ext).
Table view_table(View view, const Tally& tally, std::optional<size_t> top);

struct Summary {
  std::optional<Moment> first, last;
  uint64_t entries = 0;
  uint64_t callers = 0;
  uint64_t skipped = 0;
  std::vector<std::string> logs;
};

Summary summary_of(const Tally& tally, std::vector<std::string> logs);
// The summary as one row, for CSV and JSON.
Table summary_table(const Summary& summary);

enum class Period { day, week, month };

struct Bar {
  Date start;  // the period's first day (a Monday for a week)
  uint64_t count = 0;
};

struct Chart {
  Period period = Period::day;
  std::vector<Bar> bars;  // every period from the first entry's to the last's
};

// Bars per day for up to two months, per week for up to 62 weeks, per month beyond.
Chart chart_of(const Tally& tally);
std::string_view period_name(Period period);  // "day", "week", "month"
// A bar's label: mm-dd-yyyy for a day or a week's Monday, yyyy-mm for a month.
std::string bar_label(Period period, const Date& start);

}  // namespace report
