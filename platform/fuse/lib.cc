/*
 * Loads libfuse3 on the first call and binds its exact versioned symbols into one static Lib.
 * Every later call gets the same Lib, or the same failure, because loading runs only once and is
 * never retried. Eight symbols are required, and the library is refused if any is absent. The
 * other three may be absent, leaving their pointers null, so callers must check them before use.
 */
#include "platform/fuse/lib.h"

#include <dlfcn.h>

#include <mutex>

namespace kelpa::platform::fuse {

namespace {

template <typename F>
bool bind(void* so, const char* name, F* out, std::string* missing) {
  *out = reinterpret_cast<F>(::dlsym(so, name));
  // Only the first absent name is kept, so the error names the first required symbol that was not
  // found.
  if (*out == nullptr && missing->empty()) *missing = name;
  return *out != nullptr;
}

}  // namespace

Result<const Lib*> LoadLib() {
  static std::once_flag once;
  static Lib lib;
  static Status failure;
  std::call_once(once, [] {
    void* so = ::dlopen("libfuse3.so.3", RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) {
      const char* err = ::dlerror();
      failure = Status::Error(std::string("fuse: cannot load libfuse3.so.3: ") + (err ? err : "unknown error"));
      return;
    }
    std::string missing;
    bind(so, "fuse_new_31", &lib.new_31, &missing);
    bind(so, "fuse_loop_mt_312", &lib.loop_mt_312, &missing);
    bind(so, "fuse_loop_cfg_create", &lib.loop_cfg_create, &missing);
    bind(so, "fuse_mount", &lib.mount, &missing);
    bind(so, "fuse_unmount", &lib.unmount, &missing);
    bind(so, "fuse_exit", &lib.exit, &missing);
    bind(so, "fuse_destroy", &lib.destroy, &missing);
    bind(so, "fuse_get_context", &lib.get_context, &missing);
    if (!missing.empty()) {
      failure = Status::Error("fuse: libfuse3.so.3 lacks " + missing);
      return;
    }
    // Absent optional symbols are collected into this local string, which is then discarded, so
    // they never cause a failure.
    std::string optional;
    bind(so, "fuse_loop_cfg_destroy", &lib.loop_cfg_destroy, &optional);
    bind(so, "fuse_loop_cfg_set_max_threads", &lib.loop_cfg_set_max_threads, &optional);
    bind(so, "fuse_opt_free_args", &lib.opt_free_args, &optional);
  });
  if (!failure.ok()) return failure;
  return &lib;
}

}  // namespace kelpa::platform::fuse
