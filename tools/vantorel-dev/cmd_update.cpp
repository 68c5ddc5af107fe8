// `vantorel-dev update`: the self-updater from the command line.
//
//   update serve --package FILE --version V [--notes TEXT] [--port N] [--severity S]
//                [--notes-short TEXT] [--notes-long TEXT] [--security]
//       serves a feed offering FILE as version V on 127.0.0.1, signed with a key made for this
//       run; the feed is also the manifest the pages read (with the extras given, and a header
//       that lets a page of another origin read it); prints {"endpoint", "origin", "pubkey"}
//       and serves until interrupted (Ctrl-C).
//   update check --endpoint URL --pubkey KEY [--current-version V]
//       asks the feed as the application does; prints null or {"version", "date", "body"}.
//   update fetch --endpoint URL --pubkey KEY --out FILE [--current-version V]
//       downloads the offered package and checks its signature; prints {"bytes", "signature"}
//       and writes the package to FILE, or exits 1 with the check's error text.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <thread>

#include "app/app_context.h"
#include "app/update_signature.h"
#include "app/updater.h"
#include "core/file_io.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr uint64_t kMaxServedPackage = uint64_t{512} << 20;

std::string update_usage() {
    return "usage: vantorel-dev update serve --package FILE --version V [--notes TEXT] [--port N]\n"
           "           [--severity S] [--notes-short TEXT] [--notes-long TEXT] [--security]\n"
           "       vantorel-dev update check --endpoint URL --pubkey KEY [--current-version V]\n"
           "       vantorel-dev update fetch --endpoint URL --pubkey KEY --out FILE "
           "[--current-version V]";
}

int serve(std::vector<std::string> args) {
    FlagResult package = take_flag(args, "--package");
    FlagResult version = take_flag(args, "--version");
    FlagResult notes = take_flag(args, "--notes");
    FlagResult port = take_flag(args, "--port");
    FlagResult severity = take_flag(args, "--severity");
    FlagResult notes_short = take_flag(args, "--notes-short");
    FlagResult notes_long = take_flag(args, "--notes-long");
    const bool security = take_switch(args, "--security");
    for (const FlagResult* f :
         {&package, &version, &notes, &port, &severity, &notes_short, &notes_long})
        if (!f->error.empty()) return fail(f->error);
    if (!package.present || !version.present || !args.empty()) return fail(update_usage());
    if (auto bad = compare_versions(version.value, "0.0.0"); !bad)
        return fail(bad.error().message());
    auto bytes = read_file_bounded(package.value, kMaxServedPackage, FinalLink::Follow);
    if (!bytes) return fail(bytes.error().message());
    int port_number = 0;
    if (port.present) {
        port_number = std::atoi(port.value.c_str());
        if (port_number <= 0 || port_number > 65535) return fail("--port takes a port number");
    }

    // Blocked before any thread starts, so only sigwait below sees the interrupt.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const UpdateSigningKey key = UpdateSigningKey::generate();
    httplib::Server server;
    const int bound = port.present
                          ? (server.bind_to_port("127.0.0.1", port_number) ? port_number : -1)
                          : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return fail("cannot listen on 127.0.0.1");
    const std::string base = "http://127.0.0.1:" + std::to_string(bound);
    // The key this machine's updater looks for, as the application asks it.
    const std::string platform = Updater(UpdaterOptions{}).platform();
    Json feed = Json::object();
    feed["version"] = version.value;
    feed["pub_date"] = "2026-01-01T00:00:00Z";
    feed["notes"] = notes.present ? notes.value : "Version " + version.value + ".";
    feed["platforms"] = Json::object();
    feed["platforms"][platform] = {
        {"url", base + "/package"},
        {"signature",
         key.sign_base64(*bytes,
                         "file:" + std::filesystem::path(package.value).filename().string())}};
    // The manifest's extras, which only the pages read.
    if (severity.present) feed["severity"] = severity.value;
    if (notes_short.present) feed["notes_short"] = notes_short.value;
    if (notes_long.present) feed["notes_long"] = notes_long.value;
    if (security) feed["security"] = true;
    const std::string feed_text = feed.dump();
    const std::string package_bytes = std::move(*bytes);
    server.Get("/update/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        // The pages fetch it from their own origin.
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content(feed_text, "application/json");
    });
    server.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(package_bytes, "application/octet-stream");
    });
    std::thread listener([&server] { server.listen_after_bind(); });
    // A stop before the listener runs would be lost and the join would wait forever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Json out = Json::object();
    out["endpoint"] = base +
                      "/update/manifest.json?platform={{target}}-{{arch}}&version={{current_"
                      "version}}";
    out["origin"] = base;
    out["pubkey"] = key.public_key_base64();
    print_json_line(out);
    std::cout.flush();

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    listener.join();
    return 0;
}

