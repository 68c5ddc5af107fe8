// A GInputStream over one byte range of an open file: reads go to the descriptor at their own
// offset (pread), so nothing but the caller's buffer is ever held, and the stream ends after
// the range. The stream owns the descriptor. Made on any thread; read by one reader at a time
// (WebKit reads it from GIO's worker threads).
#pragma once

#include <cstdint>

#include "core/unique_fd.h"

typedef struct _GInputStream GInputStream;

namespace vantorel {

// A new reference; `length` bytes from `offset` (fewer when the file is shorter).
GInputStream* file_range_stream_new(UniqueFd fd, uint64_t offset, uint64_t length);

}  // namespace vantorel
