// quibrel-check against quibrel on trees made at random from a seed: each tree a
// configuration, a node directory with its node.dat and who-is-on file, a log, the working
// directory's mode, an upload name, the settings, the user, a file-size limit and a zone.
// On every tree quibrel-check changes nothing (the tree byte for byte as before; strace sees
// no create, write, lock or removal) and foresees what quibrel then does: the exit code,
// standard error, the output byte for byte, and what becomes of the log.
//
// Under Wine (quibrel-check.exe against quibrel.exe) the trees are of the kinds a Windows host
// has: the configuration, the node files present or not, the log missing, plain, ending in a
// Ctrl-Z, read-only or a directory, and the upload name; no modes, users, limits, links, zones
// or QUIBREL_ settings. The tree's snapshot alone shows that the check changed nothing.
//
// QUIBREL_DIFF_SEED picks the first seed, QUIBREL_DIFF_TREES how many trees; a failure names
// the seed of its tree, which alone makes that tree again.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <random>

#include "check_support.h"

namespace quibrel_e2e {
namespace {

constexpr uint64_t default_seed = 25;
constexpr int default_trees = 300;
constexpr int default_trees_under_wine = 60;  // each start of a Windows program costs more
constexpr uid_t nobody = 65534;

uint64_t setting_or(const char* name, uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoull(value) : otherwise;
}

// One tree, as the generator drew it: what to make, and how to start the runs.
struct Tree {
  std::string config_name = "q.cfg";
  std::string config;  // its bytes
  bool config_written = true;
  bool bbs_by_dos_name = false;  // under Wine: Z:\..., else the host path, rooted on drive Z:
  std::string node_dat;  // "" with node_dat_kind saying what stands there instead
  enum class Entry { file, missing, link_to_nothing, unreadable } node_dat_kind = Entry::file;
  int node = 1;
  std::string who_is_on;
  Entry who_is_on_kind = Entry::file;
  enum class Log { missing, file, link_to_nothing, link_to_dev_full, read_only, directory };
  Log log = Log::missing;
  std::string log_bytes;
  fs::perms cwd_mode = fs::perms::all;
  bool owned_by_the_user = false;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::optional<uid_t> user;
  std::optional<rlim_t> file_size_limit;
  std::string described;  // the draws, in words
};

// Draws the trees' parts from one seed.
class Generator {
 public:
  // `windows`: only what a Windows host has.
  Generator(uint64_t seed, bool windows) : random_(seed), windows_(windows) {}

  Tree tree(bool may_change_user) {
    Tree t;
    configuration(t);
    node_files(t);
    log(t);
    if (!windows_) mode_and_user(t, may_change_user);
    upload(t);
    if (!windows_) environment(t);
    return t;
  }

