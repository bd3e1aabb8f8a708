#!/usr/bin/env bash
# Measures what one quibrel run costs: wall time against an empty static program and against
# a C program that makes only the system calls the job itself needs, on a small host tree and
# on one whose directories hold 100,000 entries each; the system calls of one run; runs that
# wait for one another; peak memory.
# Run by hand: scripts/bench.sh. BENCH_RUNS and BENCH_WARMUP change the hyperfine counts per
# command, BENCH_ROUNDS the number of rounds they are split into; the big tree gets fewer runs
# when they would take longer than BENCH_BIG_SECONDS. Runs released at once (8, 64, 256 and 1,024
# waiting for another holder of the log) are tried BENCH_RELEASED_ROUNDS times each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${build_tools[@]}" gcc:gcc hyperfine:hyperfine strace:strace \
  /usr/bin/time:time python3:python3

runs=${BENCH_RUNS:-2000}
warmup=${BENCH_WARMUP:-200}
big_seconds=${BENCH_BIG_SECONDS:-60}
rounds=${BENCH_ROUNDS:-10}
released_rounds=${BENCH_RELEASED_ROUNDS:-5}
big_entries=100000
upload='c:\up\file.zip'
# Unset, the drive map is C=/, so the absolute host paths in the configuration files work.
unset QUIBREL_DRIVES

started=$SECONDS
echo "== building quibrel (Release, static) in build-bench"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target quibrel >/dev/null
quibrel=$root/build-bench/quibrel
if readelf -l "$quibrel" | grep -q 'program interpreter'; then
  echo "build-bench/quibrel is not statically linked" >&2
  exit 1
fi

# Short names without dots: every path component is a plain 8-character DOS name.
tmp=$(mktemp -d /tmp/qbenXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"

cat >"$tmp/empty.c" <<'EOF'
int main(void) { return 0; }
EOF

# The job's own system calls and nothing more: configuration, node.dat, who-is-on file,
# the local time, then the log opened, locked, positioned at its end, written and closed.
cat >"$tmp/minjob.c" <<'EOF'
#define _GNU_SOURCE
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fail(const char *what) {
  write(2, what, strlen(what));
  write(2, "\n", 1);
  return 1;
}

/* Copies the line that starts at *p (ended by CR LF) into out and moves *p past it. */
static int take_line(const char **p, const char *end, char *out, size_t size) {
  const char *cr = *p;
  while (cr + 1 < end && !(cr[0] == '\r' && cr[1] == '\n')) cr++;
  if (cr + 1 >= end || (size_t)(cr - *p) >= size) return -1;
  memcpy(out, *p, cr - *p);
  out[cr - *p] = 0;
  *p = cr + 2;
  return 0;
}

static int read_file(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size);
  close(fd);
  return (int)n;
}

