// A stand-in for the report service on 127.0.0.1: accepts multipart POSTs at
// "/support/report", records each request's parts in order, and answers with a reply the
// owner sets (status, body, an optional delay to act out a stalled service). Owned by one test
// or one developer run; the server runs on its own threads and stops in the destructor, which
// also ends a delayed reply. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace httplib {
class Server;
}

namespace vantorel::tools {

class ReportServer {
  public:
    struct Reply {
        int status = 200;
        std::string body = R"({"thread_number":1,"status_token":"token-1"})";
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};
    };
    struct Part {
        std::string name;
        std::string filename;
        std::string content_type;
        std::string data;
    };
    struct Report {
        std::string path;
        std::string user_agent;
        std::vector<Part> parts;
        // {"meta", "parts": [{"name", "filename", "content_type", "bytes"}]}, the meta parsed.
        Json summary() const;
    };

    ReportServer();
    explicit ReportServer(Reply reply);
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    void set_reply(Reply reply);
    // Called on the server's thread with each report, before it is answered.
    void on_report(std::function<void(const Report&)> callback);
    std::vector<Report> reports() const;
    // Blocks until the server stops (the developer program's serve loop).
    void wait() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    Reply reply_;                                  // guarded by mutex_
    std::vector<Report> reports_;                  // guarded by mutex_
    std::function<void(const Report&)> callback_;  // guarded by mutex_
    bool stopping_ = false;                        // guarded by mutex_
};

}  // namespace vantorel::tools
