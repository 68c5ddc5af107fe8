// The self-updater against a loopback feed with keys made here: version order, what the feed
// may answer (newer, equal, older, 204, bad JSON, too large), a good package installed over
// a temporary "executable" with its progress, every way a package is refused leaving that
// executable byte for byte, and the restart's exec.
#include "app/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/update_signature.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(UpdaterVersions, CompareInSemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // A leading v and a +build suffix do not count. Numbers compare as numbers, so 1.10.0 is above
    // 1.9.9 and beta.2 below beta.10. A numeric pre-release part ranks below a word, so
    // 2.0.0-alpha is above 2.0.0-1. When one pre-release begins the other, as rc.1 does rc.1.1,
    // the shorter is lower.
    const Case cases[] = {
        {"1.3.4", "1.3.3", 1},         {"1.3.3", "1.3.3", 0},
        {"v1.3.3", "1.3.3", 0},        {"1.10.0", "1.9.9", 1},
        {"2.0.0-beta.1", "2.0.0", -1}, {"2.0.0-beta.2", "2.0.0-beta.10", -1},
        {"2.0.0-alpha", "2.0.0-1", 1}, {"2.0.0-rc.1", "2.0.0-rc.1.1", -1},
        {"1.3.3+build.7", "1.3.3", 0}, {"0.9.0", "1.3.3", -1},
    };
    for (const Case& c : cases) {
        auto r = compare_versions(c.a, c.b);
        ASSERT_TRUE(r.ok()) << c.a;
        EXPECT_EQ(*r < 0 ? -1 : *r > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    // Too few or too many parts, a letter for a number, an empty text, an empty pre-release and an
    // empty part give an error rather than an order.
    for (const char* bad : {"1.3", "1.3.3.1", "1.x.3", "", "1.3.3-", "1..3"})
        EXPECT_FALSE(compare_versions(bad, "1.3.3").ok()) << bad;
}

// A feed and a package on 127.0.0.1; what it answers can be changed between requests.
class LoopbackFeed {
  public:
    LoopbackFeed() {
        // The port is bound before the listener thread starts, so base() is right from the end of
        // the constructor. The handlers capture `this` and run on the server's threads, which is
        // why each takes the mutex.
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = feed_status_;
            if (feed_status_ != 204) res.set_content(feed_body_, "application/json");
        });
        server_.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(served_package_, "application/octet-stream");
        });
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the listener runs would be lost and the join below would wait forever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackFeed() {
        // Stopping makes listen_after_bind return and so ends the thread; joining first would wait
        // forever.
        server_.stop();
        listener_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A feed offering `package` as `version`, signed by `key`; the server sends `served`.
    void offer(const std::string& version, const std::string& package, const UpdateSigningKey& key,
               std::optional<std::string> served = std::nullopt) {
        // The signature is made over `package` even when `served` differs. That is how a test gets
        // a feed signed for one package while the server delivers altered or shortened bytes.
        Json feed = {{"version", version},
                     {"pub_date", "2026-03-01T12:00:00Z"},
                     {"notes", "Faster search."},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", base() + "/package"},
                         {"signature", key.sign_base64(package, "file:vantorel")}}}}}};
        std::lock_guard lock(mutex_);
        feed_status_ = 200;
        feed_body_ = feed.dump();
        served_package_ = served.value_or(package);
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        feed_status_ = status;
        feed_body_ = std::move(body);
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
    std::mutex mutex_;
    int feed_status_ = 204;       // guarded by mutex_
    std::string feed_body_;       // guarded by mutex_
    std::string served_package_;  // guarded by mutex_
};

// Each test gets its own folder, feed and freshly generated key pair. The paths are built from
// `tmp`, which therefore has to be declared before them. `updates` is not created here, so a
// download starts without that folder.
struct UpdaterTest : ::testing::Test {
    TempDir tmp;
    LoopbackFeed feed;
    UpdateSigningKey key = UpdateSigningKey::generate();
    fs::path bin = tmp / "bin";
    fs::path exe = bin / "vantorel";
    fs::path updates = tmp / "data" / "updates";
    const std::string old_program = "#!/bin/sh\necho old\n";
    // It has 300019 bytes: 19 of script and 300000 of filler, well above the 4096-byte limit and
    // the 1000-byte cut used below.
    const std::string new_program = std::string("#!/bin/sh\necho new\n") + std::string(300000, 'x');

