/*
 * Replaces files whole and reads them within a limit. The write functions differ only in the
 * filler they pass to one replacement routine, which creates a temporary file, fills and flushes
 * it, then renames it over the target, so a reader of the path finds the old content or the new,
 * not a mixture. Reading goes through an opener that checks the type on the descriptor itself and
 * leaves it in blocking mode. Failed system calls become errors built from `errno`, which must be
 * captured before another call changes it.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/unique_fd.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Copies `errno` first, because building the path text and the message may change it. Call it
// directly after the failed call.
Error errno_error(std::string_view what, const fs::path& path) {
    const int err = errno;
    return make_error(error_code_for_errno(err), "{} {}: {}", what, path.string(),
                      std::strerror(err));
}

// A write may take fewer bytes than asked, so the loop resumes at `done`: if 10,000 bytes are
// asked and 4,096 taken, the next call offers the other 5,904.
Status write_all(const FileSystem& fsys, int fd, std::string_view bytes, const fs::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = fsys.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Writes a temporary sibling through `fill`, flushes it and renames it over `path`; the
// sibling is removed on any failure.
template <typename Fill>
Status replace_atomically(const FileSystem& fsys, const fs::path& path, mode_t mode, Fill&& fill) {
    // The temporary file must share the target's directory, since a rename cannot cross file
    // systems. A bare "notes.txt" gives "./.notes.txt.tmp-XXXXXX", whose X's mkostemp replaces in
    // place.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd.valid()) return errno_error("cannot create temporary file for", path);
    fs::path tmp = tmpl;
    // The error argument is built before the body runs, so it keeps the failed call's `errno` and
    // not one from unlink.
    auto fail = [&](Error e) -> Status {
        ::unlink(tmp.c_str());
        return e;
    };
    // Unlike a mode given at creation, fchmod is not reduced by the umask.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno_error("cannot set mode of", tmp));
    if (auto st = fill(fd.get(), tmp); !st) return fail(std::move(st).error());
    // Flushing must precede the rename, or a crash could leave the final name on content that
    // never reached the disk.
    if (fsys.fsync(fd.get()) != 0) return fail(errno_error("cannot flush", tmp));
    // The descriptor is released before closing so that its owner does not close the same number
    // again, which another thread may have been given meanwhile.
    if (::close(fd.release()) != 0) return fail(errno_error("cannot close", tmp));
    if (fsys.rename(tmp.c_str(), path.c_str()) != 0)
        return fail(errno_error("cannot replace", path));
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.valid()) ::fsync(dfd.get());  // best effort: the rename itself has happened
    return {};
}

// The block size unbuffered writes are done in: a multiple of every file system's logical
// block size met here.
constexpr size_t kDirectBlock = 4096;

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode,
                         const FileSystem& fsys) {
    return write_file_atomic_parts(path, {bytes}, mode, fsys);
}

Status write_file_atomic_parts(const fs::path& path, std::initializer_list<std::string_view> parts,
                               mode_t mode, const FileSystem& fsys) {
    return replace_atomically(fsys, path, mode, [&](int fd, const fs::path& tmp) -> Status {
        for (std::string_view bytes : parts) VANTOREL_TRY(write_all(fsys, fd, bytes, tmp));
        return {};
    });
}

Status write_file_atomic_unbuffered(const fs::path& path, std::string_view bytes, mode_t mode,
                                    const FileSystem& fsys) {
    return replace_atomically(fsys, path, mode, [&](int fd, const fs::path& tmp) -> Status {
        const bool aligned = reinterpret_cast<uintptr_t>(bytes.data()) % kDirectBlock == 0;
        // Direct writes need aligned memory, offset and length, so only full blocks qualify: of
        // 10,000 bytes, 8,192 go directly and 1,808 remain.
        const size_t whole = aligned ? bytes.size() / kDirectBlock * kDirectBlock : 0;
        const int flags = ::fcntl(fd, F_GETFL);
        // A file system without unbuffered writes (or one that refuses this buffer) takes the
        // whole content through the page cache instead.
        if (whole > 0 && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
            size_t done = 0;
            while (done < whole) {
                ssize_t n = fsys.write(fd, bytes.data() + done, whole - done);
                if (n < 0 && errno == EINTR) continue;
                // A failure here is not reported; the buffered write below takes over from this
                // point and reports an error that persists.
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            if (::fcntl(fd, F_SETFL, flags) != 0) return errno_error("cannot prepare", tmp);
            // An unbuffered write stops short only at a block boundary; the rest, and the
            // tail shorter than a block, go through the page cache from where it stopped.
            done = done / kDirectBlock * kDirectBlock;
            // The file offset can be past the rounded `done`: 6,000 becomes 4,096, and without the
            // seek the repeated bytes would land too late.
            if (::lseek(fd, static_cast<off_t>(done), SEEK_SET) < 0)
                return errno_error("cannot seek in", tmp);
            return write_all(fsys, fd, bytes.substr(done), tmp);
        }
        return write_all(fsys, fd, bytes, tmp);
    });
}

// `os_error`, when given, receives 0 on success or for a wrong kind of file, EISDIR for a
// directory, and otherwise the system's error number.
Result<RegularFile> open_regular_file(const fs::path& path, FinalLink link, int* os_error) {
    auto report = [&](int err) {
        if (os_error != nullptr) *os_error = err;
    };
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
    // checked.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    RegularFile file;
    file.fd.reset(::open(path.c_str(), flags));
    if (!file.fd.valid()) {
        const int err = errno;
        // A refused link fails with ELOOP and a socket with ENXIO: both are files of the
        // wrong kind, not faults of the system.
        struct stat st {};
        // ELOOP also comes from a cycle of links among the parent folders; lstat then fails too,
        // and the error is reported as a system fault.
        if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode)) {
            report(0);
            return make_error(ErrorCode::invalid_argument, "not a regular file: {}", path.string());
        }
        report(err);
        errno = err;
        return errno_error("cannot open", path);
    }
    // Inspecting the descriptor, not the path, ties the answer to the opened file even if the path
    // is replaced meanwhile.
    if (::fstat(file.fd.get(), &file.status) != 0) {
        report(errno);
        return errno_error("cannot inspect", path);
    }
    if (!S_ISREG(file.status.st_mode)) {
        report(S_ISDIR(file.status.st_mode) ? EISDIR : 0);
        return make_error(ErrorCode::invalid_argument, "not a regular file: {}", path.string());
    }
    // Non-blocking mode served only the open; callers get ordinary blocking reads.
    const int fl = ::fcntl(file.fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(file.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        report(errno);
        return errno_error("cannot prepare", path);
    }
    report(0);
    return file;
}

// The path works only within this process and while `fd` stays open.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

Result<std::string> read_file_bounded(const fs::path& path, uint64_t max_bytes, FinalLink link) {
    VANTOREL_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path, link));
    const struct stat& st = file.status;
    const UniqueFd& fd = file.fd;
    // A size equal to the limit passes. The buffer is fixed at this size, so a file that grows
    // during the read cannot exceed the limit; the added bytes are left out.
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return make_error(ErrorCode::invalid_argument, "file too large: {} ({} bytes, limit {})",
                          path.string(), st.st_size, max_bytes);
    std::string out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("cannot read", path);
        }
        if (n == 0) break;  // the file shrank while we read it
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

Status ensure_private_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        return make_error(error_code_for_errno(ec.value()), "cannot create folder {}: {}",
                          path.string(), ec.message());
    // Runs for an existing folder too, tightening its mode. Parents created above keep their
    // default mode.
    if (::chmod(path.c_str(), 0700) != 0) return errno_error("cannot set mode of", path);
    return {};
}

Result<fs::path> app_data_base_dir() {
    fs::path base;
    const char* xdg = ::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored in favour of HOME, so the result does not
    // depend on the working directory.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = ::getenv("HOME");
        if (home == nullptr || home[0] != '/')
            return Error(ErrorCode::unavailable,
                         "cannot find the application-data folder: HOME is not set");
        base = fs::path(home) / ".local" / "share";
    }
    fs::path dir = base / "com.vantorel.app";
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec)
        return make_error(error_code_for_errno(ec.value()), "cannot create folder {}: {}",
                          base.string(), ec.message());
    VANTOREL_TRY(ensure_private_dir(dir));
    return dir;
}

}  // namespace vantorel
