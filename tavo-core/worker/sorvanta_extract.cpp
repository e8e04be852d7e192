// sorvanta-extract: the extraction worker the service spawns (see tavo_core/extract/sandbox.hpp).
// It sits beside the sorvanta executable and is never run by hand.
#include <cstdio>

#include "tavo_core/extract/sandbox.hpp"

int main(int argc, char** argv) {
  const int rc = tavo_core::extract::worker_main(argc, argv, tavo_core::extract::default_worker_table());
  if (rc >= 0) return rc;
  std::fputs("sorvanta-extract：仅供 sorvanta 内部调用\n", stderr);
  return 2;
}