 private:
  size_t below(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
  // One of the choices; the first, the usual one, two times in three, so that most trees reach
  // the log past the steps before it.
  template <class T>
  const T& one_of(const std::vector<T>& choices, Tree& t, std::string_view what) {
    size_t at = below(3) != 0 ? 0 : below(choices.size());
    t.described += cat(std::string(what), "#", std::to_string(at), " ");
    return choices[at];
  }

  void configuration(Tree& t) {
    const std::vector<std::string> configs = {
        "bbs\r\nbbs\r\n",   "{bbs}\r\n{bbs}\r\n", "nobbs\r\nbbs\r\n",   "bbs\r\nnobbs\r\n",
        "{bbs}/\r\nbbs\r\n", "bbs\r\n{bbs}/\r\n", "{bbs} \r\nbbs\r\n", "bbs\r\n",
        "bbs\nbbs\n",       "",                   "BBS\r\nBbS\r\n",     "bbs\\\r\nbbs\r\n",
        "bbs\r\nb+s\r\n",  "bbs\r\nb\ts\r\n",  "bbs\r\n.bbs\r\n",   "bbs\r\nC:\\..\\x\r\n",
        "bbs\r\n{bbs}/\r\n\x1A", "bbs\r\n\r\n"};
    t.config = one_of(configs, t, "config");
    t.config_written = below(12) != 0;
    if (!t.config_written) t.described += "(no config file) ";
    if (windows_) t.bbs_by_dos_name = below(2) == 0;
    if (t.bbs_by_dos_name) t.described += "(bbs by its DOS name) ";
  }

  void node_files(Tree& t) {
    t.node = static_cast<int>(below(3)) + 1;
    const std::vector<Tree::Entry> kinds =
        windows_ ? std::vector<Tree::Entry>{Tree::Entry::file, Tree::Entry::file,
                                            Tree::Entry::file, Tree::Entry::missing}
                 : std::vector<Tree::Entry>{Tree::Entry::file,    Tree::Entry::file,
                                            Tree::Entry::file,    Tree::Entry::missing,
                                            Tree::Entry::link_to_nothing, Tree::Entry::unreadable};
    t.node_dat_kind = one_of(kinds, t, "node.dat");
    t.node_dat = node_record(static_cast<int16_t>(t.node));
    if (below(8) == 0) t.node_dat.resize(below(100));  // short: the node number may be cut
    t.who_is_on_kind = one_of(kinds, t, "whoson");
    const std::vector<std::string> names = {
        "Guest\r\n",         "A\"B\r\n",      "A\\x22B\r\n",          "Tab\tName\r\n",
        "\x1AGuest\r\n",     "",              "Guest\n",              std::string(40, 'L') + "\r\n",
        "Nul\0Name\r\n",     "Guest",         "Two  Blanks \r\n"};
    t.who_is_on = one_of(names, t, "caller");
    if (t.who_is_on == "Nul") t.who_is_on = std::string("Nul\0Name\r\n", 10);
  }

  void log(Tree& t) {
    // The read-only attribute, under Wine, is the file's mode without write permission.
    const std::vector<Tree::Log> logs =
        windows_ ? std::vector<Tree::Log>{Tree::Log::missing, Tree::Log::file,
                                          Tree::Log::file,    Tree::Log::file,
                                          Tree::Log::read_only, Tree::Log::directory}
                 : std::vector<Tree::Log>{Tree::Log::missing,         Tree::Log::file,
                                          Tree::Log::file,            Tree::Log::file,
                                          Tree::Log::link_to_nothing, Tree::Log::link_to_dev_full,
                                          Tree::Log::read_only,       Tree::Log::directory};
    t.log = one_of(logs, t, "log");
    const std::vector<std::string> bytes = {
        "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n",
        cat(std::string(46, 'x'), "\r\n\x1A", "ab\x1A", "cd"),
        cat("Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n", "\x1A"),
        "",
        cat(std::string(300, 'y'), "\r\n")};
    t.log_bytes = one_of(bytes, t, "log bytes");
  }

  void mode_and_user(Tree& t, bool may_change_user) {
    const std::vector<fs::perms> modes = {fs::perms::all, fs::perms(0755), fs::perms(0555),
                                          fs::perms(0333), fs::perms(0733)};
    t.cwd_mode = one_of(modes, t, "cwd mode");
    if (may_change_user && below(2) == 0) {
      t.user = nobody;
      t.owned_by_the_user = below(2) == 0;
      t.described += t.owned_by_the_user ? "(as nobody, its own tree) " : "(as nobody) ";
    }
  }

  void upload(Tree& t) {
    const std::vector<std::vector<std::string>> uploads = {
        {"c:\\up\\file.zip"}, {"file.zip"}, {"/srv/up/x.zip"}, {"my", "upload.zip"},
        {std::string(110, 'n') + ".zip"}, {}};
    std::vector<std::string> upload = one_of(uploads, t, "upload");
    t.args = {t.config_written ? t.config_name : "nothere.cfg"};
    t.args.insert(t.args.end(), upload.begin(), upload.end());
  }

  void environment(Tree& t) {
    const std::vector<std::string> zones = {"", "TZ=UTC", "TZ=America/New_York", "TZ=Asia/Tokyo"};
    if (const std::string& zone = one_of(zones, t, "zone"); !zone.empty())
      t.environment.push_back(zone);
    if (below(4) == 0) t.environment.push_back("QUIBREL_DRIVES=C=/;D={root}");
    // A lock file beside the log, where it can be made (the lock's own tests cover the rest).
    bool lock_file_can_be_made = !t.user || t.owned_by_the_user ||
                                 (t.cwd_mode & fs::perms::others_write) != fs::perms::none;
    if (below(4) == 0 && lock_file_can_be_made) t.environment.push_back("QUIBREL_LOCKING=file");
    if (below(3) == 0 && !has(t.environment, "QUIBREL_LOCKING=file")) {
      size_t size = t.log == Tree::Log::file ? t.log_bytes.size() : 0;
      t.file_size_limit = size + below(60);
      t.described += cat("(file-size limit ", std::to_string(*t.file_size_limit), ") ");
    }
  }

  static bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }

  std::mt19937_64 random_;
  bool windows_;
};

void make_entry(const fs::path& path, const std::string& bytes, Tree::Entry kind) {
  switch (kind) {
    case Tree::Entry::missing: return;
    case Tree::Entry::link_to_nothing:
      fs::create_symlink(path.parent_path() / "gone", path);
      return;
    case Tree::Entry::file:
    case Tree::Entry::unreadable:
      write_file(path, bytes);
      if (kind == Tree::Entry::unreadable) fs::permissions(path, fs::perms::owner_write);
      return;
  }
}

// The tree's bbs as its configuration names it: by its host path, or by its DOS name on
// drive Z:, which is the host's root under Wine.
std::string bbs_named(const fs::path& dir, const Tree& t) {
  std::string name = (dir / "bbs").string();
  if (!t.bbs_by_dos_name) return name;
  std::replace(name.begin(), name.end(), '/', '\\');
  return "Z:" + name;
}

// Makes the tree in `dir`, which the runs take as their working directory.
void make_tree(const fs::path& dir, const Tree& t) {
  fs::create_directories(dir / "bbs/mwork");
  if (t.config_written) write_file(dir / t.config_name, replace_all(t.config, "{bbs}", bbs_named(dir, t)));
  make_entry(dir / "bbs/node.dat", t.node_dat, t.node_dat_kind);
  make_entry(dir / cat("bbs/mwork/whoson.", std::to_string(t.node)), t.who_is_on,
             t.who_is_on_kind);
  fs::path log = dir / "quibrel.log";
  switch (t.log) {
    case Tree::Log::missing: break;
    case Tree::Log::file: write_file(log, t.log_bytes); break;
    case Tree::Log::link_to_nothing:
      fs::create_directories(dir / "logs");
      fs::create_symlink(dir / "logs/quibrel.log", log);
      break;
    case Tree::Log::link_to_dev_full: fs::create_symlink("/dev/full", log); break;
    case Tree::Log::read_only:
      write_file(log, t.log_bytes);
      fs::permissions(log, fs::perms(0444));
      break;
    case Tree::Log::directory: fs::create_directories(log); break;
  }
  if (t.owned_by_the_user) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (lchown(entry.path().c_str(), nobody, nobody) != 0) throw std::runtime_error("lchown");
    if (chown(dir.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown");
  }
  fs::permissions(dir, t.cwd_mode);
}

// Whether the log is as it was, or changed as the check foresaw.
std::string log_state(const fs::path& log) {
  if (fs::is_symlink(log)) return cat("link to ", fs::read_symlink(log).string());
  if (!fs::exists(log)) return "missing";
  if (fs::is_directory(log)) return "directory";
  return cat("file ", read_file(log));
}

// What quibrel-check's own process did that changes anything, in the traces of strace -ff
// (`trace`.PID, one a process): the shell and cat that keep its output from a file-size
// limit are not looked at.
std::vector<std::string> checks_changes(const fs::path& trace) {
  std::vector<std::string> found;
  std::string prefix = trace.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(trace.parent_path())) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::istringstream lines(read_file(entry.path()));
    std::string after_exec;
    bool the_check = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("execve(") != std::string::npos) {
        the_check = line.find(check_binary()) != std::string::npos;
        after_exec.clear();
      } else if (the_check) {
        after_exec += line + "\n";
      }
    }
    fs::remove(entry.path());
    if (!the_check) continue;
    fs::path own = entry.path().string() + ".check";
    write_file(own, after_exec);
    for (std::string& call : changing_calls(own)) found.push_back(std::move(call));
    fs::remove(own);
  }
  return found;
}

class CheckDifferential : public e2e {
 protected:
  Result run(const Tree& t, const fs::path& dir, const std::string& program,
             std::vector<std::string> wrapper) {
    Options options;
    options.cwd = dir;
    options.program = program;
    options.user = t.user;
    for (const std::string& variable : t.environment)
      options.environment.push_back(replace_all(variable, "{root}", dir.string()));
    if (!wrapper.empty()) options.environment.push_back("LSAN_OPTIONS=detect_leaks=0");
    if (t.file_size_limit) {
      std::vector<std::string> limited = size_limited(*t.file_size_limit);
      wrapper.insert(wrapper.end(), limited.begin(), limited.end());
    }
    options.wrapper = wrapper;
    return Started(t.args, options).finish(longest_run);
  }

