/*
 * Checks the hub download code from its smallest parts upwards: name validation, URL building, the
 * URL policy, the cache on disk, and finally the whole client against a fake server. The plain
 * tests call free functions or HubCache directly and need no server. The HubClientTest cases build
 * a client over a temporary cache directory, download through it, and then inspect the blobs, refs
 * and snapshots on disk instead of relying on the returned path alone. Server behaviour such as
 * stalls, corruption or redirects is set with set_transfer before the download it should affect.
 */
#include "ml/hub_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "fakes/fake_hub_server.h"
#include "ml/hub_cache.h"
#include "ml/hub_repo.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"

namespace vantorel::ml {
namespace {

namespace fs = std::filesystem;
using testing::FakeHubServer;
using testing::TempDir;

// The standard fixes the output sequence of mt19937, so the same seed gives the same bytes, and
// the same SHA-256, on every run. Each byte is the low eight bits of one draw.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Records what the client reports, in order.
struct ProgressLog final : DownloadProgress {
    // Takes only init and finish. Updates go into received instead, so an exact comparison of this
    // list does not depend on how many chunks a transfer used.
    std::vector<std::string> calls;
    uint64_t total = 0;
    // Grows across update calls and is not reset by init, so each download that is checked needs a
    // log of its own.
    uint64_t received = 0;
    void init(uint64_t size, const std::string& filename) override {
        calls.push_back("init " + filename);
        total = size;
    }
    // The argument is treated as an increment. A client that passed running totals would make
    // received overshoot the file size.
    void update(uint64_t bytes) override { received += bytes; }
    void finish() override { calls.push_back("finish"); }
};

TEST(HubRepo, RefusesNamesThatCouldLeaveTheCacheOrTheUrl) {
    struct Case {
        std::string id, revision, file;
        bool ok;
    };
    // Each refused row spoils one field and keeps the other two valid, so a failure points at the
    // rule for that field. The id "org--x/name" is refused because folder names join their parts
    // with "--": it would give models--org--x--name, the same folder as "org/x--name".
    const Case cases[] = {
        {"org/name", "main", "model.safetensors", true},
        {"name", "refs/pr/15", "onnx/model.onnx", true},
        {"org/name", "0123456789abcdef0123456789abcdef01234567", "a b.json", true},
        {"../name", "main", "f", false},
        {"org/..", "main", "f", false},
        {"org/name/extra", "main", "f", false},
        {"/org", "main", "f", false},
        {"org\\name", "main", "f", false},
        {"org--x/name", "main", "f", false},
        {"org/name", "../main", "f", false},
        {"org/name", "refs//pr", "f", false},
        {"org/name", "", "f", false},
        {"org/name", "main", "../escape", false},
        {"org/name", "main", "/etc/passwd", false},
        {"org/name", "main", "a/./b", false},
        {"org/name", "main", "a\\..\\b", false},
        {"org/name", "main", "line\nbreak", false},
        {"org/name", "main", "", false},
    };
    for (const auto& c : cases) {
        RepoRef repo{c.id, RepoType::Model, c.revision};
        bool ok = validate_repo(repo).ok() && validate_repo_file(c.file).ok();
        EXPECT_EQ(ok, c.ok) << c.id << " @ " << c.revision << " : " << c.file;
    }
}

// A slash in the revision becomes %2F, because the server has to see refs/pr/15 as a single path
// segment. Slashes in the file name stay as separators, and only the text between them is escaped.
TEST(HubRepo, ResolvePathEscapesRevisionAsOneSegmentAndFileBySegment) {
    EXPECT_EQ(resolve_url_path({"org/name", RepoType::Model, "refs/pr/15"}, "sub dir/f+1.bin"),
              "/org/name/resolve/refs%2Fpr%2F15/sub%20dir/f%2B1.bin");
    EXPECT_EQ(resolve_url_path({"org/data", RepoType::Dataset, "main"}, "x.json"),
              "/datasets/org/data/resolve/main/x.json");
    // The revision is not part of the folder name, so all revisions of a repository share one
    // folder and its blobs.
    EXPECT_EQ(repo_folder_name({"org/name", RepoType::Model, "main"}), "models--org--name");
    EXPECT_EQ(repo_folder_name({"solo", RepoType::Space, "main"}), "spaces--solo");
}

TEST(HttpClient, OnlyHttpsLeavesTheMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"https://models.example.org/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.9.9.9/x", true},
        {"http://localhost:1/x", true},
        {"http://[::1]:1/x", true},
        {"http://example.org/x", false},
        {"http://127.0.0.1.example.org/x", false},
        {"http://10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(check_url_allowed(url).ok(), ok) << url;
    // Both the query and the fragment are cut, since a signed blob URL carries its signature in
    // the query.
    EXPECT_EQ(url_for_messages("https://cdn/x/blob?X-Signature=secret#f"), "https://cdn/x/blob");
}

TEST(HubCache, EtagsAreNormalisedAndUnsafeOnesRefused) {
    EXPECT_EQ(normalize_etag("W/\"abc-1\"").value_or("?"), "abc-1");
    EXPECT_EQ(normalize_etag("\"0123abcd\"").value_or("?"), "0123abcd");
    // The normalised ETag becomes the name of a blob file, so separators, a leading dot and spaces
    // must not get through.
    for (const char* bad : {"", "\"\"", "\"../../x\"", "\"a/b\"", "\".hidden\"", "\"a b\""}) {
        EXPECT_FALSE(normalize_etag(bad).has_value()) << bad;
    }
}

TEST(HubCache, AFailedRenameKeepsTheCachedSnapshotAndRevision) {
    testing::TempDir dir;
    const RepoRef repo{"org/model", RepoType::Model, "main"};
    const std::string old_commit(40, 'a');
    const std::string new_commit(40, 'b');
    const std::string etag(64, 'c');
    {
        // Builds the good state through the ordinary file system. No blob is stored, so the link
        // made here dangles, which link_snapshot accepts.
        const HubCache cache(dir.path());
        ASSERT_TRUE(cache.write_ref(repo, old_commit).ok());
        ASSERT_TRUE(cache.link_snapshot(repo, old_commit, "config.json", etag).ok());
    }
    const fs::path link = HubCache(dir.path()).snapshot_path(repo, old_commit, "config.json");
    // read_symlink returns the text of the link without following it, so it works although the
    // target does not exist.
    const fs::path target = fs::read_symlink(link);

    testing::FaultyFileSystem faulty;
    faulty.fail_rename(true);
    const HubCache cache(dir.path(), faulty);
    EXPECT_FALSE(cache.write_ref(repo, new_commit).ok());
    EXPECT_EQ(cache.commit_for(repo).value_or("none"), old_commit);
    // Same commit and file name but another ETag, so the existing link would have to be replaced,
    // and that is the step the failing rename blocks.
    const auto relinked =
        cache.link_snapshot(repo, old_commit, "config.json", std::string(64, 'd'));
    ASSERT_FALSE(relinked.ok());
    EXPECT_NE(relinked.error().message().find("cannot link"), std::string::npos);
    EXPECT_EQ(fs::read_symlink(link), target);
    // Nothing half-made is left beside the link.
    size_t entries = 0;
    // The directory belongs to old_commit and held exactly the config.json link before. A leftover
    // temporary name would raise the count to 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(link.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// GoogleTest creates a new fixture object for each test, so no test sees another's cache or server
// settings. Members are destroyed in reverse order, the server before the directory.
class HubClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        weights = random_bytes(300 * 1024 + 7, 1);
        // The large flag selects the route: this file is fetched from a /cdn/ URL and its blob is
        // named by SHA-256, while the small ones are served directly.
        server.add_file("org/model", "model.safetensors", weights, /*large=*/true);
        server.add_file("org/model", "config.json", "{\"hidden\": 4}", /*large=*/false);
        server.add_file("org/model", "onnx/model.onnx", "nested", /*large=*/false);
        server.add_revision("org/model", "refs/pr/15");
        // The tests expect both main and refs/pr/15 to resolve to this one commit.
        commit = server.commit_of("org/model");
    }
    std::shared_ptr<HubClient> client(std::chrono::seconds stall = std::chrono::seconds(10)) {
        HttpOptions http;
        http.stall_timeout = stall;
        auto c = HubClient::build({server.endpoint(), dir.path() / "models", http});
        // ASSERT_TRUE cannot be used here, because it expands to a plain return and this function
        // returns a value.
        EXPECT_TRUE(c.ok()) << c.error().message();
        return c.value();
    }
    // Written out by hand instead of calling repo_folder_name, so a change to the cache layout
    // makes these tests fail.
    fs::path repo_dir() const { return dir.path() / "models" / "models--org--model"; }

