#include "core/crypto_library.h"

#include <type_traits>

#include "core/shared_library.h"

namespace vantorel {

namespace {

// OpenSSL's ABI, and so its file name, is fixed within a major version.
constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

// A stand-in for one function: OpenSSL's failure value for its return type.
template <typename F>
struct Failing;
template <typename R, typename... A>
struct Failing<R (*)(A...)> {
    static R call(A...) {
        if constexpr (std::is_same_v<R, const char*>)
            return "";  // names and versions are printed: never hand out a null text
        else if constexpr (!std::is_void_v<R>)
            return R{};
    }
};

}  // namespace

Result<vantorel_crypto> bind_crypto_library(const char* soname) {
    return SharedLibrary::bind_table<vantorel_crypto>(
        soname, [](SharedLibrary& lib, vantorel_crypto& table) {
            VANTOREL_CRYPTO_FUNCTIONS(VANTOREL_BIND_SYMBOL)
        });
}

const Result<const vantorel_crypto*>& crypto_library() {
    static const Result<vantorel_crypto> bound = bind_crypto_library(kCryptoLibraryName);
    static const Result<const vantorel_crypto*> loaded = table_address(bound, "cannot use OpenSSL");
    return loaded;
}

const vantorel_crypto& failing_crypto_functions() {
    static const vantorel_crypto table = [] {
        vantorel_crypto t{};
#define VANTOREL_CRYPTO_FAIL(name) t.name = &Failing<decltype(t.name)>::call;
        VANTOREL_CRYPTO_FUNCTIONS(VANTOREL_CRYPTO_FAIL)
#undef VANTOREL_CRYPTO_FAIL
        return t;
    }();
    return table;
}

}  // namespace vantorel

extern "C" const struct vantorel_crypto* vantorel_crypto_functions(void) {
    const auto& loaded = vantorel::crypto_library();
    return loaded ? *loaded : &vantorel::failing_crypto_functions();
}
