// The agent's heap. File calls move megabyte buffers, and every page new to
// the process costs a fault when first touched (tens of microseconds on a
// virtual machine whose host takes free memory back): a first large read
// after start would pay that for thousands of pages that later reads find
// ready. So the agent keeps some free memory ready at the top of its heap
// from the start, and trims keep it.
#pragma once

#include <cstddef>

namespace kelpa::platform::heap {

// About what one mount's reads and writes hold at a time on either side.
inline constexpr size_t kWarm = 32 << 20;

// Once at start, before other threads run and with the heap's settings made:
// touches kWarm bytes, from the process and from the kernel, and leaves them
// free at the top of the heap.
void Warm();
// Gives free memory back to the system, all but kWarm at the top.
void Trim();

}  // namespace kelpa::platform::heap
