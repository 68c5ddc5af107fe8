/*
 * Maps repository references to paths under one root folder and reads and writes the small entries
 * that tie them together. A lookup goes from revision to commit through refs/, then from commit
 * and file name to a snapshot link, which leads to the blob. Writers fill the same chain:
 * write_ref() stores the commit and link_snapshot() publishes the link. Names are validated before
 * they become part of a path that is read or written.
 */
#include "ml/hub_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/file_io.h"

namespace vantorel::ml {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxRefBytes = 4096;

std::string trim_copy(std::string s) {
    // Takes unsigned char because std::isspace is undefined for negative values, which a plain
    // char may hold.
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

}  // namespace

fs::path HubCache::repo_dir(const RepoRef& repo) const {
    return root_ / repo_folder_name(repo);
}

fs::path HubCache::blob_path(const RepoRef& repo, std::string_view etag) const {
    return repo_dir(repo) / "blobs" / std::string(etag);
}

fs::path HubCache::snapshot_path(const RepoRef& repo, std::string_view commit,
                                 std::string_view filename) const {
    // Joining an absolute path would replace everything before it, so lookup() and link_snapshot()
    // check commit and file name first.
    return repo_dir(repo) / "snapshots" / std::string(commit) / std::string(filename);
}

std::optional<std::string> HubCache::commit_for(const RepoRef& repo) const {
    if (!validate_repo(repo).ok()) return std::nullopt;
    if (is_commit_hash(repo.revision)) return repo.revision;
    auto text = read_file_bounded(repo_dir(repo) / "refs" / repo.revision, kMaxRefBytes);
    if (!text.ok()) return std::nullopt;
    // A ref file may end in a newline, which would fail the exact 40-character check below.
    std::string commit = trim_copy(std::move(text).value());
    if (!is_commit_hash(commit)) return std::nullopt;
    return commit;
}

std::optional<fs::path> HubCache::lookup(const RepoRef& repo, std::string_view filename) const {
    if (!validate_repo_file(filename).ok()) return std::nullopt;
    auto commit = commit_for(repo);
    if (!commit) return std::nullopt;
    fs::path p = snapshot_path(repo, *commit, filename);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;  // follows the link: dangling = absent
    return p;
}

Status HubCache::write_ref(const RepoRef& repo, std::string_view commit) const {
    VANTOREL_TRY(validate_repo(repo));
    if (!is_commit_hash(commit)) return make_error("invalid commit id \"{}\"", commit);
    // A revision may contain slashes: "refs/pr/1" is stored as refs/refs/pr/1, so its parent
    // folders have to be created too.
    fs::path ref = repo_dir(repo) / "refs" / repo.revision;
    std::error_code ec;
    fs::create_directories(ref.parent_path(), ec);
    if (ec)
        return make_error("cannot create folder {}: {}", ref.parent_path().string(), ec.message());
    return write_file_atomic(ref, commit, 0600, *fs_);
}

Result<fs::path> HubCache::link_snapshot(const RepoRef& repo, std::string_view commit,
                                         std::string_view filename, std::string_view etag) const {
    VANTOREL_TRY(validate_repo(repo));
    VANTOREL_TRY(validate_repo_file(filename));
    if (!is_commit_hash(commit)) return make_error("invalid commit id \"{}\"", commit);
    fs::path link = snapshot_path(repo, commit, filename);
    // From snapshots/<commit>/<dirs...>/<file> up to the repository folder.
    std::string target = "../../";
    // One more step up for each folder in the file name: "a/b.bin" gives "../../../blobs/<etag>",
    // since its link sits in snapshots/<commit>/a.
    for (char c : filename) {
        if (c == '/') target += "../";
    }
    target += "blobs/";
    target += etag;
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec)
        return make_error("cannot create folder {}: {}", link.parent_path().string(), ec.message());
    fs::path tmp = link;
    tmp += ".link-" + std::to_string(::getpid());
    // Creating a symbolic link fails when the name exists, so a leftover from an interrupted run
    // goes first. The result in `ec` is overwritten by the next call.
    fs::remove(tmp, ec);
    fs::create_symlink(target, tmp, ec);
    if (ec) return make_error("cannot link {}: {}", link.string(), ec.message());
    if (fs_->rename(tmp.c_str(), link.c_str()) != 0) {
        // Saved at once, because the cleanup may change errno.
        const int err = errno;
        fs::remove(tmp, ec);
        return make_error("cannot link {}: {}", link.string(), std::strerror(err));
    }
    return link;
}

std::optional<std::string> normalize_etag(std::string_view value) {
    if (value.substr(0, 2) == "W/") value.remove_prefix(2);
    std::string out;
    for (char c : value) {
        if (c != '"') out += c;
    }
    // Refusing a leading dot rules out "." and "..", and the character check below rules out
    // slashes, so the result is a single path component. For example, W/"abc" becomes abc.
    if (out.empty() || out.size() > 128 || out.front() == '.') return std::nullopt;
    bool ok = std::all_of(out.begin(), out.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace vantorel::ml
