/* Never ends: the host must stop it at its fuel or deadline limit. */
int main(void) {
  volatile unsigned long counter = 0;
  for (;;) ++counter;
}
