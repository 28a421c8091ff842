#include "base/io.h"

int main() {
  (void)base::Stdout().Write("quillbrook\n");
  return 0;
}
