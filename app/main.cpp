// The one executable. Its modes (indexing service, tool server, desktop application) are chosen
// by its arguments; none is available in this build yet.
#include <cstdio>

int main() {
  std::fputs("usage: sorvanta [--daemon | --mcp]  (no mode is available in this build yet)\n", stderr);
  return 2;
}