    TempDir dir;
    FakeHubServer server;
    std::string weights;
    std::string commit;
    RepoRef repo{"org/model", RepoType::Model, "main"};
};

TEST_F(HubClientTest, DownloadFillsTheStandardCacheLayoutWithRelativeLinks) {
    ProgressLog progress;
    auto path = client()->download(repo, "model.safetensors", &progress);
    ASSERT_TRUE(path.ok()) << path.error().message();
    std::string sha = FakeHubServer::sha256_hex(weights);

    EXPECT_EQ(*path, repo_dir() / "snapshots" / commit / "model.safetensors");
    EXPECT_EQ(testing::read_file(*path), weights);
    EXPECT_EQ(testing::read_file(repo_dir() / "refs" / "main"), commit);
    // symlink_status does not follow links, so this shows that the blob itself is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(repo_dir() / "blobs" / sha)));
    EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / (sha + ".incomplete")));
    ASSERT_TRUE(fs::is_symlink(*path));
    // The target is relative to the link's own directory: from snapshots/<commit>, two steps up
    // reach the repository folder. Links of this form survive moving the whole cache.
    EXPECT_EQ(fs::read_symlink(*path), fs::path("../../blobs/" + sha));

    EXPECT_EQ(progress.calls, (std::vector<std::string>{"init model.safetensors", "finish"}));
    EXPECT_EQ(progress.total, weights.size());
    EXPECT_EQ(progress.received, weights.size());

    // A small file is served directly under its Git ETag; a nested one links one level up.
    auto nested = client()->download(repo, "onnx/model.onnx", nullptr);
    ASSERT_TRUE(nested.ok()) << nested.error().message();
    EXPECT_EQ(testing::read_file(*nested), "nested");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(fs::read_symlink(*nested).string().rfind("../../../blobs/", 0), 0u);
}

