// Another Windows process holding a file, for the end-to-end suite under Wine:
//   hold_file FILE none|read|all|locked MILLISECONDS [LINE]
// opens FILE for reading and writing (made when missing) letting others share it as the
// second word says ("locked": share all, and a byte-range lock over the whole file, as a
// node writing the log holds it), writes "held" to standard output once it has it, waits,
// appends LINE and CR LF when given, and lets go.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[2];
  DWORD share = mode == "none"   ? 0
                : mode == "read" ? FILE_SHARE_READ
                                 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  OVERLAPPED whole{};
  if (mode == "locked" &&
      !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    return 1;
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &put, nullptr);
  Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
  if (argc > 4) {
    std::string line = std::string(argv[4]) + "\r\n";
    SetFilePointer(file, 0, nullptr, FILE_END);
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &put, nullptr)) return 1;
  }
  CloseHandle(file);
  return 0;
}
