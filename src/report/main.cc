// quibrel-report: reads quibrel.log back and shows who uploaded what and when, as a
// summary, a table, CSV or JSON Lines, a bulletin for callers and an HTML page.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "report/bulletin.h"
#include "report/formats.h"
#include "report/host.h"
#include "report/html.h"
#include "report/input.h"
#include "report/output_file.h"
#include "report/tally.h"
#include "report/text.h"
#include "report/views.h"

namespace {

using namespace report;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // a line that is not an entry under --strict, a read or write error
constexpr int exit_usage = 2;    // a wrong option, or a log that cannot be read
// Applied to the summary, the bulletin and the page when --top is absent; a view chosen with --by
// is handed the option as it stands, set or not.
constexpr size_t default_top = 10;
constexpr std::string_view program = "quibrel-report";

// The optional members tell an option left out from one given, which run_report needs: without by,
// format and the two files, the summary goes to standard output.
struct Options {
  // The default holds only while no LOG is given: CLI11 replaces the vector's contents with the
  // parsed paths instead of adding to them.
  std::vector<std::string> logs{"quibrel.log"};
  std::optional<View> by;
  std::optional<Format> format;
  // Still text here; main turns them into dates after parsing, and an empty string sets no limit.
  std::string since, until;
  std::optional<std::string> caller;
  std::optional<size_t> top;
  Encoding encoding = Encoding::automatic;
  bool ascii = false;
  bool strict = false;
  std::string bulletin, html;
  bool ansi = false;
};

// A message on standard error; one that cannot be written there is lost, not fatal.
void complain(std::string_view text) { std::fputs(fmt::format("{}: {}\n", program, text).c_str(), stderr); }

// Kept outside Options because stop_at_bad_line, which run_report hands to read_log, receives a
// Tally and nothing else. It must be set before the first log is read.
bool strict_mode = false;
bool stop_at_bad_line(const Tally& tally) { return strict_mode && tally.bad_lines().count > 0; }

// Under --strict, the first alone: the one the run stopped at.
void name_bad_lines(const Tally& tally, const std::vector<Log>& logs) {
  const BadLines& bad = tally.bad_lines();
  if (strict_mode && !bad.first.empty()) {
    const auto& line = bad.first.front();
    // line.log is the index given to Tally::start_log, so logs must be the same vector, in the
    // same order, as the one that was read.
    complain(fmt::format("{}: line {}: not an entry ({}), and --strict stops here", logs[line.log].path,
                         line.number, fault_text(line.fault)));
    return;
  }
  for (const auto& line : bad.first)
    complain(fmt::format("{}: line {}: skipped, {}", logs[line.log].path, line.number,
                         fault_text(line.fault)));
  // With 250 bad lines the tally holds the first 100, so those are named above and this message
  // counts the other 150.
  if (bad.count > bad.first.size())
    complain(fmt::format("{} more lines skipped that are not entries", bad.count - bad.first.size()));
}

bool finish_standard_output(Output& out) {
  if (out.finish()) return true;
  complain("cannot write to standard output");
  return false;
}

// The options write into o through references that CLI11 keeps, so o must outlive app.parse. The
// maps may end with this function, as each transformer holds its own copy.
void add_options(CLI::App& app, Options& o) {
  const std::map<std::string, View> views{{"caller", View::caller}, {"day", View::day},
                                          {"month", View::month},   {"weekday", View::weekday},
                                          {"hour", View::hour},     {"ext", View::ext}};
  const std::map<std::string, Format> formats{
      {"table", Format::table}, {"csv", Format::csv}, {"json", Format::json}};
  const std::map<std::string, Encoding> encodings{{"cp437", Encoding::cp437}, {"utf-8", Encoding::utf8}};
  app.add_option("LOG", o.logs, "logs read as one record, - for standard input (default: quibrel.log)");
  app.add_option("-b,--by", o.by, "one table: caller, day, month, weekday, hour or ext")
      ->transform(CLI::CheckedTransformer(views, CLI::ignore_case))->option_text("VIEW");
  app.add_option("-f,--format", o.format, "table (default), csv or json (JSON Lines)")
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case))->option_text("FORMAT");
  app.add_option("-s,--since", o.since, "only entries on or after DATE (mm-dd-yyyy or yyyy-mm-dd)")
      ->option_text("DATE");
  app.add_option("-u,--until", o.until, "only entries on or before DATE")->option_text("DATE");
  app.add_option("-c,--caller", o.caller, "only this caller (any case), or callers matching a glob of * and ?")
      ->option_text("NAME");
  app.add_option("-n,--top", o.top, "the N callers or extensions with most uploads (summary, bulletin: 10)")
      ->check(CLI::PositiveNumber)->option_text("N");
  app.add_option("-e,--encoding", o.encoding, "names written in cp437 or utf-8 (default: each name as it reads)")
      ->transform(CLI::CheckedTransformer(encodings, CLI::ignore_case))->option_text("ENCODING");
  app.add_flag("--ascii", o.ascii, "bars of # instead of Unicode blocks");
  app.add_flag("--strict", o.strict, "exit 1 at the first line that is not an entry");
  app.add_option("--bulletin", o.bulletin, "write the top uploaders to FILE for the callers (CP437, CR LF)")
      ->option_text("FILE");
  app.add_flag("--ansi", o.ansi, "the bulletin in ANSI colour");
  app.add_option("--html", o.html, "write a page with the summary and a chart to FILE")->option_text("FILE");
  app.set_version_flag("-V,--version", fmt::format("{} {}", program, QUIBREL_VERSION));
  app.footer(
      "Exit status: 0 done, 1 a line not an entry under --strict or a read or write error, "
      "2 a wrong option or a log that cannot be read.\nSee quibrel-report(1).");
}

