/*
 * Gets a PNG for a source file from the freedesktop thumbnail cache, or runs a desktop thumbnailer
 * to make one. DesktopThumbnails::thumbnail drives the rest: it takes the source's URI and
 * modification time and compares them with the texts png_text_chunks finds in the cached file. On
 * a miss, find_thumbnailer picks an entry by MIME type, whose Exec line is split, then expanded,
 * then run with its output going to a private folder. with_thumbnail_texts stamps the result
 * before it is written to the cache. No state is kept in memory between calls; they share the
 * cache folder on disk.
 */
#include "previews/desktop_thumbnailer.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/child_process.h"
#include "core/file_io.h"
#include "core/os_error.h"

namespace vantorel::previews {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);
constexpr uint64_t kMaxThumbnailBytes = 64ull << 20;
constexpr const char* kUriKey = "Thumb::URI";
constexpr const char* kMTimeKey = "Thumb::MTime";

// An unset, empty or relative variable falls back to the folder below $HOME, so
// XDG_CACHE_HOME="cache" still gives ~/.cache. Without HOME the fallback starts at "/".
fs::path env_path(const char* name, const char* fallback_below_home) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / fallback_below_home;
}

// The caller must have checked that four bytes exist at `at`. The casts to uint8_t keep bytes
// above 0x7F from being sign-extended into the higher bits.
uint32_t be32(std::string_view b, size_t at) {
    return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) |
           uint32_t{static_cast<uint8_t>(b[at + 3])};
}

void put_be32(std::string& s, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xFF);
}

// The views point into the PNG passed to png_chunks, so those bytes must outlive the chunks.
struct Chunk {
    std::string_view type;
    std::string_view data;
    std::string_view whole;  // length, type, data and CRC
};

// The chunks of a PNG, each bounded by the bytes; none for a damaged file.
std::optional<std::vector<Chunk>> png_chunks(std::string_view png) {
    if (png.substr(0, 8) != kPngSignature) return std::nullopt;
    std::vector<Chunk> out;
    size_t at = 8;
    while (at < png.size()) {
        // Twelve bytes are the least a chunk takes: length, type and CRC of four each. Testing
        // this first keeps the subtraction in the length check below from wrapping around.
        if (png.size() - at < 12) return std::nullopt;
        const uint32_t len = be32(png, at);
        if (len > png.size() - at - 12) return std::nullopt;
        out.push_back(
            Chunk{png.substr(at + 4, 4), png.substr(at + 8, len), png.substr(at, 12 + len)});
        at += 12 + size_t{len};
        // Bytes after IEND are not looked at, and with_thumbnail_texts therefore leaves them out
        // of its copy.
        if (out.back().type == "IEND") break;
    }
    if (out.empty() || out.front().type != "IHDR") return std::nullopt;
    return out;
}

// The length counts keyword, NUL and value, while the CRC covers the type as well but not the
// length. "Thumb::MTime" with a ten-digit time has length 12 + 1 + 10 = 23 and makes a chunk of 35
// bytes.
std::string text_chunk(std::string_view key, std::string_view value) {
    std::string body(key);
    body += '\0';
    body += value;
    std::string chunk;
    put_be32(chunk, static_cast<uint32_t>(body.size()));
    const std::string type_and_body = "tEXt" + body;
    chunk += type_and_body;
    put_be32(chunk,
             static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(type_and_body.data()),
                                         static_cast<uInt>(type_and_body.size()))));
    return chunk;
}

Result<std::string> file_uri(const fs::path& path) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (uri == nullptr) {
        std::string msg = err ? err->message : "not an absolute path";
        if (err) g_error_free(err);
        return Error(msg);
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

// A failed query is not an error here: the type stays application/octet-stream and the thumbnailer
// lookup goes on with that.
std::string mime_type_of(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    std::string mime = "application/octet-stream";
    if (info != nullptr) {
        if (const char* type = g_file_info_get_content_type(info)) {
            gchar* m = g_content_type_get_mime_type(type);
            if (m != nullptr) {
                mime = m;
                g_free(m);
            }
        }
        g_object_unref(info);
    }
    g_object_unref(file);
    return mime;
}

bool program_exists(const std::string& name) {
    if (name.empty()) return false;
    // A name with a slash is tested as a path; a bare name is searched for in PATH.
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    gchar* found = g_find_program_in_path(name.c_str());
    const bool ok = found != nullptr;
    g_free(found);
    return ok;
}

std::optional<ThumbnailerEntry> read_entry(const fs::path& file, std::string_view mime) {
    GKeyFile* kf = g_key_file_new();
    std::optional<ThumbnailerEntry> out;
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        const char* group = "Thumbnailer Entry";
        gsize n = 0;
        gchar** types = g_key_file_get_string_list(kf, group, "MimeType", &n, nullptr);
        bool listed = false;
        for (gsize i = 0; types != nullptr && i < n; ++i) listed = listed || mime == types[i];
        g_strfreev(types);
        gchar* exec = g_key_file_get_string(kf, group, "Exec", nullptr);
        gchar* try_exec = g_key_file_get_string(kf, group, "TryExec", nullptr);
        // A missing TryExec counts as present, but an empty one rejects the entry, because
        // program_exists refuses an empty name.
        if (listed && exec != nullptr && (try_exec == nullptr || program_exists(try_exec))) {
            out = ThumbnailerEntry{file, exec};
        }
        g_free(exec);
        g_free(try_exec);
    }
    g_key_file_free(kf);
    return out;
}