int main(int argc, char **argv) {
  if (argc != 4) return fail("usage: minjob CONFIG LOG UPLOAD");
  char cfg[512], rec[256], who[512], nodedir[256], workroot[256], path[600];

  int n = read_file(argv[1], cfg, sizeof cfg);
  if (n < 0) return fail("configuration");
  const char *p = cfg, *end = cfg + n;
  if (take_line(&p, end, nodedir, sizeof nodedir) || take_line(&p, end, workroot, sizeof workroot))
    return fail("configuration lines");

  snprintf(path, sizeof path, "%s/node.dat", nodedir);
  if (read_file(path, rec, sizeof rec) != (int)sizeof rec) return fail("node.dat");
  int node = (short)(unsigned short)((unsigned char)rec[95] | (unsigned char)rec[96] << 8);

  char ext[16];
  snprintf(ext, sizeof ext, "%d", node);
  ext[3] = 0;
  snprintf(path, sizeof path, "%s/mwork/whoson.%s", workroot, ext);
  n = read_file(path, who, sizeof who);
  if (n < 0) return fail("who-is-on file");
  int len = 0;
  while (len < n && len < 30 && who[len] != '\r' && who[len] != '\n') len++;
  int first = 0;
  while (first < len && who[first] == ' ') first++;
  while (len > first && who[len - 1] == ' ') len--;

  const char *file = argv[3];
  for (const char *q = argv[3]; *q; q++)
    if (*q == '\\' || *q == '/' || *q == ':') file = q + 1;
  char upper[128];
  size_t i = 0;
  for (; file[i] && i + 1 < sizeof upper; i++) upper[i] = (char)toupper((unsigned char)file[i]);
  upper[i] = 0;

  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[256];
  int size = snprintf(line, sizeof line, "%.*s uploaded %s at %02d:%02d:%02d on %02d-%02d-%04d\r\n",
                      len - first, who + first, upper, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);

  int fd = open(argv[2], O_RDWR | O_CREAT, 0666);
  if (fd < 0) return fail("log");
  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
  if (fcntl(fd, F_OFD_SETLKW, &lock) < 0) return fail("lock");
  if (lseek(fd, 0, SEEK_END) < 0) return fail("seek");
  if (write(fd, line, size) != size) return fail("write");
  if (close(fd) < 0) return fail("close");
  return 0;
}
EOF

# Fills a directory with empty files f000001, f000002, ...
cat >"$tmp/mkfiles.c" <<'EOF'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (dir < 0) { perror(argv[1]); return 1; }
  char name[32];
  for (long i = 1, count = atol(argv[2]); i <= count; i++) {
    snprintf(name, sizeof name, "f%06ld", i);
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) { perror(name); return 1; }
    close(fd);
  }
  return 0;
}
EOF

echo "== compiling the comparison programs (gcc -O2 -static)"
for prog in empty minjob mkfiles; do
  gcc -O2 -static -Wall -Wextra -o "$tmp/bin/$prog" "$tmp/$prog.c"
done
empty=$tmp/bin/empty
minjob=$tmp/bin/minjob

# A host tree: cwd (where quibrel.log goes), node (node.dat), root (mwork/whoson.1).
make_tree() {
  local tree=$1 extra=$2 dir i
  mkdir -p "$tree/cwd" "$tree/node" "$tree/root/mwork"
  printf '%s\r\n%s\r\n' "$tree/node" "$tree/root" >"$tree/cwd/quibrel.cfg"
  python3 -c 'import sys; r = bytearray(256); r[95:97] = (1).to_bytes(2, "little", signed=True); sys.stdout.buffer.write(r)' >"$tree/node/node.dat"
  printf 'Guest\r\n' >"$tree/root/mwork/whoson.1"
  local pids=()
  for dir in cwd node root root/mwork; do
    # About ten entries each in the small tree.
    for i in 1 2 3 4 5 6 7; do : >"$tree/$dir/other$i.txt"; done
    if ((extra > 0)); then
      "$tmp/bin/mkfiles" "$tree/$dir" "$extra" &
      pids+=($!)
    fi
  done
  for i in "${pids[@]}"; do wait "$i"; done
}
echo "== making the host trees (small; big: $big_entries extra entries in each of 4 directories)"
tree_started=$SECONDS
make_tree "$tmp/small" 0
make_tree "$tmp/big" "$big_entries"
echo "   took $((SECONDS - tree_started)) s"

