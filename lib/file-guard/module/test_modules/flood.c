/* Writes far more than any reply may hold, ignoring failed writes, and ends normally. */
#include <stdio.h>

int main(void) {
  static char block[4096];
  for (int i = 0; i < 4096; ++i) block[i] = ' ';
  for (int i = 0; i < 4096; ++i) fwrite(block, 1, sizeof block, stdout);
  return 0;
}
