/*
 * Turns feed answers into numbered offers and carries each offer through download, verification,
 * install and restart. check() stores an Offer under a new rid; download() and install() borrow it
 * through take(), which marks it busy, and hand it back through put_back(). The offer map and the
 * rid counter are shared between threads under mutex_, which is held only for map access and never
 * across network or disk transfers. A package is hashed as it streams into a .part file, renamed
 * to .pkg once its signature verifies, and hashed again from its bytes when install() writes them
 * over the executable.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "app/update_signature.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/unique_fd.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdaterLogTarget = "app_lib::updater";
using SteadyClock = std::chrono::steady_clock;

// A parsed version whose core holds exactly three numbers once parse_version succeeds, which
// compare_versions relies on when it indexes 0 to 2.
struct Version {
    std::vector<uint64_t> core;           // major, minor, patch
    std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
};

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// parse_version depends on this to refuse doubled or trailing dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Takes "v1.2.3-rc.1+5" apart from the outside in: the "v" goes, then "+5", then "rc.1" is split
// off as the prerelease, leaving "1.2.3" as the core.
Result<Version> parse_version(std::string_view text) {
    std::string_view s = text;
    if (s.starts_with('v')) s.remove_prefix(1);
    // Build text is cut before the dash is looked for, so the dash in "1.0.0+a-b" does not start a
    // prerelease. What follows the plus is neither checked nor compared.
    if (const size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    std::string_view pre;
    // Only the first dash separates, so "1.0.0-x-y" has the single prerelease identifier "x-y".
    if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        if (pre.empty()) return make_error("not a version: {}", text);
    }
    Version v;
    const auto parts = split(s, '.');
    if (parts.size() != 3) return make_error("not a version: {}", text);
    for (std::string_view p : parts) {
        uint64_t n = 0;
        // Eighteen digits stay below 10^18, which fits a uint64_t, so the conversion cannot
        // overflow.
        if (!all_digits(p) || p.size() > 18 ||
            std::from_chars(p.data(), p.data() + p.size(), n).ec != std::errc())
            return make_error("not a version: {}", text);
        v.core.push_back(n);
    }
    if (!pre.empty())
        for (std::string_view id : split(pre, '.')) {
            if (id.empty()) return make_error("not a version: {}", text);
            v.prerelease.emplace_back(id);
        }
    return v;
}

// Prerelease identifiers: numbers compare as numbers and below words.
int compare_identifiers(const std::string& a, const std::string& b) {
    // Digit strings are compared by length first and as text only when equally long, which orders
    // numbers of any size without converting them: "2" is below "10" because it is shorter, and
    // "10" is below "12" as text.
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (na != nb) return na ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends. The placeholder must not be empty.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string machine_arch() {
    struct utsname u {};
    // When uname fails, the architecture falls back to x86_64 instead of leaving the feed address
    // and the platform key without one.
    if (::uname(&u) != 0) return "x86_64";
    return u.machine;
}

// A missing key and a value that is not a string both give an empty text, so callers need only one
// check for a required field.
std::string text_or_empty(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json text_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? Json(it->get<std::string>()) : Json(nullptr);
}

// Rounds down to whole mebibytes: a limit of 1.5 MiB reads "1 MiB".
std::string mib(uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

// Progress records, at most one "Progress" every `every`; the rest is handed on at the end.
class ProgressReporter {
  public:
    // The sink is kept by reference, so it must outlive the reporter. The interval is counted from
    // construction, not from the Started record.
    ProgressReporter(uint64_t rid, const Updater::Progress& sink, std::chrono::milliseconds every)
        : rid_(rid), sink_(sink), every_(every), last_(SteadyClock::now()) {}

    void started(std::optional<uint64_t> length) {
        Json j = record("Started");
        j["contentLength"] = length ? Json(*length) : Json(nullptr);
        send(j);
    }
    // Bytes add up until the interval has passed. With 100 ms and pieces arriving at 40, 80 and
    // 120 ms, the third call sends one record with the sum of all three.
    void chunk(size_t n) {
        pending_ += n;
        const auto now = SteadyClock::now();
        if (now - last_ < every_) return;
        flush();
        last_ = now;
    }
    void finished() {
        // Sends the bytes still waiting since the last record, so the chunk lengths add up to the
        // whole package before Finished goes out.
        flush();
        send(record("Finished"));
    }

  private:
    Json record(const char* event) const {
        Json j = Json::object();
        j["rid"] = rid_;
        j["event"] = event;
        return j;
    }
    void flush() {
        if (pending_ == 0) return;
        Json j = record("Progress");
        j["chunkLength"] = pending_;
        pending_ = 0;
        send(j);
    }
    void send(const Json& j) const {
        if (sink_) sink_(j);
    }

    const uint64_t rid_;
    const Updater::Progress& sink_;
    const std::chrono::milliseconds every_;
    SteadyClock::time_point last_;
    uint64_t pending_ = 0;
};

// write may accept only part of the bytes or be interrupted by a signal, so the loop drops what
// was accepted and goes on until nothing is left.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error("cannot write the update package: {}", std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

// Compares the numbers first, then the prereleases: 1.3.10 is newer than 1.3.3 because 10 is above
// 3, and 2.0.0 is newer than 2.0.0-beta.1. Either text failing to parse is an error, not an order.
Result<int> compare_versions(std::string_view a, std::string_view b) {
    VANTOREL_ASSIGN_OR_RETURN(Version va, parse_version(a));
    VANTOREL_ASSIGN_OR_RETURN(Version vb, parse_version(b));
    for (size_t i = 0; i < 3; ++i)
        if (va.core[i] != vb.core[i]) return va.core[i] < vb.core[i] ? -1 : 1;
    // A release is newer than its prereleases.
    if (va.prerelease.empty() || vb.prerelease.empty())
        return va.prerelease.empty() == vb.prerelease.empty() ? 0
                                                              : (va.prerelease.empty() ? 1 : -1);
    const size_t n = std::min(va.prerelease.size(), vb.prerelease.size());
    for (size_t i = 0; i < n; ++i)
        if (int c = compare_identifiers(va.prerelease[i], vb.prerelease[i]); c != 0) return c;
    // With all shared identifiers equal, the one with fewer is older: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    if (va.prerelease.size() == vb.prerelease.size()) return 0;
    return va.prerelease.size() < vb.prerelease.size() ? -1 : 1;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)), http_(options_.http) {}

std::string Updater::feed_url() const {
    const std::string arch = options_.arch.empty() ? machine_arch() : options_.arch;
    std::string url = replace_all(options_.endpoint, "{{target}}", options_.target);
    url = replace_all(std::move(url), "{{arch}}", arch);
    return replace_all(std::move(url), "{{current_version}}", options_.current_version);
}

std::string Updater::platform() const {
    return options_.target + "-" + (options_.arch.empty() ? machine_arch() : options_.arch);
}

// Every newer version found gets a fresh rid, even if an earlier check already offered the same
// one. Offers stay in the map until close() removes them.
Result<Json> Updater::check(std::stop_token stop) {
    const std::string url = feed_url();
    std::string body;
    const uint64_t limit = options_.max_feed_bytes;
    VANTOREL_ASSIGN_OR_RETURN(ml::HttpResponse response,
                              http_.get(
                                  url, 0, [](const ml::HttpResponse&) { return Status(); },
                                  [&body, limit](std::string_view piece) -> Status {
                                      if (body.size() + piece.size() > limit)
                                          return make_error("the update feed is larger than {}",
                                                            mib(limit));
                                      body.append(piece);
                                      return {};
                                  },
                                  stop));
    // 204 lies inside the accepted range below, so it has to be answered first, before its empty
    // body would be refused as JSON.
    if (response.status == 204) return Json(nullptr);
    if (response.status < 200 || response.status > 299)
        return make_error("the update feed answered HTTP {}", response.status);
    auto parsed = parse_json(body, "update feed");
    if (!parsed || !parsed->is_object()) return Error("the update feed is not a JSON object");
    const Json& feed = *parsed;
    const std::string version = text_or_empty(feed, "version");
    if (version.empty()) return Error("the update feed names no version");
    VANTOREL_ASSIGN_OR_RETURN(int order, compare_versions(version, options_.current_version));
    // An equal or older version ends here, before the platform entry is looked at, so a feed
    // without a package for this machine is an error only when its version is newer.
    if (order <= 0) return Json(nullptr);

    const std::string platform = this->platform();
    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform) ||
        !(*platforms)[platform].is_object())
        return make_error("the update feed has no package for {}", platform);
    const Json& entry = (*platforms)[platform];
    Offer offer;
    offer.version = version;
    offer.url = text_or_empty(entry, "url");
    offer.signature = text_or_empty(entry, "signature");
    if (offer.url.empty() || offer.signature.empty())
        return make_error("the update feed's package for {} has no url or signature", platform);
    // The address is checked before the offer is stored, so a refused one never gets a rid that
    // download() could use.
    VANTOREL_TRY(ml::check_url_allowed(offer.url));

    uint64_t rid = 0;
    {
        std::lock_guard lock(mutex_);
        rid = next_rid_++;
        offers_.emplace(rid, std::move(offer));
    }
    Json out = Json::object();
    out["rid"] = rid;
    out["available"] = true;
    out["currentVersion"] = options_.current_version;
    out["version"] = version;
    out["date"] = text_or_null(feed, "pub_date");
    out["body"] = text_or_null(feed, "notes");
    out["rawJson"] = feed;
    // The version comes from the feed, and parse_version accepts any characters inside a
    // prerelease identifier, hence the escaping for the log.
    VLOG_INFO(kUpdaterLogTarget, "[updater] version {} is offered (running {})",
              log_escape(version), options_.current_version);
    return out;
}

// Hands out a copy so the caller can work without the lock. The busy mark keeps a second download
// or install of the same rid out until put_back() clears it, so each successful take() needs
// exactly one put_back().
Result<Updater::Offer> Updater::take(uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return make_error("no update with id {}", rid);
    if (it->second.busy) return Error("the update is already being downloaded or installed");
    it->second.busy = true;
    return it->second;
}

// Stores `package` as the offer's new state, so a caller that changed nothing must pass back the
// path it was given; passing none forgets the package.
void Updater::put_back(uint64_t rid, std::optional<fs::path> package) {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) {
        // Closed while it ran: its package goes too.
        std::error_code ec;
        if (package) fs::remove(*package, ec);
        return;
    }
    it->second.busy = false;
    it->second.package = std::move(package);
}

Status Updater::download(uint64_t rid, const Progress& progress, std::stop_token stop) {
    VANTOREL_ASSIGN_OR_RETURN(Offer offer, take(rid));
    // An earlier download's package stays recorded unless this one succeeds, so a failed repeat
    // does not lose it.
    std::optional<fs::path> kept = offer.package;
    // Every return after take() goes through here; a plain return would leave the offer busy for
    // good.
    auto finish = [&](Status st) {
        put_back(rid, kept);
        return st;
    };
    auto key = parse_update_public_key(options_.pubkey);
    if (!key) return finish(key.error());
    auto signature = parse_update_signature(offer.signature);
    if (!signature) return finish(signature.error());
    if (Status st = ensure_private_dir(options_.updates_dir); !st) return finish(st);

    const fs::path part = options_.updates_dir / ("update-" + std::to_string(rid) + ".part");
    const fs::path done = options_.updates_dir / ("update-" + std::to_string(rid) + ".pkg");
    std::error_code ec;
    // Rids start again at 1 with each Updater, so an earlier run may have left a file of the same
    // name, and O_EXCL would then refuse to create it.
    fs::remove(part, ec);
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return finish(make_error("cannot create {}: {}", part.string(), std::strerror(errno)));

    PackageHasher hasher;
    ProgressReporter report(rid, progress, options_.progress_every);
    uint64_t received = 0;
    const uint64_t limit = options_.max_package_bytes;
    auto response = http_.get(
        offer.url, 0,
        [&](const ml::HttpResponse& r) -> Status {
            // Other statuses pass without a Started record, and the status check after the
            // transfer turns them into the error.
            if (r.status < 200 || r.status > 299) return Status();
            std::optional<uint64_t> length;
            if (auto text = r.header("content-length")) {
                uint64_t n = 0;
                if (std::from_chars(text->data(), text->data() + text->size(), n).ec == std::errc())
                    length = n;
            }
            // A declared length over the limit stops the transfer before any body is written. The
            // header may be absent or wrong, so the received bytes are counted against the limit
            // as well.
            if (length && *length > limit)
                return make_error("the update package is larger than {}", mib(limit));
            report.started(length);
            return {};
        },
        [&](std::string_view piece) -> Status {
            if (received + piece.size() > limit)
                return make_error("the update package is larger than {}", mib(limit));
            received += piece.size();
            hasher.update(piece);
            VANTOREL_TRY(write_all(fd.get(), piece));
            report.chunk(piece.size());
            return {};
        },
        stop);
    Status outcome;
    if (!response) {
        outcome = response.error();
    } else if (response->status < 200 || response->status > 299) {
        outcome = make_error("the update package answered HTTP {}", response->status);
    } else if (::fsync(fd.get()) != 0) {
        outcome = make_error("cannot write the update package: {}", std::strerror(errno));
    } else {
        // Reached only after fsync succeeded, so a file that gets the .pkg name has been both
        // flushed and verified.
        outcome = verify_update_signature(*key, *signature, hasher.finish());
    }
    fd.reset();
    if (!outcome) {
        fs::remove(part, ec);
        VLOG_WARN(kUpdaterLogTarget, "[updater] download of {} failed: {}",
                  log_escape(offer.version), outcome.error().message());
        return finish(outcome);
    }
    fs::rename(part, done, ec);
    if (ec) {
        fs::remove(part, ec);
        return finish(make_error("cannot keep the update package: {}", ec.message()));
    }
    report.finished();
    // Set only after the rename, so put_back() records a path that exists under its final name.
    kept = done;
    VLOG_INFO(kUpdaterLogTarget, "[updater] version {} downloaded and verified ({} bytes)",
              log_escape(offer.version), received);
    return finish({});
}

// Needs an earlier download() of the same rid. Apart from a failed signature check, errors keep
// the package recorded, so install can be tried again without another download.
Status Updater::install(uint64_t rid) {
    VANTOREL_ASSIGN_OR_RETURN(Offer offer, take(rid));
    std::optional<fs::path> kept = offer.package;
    auto finish = [&](Status st) {
        put_back(rid, kept);
        return st;
    };
    if (!offer.package) return finish(Error("the update has not been downloaded"));
    const fs::path dir = options_.executable.parent_path();
    // Asks about the folder rather than the file and uses the effective user id, before the
    // package is read into memory.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
        return finish(make_error("cannot install the update: {} is not writable", dir.string()));
    // Checked again as it is read: the bytes written are the bytes verified.
    auto bytes = read_file_bounded(*offer.package, options_.max_package_bytes);
    if (!bytes) return finish(bytes.error());
    auto key = parse_update_public_key(options_.pubkey);
    if (!key) return finish(key.error());
    auto signature = parse_update_signature(offer.signature);
    if (!signature) return finish(signature.error());
    PackageHasher hasher;
    hasher.update(*bytes);
    if (Status st = verify_update_signature(*key, *signature, hasher.finish()); !st) {
        std::error_code ec;
        // Bytes that no longer match are deleted and the path is forgotten, so the next install()
        // reports that nothing has been downloaded.
        fs::remove(*offer.package, ec);
        kept.reset();
        return finish(st);
    }
    if (Status st = write_file_atomic(options_.executable, *bytes, 0755); !st)
        return finish(st.error().context("cannot install the update"));
    VLOG_INFO(kUpdaterLogTarget, "[updater] version {} installed over {}; it runs after a restart",
              log_escape(offer.version), options_.executable.string());
    return finish({});
}

// Each half takes and returns the offer by itself; install() picks up the package path that
// download() put back.
Status Updater::download_and_install(uint64_t rid, const Progress& progress, std::stop_token stop) {
    VANTOREL_TRY(download(rid, progress, stop));
    return install(rid);
}

// A busy offer is erased without touching its file; the running call finds the rid gone in
// put_back() and deletes the package there.
void Updater::close(uint64_t rid) {
    std::optional<fs::path> package;
    {
        std::lock_guard lock(mutex_);
        auto it = offers_.find(rid);
        if (it == offers_.end()) return;
        // A running download or install puts its package back into nothing and removes it.
        if (!it->second.busy) package = it->second.package;
        offers_.erase(it);
    }
    std::error_code ec;
    if (package) fs::remove(*package, ec);
}

std::optional<fs::path> Updater::package_path(uint64_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::nullopt;
    return it->second.package;
}

Status exec_restart(const fs::path& executable, const std::vector<std::string>& args,
                    const ExecFunction& exec) {
    // execv wants mutable character pointers, so the arguments are copied. The copies must be
    // complete before their addresses are collected, since growing the vector could move them.
    std::vector<std::string> copies = args;
    if (copies.empty()) copies.push_back(executable.string());
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const int rc =
        exec ? exec(executable.c_str(), argv.data()) : ::execv(executable.c_str(), argv.data());
    (void)rc;
    // A successful execv does not return, so getting here means failure whatever the return code,
    // and errno holds the reason.
    return make_error("cannot restart: {}", std::strerror(errno));
}

Result<fs::path> running_executable_path() {
    std::error_code ec;
    // Linux adds " (deleted)" to this link's target once the running file has been unlinked or
    // replaced by a rename, so the path has to be read before an install.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("current_exe: {}", ec.message());
    return exe;
}

}  // namespace vantorel
