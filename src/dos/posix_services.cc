// Construction, the drive map and working directory, the clock and the command tail.
#include "dos/host_services.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "dos/posix_calls.h"
#include "dos/posix_state.h"

namespace dos {

std::string command_tail_of(int argc, const char* const* argv) {
  constexpr size_t command_area = 127;
  std::string tail;
  for (int i = 1; i < argc && tail.size() < command_area; ++i) {
    if (i > 1) tail += ' ';
    std::string_view word = argv[i];
    tail.append(word.substr(0, command_area - std::min(tail.size(), command_area)));
  }
  return tail;
}

HostOptions host_options_from(int argc, char** argv) {
  HostOptions options;
  options.command_tail = command_tail_of(argc, argv);
  if (const char* drives = std::getenv("QUIBREL_DRIVES")) options.drives = drives;
  if (const char* lpt1 = std::getenv("QUIBREL_LPT1"); lpt1 != nullptr && *lpt1 != '\0') {
    options.lpt1 = lpt1;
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

// One line on standard error, where the sysop setting up the host looks, and exit code 255.
[[noreturn]] void refuse_setting(const std::string& fault) {
  std::string line = "quibrel: " + fault + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = posix::retry_after_signal(
        [&] { return ::write(STDERR_FILENO, rest.data(), rest.size()); });
    if (written <= 0) break;
    rest.remove_prefix(static_cast<size_t>(written));
  }
  _exit(255);
}

}  // namespace

HostServices::HostServices(HostOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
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
  if (const auto& fault = state_->drives().fault()) refuse_setting("QUIBREL_DRIVES " + *fault);
  if (const auto& refused = state_->options.refused_setting) refuse_setting(*refused);
}

void HostServices::State::ignore_signal(int signal_number) {
  bool& ignored = signal_number == SIGPIPE ? pipe_signal_ignored_ : size_signal_ignored_;
  if (ignored) return;
  ignored = true;
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  sigaction(signal_number, &ignoring, nullptr);
}

void HostServices::State::before_write(const OpenFile& channel) {
  // A locked channel's writes hold the file-size signal (note_write); others, standard
  // output to a file among them, have it ignored.
  if (!channel.guarded) ignore_signal(SIGXFSZ);
  if (!channel.disk_file) ignore_signal(SIGPIPE);
}

HostServices::~HostServices() {
  for (auto& [handle, channel] : state_->channels) {
    state_->release_raw(channel);
    state_->let_lock_file_go(channel);
    if (channel.owned) ::close(channel.fd);
    state_->unlock(channel);
  }
  take_keys(false);  // after the handles: the keys' echo is the oldest mode changed
}

Version HostServices::version() { return {5, 0}; }

const posix::DriveMap& HostServices::State::drives() {
  // The sysop's map is checked for directories that are not there; the root always is.
  if (!drive_map_ && options.drives)
    drive_map_ = posix::DriveMap::parse(*options.drives, posix::DriveMap::Check::directories);
  if (!drive_map_) drive_map_ = posix::DriveMap::parse("C=/");
  return *drive_map_;
}

const HostServices::State::Here& HostServices::State::here() {
  if (here_) return *here_;
  here_ = Here{};
  Here& here = *here_;
  here.drive = drives().first();
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return here;
  auto place = drives().locate(cwd.get());
  if (!place) return here;
  here.drive = place->drive;
  here.inside = true;
  here.directory = posix::directory_text(place->below);
  for (size_t start = 0; start < place->below.size();) {
    size_t end = std::min(place->below.find('/', start), place->below.size());
    here.host_components.push_back(place->below.substr(start, end - start));
    start = end + 1;
  }
  for (size_t start = 0; here.directory && start < here.directory->size();) {
    size_t end = std::min(here.directory->find('\\', start), here.directory->size());
    here.dos_components.push_back(here.directory->substr(start, end - start));
    start = end + 1;
  }
  here.error = here.directory ? 0 : error_path_not_found;
  return here;
}

char HostServices::current_drive() { return state_->here().drive; }

bool HostServices::drive_valid(char drive) { return state_->drives().directory(drive) != nullptr; }

Answer<std::string> HostServices::current_directory(char drive) {
  if (!drive_valid(drive)) return state_->fail<std::string>(Fault::error(error_invalid_drive));
  const State::Here& here = state_->here();
  if (upper_ascii(drive) != here.drive) return {};  // another drive: at its root
  if (!here.directory) return state_->fail<std::string>(Fault::error(here.error));
  return {*here.directory};
}

DateTime HostServices::now() {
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

std::string HostServices::command_tail() { return state_->options.command_tail; }

uint16_t HostServices::extended_error() { return state_->extended; }

// Every handle and terminal mode has been given back by the ending; nothing is buffered.
void HostServices::exit(uint8_t code) { _exit(code); }

}  // namespace dos

namespace dos {

std::optional<std::string> refused_setting_of(const HostOptions& options) {
  if (options.drives) {
    auto map = posix::DriveMap::parse(*options.drives, posix::DriveMap::Check::directories);
    if (map.fault()) return "QUIBREL_DRIVES " + *map.fault();
  }
  return options.refused_setting;
}

}  // namespace dos
