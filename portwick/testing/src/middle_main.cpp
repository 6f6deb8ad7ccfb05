// A stand-in parent for the parent-death test: starts Portwick (argv[1], token argv[2]) as its
// own child, prints "<pid> <port>" and then waits to be killed, holding Portwick's lifeline.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "portwick/testing/portwick_process.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto portwick = portwick::testing::PortwickProcess::start(argv[1], argv[2]);
  if (!portwick) {
    std::fprintf(stderr, "%s\n", portwick.error().c_str());
    return 1;
  }
  std::printf("%d %u\n", static_cast<int>(portwick->pid()),
              static_cast<unsigned>(portwick->port()));
  std::fflush(stdout);
  char sink[256];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  return 0;
}