    UpdaterTest() {
        fs::create_directories(bin);
        write_file(exe, old_program);
        ::chmod(exe.c_str(), 0755);
    }

    UpdaterOptions options(const std::string& pubkey) {
        UpdaterOptions o;
        // The updater fills the three placeholders, with these options as linux, x86_64 and 1.3.3.
        // The first two, joined with a dash, are also the key under "platforms" that offer()
        // writes.
        o.endpoint = feed.base() + "/feed?platform={{target}}-{{arch}}&v={{current_version}}";
        o.pubkey = pubkey;
        o.current_version = "1.3.3";
        o.arch = "x86_64";
        o.executable = exe;
        o.updates_dir = updates;
        return o;
    }
    size_t files_in_updates() {
        std::error_code ec;
        if (!fs::exists(updates, ec)) return 0;
        return std::distance(fs::directory_iterator(updates), fs::directory_iterator());
    }
};

TEST_F(UpdaterTest, TheFeedAddressIsFilledIn) {
    Updater u(options(key.public_key_base64()));
    EXPECT_EQ(u.feed_url(), feed.base() + "/feed?platform=linux-x86_64&v=1.3.3");
    EXPECT_EQ(u.platform(), "linux-x86_64");
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
    Updater u(options(key.public_key_base64()));
    struct Case {
        std::string version;
        bool offered;
    };
    // The installed version is 1.3.3, so an equal or older one gives a successful null. The
    // pre-release 1.4.0-beta.1 is offered, since its 1.4.0 already ranks above 1.3.3.
    for (const Case& c : {Case{"1.3.4", true}, Case{"1.3.3", false}, Case{"1.2.9", false},
                          Case{"1.4.0-beta.1", true}}) {
        feed.offer(c.version, new_program, key);
        auto r = u.check();
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(!r->is_null(), c.offered) << c.version;
    }
    feed.offer("2.0.0", new_program, key);
    Json offer = *u.check();
    EXPECT_EQ(offer["available"], true);
    EXPECT_EQ(offer["currentVersion"], "1.3.3");
    EXPECT_EQ(offer["version"], "2.0.0");
    EXPECT_EQ(offer["date"], "2026-03-01T12:00:00Z");
    EXPECT_EQ(offer["body"], "Faster search.");
    EXPECT_EQ(offer["rawJson"]["platforms"]["linux-x86_64"]["url"], feed.base() + "/package");
    EXPECT_TRUE(offer["rid"].is_number_unsigned());
}