TEST_F(HubClientTest, GetServesTheCacheWithoutTheNetworkAndNamedRevisionsRecordTheirCommit) {
    auto c = client();
    RepoRef pr{"org/model", RepoType::Model, "refs/pr/15"};
    auto first = c->get(pr, "config.json");
    ASSERT_TRUE(first.ok()) << first.error().message();
    // On disk the slashes of the revision become directories below refs, hence the doubled "refs",
    // unlike in the URL, where they are escaped.
    EXPECT_EQ(testing::read_file(repo_dir() / "refs" / "refs" / "pr" / "15"), commit);

    // Drops the requests of the first get, so that an empty list afterwards proves the second one
    // never reached the server.
    server.clear_requests();
    auto again = c->get(pr, "config.json");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(server.requests().empty());

    // Asking by commit id needs no ref at all.
    RepoRef by_commit{"org/model", RepoType::Model, commit};
    EXPECT_EQ(c->cache().lookup(by_commit, "config.json").value_or("none"), *first);
    EXPECT_FALSE(c->cache().lookup(repo, "config.json").has_value());  // "main" never fetched
}

TEST_F(HubClientTest, StalledDownloadFailsAndTheNextOneResumesFromThePartialFile) {
    // Integer division: 307207 / 2 gives 153603 bytes before the stall.
    const uint64_t half = weights.size() / 2;
    FakeHubServer::Transfer stall;
    stall.stall_at = half;
    server.set_transfer(stall);
    auto c = client(std::chrono::seconds(1));
    auto failed = c->download(repo, "model.safetensors", nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("stalled"), std::string::npos)
        << failed.error().message();
    fs::path partial = repo_dir() / "blobs" / (FakeHubServer::sha256_hex(weights) + ".incomplete");
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), half);

    // The server must be back to normal before the retry, or the second transfer would stop at the
    // same byte.
    server.set_transfer({});
    server.release_stall();
    server.clear_requests();
    ProgressLog progress;
    auto path = c->download(repo, "model.safetensors", &progress);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(testing::read_file(*path), weights);
    EXPECT_EQ(progress.received, weights.size());  // the resumed part is counted once
    bool resumed = false;
    for (const auto& r : server.requests()) {
        // Other requests are skipped, as only the blob transfer has to resume. The range starts at
        // the first missing byte, "bytes=153603-", because offsets count from zero. The flag keeps
        // the test from passing when no such request was made.
        if (r.path.rfind("/cdn/", 0) == 0 && r.method == "GET") {
            EXPECT_EQ(r.range, "bytes=" + std::to_string(half) + "-");
            resumed = true;
        }
    }
    EXPECT_TRUE(resumed);
}