# One run of each writer, and the lines must be right before anything is timed.
line_re=$'^Guest uploaded FILE\\.ZIP at [0-9]{2}:[0-9]{2}:[0-9]{2} on [0-9]{2}-[0-9]{2}-[0-9]{4}\r$'
check_last_line() {
  local log=$1 who=$2 last
  last=$(tail -n 1 "$log")
  if ! [[ $last =~ $line_re ]]; then
    echo "$who wrote a wrong line: $(printf '%q' "$last")" >&2
    exit 1
  fi
}
(cd "$tmp/small/cwd" && "$quibrel" "$tmp/small/cwd/quibrel.cfg" "$upload")
check_last_line "$tmp/small/cwd/quibrel.log" "quibrel (small tree)"
"$minjob" "$tmp/small/cwd/quibrel.cfg" "$tmp/small/cwd/quibrel.log" "$upload"
check_last_line "$tmp/small/cwd/quibrel.log" "the minimal job"
(cd "$tmp/big/cwd" && "$quibrel" "$tmp/big/cwd/quibrel.cfg" "$upload")
check_last_line "$tmp/big/cwd/quibrel.log" "quibrel (big tree)"
echo "   first line: $(head -n 1 "$tmp/small/cwd/quibrel.log" | tr -d '\r')"

# hyperfine has no per-command working directory and quibrel logs into its own, so the big
# tree gets a hyperfine run of its own from its cwd: a wrapper (env -C, a shell) would add a
# second exec to every command and hide what is measured. hyperfine times one command's runs
# in a block, and this machine's speed drifts between blocks by as much as the differences
# measured, so the runs are split into rounds that take turns: small tree, big tree, small
# tree, ... and each command's median is taken over all its runs. The empty program is timed
# in the big tree's runs too, to check the drift between them. hyperfine's own report (outlier
# warnings on every round) is shown only when it fails.
lines() { wc -l <"$1"; }
q() { printf "'%s' " "$@"; }
# A slow run on the big tree would make 2,000 runs take many minutes: five timed runs decide
# how many fit in BENCH_BIG_SECONDS (at least 100, at most as many as on the small tree).
probe_started=$(date +%s%N)
for _ in 1 2 3 4 5; do
  (cd "$tmp/big/cwd" && "$quibrel" "$tmp/big/cwd/quibrel.cfg" "$upload")
done
probe_us=$((($(date +%s%N) - probe_started) / 5000))
big_runs=$((big_seconds * 1000000 * 10 / 11 / (probe_us + 1)))
big_runs=$((big_runs > runs ? runs : big_runs < 100 ? 100 : big_runs))
big_warmup=$((big_runs / 10 > warmup ? warmup : big_runs / 10))
small_round_runs=$(((runs + rounds - 1) / rounds)) small_round_warmup=$(((warmup + rounds - 1) / rounds))
big_round_runs=$(((big_runs + rounds - 1) / rounds)) big_round_warmup=$(((big_warmup + rounds - 1) / rounds))
runs=$((small_round_runs * rounds)) warmup=$((small_round_warmup * rounds))
big_runs=$((big_round_runs * rounds)) big_warmup=$((big_round_warmup * rounds))
echo "== hyperfine -N in $rounds rounds: small tree $small_round_warmup warm-ups + $small_round_runs runs" \
  "per command and round, big tree $big_round_warmup + $big_round_runs (a probe run on it took" \
  "about $((probe_us / 1000)) ms)"
small_before=$(lines "$tmp/small/cwd/quibrel.log")
big_before=$(lines "$tmp/big/cwd/quibrel.log")
for ((round = 1; round <= rounds; round++)); do
  (cd "$tmp/small/cwd" && hyperfine -N --style none --warmup "$small_round_warmup" \
    --runs "$small_round_runs" --export-json "$tmp/small.$round.json" \
    -n empty "$(q "$empty")" \
    -n minimal-job "$(q "$minjob" "$tmp/small/cwd/quibrel.cfg" "$tmp/small/cwd/quibrel.log" "$upload")" \
    -n quibrel-small "$(q "$quibrel" "$tmp/small/cwd/quibrel.cfg" "$upload")") \
    >"$tmp/hyperfine.out" 2>&1 || { cat "$tmp/hyperfine.out" >&2; exit 1; }
  (cd "$tmp/big/cwd" && hyperfine -N --style none --warmup "$big_round_warmup" \
    --runs "$big_round_runs" --export-json "$tmp/big.$round.json" \
    -n empty "$(q "$empty")" \
    -n quibrel-big "$(q "$quibrel" "$tmp/big/cwd/quibrel.cfg" "$upload")") \
    >"$tmp/hyperfine.out" 2>&1 || { cat "$tmp/hyperfine.out" >&2; exit 1; }
  python3 - "$tmp" "$round" <<'EOF'
