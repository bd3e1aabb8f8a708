#!/usr/bin/env bash
# quibrel-report run as a sysop runs it, on the fixture log and on generated ones.
# Usage: report_test.sh QUIBREL_REPORT CASE, CASE one of: views errors bulletin html counts
# interrupt parts. With QUIBREL_BINARY naming quibrel.exe (the windows test preset), the cases run
# quibrel-report.exe beside it under Wine, those of POSIX signals and devices excepted.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:?quibrel-report}")
case=${2:?case}
expected=$here/expected
windows=0
if [[ ${QUIBREL_BINARY:-} == *.exe ]]; then
  windows=1
  program=$(dirname "$QUIBREL_BINARY")/quibrel-report.exe
  [[ -f $program ]] || { echo "no $program"; exit 1; }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
report() {
  if [[ $windows -eq 1 ]]; then "${QUIBREL_WINE:-wine}" "$program" "$@"; else "$program" "$@"; fi
}
cp "$here/fixture.log" "$here/fixture-2100.log" "$work/"
cd "$work"

# Runs quibrel-report with the words after "--", comparing standard output with the file
# named first (under expected/) and the exit code with the second word.
expect() {
  local file=$1 code=$2 status=0
  shift 3
  report "$@" >out 2>err || status=$?
  [[ $status -eq $code ]] || fail "$* ended with $status, not $code: $(head -c 600 err)"
  cmp -s out "$expected/$file" || fail "$*: output differs from expected/$file:"$'\n'"$(diff "$expected/$file" out | head -20)"
}

views() {
  local view format
  for view in caller day month weekday hour ext; do
    for format in table csv json; do
      expect "by-$view.$format" 0 -- --by "$view" --format "$format" --ascii fixture.log
    done
  done
  expect summary.ascii 0 -- fixture.log --ascii
  LC_ALL=C.UTF-8 expect summary.unicode 0 -- fixture.log
  expect summary.csv 0 -- -f csv fixture.log
  expect summary.json 0 -- -f json fixture.log
  # What was skipped, named on standard error by line number.
  report fixture.log >/dev/null 2>err
  cmp -s err "$expected/skipped.stderr" || fail "skipped lines:"$'\n'"$(diff "$expected/skipped.stderr" err)"
  # The period, as the log writes dates and in ISO 8601; a caller, exact in any case or a glob.
  expect since-until.csv 0 -- -f csv -b day --since 03-02-2020 --until 2020-03-04 fixture.log
  expect caller-exact.csv 0 -- -f csv -b caller --caller 'john smith' fixture.log
  expect caller-glob.csv 0 -- -f csv -b caller -c 'j*' fixture.log
  expect top.csv 0 -- -f csv -b caller --top 2 fixture.log
  expect top-ext.json 0 -- -f json -b ext -n 1 fixture.log
  # Every name read as CP437, or as UTF-8 (what is not UTF-8 shown as U+FFFD).
  expect encoding-cp437.csv 0 -- -f csv -b caller --encoding cp437 fixture.log
  expect encoding-utf8.csv 0 -- -f csv -b caller -e utf-8 fixture.log
  # Several logs as one record, and standard input among them; years past 2099 as written.
  expect two-logs.csv 0 -- -f csv -b day fixture-2100.log - <fixture.log
  expect two-logs-summary.csv 0 -- -f csv fixture.log fixture-2100.log
}