TEST_F(HubClientTest, HashMismatchIsRefusedAndLeavesNothingInTheCache) {
    FakeHubServer::Transfer corrupt;
    corrupt.corrupt = true;
    server.set_transfer(corrupt);
    ProgressLog progress;
    auto path = client()->download(repo, "model.safetensors", &progress);
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().message().find("SHA-256 mismatch for model.safetensors"),
              std::string::npos)
        << path.error().message();
    // Unlike after a stall, the partial file is removed too: resuming from corrupt bytes could
    // never produce the right hash.
    EXPECT_TRUE(fs::is_empty(repo_dir() / "blobs"));
    EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));
    // There is no "finish" entry, so a listener must not take init as a promise that finish will
    // follow.
    EXPECT_EQ(progress.calls, std::vector<std::string>{"init model.safetensors"});
}

TEST_F(HubClientTest, MissingFilesAndRepositoriesReportTheHubsErrorCode) {
    auto c = client();
    auto missing = c->download(repo, "absent.bin", nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("EntryNotFound"), std::string::npos)
        << missing.error().message();
    // Here the repository itself is unknown, whereas above only the file was. Going through get
    // also shows that it passes the hub's error on.
    auto no_repo = c->get({"org/other", RepoType::Model, "main"}, "config.json");
    ASSERT_FALSE(no_repo.ok());
    EXPECT_NE(no_repo.error().message().find("RepositoryNotFound"), std::string::npos);
}

TEST_F(HubClientTest, PlainHttpOutsideLoopbackIsRefusedForEndpointAndRedirects) {
    auto bad = HubClient::build({"http://models.example.org", dir.path() / "m", {}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("only HTTPS"), std::string::npos);

    // The endpoint is checked in build, but a redirect target is known only once the server
    // answers, so the same rule has to be applied again during the download.
    FakeHubServer::Transfer elsewhere;
    elsewhere.redirect_base = "http://blobs.example.org";
    server.set_transfer(elsewhere);
    auto path = client()->download(repo, "model.safetensors", nullptr);
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().message().find("only HTTPS"), std::string::npos)
        << path.error().message();
    // The signed query of the blob URL stays out of the message.
    EXPECT_EQ(path.error().message().find("signature"), std::string::npos);
}

// A Location without scheme and host has to be resolved against the URL that was requested before
// it can be fetched.
TEST_F(HubClientTest, ARelativeBlobRedirectThatAnnouncesTheFileIsDownloadedFromThere) {
    FakeHubServer::Transfer relative;
    relative.redirect_base = "";  // Location: /cdn/<sha256>?...
    server.set_transfer(relative);
    auto path = client()->download(repo, "model.safetensors", nullptr);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(testing::read_file(*path), weights);
}

TEST_F(HubClientTest, CachedFilesAreFoundOfflineAfterTheServerIsGone) {
    fs::path path;
    {
        auto c = client();
        auto p = c->download(repo, "model.safetensors", nullptr);
        ASSERT_TRUE(p.ok()) << p.error().message();
        path = *p;
    }
    // This cache is given a directory and no endpoint, so lookup can answer only from what is on
    // disk.
    HubCache cache(dir.path() / "models");
    EXPECT_EQ(cache.lookup(repo, "model.safetensors").value_or("none"), path);
    // A snapshot entry whose blob is gone does not count as cached.
    fs::remove(repo_dir() / "blobs" / FakeHubServer::sha256_hex(weights));
    // The snapshot link still exists but now dangles, so lookup has to check the link's target and
    // not just the link.
    EXPECT_FALSE(cache.lookup(repo, "model.safetensors").has_value());
}

}  // namespace
}  // namespace vantorel::ml
