# Sourced by the other scripts: makes sure the Debian packages they need are installed.
# Usage: ensure_packages COMMAND-OR-FILE:PACKAGE ... (a file may be a pattern: any match will do)
ensure_packages() {
  local missing=() item probe package
  for item in "$@"; do
    probe=${item%%:*}
    package=${item#*:}
    if [[ $probe == /* ]]; then
      compgen -G "$probe" >/dev/null && continue
    else
      command -v "$probe" >/dev/null 2>&1 && continue
    fi
    missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]} ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

build_tools=(g++:g++ make:make cmake:cmake /usr/include/stdio.h:libc6-dev)
# clang with libFuzzer, for scripts/fuzz.sh.
fuzz_tools=(clang++:clang "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev")
# sshd and sshfs, for the end-to-end cases of a tree that two machines share (two sshfs
# mounts of one directory, through an sshd of the test's own on 127.0.0.1).
shared_tree_tools=(/usr/sbin/sshd:openssh-server sshfs:sshfs)
# A Samba server and two smbnetfs mounts of its share, in a network namespace of the test's
# own (ip from iproute2 brings its loopback up), for the same cases over SMB.
shared_tree_tools+=(/usr/sbin/smbd:samba smbnetfs:smbnetfs /usr/sbin/ip:iproute2)
# MinGW-w64 for the Windows build, GoogleTest's sources to cross-build its contract suite,
# and Wine to run them, for scripts/test-windows.sh; mandoc for the manual pages of the
# Windows archive (HTML and text), for scripts/check-windows-archive.sh.
windows_tools=(x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
               /usr/src/googletest/CMakeLists.txt:googletest
               wine:wine /usr/lib/wine/wine64:wine64
               mandoc:mandoc)
# quibrel-report's option parser and formatting library (CLI11, fmt: headers compiled in),
# and for its tests an XML parser and an SVG renderer to read and draw its HTML page.
build_tools+=(/usr/include/CLI/CLI.hpp:libcli11-dev /usr/include/fmt/format-inl.h:libfmt-dev)
report_test_tools=(xmllint:libxml2-utils rsvg-convert:librsvg2-bin python3:python3 strace:strace)
