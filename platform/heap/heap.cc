#include "platform/heap/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace kelpa::platform::heap {

void Warm() {
  void* p = std::malloc(kWarm);
  if (p == nullptr) return;
  // One store a page, through volatile: the touch is the point, and a
  // memset of zeros could become a calloc that skips memory known clear.
  auto* page = static_cast<volatile char*>(p);
  for (size_t at = 0; at < kWarm; at += 4096) page[at] = 1;
  std::free(p);
}

void Trim() { malloc_trim(kWarm); }

}  // namespace kelpa::platform::heap
