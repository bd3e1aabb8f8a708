// Construction, the options, the drives and working directory, the clock and the ending.
#include "host.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "calls.h"
#include "system_log.h"

namespace dos {

HostOptions host_options_from(int argc, char** argv) {
  HostOptions options;
  options.command_tail = posix::command_tail_of(argc, argv);
  if (const char* drives = std::getenv("QUIBREL_DRIVES")) options.drives = drives;
  if (const char* lpt1 = std::getenv("QUIBREL_LPT1"); lpt1 != nullptr && *lpt1 != '\0') {
    options.lpt1 = lpt1;
  }
  // Failures go to the system log too, unless QUIBREL_SYSLOG=off.
  if (const char* system_log = std::getenv("QUIBREL_SYSLOG");
      system_log == nullptr || std::string_view(system_log) != "off") {
    const char* socket = std::getenv("QUIBREL_SYSLOG_SOCKET");
    options.system_log = socket != nullptr && *socket != '\0'
                             ? std::string(socket)
                             : std::string(posix::system_log_socket);
  }
  if (const char* locking = std::getenv("QUIBREL_LOCKING")) {
    std::string_view value = locking;
    if (value == "file") {
      options.locking = HostOptions::Locking::lock_file;
    } else if (!value.empty() && value != "auto") {
      options.refused_setting =
          "QUIBREL_LOCKING " + posix::quoted(value) + " is neither auto nor file";
    }
  }
  return options;
}

namespace {

// The setting that the host refuses at its start, the drive map parsed from it given.
std::optional<std::string> refused_setting_in(const posix::DriveMap& drives,
                                              const HostOptions& options) {
  if (const auto& fault = drives.fault()) return "QUIBREL_DRIVES " + *fault;
  return options.refused_setting;
}

}  // namespace

std::optional<std::string> refused_setting_of(const HostOptions& options) {
  posix::Lookup lookup(options);
  return refused_setting_in(lookup.drives(), options);
}

void posix::PosixHost::notify_sysop(Notice notice, std::string_view what) {
  if (options_.system_log.empty()) return;
  posix::Severity severity =
      notice == Notice::failure ? posix::Severity::error : posix::Severity::warning;
  posix::send_to_system_log(options_.system_log, severity, "quibrel",
                            [&] { return sysop_message(what); });
}

// A notice with what the sysop needs to find its cause: the configuration file (the
// command line's first word), the working directory, and the host's side of the failure.
std::string posix::PosixHost::sysop_message(std::string_view what) const {
  std::string message = posix::one_line(what);
  const std::string& tail = options_.command_tail;
  size_t first = tail.find_first_not_of(' ');
  std::string config =
      first == std::string::npos ? "" : tail.substr(first, tail.find(' ', first) - first);
  message += "; configuration file " + (config.empty() ? "none" : posix::quoted(config));
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (cwd) message += "; working directory " + posix::quoted(cwd.get());
  std::string path = cause_.path;
  if (cwd && path.starts_with("./")) path = posix::join_path(cwd.get(), path.substr(2));
  if (cause_.error != 0)
    message += "; the host's cause: " + cause_.call + " " + posix::quoted(path) + ": " +
               std::strerror(cause_.error);
  return message;
}

std::unique_ptr<Host> make_host(HostOptions options) {
  return std::make_unique<posix::PosixHost>(std::move(options));
}

namespace posix {

std::string command_tail_of(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc && tail.size() < command_area; ++i) {
    if (i > 1) tail += ' ';
    std::string_view word = argv[i];
    tail.append(word.substr(0, command_area - std::min(tail.size(), command_area)));
  }
  return tail;
}

namespace {

// One line on standard error, where the sysop setting up the host looks, and exit code 255.
[[noreturn]] void refuse_setting(const std::string& fault) {
  std::string line = "quibrel: " + fault + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written =
        retry_after_signal([&] { return ::write(STDERR_FILENO, rest.data(), rest.size()); });
    if (written <= 0) break;
    rest.remove_prefix(static_cast<size_t>(written));
  }
  _exit(255);
}

}  // namespace

PosixHost::PosixHost(HostOptions options)
    : options_(std::move(options)), lookup_(options_), guard_(options_) {
  // A standard handle the parent left closed gets the null device, so that no file opened
  // later takes its number and receives what was meant for the console.
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(standard, 3, 0) > 0) {  // one look at all three: a closed one shows POLLNVAL
    for (const pollfd& handle : standard) {
      if (!(handle.revents & POLLNVAL)) continue;
      int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
      if (null >= 0 && null != handle.fd) {
        dup2(null, handle.fd);
        ::close(null);
      }
    }
  }
  // Relative drive directories are taken from the working directory at start. A faulty map
  // would send names to the wrong drive, and a faulty setting do what the sysop did not ask:
  // the run ends before anything is read or written.
  if (auto refused = refused_setting_in(lookup_.drives(), options_)) refuse_setting(*refused);
}

Result<std::string> PosixHost::current_directory(char drive) {
  const Lookup::Here& here = lookup_.here();
  if (upper_ascii(drive) != here.drive) return std::string();  // another drive: at its root
  if (!here.directory) return Fault::error(here.error);
  return *here.directory;
}

DateTime PosixHost::now() {
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  tm local{};
  localtime_r(&clock.tv_sec, &local);
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec > 59 ? 59 : local.tm_sec,  // a leap second
          static_cast<int>(clock.tv_nsec / 10'000'000)};
}

// Every handle and terminal mode has been given back by the ending; nothing is buffered.
void PosixHost::exit(uint8_t code) { _exit(code); }

}  // namespace posix
}  // namespace dos
