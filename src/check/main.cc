// quibrel-check: the run of quibrel, over the same DOS services, made dry: it shows what
// the run would do and changes nothing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "check/dry_run.h"
#include "check/report.h"
#include "dos/host_services.h"
#include "recorder/recorder.h"
#include "runtime/termination.h"

namespace {

constexpr std::string_view usage_text =
    "Usage: quibrel-check config_filename [upload_filename]\n"
    "Shows, step by step, what quibrel would do with these words, started here with this\n"
    "environment: the files it would read and their host paths, the node, the caller, where\n"
    "the line would go in quibrel.log and whether its lock can be taken now, and the line;\n"
    "or the report quibrel would print and the Troubleshooting row of its README that\n"
    "explains it. It creates, writes, locks and changes nothing.\n"
    "Exit code: quibrel's own, 0 (the line logged, or the usage screen) or 255 (a report).\n"
    "\n"
    "  --help     shows this text\n"
    "  --version  shows the version of the quibrel package\n"
    "\n"
    "See quibrel-check(1) and quibrel(1).\n";

// The host's answers to a dry run's questions.
class HostAnswers final : public check::HostQuestions {
 public:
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
  std::optional<std::string> directory =
      host.host_path(std::string(1, drive) + ":\\", dos::IfMissing::fail);
  if (directory == "/") return std::nullopt;
  return directory;
}

int dry_run(const dos::HostOptions& options) {
  dos::HostServices host(dos::make_host(options));
  HostAnswers answers(host);
  check::DryRunServices dry(host, answers);
  check::Notes notes;
  runtime::Runtime rt(dry);
  rt.observer = &notes;
  check::DryRunResult result;
  result.command_tail = options.command_tail;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1 || (argc == 2 && std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(usage_text.data(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("quibrel-check " QUIBREL_VERSION);
    return 0;
  }
  dos::HostOptions options = dos::host_options_from(argc, argv);
  if (std::optional<std::string> refused = dos::refused_setting_of(options)) {
    std::fprintf(stderr, "quibrel: %s\n", refused->c_str());
    std::fputs(check::refused_setting_report(options.command_tail, *refused).c_str(), stdout);
    return 255;
  }
  return dry_run(options);
}
