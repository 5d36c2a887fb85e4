// Opens a file the way a running game or a virus scanner may: for reading, sharing reading
// alone, so nobody can delete, rename or replace it meanwhile. Prints "held" once it is open
// and keeps it open until the release path exists (at most two minutes).
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: hold_open FILE RELEASE\n");
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  for (int i = 0; i < 1200 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  CloseHandle(h);
  return 0;
}