// Standard output gets a view when one is asked for, or when no file is.
bool shows_on_standard_output(const Options& o) {
  return o.by || o.format || (o.bulletin.empty() && o.html.empty());
}

int run_report(const Options& o, const Selection& selection) {
  std::vector<Log> logs;
  // Every log is looked at before the first is read, so a wrong path at the end of the list fails
  // at once, with status 2, rather than after a long read.
  for (const auto& path : o.logs) {
    Opened opened = look_at(path);
    if (!opened.log) {
      complain(opened.error);
      return exit_usage;
    }
    logs.push_back(*opened.log);
  }
  uint64_t total = 0;
  // A log whose size is not known adds 0, so the total may be less than what is read.
  for (const auto& log : logs) total += log.size.value_or(0);
  Tally tally(selection);
  strict_mode = o.strict;
  {
    // progress lives in this block alone, so it is gone before name_bad_lines writes its messages.
    Progress progress(total);
    // The condition is tested between logs as well: after a bad line under --strict the next log
    // is not begun. start_log comes before read_log so that bad lines are filed under the right
    // log.
    for (size_t i = 0; i < logs.size() && !stop_at_bad_line(tally); ++i) {
      tally.start_log(i);
      if (auto error = read_log(logs[i], tally, progress, stop_at_bad_line)) {
        complain(*error);
        return exit_failure;
      }
    }
  }
  name_bad_lines(tally, logs);
  // Under --strict a bad line ends the run here, before any output is written, so an earlier
  // bulletin or page stays as it was.
  if (stop_at_bad_line(tally)) return exit_failure;

  std::vector<std::string> names;
  // Paths may hold bytes of any kind; whatever is not UTF-8 becomes U+FFFD before the names reach
  // the outputs.
  for (const auto& log : logs) names.push_back(repaired_utf8(log.path));
  Summary summary = summary_of(tally, names);
  Table top = view_table(View::caller, tally, o.top.value_or(default_top));
  Bars bars = o.ascii || !locale_is_utf8() ? Bars::ascii : Bars::unicode;
  if (!o.bulletin.empty()) {
    if (auto error = write_whole(o.bulletin, bulletin(summary, top, o.ansi ? Colour::ansi : Colour::none))) {
      complain(*error);
      return exit_failure;
    }
  }
  if (!o.html.empty()) {
    if (auto error = write_whole(o.html, html_page(summary, top, chart_of(tally)))) {
      complain(*error);
      return exit_failure;
    }
  }
  if (!shows_on_standard_output(o)) return exit_ok;
  Format format = o.format.value_or(Format::table);
  Output out(stdout);
  if (o.by)
    write_formatted(view_table(*o.by, tally, o.top), format, bars, out);
  else if (format == Format::table)
    out += summary_text(summary, top, chart_of(tally), bars);
  else
    write_formatted(summary_table(summary), format, bars, out);
  return finish_standard_output(out) ? exit_ok : exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_standard_streams();
  end_at_interrupt();
  CLI::App app("Shows who uploaded what and when, from quibrel's log.", std::string(program));
  Options o;
  add_options(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Success derives from ParseError, so it has to be caught first: --help and --version then end
    // with status 0 through app.exit.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the message; the code it returns is CLI11's own for the kind of error, and is dropped
    // so that status 2 covers them all.
    app.exit(e);
    return exit_usage;
  }
  Selection selection;
  selection.encoding = o.encoding;
  selection.caller = o.caller;
  for (auto [text, date] : {std::pair{&o.since, &selection.since}, std::pair{&o.until, &selection.until}}) {
    if (text->empty()) continue;
    *date = parse_date_argument(*text);
    if (!*date) {
      complain(fmt::format("{} is not a date: write mm-dd-yyyy or yyyy-mm-dd", *text));
      return exit_usage;
    }
  }
  if (o.ansi && o.bulletin.empty()) {
    complain("--ansi colours the bulletin: give --bulletin FILE too");
    return exit_usage;
  }
  return run_report(o, selection);
}
