// Any bytes read as a log, in blocks of any size, end in entries and skipped lines that
// add up to the lines read, and every view of them can be written, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/formats.h"
#include "report/html.h"
#include "report/log_reader.h"
#include "report/tally.h"
#include "report/views.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t block = 1 + data[0] % 200;
  std::string_view log(reinterpret_cast<const char*>(data) + 1, size - 1);
  report::Tally tally({});
  report::LogReader reader(tally);
  for (size_t at = 0; at < log.size(); at += block)
    if (!reader.feed(log.substr(at, block))) break;
  reader.finish();
  if (tally.entries() + tally.bad_lines().count != reader.lines()) __builtin_trap();
  for (auto view : {report::View::caller, report::View::day, report::View::month,
                    report::View::weekday, report::View::hour, report::View::ext})
    for (auto format : {report::Format::table, report::Format::csv, report::Format::json})
      report::formatted(report::view_table(view, tally, std::nullopt), format, report::Bars::unicode);
  report::Summary summary = report::summary_of(tally, {"fuzz.log"});
  report::html_page(summary, report::view_table(report::View::caller, tally, 10), report::chart_of(tally));
  return 0;
}
