/*
 * Turns each POST into a Report, stores it and only then answers. The constructor registers the
 * one handler, binds a free loopback port and returns once the accept loop runs, so url() can be
 * used right away. Handlers run on the server's threads and share the reply, the callback and the
 * stored reports with the owner's methods under one mutex. The destructor sets the stop flag
 * first, which releases delayed replies and wait(), and then stops the server and joins its
 * thread.
 */
#include "tools/report_server/report_server.h"

#include <httplib.h>

namespace vantorel::tools {

Json ReportServer::Report::summary() const {
    Json out = Json::object();
    out["meta"] = nullptr;
    Json parts_json = Json::array();
    for (const Part& p : parts) {
        // Meta that does not parse is kept as a JSON string of its raw text, and a missing one
        // stays null. Once a value is set, a further "meta" part is just listed among the parts.
        if (p.name == "meta" && out["meta"].is_null()) {
            auto parsed = parse_json(p.data, "meta");
            out["meta"] = parsed.ok() ? *parsed : Json(p.data);
        }
        parts_json.push_back({{"name", p.name},
                              {"filename", p.filename},
                              {"content_type", p.content_type},
                              {"bytes", p.data.size()}});
    }
    out["parts"] = std::move(parts_json);
    return out;
}

ReportServer::ReportServer() : ReportServer(Reply{}) {}

ReportServer::ReportServer(Reply reply)
    : server_(std::make_unique<httplib::Server>()), reply_(std::move(reply)) {
    server_->Post("/support/report", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content) {
        Report report;
        report.path = req.path;
        report.user_agent = req.get_header_value("User-Agent");
        if (req.is_multipart_form_data()) {
            content(
                [&report](const httplib::MultipartFormData& file) {
                    report.parts.push_back({file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&report](const char* data, size_t length) {
                    // A part's data can come in several pieces after its header, so each piece
                    // goes to the part added last.
                    report.parts.back().data.append(data, length);
                    return true;
                });
        } else {
            content([](const char*, size_t) { return true; });
        }
        Reply reply;
        std::function<void(const Report&)> callback;
        {
            // Copied under the lock so that the callback runs without it and may itself call
            // reports() or set_reply(). A reply set from there applies to later requests, not to
            // this one.
            std::lock_guard lock(mutex_);
            reply = reply_;
            callback = callback_;
            reports_.push_back(report);
        }
        if (callback) callback(report);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            // The wait gives up the mutex, so other requests proceed meanwhile.
            wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server whose accept loop has started.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReportServer::~ReportServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ReportServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ReportServer::set_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void ReportServer::on_report(std::function<void(const Report&)> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

std::vector<ReportServer::Report> ReportServer::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void ReportServer::wait() const {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_; });
}

}  // namespace vantorel::tools
