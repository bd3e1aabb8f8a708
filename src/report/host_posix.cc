#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "report/host.h"

namespace report {

namespace {

// The path, kept where a signal handler can read it without allocating.
constexpr size_t longest_path = 4096;
char pending_path[longest_path];
volatile sig_atomic_t pending = 0;

void interrupted(int signal_number) {
  if (pending) unlink(pending_path);
  // Ended by the signal itself, as the shell expects of an interrupted program.
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void prepare_standard_streams() {}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

bool locale_is_utf8() {
  if (!std::setlocale(LC_CTYPE, "")) return false;
  bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  std::setlocale(LC_CTYPE, "C");
  return utf8;
}

void end_at_interrupt() {
  struct sigaction action {};
  action.sa_handler = interrupted;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A file past the size limit fails its write, which is then reported, rather than ending
  // the program with a temporary file left behind.
  ::signal(SIGXFSZ, SIG_IGN);
}

void removing_at_interrupt(const std::string& path) {
  pending = 0;
  if (path.empty() || path.size() >= longest_path) return;
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  pending = 1;
}

PositionalFile::PositionalFile(const std::string& path) : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

PositionalFile::~PositionalFile() {
  if (is_open()) ::close(static_cast<int>(handle_));
}

bool PositionalFile::is_open() const { return handle_ >= 0; }

int64_t PositionalFile::read_at(uint64_t offset, char* buffer, size_t size) const {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace report
