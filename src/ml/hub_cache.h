// The hub's standard cache layout on disk: one folder per repository with `refs/<revision>`
// (the commit a revision named), `blobs/<etag>` (file contents, `.incomplete` while they
// download) and `snapshots/<commit>/<file>` (relative symbolic links into blobs). A value
// type over a root folder; concurrent readers are safe, writers rename into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/file_system.h"
#include "core/result.h"
#include "ml/hub_repo.h"

namespace vantorel::ml {

class HubCache {
  public:
    // `fs` (the writes and renames that publish files) outlives the cache.
    explicit HubCache(std::filesystem::path root, const FileSystem& fs = FileSystem::real())
        : root_(std::move(root)), fs_(&fs) {}

    const std::filesystem::path& root() const { return root_; }
    const FileSystem& file_system() const { return *fs_; }
    std::filesystem::path repo_dir(const RepoRef& repo) const;
    std::filesystem::path blob_path(const RepoRef& repo, std::string_view etag) const;
    std::filesystem::path snapshot_path(const RepoRef& repo, std::string_view commit,
                                        std::string_view filename) const;

    // The commit the revision names: the revision itself when it is a commit id, else the
    // one recorded under refs/.
    std::optional<std::string> commit_for(const RepoRef& repo) const;
    // The cached file of the repository at its revision, when its snapshot entry leads to
    // an existing file. Never touches the network; invalid names give none.
    std::optional<std::filesystem::path> lookup(const RepoRef& repo,
                                                std::string_view filename) const;

    // Records the commit of a (non-commit) revision under refs/, atomically.
    Status write_ref(const RepoRef& repo, std::string_view commit) const;
    // Points snapshots/<commit>/<file> at blobs/<etag> with a relative link, replacing any
    // earlier entry atomically. Returns the snapshot path.
    Result<std::filesystem::path> link_snapshot(const RepoRef& repo, std::string_view commit,
                                                std::string_view filename,
                                                std::string_view etag) const;

  private:
    std::filesystem::path root_;
    const FileSystem* fs_;
};

// An ETag as the cache names blobs: the weak mark and quotes removed. None when what remains
// could not be a blob name (empty, too long, or characters beyond [A-Za-z0-9._-]).
std::optional<std::string> normalize_etag(std::string_view header_value);

}  // namespace vantorel::ml
