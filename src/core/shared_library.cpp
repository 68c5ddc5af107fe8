/*
 * Loads a shared library at run time and looks up its symbols, noting the first missing one so
 * that a caller can resolve several and then call `check` once.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

namespace vantorel {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
    // RTLD_NOW makes unresolved functions fail here, not at their first call.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return make_error(ErrorCode::unavailable, "cannot load {}: {}", soname,
                          why != nullptr ? why : "unknown error");
    }
    return SharedLibrary(handle, soname);
}

void* SharedLibrary::symbol(const char* name) {
    void* p = dlsym(handle_, name);
    if (p == nullptr && missing_.empty()) missing_ = name;
    return p;
}

Status SharedLibrary::check() const {
    if (missing_.empty()) return {};
    return make_error(ErrorCode::unavailable, "{} lacks the symbol {}", soname_, missing_);
}

}  // namespace vantorel