import json, sys
tmp, round = sys.argv[1:]
medians = []
for tree in ("small", "big"):
    with open(f"{tmp}/{tree}.{round}.json") as f:
        medians += [f"{r['command']} {r['median'] * 1e3:.3f}" for r in json.load(f)["results"]]
print(f"   round {round:>2} medians (ms): " + ", ".join(medians))
EOF
done
# Every timed run of the writers must have added its line.
expect_small=$((small_before + 2 * (warmup + runs)))
expect_big=$((big_before + big_warmup + big_runs))
if (($(lines "$tmp/small/cwd/quibrel.log") != expect_small)) ||
   (($(lines "$tmp/big/cwd/quibrel.log") != expect_big)); then
  echo "a log is missing lines: small $(lines "$tmp/small/cwd/quibrel.log") of $expect_small," \
    "big $(lines "$tmp/big/cwd/quibrel.log") of $expect_big" >&2
  exit 1
fi
if grep -avqE $'^Guest uploaded FILE\\.ZIP at [0-9:]{8} on [0-9-]{10}\r$' \
    "$tmp/small/cwd/quibrel.log" "$tmp/big/cwd/quibrel.log"; then
  echo "a log holds a wrong line" >&2
  exit 1
fi

echo "== system calls of one run (strace -c -f)"
(cd "$tmp/small/cwd" && strace -c -f -o "$tmp/quibrel.strace" "$quibrel" "$tmp/small/cwd/quibrel.cfg" "$upload")
(cd "$tmp/small/cwd" && strace -c -f -o "$tmp/minjob.strace" "$minjob" "$tmp/small/cwd/quibrel.cfg" "$tmp/small/cwd/quibrel.log" "$upload")
(cd "$tmp/small/cwd" && strace -c -f -o "$tmp/empty.strace" "$empty")
(cd "$tmp/big/cwd" && strace -c -f -o "$tmp/quibrel-big.strace" "$quibrel" "$tmp/big/cwd/quibrel.cfg" "$upload")
echo "-- quibrel, small tree:"
cat "$tmp/quibrel.strace"

echo "== runs released at once: each count of runs waits for another holder of the log, then"
echo "   all go when it lets go; the time from then until the last has logged, quibrel against"
echo "   the minimal job (a C program that waits in the kernel), the median of $released_rounds tries"
python3 - "$quibrel" "$minjob" "$tmp/small/cwd" "$upload" "$released_rounds" >"$tmp/released.out" <<'PYEOF'
import fcntl, os, socket, statistics, struct, subprocess, sys, time
quibrel, minjob, cwd, upload, rounds = sys.argv[1:6]
rounds = int(rounds)
log, cfg = os.path.join(cwd, "quibrel.log"), os.path.join(cwd, "quibrel.cfg")
waiting_calls = {7, 72, 230, 271}  # poll, fcntl, clock_nanosleep, ppoll (x86-64)

def blocked(pid):
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return int(f.read().split()[0]) in waiting_calls
    except (OSError, ValueError, IndexError):
        return False

def owner_line():
    """What a lock file of this process says: PID START HOST BOOT."""
    with open("/proc/self/stat") as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    return f"{os.getpid()} {start} {socket.gethostname()} {boot}\n"

