/*
 * Turns a repository file name into a local path, from the cache or over HTTP. file_info() asks
 * the hub with HEAD requests for commit, ETag, size and download address; download() records the
 * commit, has fetch_blob() bring in the blob if it is absent, and links the snapshot last.
 * fetch_blob() writes to a locked partial file and renames it to the blob's name once size and
 * hash have passed. The link comes last so that a cache lookup finds a file after its contents are
 * in place.
 */
#include "ml/hub_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/file_io.h"
#include "core/unique_fd.h"
#include "ml/sha256.h"

namespace vantorel::ml {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the failing call.
Error errno_error(std::string_view what, const fs::path& path) {
    return make_error("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be one number that fits 64 bits: "12a", "-1", an empty text and an
    // overflowing value all give none.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The first offset of "bytes START-END/TOTAL".
std::optional<uint64_t> content_range_start(std::string_view value) {
    if (value.substr(0, 6) != "bytes ") return std::nullopt;
    value.remove_prefix(6);
    return parse_u64(value.substr(0, value.find('-')));
}

bool is_relative_location(std::string_view location) {
    return location.find("://") == std::string_view::npos && location.substr(0, 2) != "//";
}

// Loops because pwrite may store fewer bytes than asked. The offset is explicit, so the
// descriptor's own position plays no part and a restart from zero needs no seek.
Status pwrite_all(int fd, std::string_view bytes, uint64_t offset, const fs::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Feeds the first `length` bytes already on disk into the hash of a resumed download.
Status hash_prefix(int fd, uint64_t length, Sha256& hasher, const fs::path& path) {
    // Reads in pieces of at most 1 MiB, so memory use does not grow with the size of the partial
    // file.
    std::string buf(1 << 20, '\0');
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error("cannot read", path);
        }
        // End of file before `length` means the file is shorter than fstat reported; going on
        // would loop forever.
        if (n == 0) return make_error("{} shrank while it was read", path.string());
        hasher.update(std::string_view(buf.data(), static_cast<size_t>(n)));
        done += static_cast<uint64_t>(n);
    }
    return {};
}

std::string describe(const RepoRef& repo, std::string_view filename) {
    return fmt::format("{} of {} at {}", filename, repo.id, repo.revision);
}

}  // namespace

Result<fs::path> default_hub_cache_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is passed over in favour of HOME, so the cache does not depend on
    // the working directory.
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "vantorel" / "hub";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return Error("cannot find a model cache folder: HOME is not set");
    }
    return fs::path(home) / ".cache" / "vantorel" / "hub";
}

// Does no checks itself; build() has normalized the endpoint and prepared the folder before it
// gets here.
HubClient::HubClient(std::string endpoint, fs::path cache_dir, HttpOptions http)
    : endpoint_(std::move(endpoint)), cache_(std::move(cache_dir)), http_(std::move(http)) {}

Result<std::shared_ptr<HubClient>> HubClient::build(HubClientOptions options) {
    std::string endpoint = options.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    if (endpoint.empty()) return Error("the model mirror's address is empty");
    // Comes before the folder is created, so a refused address leaves nothing on disk.
    if (auto st = check_url_allowed(endpoint); !st.ok()) {
        return std::move(st).error().context("model mirror");
    }
    fs::path dir;
    if (options.cache_dir) {
        dir = *options.cache_dir;
    } else {
        VANTOREL_ASSIGN_OR_RETURN(dir, default_hub_cache_dir());
    }
    VANTOREL_TRY(ensure_private_dir(dir));
    // Uses new because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<HubClient>(
        new HubClient(std::move(endpoint), std::move(dir), std::move(options.http)));
}

