#include <cstdio>

int main() {
  std::puts("Tidemark: the desktop shell is not built yet; this placeholder only checks the build.");
  return 0;
}
