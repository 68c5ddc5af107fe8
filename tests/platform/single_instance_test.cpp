/*
 * Checks that one process per folder becomes the primary and that a later launch hands its message
 * over and learns so. acquire() yields Primary or HandedOff, and messages reach the handler given
 * by the primary, which an Inbox collects. Some tests fork, since the rule is between processes;
 * the child reports through its exit code, because a failed assertion there would not reach the
 * parent's results.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Collects messages from a handler that runs while the test thread waits, hence the mutex around
// the list.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<InstanceMessage> messages;
    // Returns false on timeout, so a short wait for one message too many also shows that nothing
    // more came. The predicate covers messages that arrived before the wait began.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return messages.size() >= n; });
    }
    // The handler keeps a pointer to this Inbox, so the Inbox is declared before the instance that
    // uses it and is destroyed after it.
    SingleInstance::Handler handler() {
        return [this](const InstanceMessage& msg) {
            std::lock_guard lock(m);
            messages.push_back(msg);
            cv.notify_all();
        };
    }
};

TEST(SingleInstance, SecondLaunchHandsOverItsArgumentsToTheFirst) {
    TempDir dir;
    Inbox inbox;
    auto first = SingleInstance::acquire(dir.path(), {}, inbox.handler());
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_TRUE(std::holds_alternative<SingleInstance::Primary>(*first));

    // The second launch runs in another process, as it would for real. One without a message
    // (an audit launch) learns that another instance runs and sends nothing.
    pid_t pid = fork();
    // The child leaves by _exit on each path: it must neither run on into the remaining tests nor
    // destroy its copies of the parent's folder and instance. Code 4 means the silent launch went
    // wrong, 3 the hand-over.
    if (pid == 0) {
        auto silent = SingleInstance::acquire(dir.path(), std::nullopt, nullptr);
        if (!silent.ok() || !std::holds_alternative<SingleInstance::HandedOff>(*silent)) _exit(4);
        auto second = SingleInstance::acquire(
            dir.path(), InstanceMessage{{"--search", "quarterly report"}, "/home/someone"},
            nullptr);
        _exit(second.ok() && std::holds_alternative<SingleInstance::HandedOff>(*second) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    // A second message would mean that the silent launch had sent something.
    ASSERT_FALSE(inbox.wait_for(2, 200ms));
    EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"--search", "quarterly report"}));
    EXPECT_EQ(inbox.messages[0].cwd, "/home/someone");
}

TEST(SingleInstance, AfterThePrimaryEndsTheNextLaunchBecomesPrimary) {
    TempDir dir;
    {
        // The inner scope destroys the first instance before the folder is acquired again.
        auto first = SingleInstance::acquire(dir.path(), {}, nullptr);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(std::holds_alternative<SingleInstance::Primary>(*first));
    }
    auto again = SingleInstance::acquire(dir.path(), {}, nullptr);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Primary>(*again));
}

TEST(SingleInstance, RefusesAnotherUsersConnection) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    Inbox inbox;
    auto first = SingleInstance::acquire(dir.path(), {}, inbox.handler());
    ASSERT_TRUE(first.ok());
    auto& primary = std::get<SingleInstance::Primary>(*first);
    // Open the folder and socket to everyone so that only the credential check stands.
    chmod(dir.path().c_str(), 0777);
    chmod(primary.instance->socket_path().c_str(), 0777);
    pid_t pid = fork();
    if (pid == 0) {
        // If the user cannot be changed, the child would still be root, so that ends as a failure
        // and not as a refusal.
        if (setuid(65534) != 0) _exit(4);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = primary.instance->socket_path().string();
        memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        // Connecting has to work: a connection stopped earlier would say nothing about the
        // credential check.
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(5);
        const char msg[] = "{\"args\":[\"--evil\"],\"cwd\":\"/\"}\n";
        // The primary may already have closed a refused connection: no SIGPIPE, and a
        // failed send counts as refused too.
        if (send(fd, msg, sizeof(msg) - 1, MSG_NOSIGNAL) < 0) _exit(0);
        char reply[8] = {0};
        // End of file (0) and an error (-1) both count as refused; only received bytes fail the
        // test.
        ssize_t n = read(fd, reply, sizeof(reply));
        _exit(n > 0 ? 1 : 0);  // a refused peer gets no "ok"
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The missing reply is not enough: the message must not have reached the handler either.
    EXPECT_FALSE(inbox.wait_for(1, 300ms));
}

TEST(SingleInstance, DefaultFolderIsPrivateAndOwned) {
    TempDir dir;
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    auto folder = SingleInstance::default_folder();
    // Restored before the assertions, since a failed ASSERT returns at once and would leave the
    // changed variable to later tests.
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    EXPECT_EQ(*folder, dir / "vantorel");
    struct stat st {};
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantorel
