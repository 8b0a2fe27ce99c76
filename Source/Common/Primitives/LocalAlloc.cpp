#include "Primitives/LocalAlloc.h"

#include <cstdlib>
#include <cstring>

void* LocalAlloc(unsigned int /*flags*/, unsigned int size) {
  // calloc(…, 0) may return null; keep "null means out of memory" true.
  return std::calloc(1, size ? size : 1);
}

int LocalFree(void* block) {
  std::free(block);
  return 0;
}

char* LocalStrDup(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}
