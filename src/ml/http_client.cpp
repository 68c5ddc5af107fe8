/*
 * Runs HTTP transfers through a libcurl that is loaded at run time, with one easy handle per
 * request. `head`, `get` and `post_multipart` all go through `perform`, which checks the URL, sets
 * the options and blocks until the transfer ends. While it blocks, libcurl calls `on_header`,
 * `on_write` and `on_progress`, which share one `Transfer` on `perform`'s stack and record there
 * the response, a caller's error or a stall. `curl_loaded()` must have succeeded before `curl()`
 * is used; the public functions that need libcurl see to this first, directly or through
 * `check_url_allowed`.
 */
#include "ml/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/shared_library.h"

namespace vantorel::ml {

namespace {

// libcurl is loaded on the first URL rather than linked: with its TLS, SSH, LDAP and
// Kerberos libraries it is some thirty libraries that every process would otherwise map and
// relocate at start, most of them never downloading anything. Its ABI (and so its file name)
// has been libcurl.so.4 since 2006.
constexpr const char* kLibraryName = "libcurl.so.4";

// A libcurl function has to be listed here before the code below can call it through `curl()`.
#define VANTOREL_CURL_SYMBOLS(X) \
    X(curl_global_init)          \
    X(curl_easy_init)            \
    X(curl_easy_cleanup)         \
    X(curl_easy_setopt)          \
    X(curl_easy_perform)         \
    X(curl_easy_getinfo)         \
    X(curl_easy_strerror)        \
    X(curl_slist_append)         \
    X(curl_slist_free_all)       \
    X(curl_url)                  \
    X(curl_url_cleanup)          \
    X(curl_url_set)              \
    X(curl_url_get)              \
    X(curl_url_strerror)         \
    X(curl_free)                 \
    X(curl_mime_init)            \
    X(curl_mime_free)            \
    X(curl_mime_addpart)         \
    X(curl_mime_name)            \
    X(curl_mime_data)            \
    X(curl_mime_filename)        \
    X(curl_mime_type)

VANTOREL_LIBRARY_TABLE(CurlApi, VANTOREL_CURL_SYMBOLS);

// Loaded and initialised once for the process; the error says why when it cannot be.
const Result<CurlApi>& curl_loaded() {
    // A function-local static, so concurrent first callers wait for a single initialisation. A
    // failure is kept as well: later calls return the same error without another attempt to load
    // the library.
    static const Result<CurlApi> api = []() -> Result<CurlApi> {
        VANTOREL_ASSIGN_OR_RETURN(CurlApi a, CurlApi::load(kLibraryName));
        if (a.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return Error("cannot initialise libcurl");
        return a;
    }();
    return api;
}

// The bound library, once curl_loaded() has succeeded.
const CurlApi& curl() {
    // Dereferences the result without a check, so a caller that skips `curl_loaded()` would read a
    // value that is not there when loading failed.
    return *curl_loaded();
}

// `unique_ptr` does not run its deleter on a null pointer, so these deleters call into libcurl
// only for objects that libcurl itself returned, which means the library is already loaded.
struct EasyDeleter {
    void operator()(CURL* h) const { curl().curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl().curl_url_cleanup(u); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl().curl_mime_free(m); }
};
// Strings that `curl_url_get` hands out belong to the caller and must go back through `curl_free`,
// not `free` or `delete`.
struct CurlStringDeleter {
    void operator()(char* s) const { curl().curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
    // which a plain `char` above 127 can have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into the argument, so it lives only as long as that text. Line ends are removed
// at the back only; a bare "\r\n" becomes empty, which is how `on_header` recognises the end of
// the headers.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

Result<std::string> url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    CURLUcode rc = curl().curl_url_get(u, part, &out, 0);
    if (rc != CURLUE_OK) return Error(curl().curl_url_strerror(rc));
    CurlString s(out);
    return std::string(s.get());
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 written as four decimal octets.
    int parts = 0;
    int first = -1;
    size_t i = 0;
    // `<=` lets an empty last piece be looked at: for "127.0.0.1." `i` ends up equal to the size,
    // `from_chars` finds no digits and the host is refused. An empty host fails the same way.
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        size_t end = dot == std::string::npos ? host.size() : dot;
        int v = -1;
        auto [p, ec] = std::from_chars(host.data() + i, host.data() + end, v);
        // The whole piece must be digits, hence the check that `p` reached the end; "1x" stops
        // early. `from_chars` accepts a minus sign, so negative values are ruled out separately.
        if (ec != std::errc() || p != host.data() + end || v < 0 || v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return parts == 4 && first == 127;
}

// The state one transfer's callbacks share. Lives on the stack of `perform`.
struct Transfer {
    CURL* handle = nullptr;
    HttpResponse response;
    // Borrowed from the caller of `perform`. Both the pointer and the `std::function` behind it
    // may be empty, and the callbacks test for each case.
    const HttpClient::OnResponse* on_response = nullptr;
    const HttpClient::OnBody* on_body = nullptr;
    // True once the headers of a 2xx response have ended; until then `on_write` drops what
    // arrives, unless `whole_body` is set.
    bool deliver = false;
    // Keep the body of every response, not only of a 2xx one (the upload's reply).
    std::string* whole_body = nullptr;
    // libcurl can only report that a callback failed, so the caller's own error is kept here for
    // `perform` to return.
    std::optional<Error> callback_error;
    std::stop_token stop;
    // Stall detection: curl's own low-speed check averages over several seconds, so a
    // transfer counts as stalled once no byte has arrived for `stall_timeout`.
    std::chrono::steady_clock::duration stall_timeout{};
    // -1 differs from any real byte count, so the first progress call counts as a change and
    // starts the stall clock.
    curl_off_t last_bytes = -1;
    std::chrono::steady_clock::time_point last_change{};
    bool stalled = false;
};

// libcurl calls this once per header line, status line and closing blank line included. The data
// is not null-terminated, so it is read through its length. Returning anything other than `n`
// makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        t->response.headers.clear();  // a new response (after 100 Continue, for example)
        t->deliver = false;
        // "HTTP/1.1 404 Not Found": the text after the code.
        const size_t code = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A
        // status line without a second space leaves the reason empty.
        const size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
        t->response.reason = text == std::string_view::npos
                                 ? std::string()
                                 : std::string(trim(line.substr(text + 1)));
        if (t->whole_body != nullptr) t->whole_body->clear();
        return n;
    }
    // The blank line comes before any body byte, so this is the last point where the caller can
    // still turn the response down without having received data. The status is read here because
    // `on_response` needs it before `perform` fills it in at the end.
    if (trim(line).empty()) {
        long code = 0;
        curl().curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        t->response.status = code;
        if (code >= 200 && code < 300) {
            t->deliver = true;
            if (t->on_response != nullptr && *t->on_response) {
                Status st = (*t->on_response)(t->response);
                if (!st.ok()) {
                    t->callback_error = std::move(st).error();
                    return 0;
                }
            }
        }
        return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers[lower_ascii(trim(line.substr(0, colon)))] =
            std::string(trim(line.substr(colon + 1)));
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Takes precedence over `deliver`, so the text of a 4xx or 5xx reply to an upload is kept too.
    if (t->whole_body != nullptr) {
        t->whole_body->append(data, n);
        return n;
    }
    // Reporting `n` for dropped bytes lets the transfer finish normally, so an error status
    // reaches the caller as a response.
    if (!t->deliver || t->on_body == nullptr || !*t->on_body) return n;  // redirect or error body
    Status st = (*t->on_body)(std::string_view(data, n));
    if (!st.ok()) {
        t->callback_error = std::move(st).error();
        return 0;
    }
    return n;
}

// A non-zero return makes libcurl end the transfer with `CURLE_ABORTED_BY_CALLBACK`. Cancellation
// is tested first and leaves `stalled` unset, which lets `perform` tell the two apart.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) return 1;
    auto now = std::chrono::steady_clock::now();
    // Bytes sent count as progress too, so a long upload is not taken for a stall.
    const curl_off_t moved = dlnow + ulnow;
    if (moved != t->last_bytes) {
        t->last_bytes = moved;
        t->last_change = now;
    } else if (now - t->last_change > t->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

// The lookup is exact and `on_header` stores names in lower case, so "Location" finds nothing
// where "location" does. A header present with an empty value gives an empty string, not
// `nullopt`.
std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

Status check_url_allowed(std::string_view url) {
    VANTOREL_TRY(curl_loaded());
    UrlHandle u(curl().curl_url());
    if (!u) return Error("out of memory");
    std::string s(url);
    if (curl().curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) {
        return make_error("invalid URL {}", url_for_messages(url));
    }
    VANTOREL_ASSIGN_OR_RETURN(std::string scheme, url_part(u.get(), CURLUPART_SCHEME));
    scheme = lower_ascii(scheme);
    if (scheme == "https") return {};
    // Plain HTTP to any other host falls through to the same refusal as a foreign scheme.
    if (scheme == "http") {
        VANTOREL_ASSIGN_OR_RETURN(std::string host, url_part(u.get(), CURLUPART_HOST));
        if (loopback_host(lower_ascii(host))) return {};
    }
    return make_error("refusing {}: only HTTPS addresses may be fetched", url_for_messages(url));
}

// Failures of any kind, including a library that cannot be loaded, read as false rather than as an
// error.
bool is_loopback_url(std::string_view url) {
    if (!curl_loaded().ok()) return false;
    UrlHandle u(curl().curl_url());
    if (!u) return false;
    std::string s(url);
    if (curl().curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!scheme.ok() || !host.ok()) return false;
    const std::string sc = lower_ascii(*scheme);
    return (sc == "http" || sc == "https") && loopback_host(lower_ascii(*host));
}

std::string url_for_messages(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

Result<std::string> resolve_url(std::string_view base, std::string_view location) {
    VANTOREL_TRY(curl_loaded());
    UrlHandle u(curl().curl_url());
    if (!u) return Error("out of memory");
    std::string b(base), l(location);
    if (curl().curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK ||
        curl().curl_url_set(u.get(), CURLUPART_URL, l.c_str(), 0) != CURLUE_OK) {
        return make_error("invalid redirect to {}", url_for_messages(location));
    }
    return url_part(u.get(), CURLUPART_URL);
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

namespace {

// What a POST adds to a transfer: its form, where the reply's body goes and the limit on
// the whole request.
struct PostSetup {
    const std::vector<FormPart>* parts = nullptr;
    std::string* body = nullptr;
    // Zero or less leaves the whole request without a time limit; the stall check still applies.
    std::chrono::milliseconds request_timeout{0};
};

Result<HttpResponse> perform(const HttpOptions& options, const std::string& url, bool head,
                             uint64_t range_start, const HttpClient::OnResponse* on_response,
                             const HttpClient::OnBody* on_body, std::stop_token stop,
                             const PostSetup* post = nullptr) {
    // Comes first because it also loads libcurl, which the `curl()` calls below rely on.
    VANTOREL_TRY(check_url_allowed(url));
    // Declared before the handle that uses it, so that it is freed after the handle.
    std::unique_ptr<curl_mime, MimeDeleter> form;
    EasyHandle h(curl().curl_easy_init());
    if (!h) return Error("cannot start an HTTP transfer");
    Transfer t;
    t.handle = h.get();
    t.on_response = on_response;
    t.on_body = on_body;
    t.stop = stop;
    t.stall_timeout = options.stall_timeout;
    t.last_change = std::chrono::steady_clock::now();
    // Asks for the body without compression, so that offsets in `range_start` count bytes of the
    // content itself.
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl().curl_slist_append(nullptr, "Accept-Encoding: identity"));
    char error_text[CURL_ERROR_SIZE] = {0};
    // An open-ended range: 100 becomes "100-", from byte 100 to the end.
    std::string range = std::to_string(range_start) + "-";

    curl().curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl().curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects come back as responses, so `get` can send the next address through
    // `check_url_allowed` before anything is fetched from it.
    curl().curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which does not work with transfers on several
    // threads.
    curl().curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl().curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_text);
    curl().curl_easy_setopt(h.get(), CURLOPT_USERAGENT, options.user_agent.c_str());
    curl().curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    // `curl_easy_setopt` is variadic and reads numeric options as `long`, hence the cast here and
    // the `L` suffixes.
    curl().curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT,
                            static_cast<long>(options.connect_timeout.count()));
    curl().curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl().curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
    curl().curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_write);
    curl().curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
    curl().curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
    // Progress reporting is off by default; without this `on_progress` would not run, and neither
    // cancellation nor stalls would be noticed.
    curl().curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    // Certificates and host names are checked (libcurl's defaults, stated here on purpose).
    curl().curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl().curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (head) curl().curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
    if (range_start > 0) curl().curl_easy_setopt(h.get(), CURLOPT_RANGE, range.c_str());
    if (post != nullptr) {
        form.reset(curl().curl_mime_init(h.get()));
        if (!form) return Error("cannot build the form");
        for (const FormPart& part : *post->parts) {
            curl_mimepart* p = curl().curl_mime_addpart(form.get());
            if (p == nullptr) return Error("cannot build the form");
            curl().curl_mime_name(p, part.name.c_str());
            // The size is passed explicitly, so data with zero bytes in it is sent whole.
            curl().curl_mime_data(p, part.data.data(), part.data.size());
            if (part.filename) curl().curl_mime_filename(p, part.filename->c_str());
            if (part.content_type) curl().curl_mime_type(p, part.content_type->c_str());
        }
        t.whole_body = post->body;
        curl().curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, form.get());
        if (post->request_timeout.count() > 0)
            curl().curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS,
                                    static_cast<long>(post->request_timeout.count()));
    }

    CURLcode rc = curl().curl_easy_perform(h.get());
    std::string shown = url_for_messages(url);
    // Tested before `rc`, since a callback that returned 0 shows up there only as a generic write
    // failure.
    if (t.callback_error) return std::move(*t.callback_error);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
        return make_error(
            "{}: stalled (nothing received for {} s)", shown,
            std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count());
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
        return make_error("{}: cancelled", shown);
    }
    if (rc != CURLE_OK) {
        return make_error("{}: {}", shown,
                          error_text[0] != 0 ? error_text : curl().curl_easy_strerror(rc));
    }
    // An HTTP error status is not a transfer failure: a 404 arrives here with `CURLE_OK` and is
    // returned as a response.
    long code = 0;
    curl().curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
    t.response.url = url;
    return std::move(t.response);
}

}  // namespace

