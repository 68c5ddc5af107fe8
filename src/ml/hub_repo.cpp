/*
 * Checks repository names, revisions and file names, and turns them into cache folder names and
 * URL paths. Both validators walk the text segment by segment through one splitter and differ in
 * the characters they allow. The two builders do no checking of their own, so callers validate
 * first; the URL builder escapes the revision and file name but copies the repository name as it
 * is.
 */
#include "ml/hub_repo.h"

#include <algorithm>

namespace vantorel::ml {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Splits on '/' and checks every segment; `segment_ok` judges one segment's characters.
template <typename SegmentOk>
bool segments_ok(std::string_view path, SegmentOk segment_ok) {
    // An empty segment is refused wherever it falls, which covers a leading slash ("/a"), a
    // trailing one ("a/") and a double one ("a//b").
    if (path.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view seg = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == ".." || !segment_ok(seg)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool printable_segment(std::string_view seg) {
    return std::none_of(seg.begin(), seg.end(), [](char c) {
        // The cast keeps bytes from 0x80 up above the control range, so UTF-8 names pass.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '\\';
    });
}

std::string escape_segment(std::string_view seg) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : seg) {
        auto u = static_cast<unsigned char>(c);
        if (is_name_char(c) || c == '~') {
            out += c;
        } else {
            // Writes the byte as two hex digits, high half first: a space (0x20) becomes "%20" and
            // a slash "%2F".
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

std::string_view type_plural(RepoType type) {
    switch (type) {
        case RepoType::Model:
            return "models";
        case RepoType::Dataset:
            return "datasets";
        case RepoType::Space:
            return "spaces";
    }
    // Reached only by a value outside the enumerators.
    return "models";
}

}  // namespace

Status validate_repo(const RepoRef& repo) {
    auto name_ok = [](std::string_view seg) {
        // "--" is refused because repo_folder_name() writes it for a slash: "a--b" and "a/b" would
        // both become "models--a--b".
        return std::all_of(seg.begin(), seg.end(), is_name_char) && seg.find("--") == seg.npos;
    };
    if (repo.id.size() > 256 || std::count(repo.id.begin(), repo.id.end(), '/') > 1 ||
        !segments_ok(repo.id, name_ok)) {
        return make_error("invalid repository name \"{}\"", repo.id);
    }
    // Slashes are allowed in a revision, as in "refs/pr/1"; each part must still pass on its own.
    if (repo.revision.size() > 256 || !segments_ok(repo.revision, printable_segment)) {
        return make_error("invalid revision \"{}\" of {}", repo.revision, repo.id);
    }
    return {};
}

Status validate_repo_file(std::string_view filename) {
    if (filename.size() > 1024 || !segments_ok(filename, printable_segment)) {
        return make_error("invalid repository file name \"{}\"", filename);
    }
    return {};
}

std::string repo_folder_name(const RepoRef& repo) {
    std::string out(type_plural(repo.type));
    out += "--";
    for (char c : repo.id) {
        if (c == '/') {
            out += "--";
        } else {
            out += c;
        }
    }
    return out;
}

std::string resolve_url_path(const RepoRef& repo, std::string_view filename) {
    std::string out;
    if (repo.type != RepoType::Model) {
        out += '/';
        out += type_plural(repo.type);
    }
    out += '/';
    // Needs no escaping: validate_repo() lets through name characters and at most one slash.
    out += repo.id;
    out += "/resolve/";
    // A slash inside the revision becomes "%2F", so "refs/pr/1" stays a single path segment and
    // does not run into the file name.
    out += escape_segment(repo.revision);
    size_t start = 0;
    // Escapes the parts between slashes and keeps the slashes: "x/a b.txt" becomes "/x/a%20b.txt".
    while (start <= filename.size()) {
        size_t slash = filename.find('/', start);
        size_t end = slash == std::string_view::npos ? filename.size() : slash;
        out += '/';
        out += escape_segment(filename.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_commit_hash(std::string_view text) {
    // Upper-case digits fail, so one commit cannot appear under two spellings in the cache.
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace vantorel::ml
