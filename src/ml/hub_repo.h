// A repository reference of the model hub (name, type, revision) with the checks that keep
// repository names, revisions and file names from steering a cache path or a URL anywhere
// else. Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel::ml {

enum class RepoType { Model, Dataset, Space };

inline constexpr std::string_view kDefaultRevision = "main";

struct RepoRef {
    std::string id;  // "name" or "owner/name"
    RepoType type = RepoType::Model;
    std::string revision = std::string(kDefaultRevision);
};

// Each check refuses what could leave the repository's cache folder or change the URL:
// empty parts, "." and "..", absolute paths, back slashes and control characters.
Status validate_repo(const RepoRef& repo);
Status validate_repo_file(std::string_view filename);

// The repository's folder in the cache: "models--owner--name" (datasets--, spaces--).
std::string repo_folder_name(const RepoRef& repo);

// The path of a file's resolve URL below the endpoint:
// "/owner/name/resolve/<revision>/<file>" (datasets and spaces carry their prefix); the
// revision is one escaped segment, the file name is escaped segment by segment.
std::string resolve_url_path(const RepoRef& repo, std::string_view filename);

// A full commit id: 40 lower-case hex digits.
bool is_commit_hash(std::string_view text);

}  // namespace vantorel::ml
