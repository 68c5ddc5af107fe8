/*
 * Answers hub downloads from memory over HTTP. A request for a resolve URL is matched to a
 * repository, revision and file; small files are sent directly, large ones redirect to a /cdn/ URL
 * named by their SHA-256, whose body is streamed piece by piece. The server's threads and the test
 * thread share the state in Impl under one mutex, and the condition variable wakes downloads that
 * wait in a stall or delay. Shutdown has to set the stopping flag before it joins the server
 * thread.
 */
#include "fakes/fake_hub_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vantorel::testing {

namespace {

std::string hex(const unsigned char* d, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[d[i] >> 4];
        out += kHex[d[i] & 0xF];
    }
    return out;
}

std::string digest(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
    return hex(out, len);
}

}  // namespace

struct FakeHubServer::Impl {
    struct File {
        std::string content;
        bool large = false;
        std::string sha256;
        std::string git_etag;
    };
    struct Repo {
        std::string commit;
        std::vector<std::string> revisions;
        std::map<std::string, File> files;
    };

    httplib::Server server;
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Repo> repos;  // guarded by mutex
    // The repository, made with its commit, "main" and the commit id as revisions.
    Repo& repo(const std::string& id) {
        // An empty commit marks a repository just created by this lookup. The id is hashed, so the
        // commit is the same in every run and doesn't change when files are added. The caller
        // holds the mutex.
        auto& r = repos[id];
        if (r.commit.empty()) {
            r.commit = digest(EVP_sha1(), "commit of " + id);
            r.revisions = {"main", r.commit};
        }
        return r;
    }

    std::map<std::string, std::string> blobs;  // sha256 -> content, guarded by mutex
    Transfer transfer;                         // guarded by mutex
    bool stall_released = false;               // guarded by mutex
    bool stopping = false;                     // guarded by mutex
    std::vector<Request> log;                  // guarded by mutex

    void record(const httplib::Request& req) {
        // The lock must be gone before the handler runs, since the handler locks the same mutex
        // and it isn't recursive.
        std::lock_guard lock(mutex);
        log.push_back({req.method, req.path, req.get_header_value("Range")});
    }

    // "/<repo>/resolve/<revision>/<file>" against the known repositories and revisions.
    bool resolve(const std::string& path, Repo** repo, const File** file) {
        // Returns false for an unknown repository or revision, and true with a null file when only
        // the file is missing. The pointers lead into the maps, so the caller keeps the mutex
        // while using them.
        for (auto& [id, r] : repos) {
            std::string prefix = "/" + id + "/resolve/";
            if (path.rfind(prefix, 0) != 0) continue;
            std::string rest = path.substr(prefix.size());
            for (const auto& rev : r.revisions) {
                // The slash keeps main from matching main2. For main/sub/a.bin the file name is
                // sub/a.bin.
                if (rest.rfind(rev + "/", 0) != 0) continue;
                auto it = r.files.find(rest.substr(rev.size() + 1));
                *repo = &r;
                *file = it == r.files.end() ? nullptr : &it->second;
                return true;
            }
        }
        return false;
    }

