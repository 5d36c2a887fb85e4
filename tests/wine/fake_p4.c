// A stand-in for the Perforce command line on Windows, for the client's side of a p4 login:
// it says who is logged in and lists the tickets, one of them ZELVO_FAKE_P4_TICKET's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* ticket = getenv("ZELVO_FAKE_P4_TICKET");
  if (ticket == NULL) return 1;
  if (argc == 4 && strcmp(argv[1], "-ztag") == 0 && strcmp(argv[2], "login") == 0 && strcmp(argv[3], "-s") == 0) {
    printf("... User ana\n... Expiration 43200\n");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "tickets") == 0) {
    printf("other:1666 (bob) FFFFFFFFFFFFFFFF\nperforce.test:1666 (ana) %s\n", ticket);
    return 0;
  }
  return 1;
}