Result<HubFileInfo> HubClient::file_info(const RepoRef& repo, const std::string& filename,
                                         std::stop_token stop) const {
    VANTOREL_TRY(validate_repo(repo));
    VANTOREL_TRY(validate_repo_file(filename));
    std::string url = endpoint_ + resolve_url_path(repo, filename);
    std::string what = describe(repo, filename);
    // A relative redirect without the file's headers stays on the hub (a renamed
    // repository) and is followed; a redirect that announces the commit points at the blob
    // store, wherever that is, and the download goes there.
    HttpResponse r;
    for (int hop = 0;; ++hop) {
        VANTOREL_ASSIGN_OR_RETURN(r, http_.head(url, stop));
        auto location = r.header("location");
        if (r.status < 300 || r.status >= 400 || !location || !is_relative_location(*location) ||
            r.header("x-repo-commit"))
            break;
        // Ten redirects are followed and the eleventh fails, which ends a redirect loop.
        if (hop >= 10) return make_error("too many redirects resolving {}", what);
        VANTOREL_ASSIGN_OR_RETURN(url, resolve_url(url, *location));
    }
    if (r.status == 404) {
        std::string code = r.header("x-error-code").value_or("not found");
        return make_error("{} is not on the hub ({}, HTTP 404)", what, code);
    }
    // A 3xx status gets through here: it is the redirect to the blob store that ended the loop
    // above.
    if (r.status < 200 || r.status >= 400) {
        return make_error("the hub answered HTTP {} for {}", r.status, what);
    }
    HubFileInfo info;
    info.commit = r.header("x-repo-commit").value_or("");
    // The commit becomes a folder name under snapshots/, so nothing but a full hash is accepted.
    if (!is_commit_hash(info.commit)) {
        return make_error("the hub announced no valid commit for {}", what);
    }
    // The linked ETag, when present, describes the stored file and wins over the ETag of this
    // response itself.
    auto etag = normalize_etag(r.header("x-linked-etag").value_or(r.header("etag").value_or("")));
    if (!etag) return make_error("the hub announced no valid ETag for {}", what);
    info.etag = *etag;
    // Content-Length counts only for a 2xx answer; on a redirect it would describe the redirect's
    // own body. A size that does not parse stays empty, and fetch_blob() then starts from zero.
    if (auto s = r.header("x-linked-size")) {
        info.size = parse_u64(*s);
    } else if (auto len = r.header("content-length"); len && r.status < 300) {
        info.size = parse_u64(*len);
    }
    if (r.status >= 300) {
        VANTOREL_ASSIGN_OR_RETURN(info.download_url,
                                  resolve_url(url, r.header("location").value_or("")));
    } else {
        info.download_url = url;
    }
    return info;
}

