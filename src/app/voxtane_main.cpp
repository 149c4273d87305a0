#include <cstdio>

// The desktop shell is not part of this build yet; say so instead of pretending to start.
int main() {
  std::fputs("Voxtane: the desktop application is not available in this build yet.\n", stderr);
  return 1;
}
