// The fuzzers' LocalAlloc, LocalFree and LocalStrDup (linked in place of the
// runtime's). Small blocks come from malloc as usual. Large ones (a read
// reply sized by the request, a payload sized by its header: up to 16 MiB)
// come from a mapping of their own, with the block's end against an
// inaccessible page: under AddressSanitizer every large block would
// otherwise cost megabytes of shadow poisoning, which made such inputs slow.
// Reading or writing past the end, or after the block was released, still
// faults. Large blocks still held when an input ends are reported by
// LargeBlocksHeld, as a leak would be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "GuardedLocalAlloc.h"
#include "Primitives/LocalAlloc.h"

namespace {

const size_t kLargeBlock = 256 * 1024;

struct Mapping {
  void* base;
  size_t length;
};

std::mutex gLock;
std::map<void*, Mapping> gLarge;  // block -> its mapping

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Rounded up to 16 bytes: malloc's alignment.
void* MapLarge(size_t size) {
  const size_t page = PageSize();
  const size_t rounded = (size + 15) & ~static_cast<size_t>(15);
  const size_t dataPages = (rounded + page - 1) / page;
  const size_t length = (dataPages + 1) * page;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  char* guard = static_cast<char*>(base) + dataPages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    munmap(base, length);
    return nullptr;
  }
  void* block = guard - rounded;
  std::lock_guard<std::mutex> hold(gLock);
  gLarge[block] = {base, length};
  return block;
}

}  // namespace

void* LocalAlloc(unsigned int /*flags*/, unsigned int size) {
  if (size >= kLargeBlock) return MapLarge(size);
  return std::calloc(1, size ? size : 1);
}

int LocalFree(void* block) {
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gLarge.find(block);
    if (it != gLarge.end()) {
      munmap(it->second.base, it->second.length);
      gLarge.erase(it);
      return 0;
    }
  }
  std::free(block);
  return 0;
}

// Small: from malloc, as LocalFree expects of a block it does not map.
char* LocalStrDup(const char* text) { return strdup(text); }

size_t LargeBlocksHeld() {
  std::lock_guard<std::mutex> hold(gLock);
  return gLarge.size();
}
