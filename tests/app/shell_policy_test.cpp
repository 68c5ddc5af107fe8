// The application context's security policy, the window grants and the embedded pages.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

#include "app/app_context.h"
#include "app/asset_table.h"
#include "app/window_permissions.h"
#include "commands/command_names.h"

namespace vantorel {
namespace {

TEST(ContentPolicy, AllowsOnlyTheAppTheAssetSchemeAndTheUpdateServer) {
    // Both origins are placed in the policy as given: the asset origin for images, media and
    // connections, the update origin for connections alone.
    std::string csp = build_content_security_policy("vantorel://asset", "https://u.example");
    EXPECT_EQ(csp,
              "default-src 'self'; img-src 'self' vantorel://asset data: blob:; media-src 'self' "
              "vantorel://asset blob:; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; "
              "connect-src 'self' vantorel://asset blob: https://u.example");
    // A nonce in style-src would switch 'unsafe-inline' off and break inline style attributes.
    EXPECT_EQ(csp.find("nonce"), std::string::npos);
    // The context keeps a ready-made policy, which must match one rebuilt from its own origins;
    // changing an origin without rebuilding the policy fails here.
    EXPECT_EQ(
        app_context().content_security_policy,
        build_content_security_policy(app_context().asset_origin, app_context().update_origin));
}

TEST(AppContextTest, DeclaresThreeHiddenWindowsWithTheirPages) {
    const auto& c = app_context();
    ASSERT_EQ(c.windows.size(), 3u);
    // The lookup returns a pointer that is null for an unknown name, as the check on "other"
    // shows; these names must exist for the dereference to hold.
    EXPECT_EQ(c.window("main")->page, "/");
    EXPECT_EQ(c.window("main")->min_width, 800);
    EXPECT_EQ(c.window("search")->page, "/search.html");
    EXPECT_TRUE(c.window("search")->transparent);
    EXPECT_FALSE(c.window("search")->maximizable);
    EXPECT_EQ(c.window("tray-popup")->page, "/tray-popup.html");
    EXPECT_FALSE(c.window("tray-popup")->resizable);
    EXPECT_EQ(c.window("other"), nullptr);
    EXPECT_EQ(c.update_pubkey.size(), 152u);
    EXPECT_TRUE(c.update_endpoint.starts_with("https://"));
    // The placeholders in double braces are still unfilled in the context, so they must appear
    // here literally.
    EXPECT_NE(c.update_endpoint.find("/update/manifest.json?channel=stable&platform={{target}}-"
                                     "{{arch}}&version={{current_version}}"),
              std::string::npos);
}

TEST(AppContextTest, OnlyALoopbackOriginStandsInForTheUpdateServer) {
    struct Case {
        const char* origin;
        const char* pubkey;
        bool replaced;
    };
    // The host must be a loopback host as a whole: "127.0.0.1.example.com" merely begins like one
    // and is refused. A single trailing slash is accepted, but a path or query is not. An empty or
    // absent origin leaves the built-in feed in place.
    const Case cases[] = {
        {"http://127.0.0.1:8123", "KEY", true},
        {"http://localhost:8123/", nullptr, true},
        {"https://updates.example.com", "KEY", false},
        {"http://127.0.0.1.example.com", "KEY", false},
        {"http://127.0.0.1:8123/evil?x=1", "KEY", false},
        {"", "KEY", false},
        {nullptr, "KEY", false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one replaced feed does not leak into the next or
        // into the shared context.
        AppContext context = app_context();
        // Kept from before the call, because a replaced feed without a key of its own must go on
        // using this one.
        const std::string built_key = context.update_pubkey;
        EXPECT_EQ(override_update_feed(context, c.origin, c.pubkey), c.replaced)
            << (c.origin ? c.origin : "(none)");
        if (!c.replaced) {
            EXPECT_EQ(context.update_origin, app_context().update_origin);
            // Origin and key change together or not at all: a key given with a refused origin must
            // have no effect.
            EXPECT_EQ(context.update_pubkey, built_key) << "a key without a test feed is ignored";
            continue;
        }
        EXPECT_TRUE(context.update_origin.starts_with("http://"));
        // The endpoint is the origin followed by a path that starts with a slash, so a slash left
        // here would be doubled.
        EXPECT_FALSE(context.update_origin.ends_with("/"));
        EXPECT_TRUE(context.update_endpoint.starts_with(context.update_origin +
                                                        "/update/manifest.json?channel=stable"));
        EXPECT_EQ(context.update_pubkey, c.pubkey ? std::string(c.pubkey) : built_key);
        // The policy names the update origin under connect-src, so it has to be rebuilt when the
        // origin changes or it would still list the old server.
        EXPECT_EQ(context.content_security_policy,
                  build_content_security_policy(context.asset_origin, context.update_origin));
    }
}

TEST(WindowGrants, CoverOnlyTheOperationsThePagesUse) {
    struct Case {
        const char* window;
        const char* op;
        bool allowed;
    };
    // Window and operation names are matched exactly: "show " with a trailing space and "popup"
    // for "tray-popup" are both refused. An operation outside the grants is refused even for the
    // main window.
    const Case cases[] = {
        {"tray-popup", "plugin:window|set_size", true},
        {"tray-popup", "plugin:window|show", true},
        {"tray-popup", "plugin:window|hide", true},
        {"main", "plugin:event|emit_to", true},
        {"search", "plugin:app|version", true},
        {"main", "plugin:app|update_origin", true},
        {"main", "plugin:window|set_always_on_top", false},
        {"search", "plugin:window|set_always_on_top", false},
        {"main", "plugin:fs|read_file", false},
        {"main", "plugin:window|show ", false},
        {"popup", "plugin:window|show", false},
        {"", "plugin:event|emit", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_may_call(c.window, c.op), c.allowed) << c.window << " " << c.op;
    // Tells the shell's own plugin operations from application commands such as "search", which
    // are granted through a separate table.
    EXPECT_TRUE(is_shell_operation("plugin:window|show"));
    EXPECT_FALSE(is_shell_operation("search"));
}

TEST(WindowGrants, NameEveryCommandOnceForTheirWindows) {
    const std::vector<std::string_view> rows = granted_commands();
    const auto names = all_command_names();
    // Equal sets mean that no command lacks a grant and no grant names an unknown command.
    EXPECT_EQ(std::set<std::string_view>(rows.begin(), rows.end()),
              std::set<std::string_view>(names.begin(), names.end()));
    // Sets hide duplicates, so the counts are compared too: a command listed twice in the grants
    // would pass the check above and fail here.
    EXPECT_EQ(rows.size(), names.size());
    // The two that gather files and send them away answer the main window alone.
    const std::set<std::string_view> main_only = {"build_diagnostics_preview", "submit_bug_report"};
    for (std::string_view name : names) {
        // The answer is optional, so comparing with true also fails when the command is unknown.
        EXPECT_EQ(window_may_call_command("main", name), true) << name;
        for (const char* window : {"search", "tray-popup"})
            EXPECT_EQ(window_may_call_command(window, name), !main_only.contains(name))
                << window << " " << name;
        // Unknown windows get a definite false for a known command; names that differ by case or a
        // trailing space count as unknown.
        for (const char* window : {"preview", "", "Main", "main "})
            EXPECT_EQ(window_may_call_command(window, name), false) << window << " " << name;
    }
    // An unknown command gives an empty answer instead of false, so a caller can tell it from a
    // refusal. Shell operations are not commands and get the same empty answer.
    EXPECT_EQ(window_may_call_command("main", "no_such_command"), std::nullopt);
    EXPECT_EQ(window_may_call_command("main", "plugin:window|show"), std::nullopt);
}

// Compresses test data into the form the table stores, so its reads can be checked without the
// embedded pages.
std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Goes in as the room available and comes back as the bytes written, which is why the string
    // is cut to it afterwards.
    size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &n,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(n);
    return out;
}

TEST(AssetTableTest, LooksUpByExactKeyAndDecompresses) {
    std::string page = brotli("<html>main</html>");
    std::string script = brotli("console.log(1)");
    std::string damaged = "not brotli";
    // The number is the expected decompressed size: 17 and 14 match their texts. The last entry
    // claims 20 for a script of 14 bytes, so it decompresses well and must still be refused. The
    // damaged one fails because its bytes are not a Brotli stream.
    AssetTable t({{"/index.html", page, 17},
                  {"/assets/app-12345678.js", script, 14},
                  {"/assets/bad.js", damaged, 10},
                  {"/assets/short.js", script, 20}});
    // Both the root and an empty path lead to the main page; a query and fragment are cut off
    // before the lookup.
    EXPECT_EQ(AssetTable::key_for("/"), "/index.html");
    EXPECT_EQ(AssetTable::key_for(""), "/index.html");
    EXPECT_EQ(AssetTable::key_for("/search.html?x=1#y"), "/search.html");
    EXPECT_EQ(*t.read("/index.html"), "<html>main</html>");
    EXPECT_EQ(*t.read("/assets/app-12345678.js"), "console.log(1)");
    // Keys match exactly, so another case or an added slash finds nothing.
    EXPECT_FALSE(t.read("/assets/APP-12345678.js").ok());
    EXPECT_FALSE(t.read("/assets/app-12345678.js/").ok());
    EXPECT_EQ(t.find("/nothing"), nullptr);
    EXPECT_FALSE(t.read("/assets/bad.js").ok());
    auto short_entry = t.read("/assets/short.js");
    ASSERT_FALSE(short_entry.ok());
    // The message names the recorded size, which shows that the length check refused the entry and
    // not the decoder.
    EXPECT_NE(short_entry.error().message().find("instead of 20"), std::string::npos);
}

TEST(AssetTableTest, MimeTypesFollowTheExtension) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_for("/assets/a-1.js"), "text/javascript; charset=utf-8");
    // The extension is compared without regard to case, unlike the asset keys.
    EXPECT_EQ(mime_type_for("/assets/a.MJS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_for("/assets/a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type_for("/logo.svg"), "image/svg+xml");
    // The dot belongs to the folder name, so this path has no extension and gets the general
    // binary type.
    EXPECT_EQ(mime_type_for("/assets.d/noext"), "application/octet-stream");
    // Previewed media (served with nosniff) carry their own types.
    EXPECT_EQ(mime_type_for("/home/me/clip.WEBM"), "video/webm");
    EXPECT_EQ(mime_type_for("/home/me/tone.wav"), "audio/wav");
    EXPECT_EQ(mime_type_for("/home/me/song.mp3"), "audio/mpeg");
}

TEST(AssetTableTest, TheEmbeddedFrontEndHoldsTheThreePages) {
    const auto& t = AssetTable::embedded();
    for (const char* page : {"/index.html", "/search.html", "/tray-popup.html"}) {
        auto html = t.read(page);
        // Stops before the dereference below if a page is missing or cannot be decompressed.
        ASSERT_TRUE(html.ok()) << page;
        EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos) << page;
    }
    // The overlay page keeps its document transparent from the first byte.
    EXPECT_NE(t.read("/search.html")->find("background:0 0!important"), std::string::npos);
    for (const auto& e : t.entries()) {
        // Request paths are looked up with their leading slash, so an entry without one could not
        // be found.
        EXPECT_TRUE(e.path.starts_with("/")) << e.path;
        if (e.path.starts_with("/assets/")) {
            // Reading decompresses the entry and checks its size, so a damaged script or style in
            // the build fails here.
            EXPECT_TRUE(t.read(e.path).ok()) << e.path;
        }
    }
}

}  // namespace
}  // namespace vantorel