TEST_F(UpdaterTest, FeedAnswersThatAreNoUpdateOrNoFeed) {
    Updater u(options(key.public_key_base64()));
    feed.answer(204, "");
    EXPECT_TRUE(u.check()->is_null());
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Being valid JSON is not enough: an array gets the same text as broken JSON. The last body is
    // well formed and names a version, but its padding of 2 << 20 bytes, or 2 MiB, passes the 1
    // MiB limit.
    const std::vector<Case> cases = {
        {200, "{not json", "the update feed is not a JSON object"},
        {200, "[1, 2]", "the update feed is not a JSON object"},
        {200, R"({"notes": "x"})", "the update feed names no version"},
        {200, R"({"version": "one"})", "not a version: one"},
        {200, R"({"version": "9.0.0", "platforms": {"darwin-aarch64": {}}})",
         "the update feed has no package for linux-x86_64"},
        {500, "", "the update feed answered HTTP 500"},
        {200, R"({"version": "9.0.0", "pad": ")" + std::string(2 << 20, 'p') + R"("})",
         "the update feed is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        feed.answer(c.status, c.body);
        auto r = u.check();
        ASSERT_FALSE(r.ok()) << c.body.substr(0, 40);
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
}

TEST_F(UpdaterTest, AGoodPackageInstallsWithItsProgress) {
    UpdaterOptions o = options(key.public_key_base64());
    o.progress_every = std::chrono::milliseconds(0);
    Updater u(o);
    feed.offer("1.4.0", new_program, key);
    const uint64_t rid = (*u.check())["rid"].get<uint64_t>();
    std::vector<Json> records;
    ASSERT_TRUE(u.download_and_install(rid, [&](const Json& j) { records.push_back(j); }).ok());
    EXPECT_EQ(read_file(exe), new_program);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front(),
              (Json{{"rid", rid}, {"event", "Started"}, {"contentLength", new_program.size()}}));
    EXPECT_EQ(records.back(), (Json{{"rid", rid}, {"event", "Finished"}}));
    uint64_t sum = 0;
    // Skips Started and Finished. A chunkLength is what arrived since the previous record, not a
    // running total, so the lengths have to add up to the package's 300019 bytes.
    for (size_t i = 1; i + 1 < records.size(); ++i) {
        EXPECT_EQ(records[i]["event"], "Progress");
        sum += records[i]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, new_program.size());

    u.close(rid);
    EXPECT_EQ(files_in_updates(), 0u);
    EXPECT_FALSE(u.install(rid).ok());  // closed: nothing left to install
}

TEST_F(UpdaterTest, ProgressIsThrottled) {
    Updater u(options(key.public_key_base64()));  // at most one record every 100 ms
    feed.offer("1.4.0", new_program, key);
    const uint64_t rid = (*u.check())["rid"].get<uint64_t>();
    std::vector<Json> records;
    ASSERT_TRUE(u.download(rid, [&](const Json& j) { records.push_back(j); }).ok());
    // A quick loopback transfer: Started, what the last interval gathered, Finished.
    EXPECT_LE(records.size(), 4u);
    // Finished is not subject to the interval: it is sent even when the record before it is less
    // than 100 ms old.
    EXPECT_EQ(records.back()["event"], "Finished");
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheExecutableAlone) {
    std::string flipped = new_program;
    // Changes one bit in the middle of the filler, turning an x (0x78) into a y (0x79). The length
    // stays the same, so only a check of the content can notice.
    flipped[flipped.size() / 2] ^= 0x01;
    const UpdateSigningKey stranger = UpdateSigningKey::generate();
    struct Case {
        const char* what;
        std::string pubkey;
        std::optional<std::string> served;
        uint64_t limit;
        std::string error;
    };
    // The feed signs with `key` in each case; what varies is the key the updater holds, the bytes
    // sent or the limit. 512u << 20 is 512 MiB, far above the package, while 4096 is below its
    // 300019 bytes.
    const std::vector<Case> cases = {
        {"another key", stranger.public_key_base64(), std::nullopt, 512u << 20,
         "update signature check failed"},
        {"a flipped byte", key.public_key_base64(), flipped, 512u << 20,
         "update signature check failed"},
        {"a truncated body", key.public_key_base64(), new_program.substr(0, 1000), 512u << 20,
         "update signature check failed"},
        {"over the size limit", key.public_key_base64(), std::nullopt, 4096,
         "the update package is larger than"},
        {"a key that is none", "bm90IGEga2V5", std::nullopt, 512u << 20,
         "invalid update public key"},
    };
    for (const Case& c : cases) {
        UpdaterOptions o = options(c.pubkey);
        o.max_package_bytes = c.limit;
        Updater u(o);
        feed.offer("1.4.0", new_program, key, c.served);
        // The check succeeds even with the malformed key, so the refusal comes from the download
        // or install step.
        const uint64_t rid = (*u.check())["rid"].get<uint64_t>();
        Status st = u.download_and_install(rid, {});
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_NE(st.error().message().find(c.error), std::string::npos)
            << c.what << ": " << st.error().message();
        EXPECT_EQ(read_file(exe), old_program) << c.what;
        EXPECT_EQ(files_in_updates(), 0u) << c.what;  // the bytes are deleted
        EXPECT_FALSE(u.install(rid).ok()) << c.what;
    }
}

TEST_F(UpdaterTest, AnUnwritableFolderIsRefusedBeforeAnythingChanges) {
    Updater u(options(key.public_key_base64()));
    feed.offer("1.4.0", new_program, key);
    const uint64_t rid = (*u.check())["rid"].get<uint64_t>();
    ASSERT_TRUE(u.download(rid, {}).ok());
    const std::string expected = "cannot install the update: " + bin.string() + " is not writable";
    ::chmod(bin.c_str(), 0555);
    std::string message;
    if (::geteuid() != 0) {
        Status st = u.install(rid);
        message = st ? "installed" : st.error().message();
    } else {
        // Root writes anywhere: the install runs as an ordinary user in a child.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The child works on a copy of the updater, so its attempt leaves the parent's in-memory
        // record of the rid untouched. The message it builds is in its own memory too and comes
        // back through the pipe.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // Stays 1 unless the rights were dropped and the whole message was written. The child
            // leaves by _exit, which runs no destructors: it must not delete the temporary folder
            // that the parent still uses.
            int code = 1;
            // The group goes first, because after setuid the process no longer has the right to
            // change it.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                Status st = u.install(rid);
                const std::string m = st ? "installed" : st.error().message();
                code =
                    ::write(fds[1], m.data(), m.size()) == static_cast<ssize_t>(m.size()) ? 0 : 1;
            }
            ::_exit(code);
        }
        ::close(fds[1]);
        // The read returns 0, ending the loop, once no write end is open. The parent has closed
        // its own for that reason; the child's closes when it exits.
        char buf[512];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::chmod(bin.c_str(), 0755);
    EXPECT_EQ(message, expected);
    EXPECT_EQ(read_file(exe), old_program);
    // The package is still there for a later try.
    ASSERT_TRUE(u.install(rid).ok());
    EXPECT_EQ(read_file(exe), new_program);
}

TEST(UpdaterRestart, ExecsTheSameProgramWithTheSameArguments) {
    std::string path;
    std::vector<std::string> argv;
    Status st = exec_restart("/opt/vantorel/vantorel", {"vantorel", "--minimized"},
                             [&](const char* p, char* const args[]) {
                                 path = p;
                                 // The argument array of an exec ends in a null pointer. The loop
                                 // relies on that end and would run past the array without it.
                                 for (size_t i = 0; args[i] != nullptr; ++i)
                                     argv.push_back(args[i]);
                                 // A real exec returns only on failure, with -1 and errno set.
                                 // ENOENT is what the message checked below spells out.
                                 errno = ENOENT;
                                 return -1;
                             });
    EXPECT_EQ(path, "/opt/vantorel/vantorel");
    EXPECT_EQ(argv, (std::vector<std::string>{"vantorel", "--minimized"}));
    ASSERT_FALSE(st.ok());  // an exec that comes back has failed
    EXPECT_EQ(st.error().message(), "cannot restart: No such file or directory");
}

TEST(UpdateSignatures, KeysAndSignaturesParseAndMismatchesAreNamed) {
    const UpdateSigningKey key = UpdateSigningKey::generate();
    auto pub = parse_update_public_key(key.public_key_base64());
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    auto sig = parse_update_signature(key.sign_base64("package", "file:p"));
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(sig->trusted_comment, "file:p");
    // The hash must not depend on how the bytes are cut, since a download hands them over in
    // chunks of varying size.
    PackageHasher h;
    h.update("pack");
    h.update("age");  // in pieces, as it streams
    EXPECT_TRUE(verify_update_signature(*pub, *sig, h.finish()).ok());

    UpdateSignature altered = *sig;
    // The signature covers this comment as well as the package: with the same bytes, changing the
    // comment alone fails verification, and with the same text as a wrong package.
    altered.trusted_comment = "file:other";
    PackageHasher h2;
    h2.update("package");
    EXPECT_EQ(verify_update_signature(*pub, altered, h2.finish()).error().message(),
              kUpdateSignatureError);
    // The build's configured key is a key of this format.
    EXPECT_TRUE(parse_update_public_key(
                    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTc0OUEyMjI3NzY4NDU4NApS"
                    "V1NFUldoM0lxSkpWNGpPRDBQZlhLRmhaTkJrNGptVlhVamVPa0xhZ1B5dFMrYnlyRzE4Z0x3Rgo=")
                    .ok());
    // The base64 wrapping is well formed, but the text inside has just a comment line and a
    // signature line of three bytes, so it is refused.
    EXPECT_FALSE(parse_update_signature(base64_encode("untrusted comment: x\nAAAA\n")).ok());
}

}  // namespace
}  // namespace vantorel