def released(command, count, lock_file):
    """Seconds from the holder letting go to the last of `count` runs ending."""
    env = dict(os.environ)
    env.pop("QUIBREL_LOCKING", None)
    # The holder holds the log as a run does: the record lock, and the lock file too when
    # the runs take one; it lets the lock file go first.
    holder = os.open(log, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    if lock_file:
        env["QUIBREL_LOCKING"] = "file"
        with open(log + ".lck", "w") as f:
            f.write(owner_line())
    before = os.path.getsize(log)
    runs = [subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL) for _ in range(count)]
    deadline = time.monotonic() + 20
    while not all(blocked(r.pid) for r in runs) and time.monotonic() < deadline:
        time.sleep(0.005)
    time.sleep(0.05)  # into their waits
    start = time.perf_counter()
    if lock_file:
        os.unlink(log + ".lck")
    os.close(holder)
    codes = [r.wait() for r in runs]
    took = time.perf_counter() - start
    if any(codes) or os.path.getsize(log) - before != 51 * count:
        sys.exit(f"{command[0]}: exit codes {sorted(set(codes))}, "
                 f"{(os.path.getsize(log) - before) / 51:.1f} lines of {count}")
    return took

commands = {"quibrel": [quibrel, cfg, upload], "minimal job": [minjob, cfg, log, upload]}
print("| runs at once | minimal job (ms) | quibrel (ms) | ratio | quibrel, lock files (ms) | ratio |")
print("| ---: | ---: | ---: | ---: | ---: | ---: |")
for count in (8, 64, 256, 1024):
    medians = {}
    for name, lock_file in (("minimal job", False), ("quibrel", False), ("quibrel", True)):
        times = [released(commands[name], count, lock_file) for _ in range(rounds)]
        medians[(name, lock_file)] = statistics.median(times) * 1e3
    base = medians[("minimal job", False)]
    record, files = medians[("quibrel", False)], medians[("quibrel", True)]
    print(f"| {count} | {base:.1f} | {record:.1f} | {record / base:.2f} | {files:.1f} | {files / base:.2f} |")
PYEOF
cat "$tmp/released.out"

echo "== peak memory (/usr/bin/time -v)"
(cd "$tmp/small/cwd" && /usr/bin/time -v -o "$tmp/small.time" "$quibrel" "$tmp/small/cwd/quibrel.cfg" "$upload")
(cd "$tmp/big/cwd" && /usr/bin/time -v -o "$tmp/big.time" "$quibrel" "$tmp/big/cwd/quibrel.cfg" "$upload")

python3 - "$tmp" "$(nproc)" "$(uname -r)" "$runs" "$warmup" "$big_runs" "$big_warmup" <<'EOF'
import glob, json, re, statistics, sys
tmp, cpus, kernel, runs, warmup, big_runs, big_warmup = sys.argv[1:]

def pooled(tree):
    """Each command's run times over all rounds: median, mean, standard deviation, minimum."""
    times = {}
    for path in sorted(glob.glob(f"{tmp}/{tree}.*.json")):
        with open(path) as f:
            for r in json.load(f)["results"]:
                times.setdefault(r["command"], []).extend(r["times"])
    return {c: {"median": statistics.median(t), "mean": statistics.mean(t),
                "stddev": statistics.stdev(t), "min": min(t), "runs": len(t)} for c, t in times.items()}

def syscalls(name):
    """strace -c's table: calls per system call, and "failed" for the errors of all."""
    counts = {}
    with open(f"{tmp}/{name}.strace") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]):
                counts[fields[-1]] = int(fields[3])
                if fields[-1] == "total":
                    counts["failed"] = int(fields[4]) if len(fields) == 6 else 0
    return counts

def total(counts):
    return f"{counts['total']} ({counts['failed']} failing)" if counts["failed"] else str(counts["total"])

def max_rss(name):
    with open(f"{tmp}/{name}.time") as f:
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))

small, big = pooled("small"), pooled("big")
empty, minjob, qsmall = (small[c]["median"] for c in ("empty", "minimal-job", "quibrel-small"))
empty_big, qbig = big["empty"]["median"], big["quibrel-big"]["median"]
calls = {n: syscalls(n) for n in ("quibrel", "minjob", "empty", "quibrel-big")}
rss_small, rss_big = max_rss("small"), max_rss("big")
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")