struct ClientFlags {
    std::string endpoint;
    std::string pubkey;
    std::string current_version;
};

Result<ClientFlags> client_flags(std::vector<std::string>& args) {
    FlagResult endpoint = take_flag(args, "--endpoint");
    FlagResult pubkey = take_flag(args, "--pubkey");
    FlagResult current = take_flag(args, "--current-version");
    for (const FlagResult* f : {&endpoint, &pubkey, &current})
        if (!f->error.empty()) return Error(f->error);
    if (!endpoint.present || !pubkey.present) return Error(update_usage());
    return ClientFlags{endpoint.value, pubkey.value,
                       current.present ? current.value : app_context().version};
}

UpdaterOptions options_for(const ClientFlags& f, const std::filesystem::path& updates) {
    UpdaterOptions o;
    o.endpoint = f.endpoint;
    o.pubkey = f.pubkey;
    o.current_version = f.current_version;
    o.updates_dir = updates;
    return o;
}

int check(std::vector<std::string> args) {
    auto flags = client_flags(args);
    if (!flags) return fail(flags.error().message());
    if (!args.empty()) return fail(update_usage());
    Updater updater(options_for(*flags, {}));
    auto offered = updater.check();
    if (!offered) return fail(offered.error().message());
    if (offered->is_null()) {
        print_json_line(nullptr);
        return 0;
    }
    Json out = Json::object();
    for (const char* key : {"version", "date", "body"}) out[key] = (*offered)[key];
    print_json_line(out);
    return 0;
}

int fetch(std::vector<std::string> args) {
    auto flags = client_flags(args);
    if (!flags) return fail(flags.error().message());
    FlagResult out_file = take_flag(args, "--out");
    if (!out_file.error.empty()) return fail(out_file.error);
    if (!out_file.present || !args.empty()) return fail(update_usage());
    std::string folder =
        (std::filesystem::temp_directory_path() / "vantorel-update-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return fail("cannot make a temporary folder");
    Updater updater(options_for(*flags, folder));
    int code = 0;
    auto offered = updater.check();
    if (!offered) {
        code = fail(offered.error().message());
    } else if (offered->is_null()) {
        code = fail("no newer version is offered");
    } else {
        const uint64_t rid = (*offered)["rid"].get<uint64_t>();
        Status st = updater.download(rid, {});
        auto path = updater.package_path(rid);
        if (st && path) {
            auto bytes = read_file_bounded(*path, kMaxServedPackage);
            if (bytes) st = write_file_atomic(out_file.value, *bytes, 0755);
            if (bytes && st) {
                Json out = Json::object();
                out["bytes"] = bytes->size();
                out["signature"] = "ok";
                print_json_line(out);
            } else {
                code = fail(bytes ? st.error().message() : bytes.error().message());
            }
        } else {
            code = fail(st ? "the package was not kept" : st.error().message());
        }
        updater.close(rid);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return code;
}

int run_update(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(update_usage());
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (argv[0] == "serve") return serve(std::move(rest));
    if (argv[0] == "check") return check(std::move(rest));
    if (argv[0] == "fetch") return fetch(std::move(rest));
    return fail(update_usage());
}

const SubcommandRegistrar kUpdate({"update",
                                   "update serve --package FILE --version V   a signed loopback "
                                   "update feed; prints {endpoint, pubkey}\n"
                                   "update check --endpoint URL --pubkey KEY   null or the "
                                   "offered {version, date, body}\n"
                                   "update fetch --endpoint URL --pubkey KEY --out FILE   "
                                   "download and check the offered package",
                                   run_update});

}  // namespace
}  // namespace vantorel::dev
