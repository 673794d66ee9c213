/* used_length FILE: prints the length of FILE without the erased (all 0xFF)
 * 128 KiB erase blocks at its end, the part of a partition image worth keeping
 * (nandwrite leaves the rest erased). A helper of the bench's guest: busybox
 * tools compare byte by byte, far too slowly for a 20 MiB partition under
 * emulation. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kBlock = 131072 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: used_length FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char buf[kBlock];
  long long at = 0, used = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != 0xFF) {
        used = at + kBlock;
        break;
      }
    }
    at += (long long)n;
  }
  if (ferror(f)) {
    perror(argv[1]);
    return 1;
  }
  fclose(f);
  printf("%lld\n", used < at ? used : at);
  return 0;
}
