/* Writes a valid-looking reply, then exits with code 1. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  fputs("{\"refused\":\"x\"}", stdout);
  fflush(stdout);
  exit(1);
}
