/*
 * Keeps one running instance per folder by means of an exclusive file lock, and lets later starts
 * pass their arguments to it over a Unix socket. acquire either takes the lock, binds the socket
 * and starts a thread running serve, or finds the lock held and calls hand_off when it has a
 * message. The exchange is one JSON line answered by "ok". The lock must be taken before the
 * socket file is touched, because only its holder may replace that file.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/json.h"
#include "core/logging.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSingleInstanceLogTarget = "app_lib::single_instance";
constexpr size_t kMaxMessage = 256 * 1024;

Error sys_error(std::string_view what) {
    return make_error("{}: {}", what, std::strerror(errno));
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string s = path.string();
    // Equality is refused too, as the copy below needs one more byte for the terminating null.
    if (s.size() >= sizeof(addr.sun_path)) return make_error("socket path too long: {}", s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Reads until a line feed, EOF, the size limit or the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (out.size() < kMaxMessage) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever. Less than a millisecond left rounds to
        // 0 and also ends the read.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.find('\n') != std::string::npos) break;
    }
    // Drops whatever follows the first line feed. Without one, the partial text is returned and
    // the caller has to judge it.
    size_t nl = out.find('\n');
    if (nl != std::string::npos) out.resize(nl);
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would by
        // default end the process. A short send leaves the rest for the next round.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Status hand_off(const fs::path& socket_path, const InstanceMessage& message) {
    VANTOREL_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path));
    // The primary may hold the lock but not yet listen: retry for a short while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        // A new socket for each attempt, as the state of one after a failed connect is
        // unspecified.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return sys_error("cannot create socket");
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            Json j = {{"args", message.args}, {"cwd", message.cwd}};
            if (!write_all(fd.get(), dump_json(j) + "\n"))
                return Error("the running instance closed the connection");
            std::string reply = read_line(fd.get(), std::chrono::seconds(5));
            // The reply comes before the handler runs in the other process, so "ok" means the
            // message was read and parsed, not acted on.
            if (reply != "ok") return Error("the running instance did not accept the hand-off");
            return {};
        }
        if (std::chrono::steady_clock::now() > deadline)
            return sys_error("cannot reach the running instance");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Result<fs::path> SingleInstance::default_folder() {
    fs::path dir;
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        dir = fs::path(runtime) / "vantorel";
    } else {
        dir = fs::path("/tmp") / ("vantorel-" + std::to_string(::getuid()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return sys_error("cannot create " + dir.string());
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(dir.c_str(), &st) != 0) return sys_error("cannot inspect " + dir.string());
    // A folder planted by someone else (or a link) would let them answer for us.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return make_error("{} is not a folder owned by this user", dir.string());
    // Covers a folder that existed already: mode 0755 has 0055 in common with 0077 and is narrowed
    // to 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return sys_error("cannot make " + dir.string() + " private");
    return dir;
}

Result<std::variant<SingleInstance::Primary, SingleInstance::HandedOff>> SingleInstance::acquire(
    const fs::path& folder, const std::optional<InstanceMessage>& message, Handler handler) {
    fs::path lock_path = folder / "instance.lock";
    fs::path socket_path = folder / "instance.sock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return sys_error("cannot open " + lock_path.string());
    // The kernel drops the lock when its descriptor is closed, also on a crash, so the lock file
    // may stay on disk between runs.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return sys_error("cannot lock " + lock_path.string());
        // Without a message the caller still gets HandedOff, though nothing was sent.
        if (message) VANTOREL_TRY(hand_off(socket_path, *message));
        return std::variant<Primary, HandedOff>(HandedOff{});
    }
    // We hold the lock, so any socket file left behind is stale.
    ::unlink(socket_path.c_str());
    VANTOREL_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path));
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return sys_error("cannot create socket");
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return sys_error("cannot bind " + socket_path.string());
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener.get(), 8) != 0) return sys_error("cannot listen");
    std::unique_ptr<SingleInstance> self(
        new SingleInstance(std::move(lock), std::move(listener), socket_path, std::move(handler)));
    return std::variant<Primary, HandedOff>(Primary{std::move(self)});
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listener, fs::path socket_path,
                               Handler handler)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
}

// Must not run on the serving thread, which cannot join itself. The join can take a while when a
// client is being read or the handler is at work. The socket file is removed before lock_ is
// released, so a successor's socket is not hit.
SingleInstance::~SingleInstance() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof(one));
    (void)ignored;
    thread_.join();
    ::unlink(socket_path_.c_str());
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listener, so a stop wins over a waiting connection. The eventfd is not
        // read, because the loop ends here.
        if (fds[1].revents != 0) return;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) continue;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::getuid()) {
            VLOG_WARN(kSingleInstanceLogTarget,
                      "[Vantorel] refused a single-instance connection from uid {}",
                      static_cast<long>(cred.uid));
            continue;
        }
        std::string line = read_line(conn.get(), std::chrono::seconds(5));
        auto parsed = parse_json(line, "single-instance message");
        if (!parsed.ok() || !parsed->is_object()) {
            VLOG_WARN(kSingleInstanceLogTarget,
                      "[Vantorel] ignored a malformed single-instance message");
            continue;
        }
        InstanceMessage msg;
        try {
            msg.args = parsed->value("args", std::vector<std::string>{});
            msg.cwd = parsed->value("cwd", std::string());
        } catch (const std::exception&) {
            VLOG_WARN(kSingleInstanceLogTarget,
                      "[Vantorel] ignored a malformed single-instance message");
            continue;
        }
        // Answered first, so a slow handler does not use up the client's five seconds. The handler
        // runs on this thread and holds back further connections until it returns.
        write_all(conn.get(), "ok\n");
        if (handler_) handler_(msg);
    }
}

}  // namespace vantorel
