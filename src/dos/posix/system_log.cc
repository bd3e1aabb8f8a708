/*
 * Each call opens its own socket, builds one datagram and closes the socket again, so no state
 * outlives a call and a failure goes unreported.
 */
#include "system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "calls.h"

namespace dos::posix {

namespace {

// syslog(3)'s facility of user programs, which the priority carries beside the severity.
constexpr int user_facility = 1 << 3;

}  // namespace

std::string one_line(std::string_view message) {
  std::string line;
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and become
  // blanks.
  for (char c : message) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  size_t first = line.find_first_not_of(' ');
  size_t last = line.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

void send_to_system_log(const std::string& socket_path, Severity severity, std::string_view tag,
                        const std::function<std::string()>& message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, so the zeroed array keeps its terminating
  // null.
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string entry = "<";
    // An error gives 8 | 3, so "<11>"; a warning gives "<12>".
    entry.append(std::to_string(user_facility | static_cast<int>(severity))).append(">");
    entry.append(tag).append("[").append(std::to_string(getpid())).append("]: ");
    // `message` is called only once connected.
    entry.append(one_line(message()));
    // With no fd passed, only EINTR is retried; EAGAIN returns at once.
    retry_after_signal([&] { return send(fd, entry.data(), entry.size(), MSG_NOSIGNAL); });
  }
  ::close(fd);
}

}  // namespace dos::posix