// The order is the precedence find_thumbnailer uses: the user's own folder comes before the system
// ones.
std::vector<fs::path> thumbnailer_dirs() {
    std::vector<fs::path> dirs{env_path("XDG_DATA_HOME", ".local/share") / "thumbnailers"};
    const char* env = std::getenv("XDG_DATA_DIRS");
    std::string list = env && *env ? env : "/usr/local/share/:/usr/share/";
    size_t at = 0;
    // "<=" is still in bounds, as substr accepts a start equal to the size. For "/a:/b" the pieces
    // end at 2 and 5, and `at` becomes 6, which ends the loop. Empty and relative pieces are
    // skipped.
    while (at <= list.size()) {
        const size_t colon = std::min(list.find(':', at), list.size());
        const std::string d = list.substr(at, colon - at);
        if (!d.empty() && d[0] == '/') dirs.push_back(fs::path(d) / "thumbnailers");
        at = colon + 1;
    }
    return dirs;
}

// "%i", "%u", "%o", "%s" and "%%" replaced inside one argument; other codes dropped.
std::string expand_codes(std::string_view arg, const std::string& input, const std::string& uri,
                         const std::string& output) {
    std::string out;
    for (size_t i = 0; i < arg.size(); ++i) {
        // A lone "%" at the end of the argument has no code after it and is copied as it is.
        if (arg[i] != '%' || i + 1 == arg.size()) {
            out += arg[i];
            continue;
        }
        // Stepping past the code here means inserted text is never scanned again: a path
        // containing "%u" stays intact, and "%%i" yields a literal "%i".
        switch (arg[++i]) {
            case 'i':
                out += input;
                break;
            case 'u':
                out += uri;
                break;
            case 'o':
                out += output;
                break;
            case 's':
                out += std::to_string(kDesktopThumbnailSize);
                break;
            case '%':
                out += '%';
                break;
            default:
                break;
        }
    }
    return out;
}

// A private folder for one run's output, removed with what is in it.
class PrivateTemp {
  public:
    static Result<PrivateTemp> make(const fs::path& parent) {
        std::string pattern = (parent / ".vantorel-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer, and it
        // creates the folder with mode 0700.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return make_error("cannot make a temporary folder in {}: {}", parent.string(),
                              std::strerror(errno));
        }
        return PrivateTemp(pattern);
    }
    // The source's path is cleared so that its destructor does nothing; otherwise the folder would
    // be removed while the new owner still uses it.
    PrivateTemp(PrivateTemp&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ~PrivateTemp() {
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code overload is used so that a failed removal is dropped instead of thrown
        // out of a destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit PrivateTemp(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

}  // namespace

fs::path desktop_thumbnail_dir() {
    return env_path("XDG_CACHE_HOME", ".cache") / "thumbnails" / "xx-large";
}

// The hash is taken over the URI and not the plain path, so the escaping done by file_uri affects
// the file name.
fs::path desktop_thumbnail_path(std::string_view uri) {
    gchar* md5 = g_compute_checksum_for_data(
        G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(uri.data()), uri.size());
    fs::path out = desktop_thumbnail_dir() / (std::string(md5) + ".png");
    g_free(md5);
    return out;
}

std::optional<std::map<std::string, std::string>> png_text_chunks(std::string_view png) {
    auto chunks = png_chunks(png);
    if (!chunks) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const Chunk& c : *chunks) {
        if (c.type != "tEXt") continue;
        const size_t nul = c.data.find('\0');
        if (nul == std::string_view::npos) continue;
        // emplace keeps the first value when a keyword occurs twice.
        out.emplace(std::string(c.data.substr(0, nul)), std::string(c.data.substr(nul + 1)));
    }
    return out;
}

Result<std::string> with_thumbnail_texts(std::string_view png, std::string_view uri,
                                         uint64_t mtime_s) {
    auto chunks = png_chunks(png);
    if (!chunks) return Error("the thumbnailer's output is not a PNG");
    std::string out(kPngSignature);
    for (const Chunk& c : *chunks) {
        if (c.type == "tEXt") {
            const std::string_view key = c.data.substr(0, c.data.find('\0'));
            if (key == kUriKey || key == kMTimeKey) continue;
        }
        out += c.whole;
        // png_chunks guarantees that IHDR comes first, and PNG requires it to stay there, so the
        // new texts go directly behind it.
        if (c.type == "IHDR") {
            out += text_chunk(kUriKey, uri);
            out += text_chunk(kMTimeKey, std::to_string(mtime_s));
        }
    }
    return out;
}

