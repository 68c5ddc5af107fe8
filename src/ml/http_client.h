// A small libcurl client for the hub and the report service: HEAD requests that leave
// redirects to the caller, GET requests streamed into a callback, following redirects one hop
// at a time, and multipart form uploads from memory. Every URL,
// the first and each redirect target, must be HTTPS; plain HTTP is allowed only to loopback
// addresses (tests, a local mirror). Each call uses its own curl handle, so one client may be
// used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::ml {

struct HttpOptions {
    std::chrono::seconds connect_timeout{30};
    // A transfer that receives nothing for this long fails (and may be resumed later).
    std::chrono::seconds stall_timeout{60};
    int max_redirects = 10;
    std::string user_agent = "vantorel";
};

struct HttpResponse {
    long status = 0;
    std::string reason;                          // the status line's reason phrase
    std::map<std::string, std::string> headers;  // lower-case names; the last value wins
    std::string url;                             // the URL that gave this response
    std::optional<std::string> header(const std::string& lower_name) const;
};

// HTTPS, or HTTP to 127.0.0.0/8, ::1 or localhost.
Status check_url_allowed(std::string_view url);
// Whether the URL (HTTP or HTTPS) names 127.0.0.0/8, ::1 or localhost.
bool is_loopback_url(std::string_view url);
// The URL without its query and fragment, for messages (signed download URLs carry
// credentials in the query).
std::string url_for_messages(std::string_view url);
// `location` resolved against `base`.
Result<std::string> resolve_url(std::string_view base, std::string_view location);

// One part of a multipart/form-data body: a text field (no file name, no content type) or a
// file part with its name and, when set, its content type.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// A response with its whole body, whatever its status.
struct HttpReply {
    HttpResponse response;
    std::string body;
};

class HttpClient {
  public:
    explicit HttpClient(HttpOptions options);

    // One HEAD request; a redirect is returned as it is, not followed.
    Result<HttpResponse> head(const std::string& url, std::stop_token stop = {}) const;

    // Called once with the final (non-redirect) response's status and headers before any
    // body byte; an error stops the transfer and is returned.
    using OnResponse = std::function<Status(const HttpResponse&)>;
    // Called with each piece of a 2xx body; an error stops the transfer and is returned.
    using OnBody = std::function<Status(std::string_view)>;
    // GET, following redirects. `range_start` > 0 asks for the bytes from that offset on.
    // A 4xx/5xx response is returned as a response (its body is not passed on).
    Result<HttpResponse> get(const std::string& url, uint64_t range_start,
                             const OnResponse& on_response, const OnBody& on_body,
                             std::stop_token stop = {}) const;

    // One POST of a multipart/form-data body built from `parts` in order; redirects are not
    // followed. The whole request, reply included, must end within `request_timeout`.
    Result<HttpReply> post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                                     std::chrono::milliseconds request_timeout,
                                     std::stop_token stop = {}) const;

  private:
    const HttpOptions options_;
};

}  // namespace vantorel::ml
