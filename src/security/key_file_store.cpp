/*
 * Keeps one secret as a single line of text in a file. Lookup turns what the file system reports
 * into a lookup kind and strips the line feed that storing appends, so the two must agree on that
 * ending.
 */
#include "security/key_file_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/file_io.h"

namespace vantorel {

namespace fs = std::filesystem;

SecretLookup KeyFileStore::lookup() {
    SecretLookup out;
    struct stat st {};
    // lstat looks at the name itself, so a dangling link is not ENOENT and does not pass for
    // NotStored, which would allow a new key.
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            out.kind = SecretLookup::Kind::NotStored;
        } else {
            out.kind = SecretLookup::Kind::Inaccessible;
            out.error = std::strerror(errno);
        }
        return out;
    }
    // Holds 64 digits and a line feed; anything much larger is not ours.
    auto text = read_file_bounded(path_, 4096);
    if (!text) {
        out.kind = SecretLookup::Kind::Inaccessible;
        out.error = text.error().message();
        return out;
    }
    std::string& s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    out.kind = SecretLookup::Kind::Found;
    out.secret = std::move(s);
    return out;
}

Status KeyFileStore::store(std::string_view secret) {
    // A bare file name has no parent, so the folder is the current one.
    fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    VANTOREL_TRY(ensure_private_dir(dir));
    std::string text(secret);
    text.push_back('\n');
    Status st = write_file_atomic(path_, text, 0600, fs_);
    std::fill(text.begin(), text.end(), '\0');
    return st;
}

}  // namespace vantorel
