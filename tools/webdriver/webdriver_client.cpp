/*
 * Runs a WebKitWebDriver process and speaks the WebDriver protocol to it over loopback HTTP.
 * Starting waits until the driver answers; opening a session stores the id that later paths are
 * built from; and the commands go through one request method that unwraps the reply or turns it
 * into an error. Waiting for the page is done by running a script repeatedly until it returns
 * true. The client owns the process: destroying it ends the session, the driver and the rest of
 * its process group.
 */
#include "tools/webdriver/webdriver_client.h"

#include <fcntl.h>
#include <glib.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/file_io.h"

// POSIX leaves the declaration of this variable to the program; the driver's environment is built
// from it.
extern char** environ;

namespace vantorel::webdriver {

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning so that the driver can bind the port itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is held in network byte order and has to be converted before it is printed into an
    // argument.
    return ntohs(addr.sin_port);
}

Result<std::unique_ptr<WebDriverClient>> WebDriverClient::start(
    const Env& env, const std::filesystem::path& output) {
    int port = free_port();
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        // Split at the first equals sign only, so "A=b=c" gives the name A and the value "b=c".
        // Entries without one are dropped.
        size_t eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Applied after the inherited variables, so the caller's values win. A variable can be
    // replaced this way but not removed.
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into the strings above, so they are taken only once that vector is
    // complete: growing it could move the strings. Both vectors must live until the spawn call
    // returns.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string port_arg = "--port=" + std::to_string(port);
    std::string bin = "WebKitWebDriver";
    char* argv[] = {bin.data(), port_arg.data(), nullptr};
    // A process group of its own: the browser it launches, and the browser's helpers, end
    // with it even when the driver is killed before it could stop them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child's own pid the group id, which is why the destructor can signal the
    // group as the negative pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Without an output path the child keeps the inherited streams. With one, both streams share a
    // single open file in append mode, so a second start adds to the log of the first.
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "WebKitWebDriver", &files, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // The spawn call returns its error number directly; the pid is meaningful only when that is
    // zero.
    if (rc != 0) return Error("cannot start WebKitWebDriver");
    // From here the client owns the process, so the timeout return below also ends it through the
    // destructor.
    std::unique_ptr<WebDriverClient> client(new WebDriverClient(pid, port));
    // Wait for the driver to listen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // Any failure counts as not ready yet. The short read timeout keeps one silent attempt
        // from using up the fifteen seconds.
        if (client->request("GET", "/status", Json(), std::chrono::seconds(1)).ok()) return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Error("WebKitWebDriver did not start listening");
}

WebDriverClient::WebDriverClient(pid_t pid, int port)
    : pid_(pid), http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    // One connection for every request rather than one each: a test makes hundreds of them
    // (polling the page), and the driver and the browser pick free loopback ports of their own
    // alongside.
    http_->set_keep_alive(true);
    // No read timeout is set here, since each request sets its own.
    http_->set_connection_timeout(5);
    http_->set_write_timeout(5);
}