Status HubClient::fetch_blob(const HubFileInfo& info, const fs::path& blob,
                             const std::string& filename, DownloadProgress* progress,
                             std::stop_token stop) const {
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    if (ec) {
        return make_error("cannot create folder {}: {}", blob.parent_path().string(), ec.message());
    }
    // Sits beside the blob, so the final rename stays within one folder.
    fs::path partial = blob;
    partial += ".incomplete";
    // Opened without O_TRUNC, both to keep earlier bytes for resuming and because the lock is not
    // held yet: truncating here could cut off a download that is still running. O_NOFOLLOW makes
    // the open fail if the name is a symbolic link.
    UniqueFd fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return errno_error("cannot open", partial);
    // Does not wait: a second download of the same blob fails at once. The lock lasts until the
    // descriptor is closed, so it covers the rename below.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return make_error("another download of {} is in progress", filename);
        }
        return errno_error("cannot lock", partial);
    }
    // Measured after locking, when no other holder of the lock can still be adding bytes.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error("cannot inspect", partial);
    uint64_t existing = static_cast<uint64_t>(st.st_size);
    // Without an announced size a partial file cannot be trusted to be a prefix of this one.
    if (!info.size || existing > *info.size) {
        if (::ftruncate(fd.get(), 0) != 0) return errno_error("cannot truncate", partial);
        existing = 0;
    }
    // An ETag that is not a SHA-256 says nothing that can be checked here, so such files are
    // checked by size alone, if one was announced.
    const bool check_hash = is_sha256_hex(info.etag);
    VANTOREL_ASSIGN_OR_RETURN(Sha256 hasher, Sha256::create());
    // The digest covers the whole file, so with 400 of 1000 bytes on disk those 400 must be hashed
    // before the new ones.
    if (check_hash && existing > 0) VANTOREL_TRY(hash_prefix(fd.get(), existing, hasher, partial));
    if (progress != nullptr) {
        progress->init(info.size.value_or(0), filename);
        // Counts the resumed bytes as one piece, so a resumed transfer adds up to the full size:
        // 400 here, then 600 from the network.
        if (existing > 0) progress->update(existing);
    }

    uint64_t offset = existing;
    // A partial file that is already complete, say from a run that ended before its rename, skips
    // the request and goes straight to the hash check.
    if (!(info.size && existing == *info.size)) {
        HttpClient::OnResponse on_response = [&](const HttpResponse& r) -> Status {
            if (r.status == 206) {
                auto start = content_range_start(r.header("content-range").value_or(""));
                // Body bytes are written from `offset` on, so a range starting elsewhere would
                // land in the wrong place.
                if (!start || *start != offset) {
                    return make_error("the server resumed {} at the wrong offset", filename);
                }
                return {};
            }
            if (r.status == 200) {
                if (offset > 0) {  // the server ignored the range: start over
                    if (::ftruncate(fd.get(), 0) != 0)
                        return errno_error("cannot truncate", partial);
                    offset = 0;
                    // The prefix hashed earlier is about to arrive again and must not count twice.
                    hasher.reset();
                }
                return {};
            }
            return make_error("unexpected HTTP {} while downloading {}", r.status, filename);
        };
        HttpClient::OnBody on_body = [&](std::string_view piece) -> Status {
            // The subtraction cannot wrap: `offset` starts at no more than the size, and each
            // piece is checked here before it is added.
            if (info.size && piece.size() > *info.size - offset) {
                return make_error("the server sent more than the announced {} bytes of {}",
                                  *info.size, filename);
            }
            VANTOREL_TRY(pwrite_all(fd.get(), piece, offset, partial));
            offset += piece.size();
            if (check_hash) hasher.update(piece);
            if (progress != nullptr) progress->update(piece.size());
            return {};
        };
        auto r = http_.get(info.download_url, existing, on_response, on_body, stop);
        if (!r.ok()) return std::move(r).error().context("downloading " + filename);
        if (r->status < 200 || r->status >= 300) {
            return make_error("HTTP {} while downloading {}", r->status, filename);
        }
    }
    // The partial file stays on disk after this error, so a later call can resume it when the size
    // is announced.
    if (info.size && offset != *info.size) {
        return make_error("download of {} ended after {} of {} bytes", filename, offset,
                          *info.size);
    }
    if (check_hash) {
        std::string got = hasher.hex_digest();
        // Removing the partial file matters: at full size, the next call would skip the transfer
        // and fail on the same bytes again.
        if (got != info.etag) {
            ::unlink(partial.c_str());
            return make_error(
                "SHA-256 mismatch for {}: the hub announced {}, the download has {}; the "
                "download was discarded",
                filename, info.etag, got);
        }
    }
    const FileSystem& files = cache_.file_system();
    // Flushed before the rename, so the blob's name does not reach the disk ahead of its contents.
    if (files.fsync(fd.get()) != 0) return errno_error("cannot flush", partial);
    if (files.rename(partial.c_str(), blob.c_str()) != 0) return errno_error("cannot store", blob);
    if (progress != nullptr) progress->finish();
    return {};
}

Result<fs::path> HubClient::download(const RepoRef& repo, const std::string& filename,
                                     DownloadProgress* progress, std::stop_token stop) const {
    VANTOREL_ASSIGN_OR_RETURN(HubFileInfo info, file_info(repo, filename, stop));
    // A revision that is itself the commit needs no ref, since commit_for() returns it directly.
    if (repo.revision != info.commit) VANTOREL_TRY(cache_.write_ref(repo, info.commit));
    fs::path blob = cache_.blob_path(repo, info.etag);
    std::error_code ec;
    // Does not follow links, so a symbolic link in the blob's place does not count as the blob.
    // Files with the same ETag share one blob and need just another link.
    if (!fs::is_regular_file(fs::symlink_status(blob, ec))) {
        VANTOREL_TRY(fetch_blob(info, blob, filename, progress, stop));
    }
    return cache_.link_snapshot(repo, info.commit, filename, info.etag);
}

Result<fs::path> HubClient::get(const RepoRef& repo, const std::string& filename,
                                std::stop_token stop) const {
    // A hit asks the hub nothing, so a branch name keeps giving the recorded commit's file until
    // download() records a newer one.
    if (auto cached = cache_.lookup(repo, filename)) return *cached;
    return download(repo, filename, nullptr, stop);
}

}  // namespace vantorel::ml
