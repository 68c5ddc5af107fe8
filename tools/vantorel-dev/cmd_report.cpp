// `vantorel-dev report serve [--status N] [--body TEXT]`: a stand-in report service on
// 127.0.0.1 for trying bug reports without sending anything away. Prints {"url"} first, then
// one JSON line per report received ({"meta", "parts": [{"name", "filename", "content_type",
// "bytes"}]}), and answers each with the status (default 200) and body (default a report
// number and a status token). Runs until interrupted; point VANTOREL_REPORT_ORIGIN at the url.
#include <csignal>
#include <iostream>
#include <mutex>

#include "tools/report_server/report_server.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

int run_report(const std::vector<std::string>& argv) {
    const char* usage = "usage: vantorel-dev report serve [--status N] [--body TEXT]";
    std::vector<std::string> args = argv;
    FlagResult status = take_flag(args, "--status");
    FlagResult body = take_flag(args, "--body");
    for (const FlagResult* f : {&status, &body})
        if (!f->error.empty()) return fail(f->error);
    if (args.size() != 1 || args[0] != "serve") return fail(usage);
    tools::ReportServer::Reply reply;
    if (status.present) {
        int code = 0;
        try {
            size_t used = 0;
            code = std::stoi(status.value, &used);
            if (used != status.value.size()) code = 0;
        } catch (...) {
            code = 0;
        }
        if (code < 100 || code > 599) return fail("--status takes an HTTP status, 100 to 599");
        reply.status = code;
    }
    if (body.present) reply.body = body.value;

    // The server's threads answer; this thread waits for SIGINT or SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    tools::ReportServer server(reply);
    std::mutex out;
    server.on_report([&out](const tools::ReportServer::Report& report) {
        std::lock_guard lock(out);
        print_json_line(report.summary());
        std::cout.flush();
    });
    {
        std::lock_guard lock(out);
        print_json_line(Json{{"url", server.url()}});
        std::cout.flush();
    }
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}

const SubcommandRegistrar report_registrar(
    {"report",
     "report serve [--status N] [--body TEXT]\n"
     "                               a local report service: {\"url\"}, then a line per report",
     run_report});

}  // namespace
}  // namespace vantorel::dev
