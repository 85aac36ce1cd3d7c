/* A 64-bit helper that times ISA-L's CRC-32C for the 32-bit bench, which cannot link it.
   Protocol on stdin/stdout: first an 8-byte little-endian length and that many bytes of
   data; the helper answers "ready". Then each line "N" runs crc32_iscsi N times over the
   data and answers "<seconds for one run> <crc in hex>"; end of input ends the helper. */
#include <isa-l/crc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(void) {
  uint64_t length = 0;
  if (fread(&length, sizeof length, 1, stdin) != 1 || length == 0 || length > (1u << 30)) return 2;
  unsigned char *data = malloc(length);
  if (!data || fread(data, 1, length, stdin) != length) return 2;
  printf("ready\n");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    const long runs = strtol(line, NULL, 10);
    if (runs <= 0) break;
    unsigned int crc = 0;
    const double start = Now();
    for (long i = 0; i < runs; ++i) crc = crc32_iscsi(data, (int)length, 0xFFFFFFFFu);
    printf("%.9f %08x\n", (Now() - start) / (double)runs, crc);
    fflush(stdout);
  }
  free(data);
  return 0;
}