// A small state machine: `quoted` tells whether blanks split, and `has_arg` whether an argument
// has begun. Quoted and bare parts that touch are joined, so a"b c" gives the one argument "ab c".
// Outside quotes a backslash is an ordinary character.
Result<std::vector<std::string>> split_exec_line(std::string_view exec) {
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false, has_arg = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1]) != nullptr) {
                cur += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t') {
            // Testing has_arg and not cur.empty() keeps an explicit "" as an empty argument, while
            // a run of blanks adds none.
            if (has_arg) args.push_back(std::move(cur));
            cur.clear();
            has_arg = false;
        } else if (c == '"') {
            quoted = true;
            has_arg = true;
        } else {
            cur += c;
            has_arg = true;
        }
    }
    if (quoted) return Error("unterminated quote in the thumbnailer's Exec line");
    if (has_arg) args.push_back(std::move(cur));
    if (args.empty()) return Error("empty Exec line");
    return args;
}

std::optional<ThumbnailerEntry> find_thumbnailer(std::string_view mime) {
    for (const fs::path& dir : thumbnailer_dirs()) {
        std::error_code ec;
        std::vector<fs::path> files;
        // A missing folder sets `ec` and skips the loop. If reading fails midway, the files
        // gathered so far are still tried.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".thumbnailer") files.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the choice between several matching
        // entries repeatable.
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            if (auto e = read_entry(f, mime)) return e;
        }
    }
    return std::nullopt;
}

Result<fs::path> DesktopThumbnails::thumbnail(const fs::path& source) const {
    if (source.filename().empty()) return Error("bad path");
    VANTOREL_ASSIGN_OR_RETURN(std::string uri, file_uri(source));
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        return os_error(errno);
    }
    // Times before 1970 become 0, both in the stamp and in the comparison, so such files can still
    // match their cached PNG.
    const uint64_t mtime_s = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
    const fs::path dir = desktop_thumbnail_dir();
    VANTOREL_TRY(ensure_private_dir(dir.parent_path()));
    VANTOREL_TRY(ensure_private_dir(dir));
    const fs::path target = desktop_thumbnail_path(uri);

    // A PNG of any program counts while it names this URI and this modification time.
    if (auto png = read_file_bounded(target, kMaxThumbnailBytes); png.ok()) {
        if (auto texts = png_text_chunks(*png)) {
            auto u = texts->find(kUriKey);
            auto m = texts->find(kMTimeKey);
            if (u != texts->end() && m != texts->end() && u->second == uri &&
                m->second == std::to_string(mtime_s)) {
                return target;
            }
        }
    }

    const std::string mime = mime_type_of(source);
    auto entry = find_thumbnailer(mime);
    if (!entry) return make_error("no thumbnailer for {}", mime);
    // The line is split before the codes are expanded, so blanks or quotes in the source path
    // cannot break an argument apart.
    VANTOREL_ASSIGN_OR_RETURN(std::vector<std::string> exec, split_exec_line(entry->exec));
    // `temp` lives until this method returns, so the output can be read below and the folder is
    // removed on the error paths too.
    VANTOREL_ASSIGN_OR_RETURN(PrivateTemp temp, PrivateTemp::make(dir));
    const fs::path output = temp.path() / "thumbnail.png";
    std::vector<std::string> argv;
    for (const std::string& a : exec) argv.push_back(expand_codes(a, source.string(), uri, output));
    ChildOptions options;
    options.timeout = limit_;
    options.max_output = 4096;
    auto run = run_child(argv, options);
    if (!run.ok()) {
        // run_child ends a program only at its timeout.
        if (run.error().is(ErrorCode::cancelled))
            return Error(ErrorCode::cancelled, "thumbnailer timed out");
        return std::move(run).error();
    }
    // A PNG left behind counts whatever the exit status said.
    auto png = read_file_bounded(output, kMaxThumbnailBytes);
    if (!png.ok()) {
        return make_error("thumbnailer produced no thumbnail (status {})", run->exit_code);
    }
    // The stamp uses the time read before the program ran. If the source gets a different time in
    // seconds meanwhile, the next call sees a mismatch and makes the thumbnail again.
    VANTOREL_ASSIGN_OR_RETURN(std::string stamped, with_thumbnail_texts(*png, uri, mtime_s));
    VANTOREL_TRY(write_file_atomic(target, stamped, 0600));
    return target;
}

}  // namespace vantorel::previews
