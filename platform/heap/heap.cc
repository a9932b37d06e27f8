#include "platform/heap/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace kelpa::platform::heap {

void Warm() {
  void* p = std::malloc(kWarm);
  if (p == nullptr) return;
  // One store a page, through volatile: the touch is the point, and a
  // memset of zeros could become a calloc that skips memory known clear.
  auto* page = static_cast<volatile char*>(p);
  for (size_t at = 0; at < kWarm; at += 4096) page[at] = 1;
  // Then once through the kernel: on such a machine the kernel's first copy
  // into a page of this process costs microseconds of its own even after
  // the process touched it, and file calls are such copies (preads, socket
  // reads and writes). Reading /dev/zero into the block is that copy.
  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  for (size_t at = 0; zero >= 0 && at < kWarm;) {
    ssize_t got = ::read(zero, static_cast<char*>(p) + at, kWarm - at);
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  if (zero >= 0) ::close(zero);
  std::free(p);
}

void Trim() { malloc_trim(kWarm); }

}  // namespace kelpa::platform::heap