Result<HttpReply> HttpClient::post_multipart(const std::string& url,
                                             const std::vector<FormPart>& parts,
                                             std::chrono::milliseconds request_timeout,
                                             std::stop_token stop) const {
    HttpReply reply;
    // `perform` fills `reply.body` through this pointer while the transfer runs, so `reply` has to
    // exist before the call.
    PostSetup post{&parts, &reply.body, request_timeout};
    VANTOREL_ASSIGN_OR_RETURN(reply.response,
                              perform(options_, url, false, 0, nullptr, nullptr, stop, &post));
    return reply;
}

Result<HttpResponse> HttpClient::head(const std::string& url, std::stop_token stop) const {
    return perform(options_, url, true, 0, nullptr, nullptr, stop);
}

Result<HttpResponse> HttpClient::get(const std::string& url, uint64_t range_start,
                                     const OnResponse& on_response, const OnBody& on_body,
                                     std::stop_token stop) const {
    std::string current = url;
    for (int hop = 0;; ++hop) {
        VANTOREL_ASSIGN_OR_RETURN(HttpResponse r, perform(options_, current, false, range_start,
                                                          &on_response, &on_body, stop));
        auto location = r.header("location");
        // A 3xx without a Location header, such as 304, is handed back as the final response.
        if (r.status < 300 || r.status >= 400 || !location) return r;
        // `hop` counts redirects already followed: with a limit of 10, the eleventh redirect is
        // the one that fails, and a limit of 0 refuses the first.
        if (hop >= options_.max_redirects) {
            return make_error("{}: too many redirects", url_for_messages(url));
        }
        // Resolved against the address that sent the redirect, not the original one. The next
        // round asks for the same `range_start`.
        VANTOREL_ASSIGN_OR_RETURN(current, resolve_url(current, *location));
    }
}

}  // namespace vantorel::ml
