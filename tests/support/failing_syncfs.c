// Preloaded into a server under test: every syncfs(2) fails with EIO, so a test can see
// whether (and before what) the server syncs its store.
#include <errno.h>
#include <unistd.h>

int syncfs(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}
