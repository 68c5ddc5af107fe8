/*
 * Serves a byte range of a file as a GObject input stream. GIO enters through the class slots
 * filled in range_stream_class_init, and reads advance pos and shrink remaining by the same amount
 * until remaining is 0, which ends the stream. Neither field is locked, so reads must not overlap.
 */
#include "platform/file_range_stream.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantorel {

namespace {

struct RangeStream {
    // Must stay first: the casts between GInputStream and RangeStream rely on both starting at one
    // address.
    GInputStream parent;
    int fd;
    guint64 pos;
    guint64 remaining;
};

struct RangeStreamClass {
    GInputStreamClass parent_class;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)
#pragma GCC diagnostic pop

RangeStream* self_of(GInputStream* s) {
    return reinterpret_cast<RangeStream*>(s);
}

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) {
    RangeStream* self = self_of(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    // Clips the request to the range: with count 8192 and remaining 100, want is 100.
    gsize want = static_cast<gsize>(std::min<guint64>(count, self->remaining));
    if (want == 0) return 0;
    ssize_t n;
    do {
        n = pread(self->fd, buffer, want, static_cast<off_t>(self->pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved at once, since later calls may overwrite errno.
        int e = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "read failed: %s", g_strerror(e));
        return -1;
    }
    if (n == 0) {
        self->remaining = 0;  // the file shrank: end early rather than spin
        return 0;
    }
    self->pos += static_cast<guint64>(n);
    self->remaining -= static_cast<guint64>(n);
    return n;
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    RangeStream* self = self_of(stream);
    if (self->fd >= 0) {
        ::close(self->fd);
        // Marks the descriptor as closed, so that finalize after a close does not close a reused
        // number.
        self->fd = -1;
    }
    return TRUE;
}

void range_stream_finalize(GObject* object) {
    range_stream_close(reinterpret_cast<GInputStream*>(object), nullptr, nullptr);
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
}

void range_stream_init(RangeStream* self) {
    // GObject zero-fills a new instance, and 0 is a valid descriptor, so close needs -1 to mean
    // none.
    self->fd = -1;
    self->pos = 0;
    self->remaining = 0;
}

}  // namespace

GInputStream* file_range_stream_new(UniqueFd fd, uint64_t offset, uint64_t length) {
    auto* self = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
    self->fd = fd.release();
    self->pos = offset;
    self->remaining = length;
    return reinterpret_cast<GInputStream*>(self);
}

}  // namespace vantorel