  // The check, then quibrel, on one tree: every difference, in words.
  void agree(const Tree& t, uint64_t seed) {
    SCOPED_TRACE(cat("seed ", std::to_string(seed), ": ", t.described));
    fs::path dir = at(cat("tree", std::to_string(seed)));
    // The sandbox is removed at the end whatever this tree's modes, even after a failure.
    struct OpenAgain {
      const fs::path& dir;
      ~OpenAgain() {
        std::error_code ignored;
        fs::permissions(dir, fs::perms::all, ignored);
      }
    } open_again{dir};
    make_tree(dir, t);
    fs::path log = dir / "quibrel.log";
    std::string log_before = log_state(log);
    Snapshot before = snapshot(dir);
    fs::path trace = scratch_.path() / cat("trace", std::to_string(seed));
    std::vector<std::string> strace;
    if (strace_)
      strace = {"/usr/bin/strace", "-ff", "-qq", "-o", trace.string(),
                "-e",              cat(traced_calls, ",execve")};
    Result check = run(t, dir, check_binary(), strace);
    EXPECT_EQ(snapshot(dir), before) << "quibrel-check changed the tree";
    if (strace_) {
      EXPECT_EQ(checks_changes(trace), std::vector<std::string>{});
    }

    Result quibrel = run(t, dir, "", {});
    EXPECT_EQ(check.ending, quibrel.ending) << check.out << quibrel.out;
    EXPECT_EQ(check.err, quibrel.err);
    std::optional<std::string> shown = output_shown(check.out);
    EXPECT_EQ(shown.value_or(""), quibrel.out) << check.out;
    std::string log_after = log_state(log);
    bool logged = quibrel.ending == "exit 0" && item(check.out, "verdict").find("log the line") !=
                                                    std::string::npos;
    if (!logged) {
      bool made_empty = log_before == "missing" && log_after == "file ";
      std::vector<std::string> rows = rows_quoted(check.out);
      bool foreseen_empty =
          std::find(rows.begin(), rows.end(),
                    "An empty `quibrel.log` after a run that reported an error") != rows.end();
      EXPECT_TRUE(log_after == log_before || (made_empty && foreseen_empty))
          << "the log was " << log_before.size() << " bytes and is now " << log_after << "\n"
          << check.out;
    } else if (log_after.starts_with("file ")) {
      std::optional<std::string> head = line_head(check.out);
      std::optional<size_t> offset = line_offset(check.out);
      ASSERT_TRUE(head && offset) << check.out;
      std::string old = log_before.starts_with("file ") ? log_before.substr(5) : "";
      std::string now = log_after.substr(5);
      EXPECT_EQ(now.substr(0, *offset), old.substr(0, *offset));
      // In another zone the time is that zone's: only its form is checked.
      bool zoned = std::any_of(t.environment.begin(), t.environment.end(),
                               [](const std::string& v) { return v.starts_with("TZ="); });
      time_t latest = zoned ? std::numeric_limits<time_t>::max() - 1 : quibrel.after;
      EXPECT_TRUE(is_log_line(now.substr(std::min(*offset, now.size())), *head,
                              zoned ? 0 : quibrel.before, latest))
          << check.out;
    }
  }

  bool strace_ = !under_wine() && have_strace();  // Wine's own calls would drown the check's
  TempDir scratch_;
};

TEST_F(CheckDifferential, EveryTreeOfTheSeedsAgrees) {
  const bool windows = under_wine();
  uint64_t first = setting_or("QUIBREL_DIFF_SEED", default_seed);
  auto trees = static_cast<int>(
      setting_or("QUIBREL_DIFF_TREES", windows ? default_trees_under_wine : default_trees));
  bool root_here = geteuid() == 0;
  // Another user reaches into the sandbox, and strace writes its traces as that user.
  fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(scratch_.path(), fs::perms::all);
  for (int i = 0; i < trees; ++i) {
    uint64_t seed = first + static_cast<uint64_t>(i);
    Generator generator(seed, windows);
    agree(generator.tree(root_here), seed);
    if (HasFailure()) {
      ADD_FAILURE() << "made again by QUIBREL_DIFF_SEED=" << seed << " QUIBREL_DIFF_TREES=1";
      break;
    }
    // Wine makes a long name's short name from a hash, which two trees' names can share
    // (tree20185 and tree20825: TREE~MB5), and a run in the one then reads and writes the
    // other's files: under Wine a tree that agreed goes before the next is made.
    if (windows) fs::remove_all(at(cat("tree", std::to_string(seed))));
  }
}

}  // namespace
}  // namespace quibrel_e2e
