// The program's entry. Until the command table lands it prints the version line.
#include "base/io.h"
#include "version/version.h"

int main() {
  (void)base::Stdout().Write(version::String() + "\n");
  return 0;
}
