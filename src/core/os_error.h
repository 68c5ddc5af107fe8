// The system's text of an errno value in the one form every message of the program quotes it,
// and the kind of failure the value is. Free functions; any thread.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/result.h"

namespace vantorel {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The kind of failure an errno value reports: a missing path is not_found, a held resource busy,
// an unsupported call unavailable, anything else the system refused io.
constexpr ErrorCode error_code_for_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ErrorCode::not_found;
        case EINVAL:
        case ENAMETOOLONG:
            return ErrorCode::invalid_argument;
        case EBUSY:
        case EAGAIN:
        case ETXTBSY:
            return ErrorCode::busy;
        case ECANCELED:
            return ErrorCode::cancelled;
        case ENOSYS:
        case EOPNOTSUPP:
            return ErrorCode::unavailable;
        default:
            return ErrorCode::io;
    }
}

// os_error(err) with the errno's kind.
inline Error os_error(int err) {
    return Error(error_code_for_errno(err), os_error_text(err));
}

}  // namespace vantorel
