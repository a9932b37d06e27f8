// An in-memory connection pair: what one end writes, the other reads. For
// carrying a bridged connection inside one process and for tests.
#pragma once

#include <cstddef>
#include <utility>

#include "shared/base/conn.h"

namespace kelpa::bridge {

// Each direction buffers up to buffer bytes; a writer waits while it is
// full. Closing one end makes the other end read what was buffered and then
// EOF, and fail its writes; reads and writes on the closed end fail with
// "io: read/write on closed pipe". Both ends' addresses print as "pipe".
std::pair<ConnPtr, ConnPtr> Pipe(size_t buffer = 256 << 10);

}  // namespace kelpa::bridge
