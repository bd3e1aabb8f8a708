// What the end-to-end tests of quibrel-check read in its report, and what strace sees it
// do: the helpers that the check's cases and its differential test share.
#pragma once

#include <sys/resource.h>

#include <regex>
#include <set>
#include <sstream>

#include "e2e_support.h"

namespace quibrel_e2e {

// A run that waits 10 s for what never answers, and a little more.
inline constexpr auto longest_run = 15s;

// Runs a program under a file-size limit that its standard output (a pipe to cat) escapes.
inline std::vector<std::string> size_limited(rlim_t limit) {
  return {"/bin/bash", "-c",
          cat("set -o pipefail; /usr/bin/prlimit --fsize=", std::to_string(limit),
              " -- \"$@\" | /bin/cat"),
          "bash"};
}

// ---- What quibrel-check prints, taken apart.

inline constexpr size_t text_column = 20;
inline const std::string rule(79, '-');

// The text of each item of the report whose label is `label` ("line", "troubleshooting"),
// its wrapped lines joined again.
inline std::vector<std::string> items(const std::string& report, std::string_view label) {
  std::vector<std::string> found;
  std::istringstream lines(report);
  std::string line;
  bool in_item = false;
  bool full = false;  // the line before reached the 79th column
  while (std::getline(lines, line)) {
    bool continues = line.size() > text_column &&
                     line.compare(0, text_column, std::string(text_column, ' ')) == 0;
    if (in_item && continues) {
      // A line to the 79th column ends in a word cut there: the next goes on with it.
      found.back() += (full ? "" : " ") + line.substr(text_column);
      full = line.size() == rule.size();
      continue;
    }
    in_item = line.size() > text_column && line.compare(0, label.size(), label) == 0 &&
              line.find_first_not_of(' ', label.size()) == text_column;
    full = line.size() == rule.size();
    if (in_item) found.push_back(line.substr(text_column));
  }
  return found;
}

inline std::string item(const std::string& report, std::string_view label) {
  std::vector<std::string> found = items(report, label);
  return found.empty() ? std::string() : found.front();
}

// What the report says quibrel would print, between its two rules.
inline std::optional<std::string> output_shown(const std::string& report) {
  std::string open = cat("\n", rule, "\n");
  size_t begin = report.find(open);
  if (begin == std::string::npos) return std::nullopt;
  begin += open.size();
  size_t end = report.find(cat(rule, "\n"), begin);
  if (end == std::string::npos) return std::nullopt;
  return report.substr(begin, end - begin);
}

// The symptoms of the Troubleshooting rows quoted, in order.
inline std::vector<std::string> rows_quoted(const std::string& report) {
  constexpr std::string_view quoted = "README.md: ";
  std::vector<std::string> symptoms;
  for (std::string_view label : {"troubleshooting", "see also"}) {
    for (const std::string& text : items(report, label))
      if (text.starts_with(quoted)) symptoms.push_back(text.substr(quoted.size()));
  }
  return symptoms;
}

// A value as quibrel-check shows it, its \xHH back to the bytes they stand for.
inline std::string unescaped(std::string_view shown) {
  std::string bytes;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown.substr(i, 2) == "\\x" && i + 4 <= shown.size()) {
      bytes += static_cast<char>(std::stoi(std::string(shown.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      bytes += shown[i];
    }
  }
  return bytes;
}

// The line shown, without its quotes, CR LF and time stamp: what quibrel's line begins with.
inline std::optional<std::string> line_head(const std::string& report) {
  std::string line = item(report, "line");
  size_t close = line.find('"', 1);
  if (line.empty() || line[0] != '"' || close == std::string::npos) return std::nullopt;
  std::string text = line.substr(1, close - 1);
  constexpr size_t stamp = std::string_view(" at 00:00:00 on 00-00-0000").size();
  if (text.size() < stamp) return std::nullopt;
  return unescaped(text.substr(0, text.size() - stamp));
}

// The byte at which the report says the line would go.
inline std::optional<size_t> line_offset(const std::string& report) {
  std::smatch found;
  std::string place = item(report, "  the line at");
  if (!std::regex_search(place, found, std::regex("^byte ([0-9]+)"))) return std::nullopt;
  return std::stoul(found[1]);
}

// ---- What strace sees quibrel-check do.

inline const char* const traced_calls =
    "trace=open,openat,openat2,creat,write,writev,pwrite64,pwritev,pwritev2,fcntl,flock,"
    "ftruncate,truncate,fallocate,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,"
    "rmdir,link,linkat,symlink,symlinkat,mknod,mknodat,chmod,fchmod,fchmodat,chown,fchown,"
    "fchownat,lchown,utime,utimes,utimensat,futimesat,fsync,fdatasync,pipe,pipe2,close";

// The calls in a trace that create, write, lock, truncate, remove or touch anything: a
// write to a descriptor other than standard output, standard error and a pipe of the
// process's own (as the sanitizers' run-time makes one to itself), an open that creates or
// may write, a lock set, and every call of the rest.
inline std::vector<std::string> changing_calls(const fs::path& trace) {
  std::vector<std::string> found;
  std::ifstream lines(trace);
  const std::regex open(R"(\bopen(at2?)?\(|\bcreat\()");
  const std::regex open_writes(R"(O_CREAT|O_WRONLY|O_RDWR|O_TRUNC|\bcreat\()");
  const std::regex write(R"(\b(p?writev?2?|pwrite64)\((\d+),)");
  const std::regex pipe(R"(\bpipe2?\(\[(\d+), (\d+)\])");
  const std::regex close(R"(\bclose\((\d+)\))");
  const std::regex lock_set(R"(\bfcntl\(\d+, F_(OFD_)?SETLKW?\b|\bflock\()");
  const std::regex reads_only(R"(\bfcntl\(\d+, F_(OFD_GETLK|GETFL|SETFL|GETFD|SETFD)\b)");
  std::set<std::string> own_pipes = {"1", "2"};
  for (std::string line; std::getline(lines, line);) {
    if (line.find("+++") != std::string::npos || line.find("---") != std::string::npos) continue;
    std::smatch match;
    bool changes = false;
    if (std::regex_search(line, match, pipe)) {
      own_pipes.insert({match[1], match[2]});
    } else if (std::regex_search(line, match, close)) {
      if (match[1] != "1" && match[1] != "2") own_pipes.erase(match[1]);
    } else if (std::regex_search(line, match, write)) {
      changes = !own_pipes.count(match[2]);
    } else if (std::regex_search(line, open)) {
      changes = std::regex_search(line, open_writes);
    } else if (std::regex_search(line, lock_set)) {
      changes = true;
    } else {
      changes = !std::regex_search(line, reads_only);
    }
    if (changes) found.push_back(line);
  }
  return found;
}

}  // namespace quibrel_e2e