errors() {
  local status
  # No log: a message naming the path, exit 2, nothing on standard output.
  status=0; report >out 2>err || status=$?
  [[ $status -eq 2 && ! -s out ]] && grep -q 'cannot read quibrel.log: ' err ||
    fail "no log: exit $status, $(cat out err)"
  status=0; report fixture.log nowhere.log >out 2>err || status=$?
  [[ $status -eq 2 && ! -s out ]] && grep -q 'cannot read nowhere.log' err || fail "one log missing: $status $(cat err)"
  mkdir folder
  status=0; report folder >out 2>err || status=$?
  [[ $status -eq 2 ]] && grep -q 'folder: it is a directory, not a log' err || fail "directory: $status $(cat err)"
  # An empty log: a summary saying so.
  : >empty.log
  status=0; report empty.log >out 2>err || status=$?
  [[ $status -eq 0 && $(cat out) == "No entries in empty.log." && ! -s err ]] || fail "empty log: $status $(cat out err)"
  # Lines of megabytes without CR LF, NUL bytes: skipped and counted, the entries around
  # them read.
  python3 - <<'EOF'
with open("big-lines.log", "wb") as f:
    f.write(b"A uploaded ONE.ZIP at 10:00:00 on 03-01-2020\r\n")
    f.write(b"x" * (3 << 20) + b"\n")
    f.write(b"\0" * (1 << 20) + b"\r\n")
    f.write(b"y" * (2 << 20))
    f.write(b"\r\nB uploaded TWO.ZIP at 10:00:00 on 03-01-2020\r\n")
    f.write(b"z" * (1 << 20))
EOF
  status=0; report -f csv big-lines.log >out 2>err || status=$?
  [[ $status -eq 0 ]] && grep -q ',2,2,4,1$' <(tr -d '\r' <out) || fail "megabyte lines: $status $(cat out)"
  [[ $(grep -c 'skipped' err) -eq 4 ]] && grep -q 'line 2: skipped, it is longer than any entry' err &&
    grep -q 'line 6: skipped, it is longer than any entry' err || fail "megabyte lines named: $(cat err)"
  # --strict: exit 1 at the first line that is not an entry, nothing on standard output.
  status=0; report --strict fixture.log >out 2>err || status=$?
  [[ $status -eq 1 && ! -s out && $(wc -l <err) -eq 1 ]] && grep -q 'line 4: not an entry' err ||
    fail "--strict: $status $(cat out err)"
  status=0; report --strict fixture-2100.log >out 2>err || status=$?
  [[ $status -eq 0 && ! -s err ]] || fail "--strict on a clean log: $status $(cat err)"
  # Usage errors: exit 2.
  local words
  for words in "--since 13-45-2020" "--until tomorrow" "--by year" "--format xml" "--top 0" \
               "--encoding latin1" "--no-such-option" "--ansi"; do
    status=0; report $words fixture.log >out 2>err || status=$?
    [[ $status -eq 2 && -s err ]] || fail "$words: exit $status, $(cat err)"
  done
  status=0; report --help >out 2>err || status=$?
  [[ $status -eq 0 ]] && grep -q '^Usage: quibrel-report \[OPTIONS\] \[LOG...\]' out && grep -q -- '--bulletin' out ||
    fail "--help: $status"
  status=0; report --version >out 2>err || status=$?
  [[ $status -eq 0 && $(tr -d '\r' <out) =~ ^quibrel-report\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: $(cat out)"
  [[ $windows -eq 1 ]] && return
  # A device: refused; a FIFO: read as it comes.
  status=0; report /dev/zero >out 2>err || status=$?
  [[ $status -eq 2 ]] && grep -q 'it is a device, not a log' err || fail "device: $status $(cat err)"
  mkfifo pipe
  (timeout 10 cat fixture.log >pipe &)  # a writer that gives up if nothing reads
  status=0; timeout 10 "$program" -f csv -b caller pipe >out 2>/dev/null || status=$?
  [[ $status -eq 0 ]] && cmp -s out "$expected/by-caller.csv" || fail "FIFO: $status $(cat out)"
  # A large log: a progress bar on standard error when it is a terminal, none otherwise.
  python3 - "$program" <<'EOF' || fail "progress bar"
import os, pty, subprocess, sys
with open("large.log", "wb") as f:
    f.write(b"Guest uploaded FILE.ZIP at 10:00:00 on 03-01-2020\r\n" * 1400000)
master, slave = pty.openpty()
done = subprocess.run([sys.argv[1], "large.log"], stdout=subprocess.DEVNULL, stderr=slave)
os.close(slave)
shown = b""
try:
    while chunk := os.read(master, 65536): shown += chunk
except OSError:
    pass
assert done.returncode == 0 and b"reading [" in shown and b"100%" in shown, shown[:200]
quiet = subprocess.run([sys.argv[1], "large.log"], capture_output=True)
assert quiet.returncode == 0 and quiet.stderr == b"", quiet.stderr[:200]
EOF
  # Standard output that cannot take the text: exit 1, said so.
  status=0; report fixture.log >/dev/full 2>err || status=$?
  [[ $status -eq 1 ]] && grep -q 'cannot write to standard output' err || fail "/dev/full: $status $(cat err)"
}

# A bulletin: CR LF, lines of at most 80 columns of CP437 bytes (ANSI sequences aside).
check_bulletin() {
  python3 - "$@" <<'EOF' || fail "bulletin $1 is not 80 columns of CP437 with CR LF"
import re, sys
data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\r\n"), "no CR LF at the end"
lines = data.split(b"\r\n")[:-1]
assert all(b"\r" not in l and b"\n" not in l for l in lines), "a CR or LF alone"
for l in lines:
    shown = re.sub(rb"\x1b\[[0-9;]*m", b"", l)
    assert len(shown) <= 80, (len(shown), shown)
    assert all(b >= 0x20 for b in shown), shown
    shown.decode("cp437")
# The names in CP437: JÖRG MÜLLER from both hosts, José from UTF-8.
assert len(sys.argv) > 2 or b"J\x99RG M\x9aLLER" in data and b"Jos\x82 N\xa3\xa4ez" in data
assert b"\xc3" not in data, "UTF-8 in the bulletin"
EOF
}

bulletin() {
  local status
  expect empty 0 -- --bulletin top.asc fixture.log
  cmp -s top.asc "$expected/bulletin.asc" || fail "bulletin differs from expected/bulletin.asc"
  check_bulletin top.asc
  expect empty 0 -- --bulletin top-ansi.asc --ansi --top 3 fixture.log
  cmp -s top-ansi.asc "$expected/bulletin-ansi.asc" || fail "ANSI bulletin differs from expected/bulletin-ansi.asc"
  check_bulletin top-ansi.asc "with colour"
  grep -q $'\x1b\\[1;33m' top-ansi.asc || fail "no colour in the ANSI bulletin"
  # Whole or not at all: a failed run leaves the old bulletin as it was, and no other file.
  echo old >kept.asc
  status=0; report --bulletin kept.asc fixture.log nowhere.log 2>/dev/null || status=$?
  [[ $status -eq 2 && $(cat kept.asc) == old ]] || fail "a failed run changed the bulletin ($status)"
  status=0; report --bulletin no-such-folder/top.asc fixture.log >out 2>err || status=$?
  [[ $status -eq 1 ]] && grep -q 'cannot write no-such-folder/top.asc' err || fail "unwritable bulletin: $status $(cat err)"
  ls | grep -q '\.tmp$' && fail "a temporary file was left: $(ls)"
  [[ $windows -eq 1 ]] && return
  # A write that fails on the way (past the file size limit): the old bulletin stays whole.
  prlimit --fsize=500 "$program" --bulletin kept.asc fixture.log 2>&1 | tail -n 1 >err
  status=${PIPESTATUS[0]}
  [[ $status -eq 1 && $(cat kept.asc) == old ]] && grep -q 'cannot write kept.asc' err ||
    fail "a failed write changed the bulletin ($status): $(cat err)"
  ls | grep -q '\.tmp$' && fail "a failed write left a temporary file: $(ls)"
}

# The HTML page: well-formed XML, no script, nothing fetched; its chart drawn to PNG holds
# one bar for each day with uploads, as tall as its count.
html() {
  expect empty 0 -- --html page.html fixture.log
  cmp -s page.html "$expected/page.html" || fail "page differs from expected/page.html"
  xmllint --noout page.html || fail "xmllint: the page is not well-formed"
  python3 - <<'EOF' || fail "the page or its chart"
import xml.etree.ElementTree as ET
ns = {"h": "http://www.w3.org/1999/xhtml", "s": "http://www.w3.org/2000/svg"}
tree = ET.parse("page.html")
text = open("page.html", encoding="utf-8").read()
assert "<script" not in text and "http://" not in text.replace('xmlns="http://www.w3.org/1999/xhtml"', "").replace('xmlns="http://www.w3.org/2000/svg"', "")
assert "https://" not in text and " src=" not in text and " href=" not in text
rows = tree.findall(".//h:tbody/h:tr", ns)
assert [r[1].text for r in rows][:3] == ["Guest", "JOHN SMITH", "JÖRG MÜLLER"], [r[1].text for r in rows]
svg = tree.find(".//s:svg", ns)
ET.register_namespace("", ns["s"])
ET.ElementTree(svg).write("chart.svg")
EOF
  rsvg-convert -o chart.png chart.svg || fail "rsvg-convert could not draw the chart"
  python3 - <<'EOF' || fail "the chart's image does not hold the bars"
import struct, zlib
data = open("chart.png", "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
at, idat, width = 8, b"", 0
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour in (2, 6)
        channels = 3 if colour == 2 else 4
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
raw = zlib.decompress(idat)
stride = width * channels
rows, previous = [], bytearray(stride)
for y in range(height):
    kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for x in range(stride):
        left = line[x - channels] if x >= channels else 0
        up, corner = previous[x], previous[x - channels] if x >= channels else 0
        if kind == 1: line[x] = (line[x] + left) & 255
        elif kind == 2: line[x] = (line[x] + up) & 255
        elif kind == 3: line[x] = (line[x] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
    rows.append(line)
    previous = line
def is_bar(y, x):
    r, g, b = rows[y][x * channels:x * channels + 3]
    return abs(r - 0x1f) < 40 and abs(g - 0x5f) < 40 and abs(b - 0xa8) < 40
# Just above the axis at y = 260: one run of bar colour per day with uploads.
y = 258
runs, inside, starts = 0, False, []
for x in range(width):
    if is_bar(y, x) and not inside: runs, inside = runs + 1, True; starts.append(x)
    elif not is_bar(y, x): inside = False
assert runs == 7, f"{runs} bars"
heights = [sum(is_bar(yy, x + 3) for yy in range(height)) for x in starts]
# The fixture's days: 1, 2, 2, 2, 2, 2 and 5 uploads.
assert abs(heights[6] / heights[0] - 5) < 0.2 and abs(heights[1] / heights[0] - 2) < 0.2, heights
EOF
}

# The counts equal those of an independent count: a script that takes every line apart
# with a regular expression, over the fixture and over a generated log.
independent_count() {
  python3 - "$@" <<'EOF'
import collections, re, sys
entry = re.compile(rb"^(.{0,30}) uploaded ([^ \t]{0,126}) at (\d\d):(\d\d):(\d\d) on (\d\d)-(\d\d)-(\d{4})\r$", re.S)
callers, days = collections.Counter(), collections.Counter()
def valid(m):
    h, mi, s, mo, d, y = (int(x) for x in m.groups()[2:])
    leap = y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)
    month_days = [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    time_ok = (h, mi, s) == (24, 0, 0) or (h < 24 and mi < 60 and s < 60)
    return time_ok and 1 <= mo <= 12 and 1 <= d <= month_days[mo - 1]
def text(name):
    try:
        return name.decode("utf-8")
    except UnicodeDecodeError:
        return name.decode("cp437")
for path in sys.argv[1:]:
    data = open(path, "rb").read().split(b"\x1a")[0]
    for line in data.split(b"\n")[:-1]:
        m = entry.match(line)
        if not m or any(b < 0x20 and b != 9 or b == 0x7f for b in line[:-1]) or not valid(m): continue
        key = re.sub(r" +$", "", text(m.group(1)))
        key = "".join(c.upper() if c.isascii() or "\xe0" <= c <= "\xfe" and c != "\xf7" else c for c in key)
        callers[key] += 1
        days[f"{m.group(8).decode()}-{m.group(6).decode()}-{m.group(7).decode()}"] += 1
for k, v in sorted(callers.items()): print(f"caller {k} {v}")
for k, v in sorted(days.items()): print(f"day {k} {v}")
EOF
}

# The same counts from quibrel-report's CSV.
reported_count() {
  report -f csv -b caller "$@" 2>/dev/null | python3 -c '
import csv, sys, re
rows = list(csv.DictReader(sys.stdin))
def key(n):
    n = re.sub(r" +$", "", n)
    return "".join(c.upper() if c.isascii() or "\xe0" <= c <= "\xfe" and c != "\xf7" else c for c in n)
for k, v in sorted((key(r["caller"]), int(r["uploads"])) for r in rows): print(f"caller {k} {v}")'
  report -f csv -b day "$@" 2>/dev/null | python3 -c '
import csv, sys
for r in csv.DictReader(sys.stdin): print("day", r["day"], r["uploads"])'
}

counts() {
  python3 - <<'EOF'
import random
random.seed(27)
first = ["JOHN", "john", "Mary", "MARY", "J\x99RG".encode("latin-1").decode("latin-1"), "Ann", "Bob", "Mr uploaded"]
names = [b"JOHN SMITH", b"john smith", b"JOHN SMITH  ", b"J\x99RG M\x9aLLER", "jörg müller".encode(),
         b"Mr uploaded Smith", b"", b"W?LLY", "José".encode()] + [f"CALLER {i}".encode() for i in range(300)]
with open("generated.log", "wb") as f:
    for i in range(200000):
        name = random.choice(names)
        day = random.randint(1, 28)
        hour = random.choice(["%02d" % random.randint(0, 23), "24"])
        time = "24:00:00" if hour == "24" else f"{hour}:{random.randint(0,59):02d}:{random.randint(0,59):02d}"
        f.write(name + f" uploaded F{i}.ZIP at {time} on {random.randint(1,12):02d}-{day:02d}-{random.choice([1999,2020,2100])}\r\n".encode())
        if i % 997 == 0: f.write(b"torn line uploaded X at 10:0\r\n")
        if i % 1999 == 0: f.write(name + b" uploaded BAD.ZIP at 10:00:00 on 02-30-2020\r\n")
EOF
  local log
  for log in fixture.log generated.log; do
    independent_count "$log" >independent
    reported_count "$log" >reported
    [[ -s independent ]] && cmp -s independent reported || fail "$log: counts differ:"$'\n'"$(diff independent reported | head)"
  done
}

interrupt() {
  [[ $windows -eq 1 ]] && return
  # Ctrl+C while the log is read: the program ends at once, by the signal, and leaves the
  # old bulletin as it was.
  echo old >kept.asc
  mkfifo slow
  exec 3<>slow  # a writer that never ends: the read waits
  "$program" --bulletin kept.asc slow 2>err &
  local pid=$! status=0
  sleep 0.5
  kill -INT $pid
  local started=$SECONDS
  wait $pid || status=$?
  exec 3>&-
  [[ $status -eq 130 && $((SECONDS - started)) -le 2 && $(cat kept.asc) == old ]] ||
    fail "Ctrl+C while reading: status $status, bulletin $(cat kept.asc)"
  # Ctrl+C while the bulletin is made (its rename into place held up by strace): the
  # temporary file is removed, the old bulletin stays.
  command -v strace >/dev/null || return
  strace -f -o /dev/null -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:delay_enter=3000000 \
    "$program" --bulletin kept.asc fixture-2100.log 2>err &
  pid=$!
  for _ in $(seq 100); do ls | grep -q '\.tmp$' && break; sleep 0.1; done
  ls | grep -q '\.tmp$' || fail "no temporary file seen while the bulletin is written"
  kill -INT $(cat /proc/$pid/task/$pid/children)  # quibrel-report, under strace
  wait $pid
  # The signal waits for the held-up call: the old bulletin, or the whole new one.
  "$program" --bulletin whole.asc fixture-2100.log
  [[ $(cat kept.asc) == old ]] || cmp -s kept.asc whole.asc || fail "Ctrl+C while writing left half a bulletin"
  ls | grep -q '\.tmp$' && fail "Ctrl+C while writing left a temporary file: $(ls)"
}

# A log read in parts by several threads gives what a read from start to end gives: every
# view, the skipped lines named, --strict's stop, a Ctrl-Z's end, with the parts and the
# blocks cut at every place in a line (QUIBREL_REPORT_THREADS and QUIBREL_REPORT_BLOCK set
# them; one thread reads from start to end).
parts() {
  python3 - <<'EOF'
import random
random.seed(28)
names = [b"JOHN SMITH", b"john smith  ", b"J\x99RG M\x9aLLER", "j\u00f6rg m\u00fcller".encode(), b"Mr uploaded X",
         b"W?LLY", b""] + [b"C" * random.randint(1, 24) + str(i).encode() for i in range(40)]
def log(path, end_mark_at=None, last_line_end=True):
    lines = []
    for i in range(3000):
        lines.append(random.choice(names) + f" uploaded {'F' * random.randint(1, 40)}{i}"
                     f"{random.choice(['.ZIP', '.arj', '.txt', ''])}"
                     f" at {random.randint(0, 23):02d}:{random.randint(0, 59):02d}:00"
                     f" on {random.randint(1, 12):02d}-{random.randint(1, 28):02d}-2020\r\n".encode())
        if i % 211 == 0: lines.append(b"torn uploaded X at 10:0\r\n")
        if i % 307 == 0: lines.append(b"LF ONLY uploaded X.ZIP at 10:00:00 on 01-01-2020\n")
        if i % 997 == 0: lines.append(b"B" * random.randint(200, 70000) + b"\r\n")
    data = b"".join(lines)
    if end_mark_at is not None:
        at = int(len(data) * end_mark_at)
        data = data[:at] + b"\x1a" + data[at:]
    if not last_line_end: data = data[:-2]
    open(path, "wb").write(data)
log("cut.log", last_line_end=False)
log("marked.log", end_mark_at=0.6)
EOF
  local log threads block options status whole_status
  local -a runs=(
    "--by caller -f csv" "--by day -f json" "--by ext" "--by hour -f csv" "-f csv" "--ascii"
    "--strict -f csv" "--caller c* -f csv --by caller" "--since 03-01-2020 --until 2020-09-30 -f csv"
  )
  for log in fixture.log fixture-2100.log cut.log marked.log "cut.log fixture.log" "fixture.log marked.log"; do
    for options in "${runs[@]}"; do
      # shellcheck disable=SC2086
      QUIBREL_REPORT_THREADS=1 report $options $log >whole.out 2>whole.err
      whole_status=$?
      for threads in 2 3 6; do
        for block in 1 7 61 4096; do
          [[ $block -eq 1 && $log != fixture.log ]] && continue  # a byte at a time: the fixture is enough
          # shellcheck disable=SC2086
          QUIBREL_REPORT_THREADS=$threads QUIBREL_REPORT_BLOCK=$block report $options $log >parts.out 2>parts.err
          status=$?
          [[ $status -eq $whole_status ]] && cmp -s whole.out parts.out && cmp -s whole.err parts.err ||
            fail "$log $options in $threads parts, blocks of $block: not as read whole:"$'\n'"$(diff whole.out parts.out | head -5)$(diff whole.err parts.err | head -5)"
        done
      done
    done
  done
  QUIBREL_REPORT_THREADS=1 report cut.log >/dev/null 2>whole.err
  [[ $(wc -l <whole.err) -gt 20 ]] || fail "the generated log has too few lines skipped to show their order"
  # Standard input and a FIFO are read from start to end, whatever the setting.
  QUIBREL_REPORT_THREADS=1 report -f csv -b caller cut.log >whole.out 2>/dev/null
  QUIBREL_REPORT_THREADS=4 QUIBREL_REPORT_BLOCK=61 report -f csv -b caller - <cut.log >parts.out 2>/dev/null
  cmp -s whole.out parts.out || fail "standard input read otherwise than the file"
  if [[ $windows -eq 0 ]]; then
    mkfifo pipe
    cat cut.log >pipe &
    QUIBREL_REPORT_THREADS=4 report -f csv -b caller pipe >parts.out 2>/dev/null
    wait
    cmp -s whole.out parts.out || fail "a FIFO read otherwise than the file"
  fi
}

"$case"
exit $failed
