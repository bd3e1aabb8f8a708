// The local system log: one entry a notice, sent to its datagram socket (/dev/log, which
// syslogd, rsyslog and systemd-journald read) without ever waiting for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dos::posix {

// The socket the host's system log reads.
inline constexpr std::string_view system_log_socket = "/dev/log";

// What an entry is about: the syslog(3) severities it is sent with.
enum class Severity : int { error = 3, warning = 4 };

// A message on one line, as the log shows one line an entry: a control byte becomes a
// blank, and none is left at either end.
std::string one_line(std::string_view message);

// Sends the message that `message` makes as an entry of program `tag` to the socket at
// `socket_path`, in the form a local syslog(3) entry takes (the log stamps its time).
// Where none listens, nothing more is done than finding that out (three calls); where its
// queue is full the entry is dropped: a run never waits for the log, nor fails by it.
void send_to_system_log(const std::string& socket_path, Severity severity, std::string_view tag,
                        const std::function<std::string()>& message);

}  // namespace dos::posix
