// A model hub on 127.0.0.1 for tests: serves repositories the way the hub's download
// protocol does (resolve URLs, the commit and ETag headers, a redirect from large files to a
// blob URL, range requests), with knobs for slow, stalled and corrupt transfers. Owned by one
// test; the server runs on its own threads and stops in the destructor. The knobs may be set
// from the test thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::testing {

class FakeHubServer {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::string range;  // the Range header, empty when absent
    };
    // How blob downloads behave.
    struct Transfer {
        size_t chunk_bytes = 0;  // 0: the whole body at once
        std::chrono::milliseconds chunk_delay{0};
        // Stop sending after this many bytes of the file (absolute offset) until the server
        // ends or `release_stall()` is called.
        std::optional<uint64_t> stall_at;
        bool corrupt = false;  // flip one byte of the body; the headers stay right
        // Where large files redirect to, instead of this server ("http://host:port"; empty
        // for a redirect relative to this server).
        std::optional<std::string> redirect_base;
    };

    FakeHubServer();
    ~FakeHubServer();
    FakeHubServer(const FakeHubServer&) = delete;
    FakeHubServer& operator=(const FakeHubServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string endpoint() const;

    // Adds a file to the repository's one commit. A large file is redirected to a blob URL
    // and announced with its SHA-256; a small one is served directly with a Git-style ETag.
    void add_file(const std::string& repo, const std::string& filename, std::string content,
                  bool large);
    // Another revision name (besides "main" and the commit id) that resolves to the commit.
    void add_revision(const std::string& repo, const std::string& revision);
    std::string commit_of(const std::string& repo) const;
    static std::string sha256_hex(const std::string& bytes);

    void set_transfer(Transfer t);
    void release_stall();

    std::vector<Request> requests() const;
    void clear_requests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::testing
