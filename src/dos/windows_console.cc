// The console and the keys on Win32: standard output as bytes, the console's size, the
// console control events (Ctrl+Break) and the Pause key read from the console input.
#include <algorithm>
#include <atomic>

#include "dos/windows_state.h"

namespace dos {

namespace {

// Set by the control handler (a thread of its own) and by the look at the console input.
std::atomic<bool> break_requested{false};
// A pause: recorded and not yet taken, then held by the check until a key (or a break,
// which ends it and is no break request then).
enum PauseState : uint8_t { no_pause, pause_pending, pause_held, pause_ended };
std::atomic<uint8_t> pause_state{no_pause};
std::atomic<bool> keys_taken{false};
std::atomic<bool> watching_keys{false};
// Guarded files being written: a closed console window or a shutdown waits for them.
std::atomic<int> guarded_writes{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The system gives a handler of a closing console about 5 s before it ends the process.
constexpr DWORD ending_wait_ms = 4500;

// Moves the pause from `from` to `to` when it stands at `from`.
bool move_pause(uint8_t from, uint8_t to) { return pause_state.compare_exchange_strong(from, to); }

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_BREAK_EVENT:
      if (!keys_taken.load()) return FALSE;
      // Taken, it does nothing until the watch is on. The break ends a pause that is
      // pending or held and is no break request then.
      if (watching_keys.load() && !move_pause(pause_pending, no_pause) &&
          !move_pause(pause_held, pause_ended))
        break_requested.store(true);
      return TRUE;
    case CTRL_C_EVENT:
      return keys_taken.load() ? TRUE : FALSE;  // Ctrl+C is no break on DOS's keyboard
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
// when the wait ends another way: a break that ended the pause, or the input failing.
std::optional<uint8_t> next_key(HANDLE in, bool break_ends_it) {
  for (;;) {
    if (break_ends_it && pause_state.load() == pause_ended) return std::nullopt;
    DWORD ready = WaitForSingleObject(in, break_ends_it ? 20 : INFINITE);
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

void HostServices::State::guard(OpenFile& file) {
  if (!file.guarded || file.written) return;
  file.written = true;
  guarded_writes.fetch_add(1);
}

void HostServices::State::unguard(OpenFile& file) {
  if (!file.written) return;
  file.written = false;
  guarded_writes.fetch_sub(1);
}

// Raw mode on a console input: no line editing, no echo. (The same bits of an output
// handle's mode mean other things; only an input handle has input events to count.)
void HostServices::State::make_raw(OpenFile& file) {
  DWORD mode, events;
  if (file.console_mode_before || !GetConsoleMode(file.handle, &mode) ||
      !GetNumberOfConsoleInputEvents(file.handle, &events))
    return;
  if (!SetConsoleMode(file.handle, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT |
                                                               ENABLE_ECHO_INPUT)))
    return;
  file.console_mode_before = mode;
}

void HostServices::State::release_raw(OpenFile& file) {
  if (!file.console_mode_before) return;
  SetConsoleMode(file.handle, *file.console_mode_before);
  file.console_mode_before.reset();
}

void HostServices::console_out(std::string_view bytes) { write_out(bytes); }

void HostServices::display_out(std::string_view bytes) { write_out(bytes); }

Screen HostServices::screen() {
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

void HostServices::flush_keys() {
  if (auto in = console_input()) FlushConsoleInputBuffer(*in);
}

uint8_t HostServices::read_key() {
  if (auto in = console_input()) return next_key(*in, false).value_or(0);
  // Standard input is a file or a pipe: its next byte, 0 at its end.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  uint8_t byte = 0;
  DWORD got = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !ReadFile(in, &byte, 1, &got, nullptr) ||
      got != 1)
    return 0;
  return byte;
}

void HostServices::take_keys(bool on) {
  State& state = *state_;
  if (on == state.keys_taken) return;
  state.keys_taken = on;
  if (on) {
    break_requested.store(false);  // nothing is recorded before the watch
    pause_state.store(no_pause);
    keys_taken.store(true);
    SetConsoleCtrlHandler(on_control, TRUE);
    return;
  }
  watch_keys(false);
  // Given back: Ctrl+C and Ctrl+Break have their usual effect again.
  SetConsoleCtrlHandler(on_control, FALSE);
  keys_taken.store(false);
}

void HostServices::watch_keys(bool on) {
  State& state = *state_;
  if (on) take_keys(true);
  if (on == state.watching) return;
  state.watching = on;
  watching_keys.store(on);
}

KeyRequests HostServices::take_key_requests() {
  KeyRequests requests;
  // Pause and Ctrl+PrtSc come as key presses on the console input: a look at what waits
  // there, taking those two and what came before them, leaving keys typed after them.
  if (auto in = console_input()) {
    DWORD waiting = 0;
    if (GetNumberOfConsoleInputEvents(*in, &waiting) && waiting > 0) {
      INPUT_RECORD events[64];
      DWORD got = 0;
      if (PeekConsoleInputA(*in, events, std::min<DWORD>(waiting, 64), &got)) {
        DWORD taken = 0;
        for (DWORD i = 0; i < got; ++i) {
          if (is_pause(events[i])) move_pause(no_pause, pause_pending);
          else if (is_printer_toggle(events[i])) requests.printer_toggle = !requests.printer_toggle;
          else continue;
          taken = i + 1;
        }
        if (taken > 0) ReadConsoleInputA(*in, events, taken, &got);
      }
    }
    // A pause pressed before a break that came since the last check: the break ended it.
    if (pause_state.load() == pause_pending && break_requested.exchange(false))
      move_pause(pause_pending, no_pause);
  }
  requests.pause_request = move_pause(pause_pending, pause_held);
  requests.break_request = break_requested.exchange(false);
  return requests;
}

void HostServices::hold_until_key() {
  // Held from here: a break that comes now ends the pause.
  uint8_t pause = pause_state.load();
  while (pause != pause_ended && !pause_state.compare_exchange_weak(pause, pause_held)) {
  }
  HANDLE in;
  bool opened = false;
  if (auto console = console_input()) {
    in = *console;
  } else {
    in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
    opened = in != INVALID_HANDLE_VALUE;  // none: nothing could end the pause
  }
  if (in != INVALID_HANDLE_VALUE) next_key(in, true);
  if (opened) CloseHandle(in);
  pause_state.store(no_pause);
}

}  // namespace dos
