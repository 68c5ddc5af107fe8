// Errors as values: `Error` carries a kind (`ErrorCode`) and a message with its context,
// `Result<T>` holds either a value or an Error. Callers branch on the code, never on the text.
// Plain value types; safe to move between threads, not to share unguarded.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantorel {

// What kind of failure an Error is. The kind is set where the failure is first seen and kept
// through every `context()`; an error nobody classified is `internal`.
enum class ErrorCode {
    internal,          // a fault of the program or a failure nothing more specific describes
    invalid_argument,  // the caller's input is malformed or out of range
    not_found,         // the thing asked for does not exist (a row, a file, a folder)
    corrupt,           // stored data is damaged or not in the expected format
    io,                // the operating system refused a read, write or call
    cancelled,         // the work was stopped on request
    unavailable,       // a disabled feature, a missing model, library or program
    busy,              // the resource is held by other work; trying later may succeed
};

// The code's own name ("not_found"), for logs and tests.
constexpr std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::internal:
            return "internal";
        case ErrorCode::invalid_argument:
            return "invalid_argument";
        case ErrorCode::not_found:
            return "not_found";
        case ErrorCode::corrupt:
            return "corrupt";
        case ErrorCode::io:
            return "io";
        case ErrorCode::cancelled:
            return "cancelled";
        case ErrorCode::unavailable:
            return "unavailable";
        case ErrorCode::busy:
            return "busy";
    }
    return "internal";
}

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    ErrorCode code() const { return code_; }
    bool is(ErrorCode code) const { return code_ == code; }

    // The same message with another kind: for a layer that knows better what a lower failure
    // means to it (a missing file that is, to the index, a damaged store).
    Error with_code(ErrorCode code) const& { return Error(code, message_); }
    Error with_code(ErrorCode code) && {
        code_ = code;
        return std::move(*this);
    }

    // Prefixes what the caller was doing: "opening index: disk full". The code is kept.
    Error context(std::string_view what) const& {
        return Error(code_, std::string(what) + ": " + message_);
    }
    Error context(std::string_view what) && {
        message_.insert(0, std::string(what) + ": ");
        return std::move(*this);
    }

  private:
    ErrorCode code_ = ErrorCode::internal;
    std::string message_;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// make_error(ErrorCode::not_found, "no file {}", id): a formatted error of a known kind.
template <typename... Args>
Error make_error(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
    return Error(code, fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& {
        assert(!ok());
        return *error_;
    }
    Error&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

  private:
    std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() {
    return {};
}

}  // namespace vantorel

// Returns the error of a Result-valued expression from the enclosing function.
#define VANTOREL_TRY(expr)                                                              \
    do {                                                                                \
        auto&& vantorel_try_result_ = (expr);                                           \
        if (!vantorel_try_result_.ok()) return std::move(vantorel_try_result_).error(); \
    } while (0)

#define VANTOREL_CONCAT_INNER_(a, b) a##b
#define VANTOREL_CONCAT_(a, b) VANTOREL_CONCAT_INNER_(a, b)
// VANTOREL_ASSIGN_OR_RETURN(auto x, make_x()): binds the value or returns the error.
#define VANTOREL_ASSIGN_OR_RETURN(decl, expr)                                \
    auto VANTOREL_CONCAT_(vantorel_res_, __LINE__) = (expr);                 \
    if (!VANTOREL_CONCAT_(vantorel_res_, __LINE__).ok())                     \
        return std::move(VANTOREL_CONCAT_(vantorel_res_, __LINE__)).error(); \
    decl = std::move(VANTOREL_CONCAT_(vantorel_res_, __LINE__)).value()
