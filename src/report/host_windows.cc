/*
 * Carries out the host's duties through the Windows API: untranslated standard streams, a UTF-8
 * console, an end at Ctrl+C and reads at an offset. removing_at_interrupt leaves a path for the
 * console handler, which reads it once end_at_interrupt has installed that handler. PositionalFile
 * keeps its Win32 handle as an integer from construction to destruction.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report/host.h"

namespace report {

namespace {

constexpr int interrupted_exit_code = 130;  // what a POSIX shell shows for Ctrl+C
constexpr size_t longest_path = 4096;
char pending_path[longest_path];
std::atomic<bool> pending{false};

// Windows calls this on a thread of its own, hence the atomic flag. FALSE leaves any other event
// to the next handler.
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

// The flag goes up only once the path and its NUL are in place; an empty path, or one of 4096
// bytes or more, leaves it down.
void removing_at_interrupt(const std::string& path) {
  pending = false;
  if (path.empty() || path.size() >= longest_path) return;
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  pending = true;
}

// Shared as quibrel shares the log, so that a run may append while the report reads.
PositionalFile::PositionalFile(const std::string& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileA(path.c_str(), GENERIC_READ,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

PositionalFile::~PositionalFile() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool PositionalFile::is_open() const { return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }

int64_t PositionalFile::read_at(uint64_t offset, char* buffer, size_t size) const {
  OVERLAPPED at{};
  // The offset goes with the call, so threads sharing the handle need no common file position:
  // 0x100000002 becomes Offset 2 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, static_cast<DWORD>(size), &got, &at)) return got;
  // A read starting at or past the end fails with this code, and callers expect 0 there.
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  errno = EIO;
  return -1;
}

}  // namespace report