    void handle_resolve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        Repo* repo = nullptr;
        const File* file = nullptr;
        if (!resolve(req.path, &repo, &file)) {
            res.status = 404;
            res.set_header("X-Error-Code", "RepositoryNotFound");
            return;
        }
        if (file == nullptr) {
            res.status = 404;
            res.set_header("X-Error-Code", "EntryNotFound");
            res.set_header("X-Repo-Commit", repo->commit);
            return;
        }
        res.set_header("X-Repo-Commit", repo->commit);
        if (file->large) {
            res.status = 302;
            std::string base =
                transfer.redirect_base.value_or("http://127.0.0.1:" + std::to_string(port));
            res.set_header("Location", base + "/cdn/" + file->sha256 + "?signature=secret");
            res.set_header("X-Linked-Etag", "\"" + file->sha256 + "\"");
            res.set_header("X-Linked-Size", std::to_string(file->content.size()));
            res.set_header("ETag", "\"" + file->git_etag + "\"");
            return;
        }
        res.set_header("ETag", "\"" + file->git_etag + "\"");
        res.set_content(file->content, "application/octet-stream");
    }

    void handle_blob(const httplib::Request& req, httplib::Response& res) {
        std::string sha = req.matches[1];
        std::string content;
        {
            std::lock_guard lock(mutex);
            auto it = blobs.find(sha);
            if (it == blobs.end()) {
                res.status = 404;
                return;
            }
            content = it->second;
            // The change is made on the copy, so the stored blob stays intact. Of 10 bytes, index
            // 5 gets its lowest bit flipped; the length stays the same.
            if (transfer.corrupt && !content.empty()) content[content.size() / 2] ^= 0x01;
        }
        // The provider runs after this handler has returned, so it shares ownership of the body.
        auto body = std::make_shared<std::string>(std::move(content));
        // httplib serves the Range of a sized provider itself (206 with Content-Range) and
        // calls the provider with absolute offsets.
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                // A fresh copy for each piece lets set_transfer change a download that is already
                // running, and the write below happens without the lock.
                Transfer t;
                {
                    std::lock_guard lock(mutex);
                    t = transfer;
                }
                size_t n = t.chunk_bytes == 0 ? length : std::min(length, t.chunk_bytes);
                if (t.stall_at && offset >= *t.stall_at) {
                    std::unique_lock lock(mutex);
                    cv.wait(lock, [&] { return stopping || stall_released; });
                    if (stopping) return false;
                } else if (t.stall_at && offset + n > *t.stall_at) {
                    // Cuts the piece to end at the stall point. With stall_at 100 and pieces of 64
                    // bytes, the second piece shrinks to 36 and the next call, at offset 100,
                    // waits.
                    n = static_cast<size_t>(*t.stall_at - offset);
                }
                if (!sink.write(body->data() + offset, n)) return false;
                if (t.chunk_delay.count() > 0) {
                    std::unique_lock lock(mutex);
                    // Waiting on the condition variable instead of sleeping lets the destructor
                    // end a long delay early.
                    cv.wait_for(lock, t.chunk_delay, [&] { return stopping; });
                    if (stopping) return false;
                }
                return true;
            });
    }
};

FakeHubServer::FakeHubServer() : impl_(std::make_unique<Impl>()) {
    Impl* im = impl_.get();
    // Routes are tried in the order they are added, so this one has to come before the catch-all.
    im->server.Get(R"(/cdn/([0-9a-f]+))",
                   [im](const httplib::Request& req, httplib::Response& res) {
                       im->record(req);
                       im->handle_blob(req, res);
                   });
    im->server.Get(R"(/.*)", [im](const httplib::Request& req, httplib::Response& res) {
        im->record(req);
        im->handle_resolve(req, res);
    });
    // The system picks the port, and binding here makes it known before endpoint can be called.
    // Listening blocks, so it gets its own thread.
    im->port = im->server.bind_to_any_port("127.0.0.1");
    if (im->port <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
    im->thread = std::thread([im] { im->server.listen_after_bind(); });
    while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHubServer::~FakeHubServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set and announced before the stop, or a download waiting in a stall would keep its
        // worker busy and the join would hang.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHubServer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHubServer::sha256_hex(const std::string& bytes) {
    return digest(EVP_sha256(), bytes);
}

void FakeHubServer::add_file(const std::string& repo, const std::string& filename,
                             std::string content, bool large) {
    std::lock_guard lock(impl_->mutex);
    auto& r = impl_->repo(repo);
    Impl::File f;
    f.sha256 = digest(EVP_sha256(), content);
    // Git hashes a blob as the word blob, the size, a zero byte and the content, so hello is
    // hashed as blob 5, a zero byte, then hello.
    f.git_etag = digest(EVP_sha1(), "blob " + std::to_string(content.size()) + '\0' + content);
    f.large = large;
    if (large) impl_->blobs[f.sha256] = content;
    f.content = std::move(content);
    r.files[filename] = std::move(f);
}

void FakeHubServer::add_revision(const std::string& repo, const std::string& revision) {
    std::lock_guard lock(impl_->mutex);
    impl_->repo(repo).revisions.push_back(revision);
}

std::string FakeHubServer::commit_of(const std::string& repo) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->repos.find(repo);
    return it == impl_->repos.end() ? std::string() : it->second.commit;
}

void FakeHubServer::set_transfer(Transfer t) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->transfer = t;
        // A new transfer can stall again even after an earlier release. A download already waiting
        // needs release_stall or the server's end to go on.
        impl_->stall_released = false;
    }
    impl_->cv.notify_all();
}

void FakeHubServer::release_stall() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stall_released = true;
    }
    impl_->cv.notify_all();
}

std::vector<FakeHubServer::Request> FakeHubServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void FakeHubServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace vantorel::testing
