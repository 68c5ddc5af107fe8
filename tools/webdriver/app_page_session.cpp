#include "tools/webdriver/app_page_session.h"

#include <cstdlib>
#include <regex>

#include "core/file_io.h"

namespace vantorel::webdriver {

namespace {

namespace fs = std::filesystem;

// The application's output can grow large under the sanitizers; the console lines are read
// from at most this much of it.
constexpr uint64_t kMaxOutputBytes = 256ull << 20;

constexpr const char* kFactsScript = R"JS(
    const html = document.documentElement;
    const root = document.querySelector('[data-vn-page]');
    const texts = (selector) => Array.from(document.querySelectorAll(selector))
        .map((e) => (e.innerText || '').trim()).filter((t) => t !== '');
    const mark = performance.getEntriesByName('vn:first-view')[0];
    return {
        window: window.__VANTOREL_SHELL__ ? window.__VANTOREL_SHELL__.label : null,
        view: root ? root.getAttribute('data-vn-view') : null,
        theme: html.classList.contains('dark') ? 'dark'
             : html.classList.contains('light') ? 'light' : 'system',
        headings: texts('h1, h2, h3'),
        status: texts('[role="status"], [role="alert"]'),
        rows: document.querySelectorAll('[data-vn-result-row]').length,
        first_row: (() => {
            const row = document.querySelector('[data-vn-result-row="0"]');
            if (!row) return null;
            const name = row.querySelector('[data-vn-row-name]');
            return { filename: name ? name.innerText.trim() : null,
                     match_type: row.getAttribute('data-vn-match') };
        })(),
        first_view_ms: mark ? Math.round(mark.startTime) : null,
    };
)JS";

}  // namespace

Result<std::unique_ptr<AppPageSession>> AppPageSession::start(
    const AppPageOptions& options, const std::function<void(const std::string&)>& on_retry) {
    VANTOREL_TRY(ensure_private_dir(options.scratch));
    const fs::path runtime = options.scratch / "run";
    VANTOREL_TRY(ensure_private_dir(runtime));
    Env env = options.env;
    // A runtime folder of its own: the single-instance socket lives there, so this start
    // never hands its arguments to an application the user is running.
    env.emplace("XDG_RUNTIME_DIR", runtime.string());
    // Without a session bus, a start under a display would ask D-Bus to launch one for the
    // key store and wait for it for ever; a closed address sends the key to the key file at
    // once, as on any machine without a bus.
    if (!env.contains("DBUS_SESSION_BUS_ADDRESS") &&
        std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "no-bus").string();
    // The web view's own leaks at exit are not the application's.
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    if (options.offline) {
        const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
        for (const char* var :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY"})
            env[var] = dead;
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost";
    }

    std::unique_ptr<AppPageSession> session(new AppPageSession());
    session->output_ = options.scratch / "app-output.log";
    auto driver =
        start_session(env, options.binary.string(), {"--automation"}, on_retry, session->output_);
    if (!driver.ok()) {
        return make_error("{}\nThe application's output:\n{}", driver.error().message(),
                          session->output());
    }
    session->driver_ = std::move(driver).value();
    auto ready = session->driver_->wait_until(
        "return document.readyState === 'complete' && !!window.__VANTOREL_SHELL__;",
        std::chrono::seconds(30));
    if (!ready.ok()) return make_error("the first page never loaded: {}", ready.error().message());
    return session;
}

Status AppPageSession::wait_first_view(std::chrono::milliseconds timeout) {
    return driver_->wait_until("return performance.getEntriesByName('vn:first-view').length > 0;",
                               timeout);
}

Status AppPageSession::settle(std::chrono::milliseconds timeout) {
    // Looping animations (a pulse, a spinner) never end and do not count.
    auto ended = driver_->wait_until(
        "return document.getAnimations().every((a) => a.playState !== 'running' || "
        "a.effect?.getTiming().iterations === Infinity);",
        timeout);
    if (!ended.ok()) {
        // Name what still runs, so a failure says which element never comes to rest.
        auto running = driver_->execute(R"JS(
            return document.getAnimations()
                .filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)
                .map((a) => (a.animationName || a.transitionProperty || 'animation') + ' at ' +
                     Math.round(a.currentTime ?? -1) + ' ms on ' +
                     (a.effect?.target?.outerHTML || '').slice(0, 120))
                .concat(['page ' + document.visibilityState]);)JS");
        return make_error("{}; still running: {}", ended.error().message(),
                          running.ok() ? dump_json(*running) : running.error().message());
    }
    VANTOREL_TRY(driver_->execute_async(
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"));
    return {};
}

Result<Json> AppPageSession::page_facts() {
    return driver_->execute(kFactsScript);
}

std::string AppPageSession::output() const {
    auto text = read_file_bounded(output_, kMaxOutputBytes);
    return text.ok() ? *text : std::string();
}

std::vector<std::string> AppPageSession::console_errors() const {
    return console_errors_in(output());
}

std::vector<std::string> console_errors_in(const std::string& text) {
    // The web view writes each console message as one line: for a script error its address
    // and position, then "CONSOLE", the source for messages not from the console API ("JS",
    // "NETWORK", "SECURITY", ...), the level, and the message.
    auto word = [](std::string_view& rest) {
        const size_t space = rest.find(' ');
        const std::string_view w = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        return w;
    };
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const size_t console = line.find("CONSOLE ");
        if (console == std::string_view::npos) continue;
        std::string_view rest = line.substr(console + 8);
        const std::string_view first = word(rest);
        const bool level = first == "LOG" || first == "INFO" || first == "WARN" ||
                           first == "DEBUG" || first == "TRACE" || first == "TABLE";
        if (first == "ERROR" || (!level && word(rest) == "ERROR")) out.emplace_back(rest);
    }
    return out;
}

std::optional<std::string> unanswered_command(const std::string& message) {
    static const std::regex pattern(R"(Command ([a-z0-9_]+|plugin:[a-z_-]+\|[a-z_]+) not found)");
    std::smatch m;
    if (!std::regex_search(message, m, pattern)) return std::nullopt;
    return m[1].str();
}

}  // namespace vantorel::webdriver