WebDriverClient::~WebDriverClient() {
    // The session is deleted first, while the HTTP client and the driver still exist; its result
    // is ignored because a destructor has nobody to report to.
    if (!session_.empty()) (void)delete_session();
    http_.reset();
    ::kill(-pid_, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 50 && !reaped; ++i) {
        // With WNOHANG the call returns 0 while the driver still runs and its pid once it has been
        // collected. Fifty tries 100 ms apart give it about five seconds to end by itself.
        reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Whatever of the group is left (a browser that did not follow the session's end).
    ::kill(-pid_, SIGKILL);
    // Collects the killed driver so that no zombie remains. Skipped when it was already reaped, as
    // the pid is then no longer this process's child.
    if (!reaped) ::waitpid(pid_, nullptr, 0);
}

// The body is sent only with POST, which is also what any method other than GET and DELETE
// becomes.
Result<Json> WebDriverClient::request(const std::string& method, const std::string& path,
                                      const Json& body, std::chrono::seconds timeout) {
    // The setting stays on the shared HTTP client, so it is made anew for each call; otherwise a
    // long session start would lend its timeout to the next request.
    http_->set_read_timeout(static_cast<time_t>(timeout.count()));
    httplib::Result r = method == "GET" ? http_->Get(path.c_str())
                        : method == "DELETE"
                            ? http_->Delete(path.c_str())
                            : http_->Post(path.c_str(), dump_json(body), "application/json");
    // start_session looks for the words "no answer from the driver" in this message to decide on a
    // retry, so the two texts must change together.
    if (!r) return make_error("{} {}: no answer from the driver", method, path);
    // Parsed before the status is checked, so that the driver's own error details can go into the
    // message. A reply that is not JSON is reported as a parse error whatever its status.
    auto parsed = parse_json(r->body, "driver reply");
    if (!parsed.ok()) return std::move(parsed).error();
    if (r->status != 200) {
        return make_error("{} {}: HTTP {}: {}", method, path, r->status, dump_json(*parsed));
    }
    // The protocol wraps each result in a "value" member; a reply without one gives null.
    return parsed->contains("value") ? (*parsed)["value"] : Json();
}

Status WebDriverClient::new_session(const std::string& binary, const std::vector<std::string>& args,
                                    std::chrono::seconds timeout) {
    Json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    VANTOREL_ASSIGN_OR_RETURN(Json value, request("POST", "/session", caps, timeout));
    auto id = json_string(value, "sessionId");
    if (!id) return make_error("no session id in {}", dump_json(value));
    // Stored before the next request, because session_path builds its path from it.
    session_ = *id;
    // Tells the driver the script timeout this client already assumes, so that execute_async can
    // later skip the request when nothing changed. The protocol wants milliseconds: 10 s is sent
    // as 10000.
    VANTOREL_TRY(request("POST", session_path("/timeouts"),
                         Json{{"script", std::chrono::milliseconds(script_timeout_).count()}}));
    return {};
}

Status WebDriverClient::delete_session() {
    if (session_.empty()) return {};
    auto r = request("DELETE", session_path(""), Json());
    // Cleared before the result is looked at, so a failed delete is not tried again by the
    // destructor.
    session_.clear();
    if (!r.ok()) return std::move(r).error();
    return {};
}

Result<std::string> WebDriverClient::current_url() {
    VANTOREL_ASSIGN_OR_RETURN(Json v, request("GET", session_path("/url"), Json()));
    if (!v.is_string()) return Error("no URL");
    return v.get<std::string>();
}

Result<std::vector<std::string>> WebDriverClient::window_handles() {
    VANTOREL_ASSIGN_OR_RETURN(Json v, request("GET", session_path("/window/handles"), Json()));
    std::vector<std::string> out;
    for (const auto& h : v) out.push_back(h.get<std::string>());
    return out;
}

Status WebDriverClient::switch_to_window(const std::string& handle) {
    VANTOREL_TRY(request("POST", session_path("/window"), Json{{"handle", handle}}));
    return {};
}

// Returns the handle without making the new window current; the caller has to switch to it.
Result<std::string> WebDriverClient::new_window() {
    VANTOREL_ASSIGN_OR_RETURN(
        Json v, request("POST", session_path("/window/new"), Json{{"type", "window"}}));
    if (!v.contains("handle") || !v["handle"].is_string())
        return make_error("no window handle in {}", dump_json(v));
    return v["handle"].get<std::string>();
}

// The protocol passes its completion callback as the last argument, and the added first line names
// it done. The body must call it, and what it passes becomes the result.
Result<Json> WebDriverClient::execute_async(const std::string& body, std::chrono::seconds timeout) {
    if (timeout != script_timeout_) {
        VANTOREL_TRY(request("POST", session_path("/timeouts"),
                             Json{{"script", std::chrono::milliseconds(timeout).count()}}));
        // Remembered only after the driver accepted it, so a failed request is sent again by the
        // next call.
        script_timeout_ = timeout;
    }
    std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    // The HTTP wait is five seconds longer than the script's limit, so the driver's own timeout
    // error arrives before the connection gives up.
    return request("POST", session_path("/execute/async"),
                   Json{{"script", script}, {"args", Json::array()}},
                   timeout + std::chrono::seconds(5));
}

Result<Json> WebDriverClient::execute(const std::string& body) {
    return request("POST", session_path("/execute/sync"),
                   Json{{"script", body}, {"args", Json::array()}});
}

// Only a JSON true ends the wait; another value or a failed script counts as not yet, which
// carries it over a page that is still loading. The deadline is tested after the script, so even a
// zero timeout gives one attempt.
Status WebDriverClient::wait_until(const std::string& predicate_body,
                                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto v = execute(predicate_body);
        if (v.ok() && v->is_boolean() && v->get<bool>()) return {};
        // The last answer says whether the page answered false or never answered at all.
        if (std::chrono::steady_clock::now() > deadline)
            return make_error("timed out waiting for: {} (last answer: {})", predicate_body,
                              v.ok() ? dump_json(*v) : v.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The rest must start with a slash or be empty; the empty form names the session itself, as
// deleting it needs.
std::string WebDriverClient::session_path(const std::string& rest) const {
    return "/session/" + session_ + rest;
}

Status WebDriverClient::navigate(const std::string& url) {
    VANTOREL_TRY(request("POST", session_path("/url"), Json{{"url", url}}));
    return {};
}

Status WebDriverClient::refresh() {
    VANTOREL_TRY(request("POST", session_path("/refresh"), Json::object()));
    return {};
}

Status WebDriverClient::wait_for_selector(const std::string& selector,
                                          std::chrono::milliseconds timeout) {
    // dump_json turns the selector into a JavaScript string literal, so quotes inside it do not
    // break the script.
    return wait_until("return document.querySelector(" + dump_json(Json(selector)) + ") !== null;",
                      timeout);
}

// A missing element counts as false, so the wait also covers an element that appears later.
// innerText follows rendering, so text hidden by styles does not match.
Status WebDriverClient::wait_for_text(const std::string& text, std::chrono::milliseconds timeout,
                                      const std::string& within) {
    return wait_until("const el = document.querySelector(" + dump_json(Json(within)) +
                          "); return !!el && el.innerText.includes(" + dump_json(Json(text)) + ");",
                      timeout);
}

// The element reference is the value of the one key W3C names for it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

Result<std::string> WebDriverClient::find_element(const std::string& selector) {
    VANTOREL_ASSIGN_OR_RETURN(Json v,
                              request("POST", session_path("/element"),
                                      Json{{"using", "css selector"}, {"value", selector}}));
    if (!v.is_object() || !v.contains(kElementKey) || !v[kElementKey].is_string())
        return make_error("no element for {}: {}", selector, dump_json(v));
    return v[kElementKey].get<std::string>();
}

Status WebDriverClient::click(const std::string& element) {
    VANTOREL_TRY(request("POST", session_path("/element/" + element + "/click"), Json::object()));
    return {};
}

// Special keys travel inside the text as single code points, which is how Escape and Enter are
// sent.
Status WebDriverClient::send_keys(const std::string& element, const std::string& text) {
    VANTOREL_TRY(
        request("POST", session_path("/element/" + element + "/value"), Json{{"text", text}}));
    return {};
}

Status WebDriverClient::drag(const std::string& element, int dx, int dy, int steps) {
    // The pointer's state lasts across action calls until the actions are released, so each
    // step is its own call, and the page draws two frames between steps however slow it runs.
    auto perform = [this](Json moves) -> Status {
        const Json actions = {{"actions", Json::array({{{"type", "pointer"},
                                                        {"id", "mouse"},
                                                        {"parameters", {{"pointerType", "mouse"}}},
                                                        {"actions", std::move(moves)}}})}};
        VANTOREL_TRY(request("POST", session_path("/actions"), actions));
        VANTOREL_TRY(
            execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"));
        return {};
    };
    // Makes the first move relative to the element, so the offset 0, 0 is its centre and the press
    // lands on it. Later moves are relative to the pointer.
    const Json origin = {{kElementKey, element}};
    Status st =
        perform(Json::array({{{"type", "pointerMove"}, {"origin", origin}, {"x", 0}, {"y", 0}},
                             {{"type", "pointerDown"}, {"button", 0}}}));
    // At least one step, as the moves below divide by this number.
    steps = std::max(steps, 1);
    for (int i = 1; st.ok() && i <= steps; ++i) {
        // Each move is the difference of two rounded totals, so rounding never adds up: dx 10 in 3
        // steps moves 3, 3 and 4, which is exactly 10.
        st = perform(Json::array({{{"type", "pointerMove"},
                                   {"origin", "pointer"},
                                   {"duration", 0},
                                   {"x", dx * i / steps - dx * (i - 1) / steps},
                                   {"y", dy * i / steps - dy * (i - 1) / steps}}}));
    }
    if (st.ok()) st = perform(Json::array({{{"type", "pointerUp"}, {"button", 0}}}));
    // Released even after a failed step, so no button stays held for the next test.
    Status released = [&]() -> Status {
        VANTOREL_TRY(request("DELETE", session_path("/actions"), Json()));
        return {};
    }();
    // The first failed step is the more useful error, so it wins over the outcome of the release.
    return st.ok() ? released : st;
}

namespace {

// Switches between two faint shades so that each frame differs from the last. The loop checks
// whether its element is still in the page, so removing the element is all it takes to stop it.
constexpr const char* kShotFramesOn = R"JS(
    let d = document.getElementById('vn-shot-frames');
    if (!d) {
      d = document.createElement('div');
      d.id = 'vn-shot-frames';
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
      document.documentElement.appendChild(d);
    }
    let odd = false;
    const tick = () => {
      if (!d.isConnected) return;
      odd = !odd;
      d.style.background = odd ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0.008)';
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return true;
)JS";
constexpr const char* kShotFramesOff =
    "document.getElementById('vn-shot-frames')?.remove(); return true;";

}  // namespace

Status WebDriverClient::screenshot(const std::filesystem::path& path) {
    // Drawing without GL compositing, WebKit answers a screenshot after the page's next drawn
    // frame, and an idle page (no caret blinking, say) draws none. A pixel at the corner,
    // all but transparent, changes every frame while the shot is taken, and goes after it.
    (void)execute(kShotFramesOn);
    // The result is kept unexamined until the pixel has been removed; returning on an error here
    // would leave it changing in the page.
    auto shot = request("GET", session_path("/screenshot"), Json(), std::chrono::seconds(30));
    (void)execute(kShotFramesOff);
    VANTOREL_ASSIGN_OR_RETURN(Json v, std::move(shot));
    if (!v.is_string()) return Error("the driver sent no screenshot");
    gsize size = 0;
    guchar* bytes = g_base64_decode(v.get_ref<const std::string&>().c_str(), &size);
    // The length is passed explicitly because PNG data contains zero bytes. The string takes a
    // copy, so GLib's buffer can be freed right after.
    std::string png(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    // Compares the eight-byte PNG signature, so another kind of reply is never written under the
    // picture's name.
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return Error("the driver's screenshot is not a PNG");
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    return write_file_atomic(path, png, 0644);
}

// on_retry must hold a callable, since calling an empty std::function throws. It runs before the
// second attempt only.
Result<std::unique_ptr<WebDriverClient>> start_session(
    const Env& env, const std::string& binary, const std::vector<std::string>& args,
    const std::function<void(const std::string&)>& on_retry, const std::filesystem::path& output) {
    constexpr int kAttempts = 2;
    for (int attempt = 1;; ++attempt) {
        // The client lives for one round of the loop, so a failed one ends its driver and browser
        // before the next is started.
        VANTOREL_ASSIGN_OR_RETURN(auto client, WebDriverClient::start(env, output));
        auto st = client->new_session(binary, args);
        if (st.ok()) return client;
        // Only silence is retried: an answer that refuses the session is the application's.
        bool silent = st.error().message().find("no answer from the driver") != std::string::npos;
        // The last attempt returns its error even when it was silence, which is what ends the
        // otherwise endless loop.
        if (!silent || attempt == kAttempts) return std::move(st).error();
        on_retry(st.error().message());
    }
}

}  // namespace vantorel::webdriver
