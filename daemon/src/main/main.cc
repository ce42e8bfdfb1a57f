#include <cstdio>

int main() {
  std::fputs("kovra-daemon: the network node is not built yet\n", stderr);
  return 1;
}
