// quibrel-check: the run of quibrel, over the same DOS services, made dry: it shows what
// the run would do and changes nothing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check/dry_run.h"
#include "check/report.h"
#include "dos/host_services.h"
#include "recorder/recorder.h"
#include "runtime/termination.h"

namespace {

// The exit code of an option quibrel-check does not know, as Debian's tools give it.
constexpr int usage_error = 2;

constexpr std::string_view usage_text =
    "Usage: quibrel-check config_filename [upload_filename]\n"
    "       quibrel-check -- config_filename [upload_filename]\n"
    "Shows, step by step, what quibrel would do with these words, started here with\n"
    "this environment: the files it would read and their host paths, the node, the\n"
    "caller, where the line would go in quibrel.log and whether its lock can be\n"
    "taken, and the line; or the report quibrel would print and the Troubleshooting\n"
    "row of its README that explains it. It creates, writes, locks and changes\n"
    "nothing.\n"
    "Exit code: quibrel's own, 0 (the line logged, or the usage screen) or 255 (a\n"
    "report); 2 for an option it does not know.\n"
    "\n"
    "  -h, --help     shows this text\n"
    "  -V, --version  shows the version of the quibrel package\n"
    "  --             ends the options: the configuration file's name may then begin\n"
    "                 with a dash\n"
    "\n"
    "See quibrel-check(1) and quibrel(1).\n";

// The host's answers to a dry run's questions.
class HostAnswers final : public check::HostQuestions {
 public:
  // Keeps a reference, so the host must outlive this object.
  explicit HostAnswers(dos::HostServices& host) : host_(host) {}
  std::optional<std::string> host_path(const std::string& full_name,
                                       dos::IfMissing if_missing) override {
    return host_.host_path(full_name, if_missing);
  }
  dos::Answer<dos::Handle> open_to_look(const std::string& full_name, uint8_t open_byte,
                                        dos::IfMissing if_missing) override {
    return host_.open_to_look(full_name, open_byte, if_missing);
  }
  dos::Answer<dos::Unit> create_to_look(const std::string& full_name) override {
    return host_.create_to_look(full_name);
  }
  dos::WriteOutlook write_outlook(const std::string& full_name) override {
    return host_.write_outlook(full_name);
  }

 private:
  dos::HostServices& host_;
};

// The host directory of the drive that the configuration file's name is on, where that
// drive is not the host's root.
std::optional<std::string> config_drive_directory(dos::HostServices& host,
                                                  const std::string& config_filename) {
  bool drive_given = config_filename.size() >= 2 && config_filename[1] == ':';
  char drive = drive_given ? config_filename[0] : host.current_drive();
  // Asks for the root of the drive: C:CONFIG.TXT leads to C:\, and a name without a drive to the
  // root of the current one.
  std::optional<std::string> directory =
      host.host_path(std::string(1, drive) + ":\\", dos::IfMissing::fail);
  // An empty answer is not equal to "/", so it falls through and is returned as it is.
  if (directory == "/") return std::nullopt;
  return directory;
}

// Whether the words hold more than the run's two, as the run's command line cuts them.
bool more_than_two_words(std::string_view tail) {
  int words = 0;
  bool in_word = false;
  for (char c : tail) {
    bool blank = c == ' ' || c == '\t';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words > 2;
}

// The characters of DOS's command line that a run reads: its area less the closing CR.
constexpr size_t command_line_characters = dos::command_area - 1;

// Whether the arguments, joined by blanks, reach past the command line the run reads.
bool cut_short(const std::vector<char*>& words) {
  size_t length = 0;
  for (size_t i = 1; i < words.size(); ++i) length += std::strlen(words[i]) + (i > 1 ? 1 : 0);
  return length > command_line_characters;
}

int dry_run(const dos::HostOptions& options, const std::vector<char*>& words) {
  dos::HostServices host(dos::make_host(options));
  HostAnswers answers(host);
  check::DryRunServices dry(host, answers);
  check::Notes notes;
  runtime::Runtime rt(dry);
  rt.observer = &notes;
  check::DryRunResult result;
  result.command_tail = options.command_tail;
  result.upload_with_blank = more_than_two_words(options.command_tail);
  result.command_line_cut = cut_short(words);
  result.system_log = options.system_log;
  result.notes = &notes;
  result.services = &dry;
  result.lock_wait_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.lock_wait).count();
  try {
    runtime::run_program(rt, recorder::run);
  } catch (const check::RunEnded& ended) {
    result.exit_code = ended.code;
  }
  if (const std::string* config = notes.value(recorder::Step::config_filename))
    result.config_drive_directory = config_drive_directory(host, *config);
  host.console_out(check::report_of(result));
  return result.exit_code;
}

// The command tail without its first word, the blanks before the rest kept.
std::string without_first_word(const std::string& tail) {
  size_t start = tail.find_first_not_of(" \t");
  if (start == std::string::npos) return tail;
  size_t end = tail.find_first_of(" \t", start);
  return tail.substr(0, start) + (end == std::string::npos ? "" : tail.substr(end + 1));
}

// What the first word asks of quibrel-check itself.
enum class Asked { run, help, version, unknown_option };

Asked asked_of(int argc, char** argv) {
  if (argc == 1) return Asked::help;
  std::string_view first = argv[1];
  if (first == "-h" || first == "--help") return Asked::help;
  if (first == "-V" || first == "--version") return Asked::version;
  if (first.size() > 1 && first[0] == '-' && first != "--") return Asked::unknown_option;
  return Asked::run;
}

}  // namespace

int main(int argc, char** argv) {
  switch (asked_of(argc, argv)) {
    case Asked::help: std::fputs(usage_text.data(), stdout); return 0;
    case Asked::version: std::puts("quibrel-check " QUIBREL_VERSION); return 0;
    case Asked::unknown_option:
      std::fprintf(stderr,
                   "quibrel-check: unknown option %s\n"
                   "(a configuration file whose name begins with a dash goes after --)\n",
                   argv[1]);
      return usage_error;
    case Asked::run: break;
  }
  // "--" ends the options: the words after it are quibrel's.
  std::vector<char*> words(argv, argv + argc);
  bool ended_options = words.size() > 1 && std::string_view(words[1]) == "--";
  if (ended_options) words.erase(words.begin() + 1);
  dos::HostOptions options = dos::host_options_from(static_cast<int>(words.size()), words.data());
  // A host that hands the command line over whole (Windows) keeps the "--" in the tail.
  if (ended_options && options.command_tail == dos::host_options_from(argc, argv).command_tail)
    options.command_tail = without_first_word(options.command_tail);
  if (std::optional<std::string> refused = dos::refused_setting_of(options)) {
    std::fprintf(stderr, "quibrel: %s\n", refused->c_str());
    std::fputs(check::refused_setting_report(options.command_tail, *refused).c_str(), stdout);
    return 255;
  }
  return dry_run(options, words);
}
