#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "report/host.h"

namespace report {

namespace {

constexpr int interrupted_exit_code = 130;  // what a POSIX shell shows for Ctrl+C
constexpr size_t longest_path = 4096;
char pending_path[longest_path];
std::atomic<bool> pending{false};

BOOL WINAPI interrupted(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (pending) DeleteFileA(pending_path);
  ExitProcess(interrupted_exit_code);
}

}  // namespace

void prepare_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

// The console shows UTF-8 once its output code page is set to it.
bool locale_is_utf8() { return true; }

void end_at_interrupt() { SetConsoleCtrlHandler(interrupted, TRUE); }

void removing_at_interrupt(const std::string& path) {
  pending = false;
  if (path.empty() || path.size() >= longest_path) return;
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  pending = true;
}

}  // namespace report
