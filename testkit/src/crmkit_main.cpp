#include <cstdio>

int main() {
  std::fprintf(stderr, "crmkit: not built yet\n");
  return 1;
}
