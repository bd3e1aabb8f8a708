// The console and the keys on Win32: standard output as bytes, the console's size, the
// console control events (Ctrl+Break) and the Pause key read from the console input.
#include <algorithm>
#include <atomic>

#include "host.h"

namespace dos::windows {

namespace {

// The keys taken over, whose events the control handler (a thread of its own) records.
std::atomic<KeyWatch*> taken_keys{nullptr};
// Guarded files being written: a closed console window or a shutdown waits for them.
std::atomic<int> guarded_writes{0};
static_assert(std::atomic<KeyWatch*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The system gives a handler of a closing console about 5 s before it ends the process.
constexpr DWORD ending_wait_ms = 4500;

BOOL WINAPI on_control(DWORD event) {
  KeyWatch* keys = taken_keys.load();
  switch (event) {
    case CTRL_BREAK_EVENT:
      if (keys == nullptr) return FALSE;
      keys->break_pressed();  // taken, it does nothing until the watch is on
      return TRUE;
    case CTRL_C_EVENT:
      return keys != nullptr ? TRUE : FALSE;  // Ctrl+C is no break on DOS's keyboard
    default: {
      // The console closes, the user logs off, the system shuts down: a log line being
      // written is finished first. The process ends when this returns.
      for (DWORD waited = 0; guarded_writes.load() > 0 && waited < ending_wait_ms; waited += 10)
        Sleep(10);
      return FALSE;
    }
  }
}

HANDLE output_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

void write_out(std::string_view bytes) {
  HANDLE out = output_handle();
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // lost, as on a missing console
  // WriteFile, not WriteConsole: the bytes go out as they are, CR LF once, nothing translated.
  while (!bytes.empty()) {
    DWORD put = 0;
    DWORD size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 0x10000));
    if (!WriteFile(out, bytes.data(), size, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS: return true;
    default: return false;
  }
}

// A key press that a DOS program would read: not a key let go, not a shift key alone.
bool is_key_press(const INPUT_RECORD& event) {
  return event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown &&
         !is_modifier(event.Event.KeyEvent.wVirtualKeyCode);
}

bool is_pause(const INPUT_RECORD& event) {
  return is_key_press(event) && event.Event.KeyEvent.wVirtualKeyCode == VK_PAUSE;
}

bool is_printer_toggle(const INPUT_RECORD& event) {
  constexpr DWORD control = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
  return is_key_press(event) && event.Event.KeyEvent.wVirtualKeyCode == VK_SNAPSHOT &&
         (event.Event.KeyEvent.dwControlKeyState & control);
}

// Reads console input until a key press; its character (0 for a key without one). Nothing
// when the wait ends another way: a break that ended the pause (`pause`, when given), or
// the input failing.
std::optional<uint8_t> next_key(HANDLE in, const KeyWatch* pause) {
  constexpr DWORD look_for_the_break_ms = 20;
  for (;;) {
    if (pause != nullptr && pause->pause_ended()) return std::nullopt;
    DWORD ready = WaitForSingleObject(in, pause != nullptr ? look_for_the_break_ms : INFINITE);
    if (ready == WAIT_TIMEOUT) continue;
    if (ready != WAIT_OBJECT_0) return std::nullopt;
    INPUT_RECORD event;
    DWORD got = 0;
    if (!ReadConsoleInputA(in, &event, 1, &got)) return std::nullopt;
    if (got == 1 && is_key_press(event))
      return static_cast<uint8_t>(event.Event.KeyEvent.uChar.AsciiChar);
  }
}

}  // namespace

std::optional<HANDLE> console_input() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return std::nullopt;
  return in;
}

void guarded_write_begins() { guarded_writes.fetch_add(1); }
void guarded_write_ends() { guarded_writes.fetch_sub(1); }

void WindowsHost::console_out(std::string_view bytes) { write_out(bytes); }

Screen WindowsHost::screen() {
  Screen screen;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(output_handle(), &info)) {
    int width = info.dwSize.X;  // where the console wraps
    int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (width > 0) screen.width = width;
    if (height > 0) screen.height = height;
  }
  return screen;
}

void WindowsHost::flush_keys() {
  if (auto in = console_input()) FlushConsoleInputBuffer(*in);
}

std::optional<uint8_t> WindowsHost::read_console_key() {
  auto in = console_input();
  if (!in) return std::nullopt;
  return next_key(*in, nullptr).value_or(0);
}

uint8_t WindowsHost::read_input_byte() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  uint8_t byte = 0;
  DWORD got = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !ReadFile(in, &byte, 1, &got, nullptr) ||
      got != 1)
    return 0;
  return byte;
}

void WindowsHost::take_keys(KeyWatch& keys) {
  taken_keys.store(&keys);
  SetConsoleCtrlHandler(on_control, TRUE);
}

void WindowsHost::give_keys_back() {
  // Given back: Ctrl+C and Ctrl+Break have their usual effect again.
  SetConsoleCtrlHandler(on_control, FALSE);
  taken_keys.store(nullptr);
}

void WindowsHost::look_for_keys(KeyWatch& keys) {
  // Pause and Ctrl+PrtSc come as key presses on the console input: a look at what waits
  // there, taking those two and what came before them, leaving keys typed after them.
  auto in = console_input();
  if (!in) return;
  DWORD waiting = 0;
  if (GetNumberOfConsoleInputEvents(*in, &waiting) && waiting > 0) {
    constexpr DWORD most_events = 64;
    INPUT_RECORD events[most_events];
    DWORD got = 0;
    if (PeekConsoleInputA(*in, events, std::min(waiting, most_events), &got)) {
      DWORD taken = 0;
      for (DWORD i = 0; i < got; ++i) {
        if (is_pause(events[i])) keys.pause_pressed();
        else if (is_printer_toggle(events[i])) keys.printer_pressed();
        else continue;
        taken = i + 1;
      }
      if (taken > 0) ReadConsoleInputA(*in, events, taken, &got);
    }
  }
  keys.break_came_after_the_pause();
}

void WindowsHost::wait_for_key(KeyWatch& keys) {
  HANDLE in;
  bool opened = false;
  if (auto console = console_input()) {
    in = *console;
  } else {
    in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
    opened = in != INVALID_HANDLE_VALUE;  // none: nothing could end the pause
  }
  if (in != INVALID_HANDLE_VALUE && next_key(in, &keys)) keys.key_came();
  if (opened) CloseHandle(in);
}

}  // namespace dos::windows