print("\n== over all rounds (ms)")
for label, r in [("empty static program", small["empty"]), ("minimal job", small["minimal-job"]),
                 ("quibrel, small tree", small["quibrel-small"]),
                 ("empty static program (big runs)", big["empty"]), ("quibrel, big tree", big["quibrel-big"])]:
    print(f"  {label:32} median {r['median']*1e3:7.3f}   mean {r['mean']*1e3:7.3f} ± {r['stddev']*1e3:.3f}"
          f"   min {r['min']*1e3:.3f}   runs {r['runs']}")

q, m = calls["quibrel"], calls["minjob"]
extra = {k: v - m.get(k, 0) for k, v in q.items() if k not in ("total", "failed") and v > m.get(k, 0)}
print("\n== system calls quibrel makes beyond the minimal job's (small tree)")
print("  " + (", ".join(f"{k} +{v}" for k, v in sorted(extra.items(), key=lambda kv: -kv[1])) or "none"))

rows = [
    ("one run / empty static program", f"{qsmall / empty:.2f}"),
    ("one run / minimal job", f"{qsmall / minjob:.2f}"),
    ("minimal job / empty static program", f"{minjob / empty:.2f}"),
    ("big tree / small tree (100,000 entries per directory)", f"{qbig / qsmall:.2f}"),
    ("big tree / small tree, each over its runs' empty program", f"{(qbig / empty_big) / (qsmall / empty):.2f}"),
    ("system calls: one run (small tree)", total(q)),
    ("system calls: minimal job", total(m)),
    ("system calls: empty static program", total(calls["empty"])),
    ("system calls: one run (big tree)", total(calls["quibrel-big"])),
    ("peak memory: small tree / big tree (KiB)", f"{rss_small} / {rss_big}"),
    ("peak memory: big tree / small tree", f"{rss_big / rss_small:.2f}"),
]
print("\n== summary (median wall times, hyperfine -N in alternating rounds; small tree: "
      f"{warmup} warm-ups and {runs} runs per command, big tree: {big_warmup} and {big_runs})")
print(f"Machine: {cpus} CPUs ({model}), Linux {kernel}; medians: empty {empty*1e3:.3f} ms, "
      f"minimal job {minjob*1e3:.3f} ms, one run {qsmall*1e3:.3f} ms, big tree {qbig*1e3:.3f} ms.\n")
width = max(len(r[0]) for r in rows)
print(f"| {'measure':{width}} | value |")
print(f"| {'-' * width} | ----- |")
for label, value in rows:
    print(f"| {label:{width}} | {value} |")
EOF
echo
echo "took $((SECONDS - started)) s; removing the trees"

