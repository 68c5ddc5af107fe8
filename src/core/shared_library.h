// A shared library loaded at run time rather than linked, for code that needs it on a few
// paths only (video headers, text recognition, downloads) or must keep its symbols private:
// a process that never takes those paths does not pay for loading it and its dependencies at
// start. The library is loaded privately (RTLD_LOCAL) and never unloaded, so symbols bound
// from it stay valid for the life of the process. Any thread may bind.
#pragma once

#include <string>

#include "core/result.h"

namespace vantorel {

class SharedLibrary {
  public:
    // Loads `soname` (with its dependencies), binding every symbol now.
    static Result<SharedLibrary> open(const char* soname);

    // Binds `out` to the function or object `name`, searched in the library and its
    // dependencies. A missing symbol leaves `out` null and is reported by check().
    template <typename T>
    void bind(const char* name, T& out) {
        out = reinterpret_cast<T>(symbol(name));
    }

    // An error naming the library and the first symbol that bind() did not find.
    Status check() const;

  private:
    SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
    void* symbol(const char* name);

    void* handle_;
    std::string soname_;
    std::string missing_;
};

}  // namespace vantorel
