// libfuse3, loaded on first use. Several of its public names are macros over
// versioned symbols, so the exact symbols are looked up.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include "shared/base/status.h"

namespace kelpa::platform::fuse {

struct Lib {
  struct ::fuse* (*new_31)(struct fuse_args*, const struct fuse_operations*, size_t, void*);
  int (*loop_mt_312)(struct ::fuse*, struct fuse_loop_config*);
  struct fuse_loop_config* (*loop_cfg_create)();
  void (*loop_cfg_destroy)(struct fuse_loop_config*);  // may be missing
  void (*loop_cfg_set_max_threads)(struct fuse_loop_config*, unsigned int);  // may be missing
  int (*mount)(struct ::fuse*, const char*);
  void (*unmount)(struct ::fuse*);
  void (*exit)(struct ::fuse*);
  void (*destroy)(struct ::fuse*);
  struct fuse_context* (*get_context)();
  void (*opt_free_args)(struct fuse_args*);  // may be missing
};

// The loaded library, or why it could not be loaded.
Result<const Lib*> LoadLib();

}  // namespace kelpa::platform::fuse