# quibrel-report against the pipeline a sysop would write and against the disk-read floor,
# side by side on one generated log of BENCH_REPORT_ENTRIES entries (20 million, about 1 GB)
# by BENCH_REPORT_CALLERS callers (100,000), read from the page cache; each command run
# BENCH_REPORT_RUNS times, the best wall time and the peak memory kept. Goals: at least 5x
# faster than the pipeline, within 2x of wc -l, under 64 MB; printed, not asserted.
bench_report() {
  local entries=${BENCH_REPORT_ENTRIES:-20000000} callers=${BENCH_REPORT_CALLERS:-100000}
  local report_runs=${BENCH_REPORT_RUNS:-3}
  local dir
  dir=$(mktemp -d "$tmp/reportXXXX")  # removed with the rest at the end
  echo
  echo "== quibrel-report on a log of $entries entries by $callers callers"
  cmake --build "$root/build-bench" -j"$(nproc)" --target quibrel-report >/dev/null
  cat >"$dir/make_log.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
/* Entries as quibrel writes them, a year of days in order, callers drawn at random. */
int main(int argc, char **argv) {
  long entries = atol(argv[1]), callers = atol(argv[2]);
  static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned long long state = 27;
  static char buffer[1 << 20];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  for (long i = 0; i < entries; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    unsigned long r = (unsigned long)(state >> 33);
    long day_of_year = i * 366 / entries, month = 0;
    while (day_of_year >= days[month]) day_of_year -= days[month++];
    printf("CALLER %ld uploaded F%05lu.ZIP at %02lu:%02lu:%02lu on %02ld-%02ld-2020\r\n",
           (long)(r % callers), r % 100000, r / 7 % 24, r / 11 % 60, r / 13 % 60,
           month + 1, day_of_year + 1);
  }
  return 0;
}
EOF
  gcc -O2 -o "$dir/make_log" "$dir/make_log.c"
  "$dir/make_log" "$entries" "$callers" >"$dir/quibrel.log"
  local size
  size=$(stat -c %s "$dir/quibrel.log")
  cat "$dir/quibrel.log" >/dev/null  # into the page cache: every command reads it from there
  cat >"$dir/pipeline.sh" <<'EOF'
LC_ALL=C awk -F' uploaded ' '{ print $1 }' "$1" | sort | uniq -c | sort -rn
EOF
  # Runs a command report_runs times; prints its best wall time (s, /usr/bin/time's start
  # included) and its peak memory (KiB).
  best_of() {
    local best="" memory=0 run started seconds kib
    for ((run = 0; run < report_runs; ++run)); do
      started=$EPOCHREALTIME
      kib=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1)
      seconds=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
      if [[ -z $best ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
      ((kib > memory)) && memory=$kib
    done
    echo "$best $memory"
  }
  local report pipeline floor
  report=$(best_of "$root/build-bench/quibrel-report" --by caller "$dir/quibrel.log")
  pipeline=$(best_of bash "$dir/pipeline.sh" "$dir/quibrel.log")
  floor=$(best_of wc -l "$dir/quibrel.log")
  # The same counts, or the figures mean nothing.
  "$root/build-bench/quibrel-report" -f csv --by caller "$dir/quibrel.log" | tail -n +2 |
    cut -d, -f2,3 | tr -d '\r' | sort >"$dir/report.counts"
  bash "$dir/pipeline.sh" "$dir/quibrel.log" | awk '{ n = $1; sub(/^ *[0-9]+ /, ""); print $0 "," n }' |
    sort >"$dir/pipeline.counts"
  local same=yes
  cmp -s "$dir/report.counts" "$dir/pipeline.counts" || same=NO
  python3 - "$size" "$entries" "$callers" "$report" "$pipeline" "$floor" "$same" <<'EOF'
import sys
size, entries, callers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
(r, rm), (p, pm), (w, wm) = ([float(x) for x in a.split()] for a in sys.argv[4:7])
print(f"log: {size / 1e9:.2f} GB, {entries:,} entries, {callers:,} callers; counts equal: {sys.argv[7]}")
rows = [
    ("quibrel-report --by caller (s)", f"{r:.3f}"),
    ("LC_ALL=C awk | sort | uniq -c | sort -rn (s)", f"{p:.3f}"),
    ("wc -l (s)", f"{w:.3f}"),
    ("pipeline / quibrel-report (goal >= 5)", f"{p / r:.1f}"),
    ("quibrel-report / wc -l (goal <= 2)", f"{r / w:.2f}"),
    ("quibrel-report peak memory (MB, goal < 64)", f"{rm / 1024:.1f}"),
    ("quibrel-report read rate (GB/s)", f"{size / r / 1e9:.2f}"),
]
width = max(len(label) for label, _ in rows)
print(f"| {'measure':{width}} | value |")
print(f"| {'-' * width} | ----- |")
for label, value in rows:
    print(f"| {label:{width}} | {value} |")
EOF
  rm -rf "$dir"
}
bench_report
