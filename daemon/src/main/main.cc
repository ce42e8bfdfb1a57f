#include <cstdio>

#include "main/node_main.h"

int main(int argc, char** argv) {
  kovra::Status status = kovra::daemon::node_main(argc, argv);
  std::fflush(stdout);
  if (status.ok()) return 0;
  std::fputs(status.error().report().c_str(), stderr);
  return 1;
}
