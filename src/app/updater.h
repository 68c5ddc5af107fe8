// The self-updater: checks the configured feed, downloads the offered package into the
// private folder `updates` of the data folder while hashing it, installs it only when its
// signature matches the configured key (the package is the new executable, written over the
// running one atomically), and restarts the program. The feed is JSON {"version", "pub_date",
// "notes", "platforms": {"linux-x86_64": {"url", "signature"}}}; a 204 answer or a version that
// is not newer means no update. An offered update is a resource id (`rid`) until it is
// closed. Every request goes through the HTTPS client (HTTP only to loopback). All methods may
// be called from any thread; they block on the network and the disk, so callers run them off
// the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/http_client.h"

namespace vantorel {

// Semantic versions ("1.3.3", "2.0.0-beta.1", an optional leading "v"); negative, zero or
// positive as `a` is older than, equal to or newer than `b`. An error names a text that is
// not a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterOptions {
    // The feed address; "{{target}}", "{{arch}}" and "{{current_version}}" are filled in.
    std::string endpoint;
    // The Base64 text of the public-key file that verifies packages.
    std::string pubkey;
    std::string current_version;
    std::string target = "linux";
    std::string arch;  // empty: the machine's (uname)
    // The executable an install replaces, resolved when the program started.
    std::filesystem::path executable;
    // Where packages are downloaded; made mode 0700 when missing.
    std::filesystem::path updates_dir;
    uint64_t max_feed_bytes = uint64_t{1} << 20;
    uint64_t max_package_bytes = uint64_t{512} << 20;
    std::chrono::milliseconds progress_every{100};
    ml::HttpOptions http;
};

class Updater {
  public:
    // Receives the download's progress records: {"rid", "event": "Started", "contentLength"
    // (null when unknown)}, {"rid", "event": "Progress", "chunkLength"} (the bytes since the last
    // record, at most one every `progress_every`), {"rid", "event": "Finished"}.
    using Progress = std::function<void(const Json&)>;

    explicit Updater(UpdaterOptions options);

    // The feed address for this machine.
    std::string feed_url() const;
    // The feed's key of this machine's package: target "-" arch ("linux-x86_64").
    std::string platform() const;
    // Null, or {"rid", "available", "currentVersion", "version", "date", "body", "rawJson"}.
    // Errors: the feed's status, a feed over the size limit, JSON that is no feed, a version
    // that is no version, no package for this machine.
    Result<Json> check(std::stop_token stop = {});
    // Streams the package into the updates folder and checks its signature; a mismatch is
    // "update signature check failed" and the bytes are deleted.
    Status download(uint64_t rid, const Progress& progress, std::stop_token stop = {});
    // Replaces the executable with the downloaded package, checked once more as it is read.
    // "cannot install the update: DIR is not writable" leaves everything as it was.
    Status install(uint64_t rid);
    Status download_and_install(uint64_t rid, const Progress& progress, std::stop_token stop = {});
    // Forgets the update and deletes its downloaded package. An unknown id is no error.
    void close(uint64_t rid);

    // For the developer tool: where the downloaded package of `rid` lies, if it is there.
    std::optional<std::filesystem::path> package_path(uint64_t rid) const;

  private:
    struct Offer {
        std::string version;
        std::string url;
        std::string signature;
        std::optional<std::filesystem::path> package;  // once downloaded and checked
        bool busy = false;                             // a download or install is running
    };
    // The offer's copy, marked busy; errors for an unknown or busy id.
    Result<Offer> take(uint64_t rid);
    void put_back(uint64_t rid, std::optional<std::filesystem::path> package);

    const UpdaterOptions options_;
    const ml::HttpClient http_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Offer> offers_;  // guarded by mutex_
    uint64_t next_rid_ = 1;             // guarded by mutex_
};

// Replaces this process with `executable` started with `args` (args[0] included). Returns
// only on failure: "cannot restart: ...". `exec` is execv unless a test gives its own.
using ExecFunction = std::function<int(const char* path, char* const argv[])>;
Status exec_restart(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const ExecFunction& exec = {});

// The running executable's path (/proc/self/exe), for the options and the restart.
Result<std::filesystem::path> running_executable_path();

}  // namespace vantorel
