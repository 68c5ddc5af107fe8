// `vantorel-dev pages shot` over a data folder whose first-run setup is finished and whose
// corpus is indexed: the home view's headings, its status texts and the screenshot it saved;
// the search view after a typed search, with its first row; the overlay shown by its hot key
// with a search typed into it, its rows and the moments of both; `pages ask` with the tiny
// Qwen2 model cached: the answer's status, sources and moments.
#include <gtest/gtest.h>

#include <set>

#include "page_suite.h"
#include "start_data.h"
#include "support/temp_dir.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Every proxy at a closed port: nothing the application starts reaches the network.
webdriver::Env offline_env() {
    const std::string dead = "http://127.0.0.1:" + std::to_string(webdriver::free_port());
    return {{"https_proxy", dead},    {"HTTPS_PROXY", dead}, {"http_proxy", dead},
            {"HTTP_PROXY", dead},     {"ALL_PROXY", dead},   {"no_proxy", "127.0.0.1"},
            {"NO_PROXY", "127.0.0.1"}};
}

TEST(PagesShotTool, PrintsTheHomeViewsHeadingsAndStatusTexts) {
    PageApp home;
    prepare_page_home(home);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path png = fs::absolute("shots/PagesShotTool.Home.png");
    fs::remove(png);
    const webdriver::Env offline = offline_env();
    const fs::path out = home.home / "shot.json";
    ASSERT_EQ(run_dev(home, {"pages", "shot", "main", "--view", "home", "--out", png.string()}, out,
                      offline),
              0)
        << read_file(out);
    auto facts = parse_json(read_file(out));
    ASSERT_TRUE(facts.ok()) << read_file(out);
    EXPECT_EQ((*facts)["window"], "main");
    EXPECT_EQ((*facts)["view"], "home");
    EXPECT_EQ((*facts)["png"], png.string());
    EXPECT_GT(fs::file_size(png), 1000u);
    // The start's embedding of the indexed corpus shows its card for a second or so; a shot
    // taken then holds that heading too.
    Json headings = Json::array();
    for (const Json& h : (*facts)["headings"])
        if (h != "Finishing search index") headings.push_back(h);
    EXPECT_EQ(headings, Json::array({"Ready to Search", "Your Library", "Recent Activity"}))
        << dump_json((*facts)["headings"]);
    // The status bar's watcher and size entries are among the status texts (the model may
    // still be loading and the watcher not yet attached when the shot is taken; the home page
    // tests wait for both).
    bool watcher = false, size = false;
    for (const Json& s : (*facts)["status"]) {
        const std::string t = s.get<std::string>();
        watcher |=
            t.starts_with("Watching ") || t == "Checking watcher…" || t == "Watcher not running";
        size |= t.ends_with(" KB") || t.ends_with(" MB");
    }
    EXPECT_TRUE(watcher && size) << dump_json((*facts)["status"]);
    for (const Json& e : (*facts)["console_errors"])
        EXPECT_TRUE(console_excuses().excused(e.get<std::string>()).has_value()) << e;
}

TEST(PagesShotTool, PrintsTheSearchViewsFirstRow) {
    PageApp home;
    prepare_page_home(home);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path png = fs::absolute("shots/PagesShotTool.Search.png");
    fs::remove(png);
    const fs::path out = home.home / "shot.json";
    ASSERT_EQ(run_dev(home,
                      {"pages", "shot", "main", "--view", "search", "--search", "ZEBRATHREE",
                       "--preview", "0", "--out", png.string()},
                      out, offline_env()),
              0)
        << read_file(out);
    auto facts = parse_json(read_file(out));
    ASSERT_TRUE(facts.ok()) << read_file(out);
    EXPECT_EQ((*facts)["view"], "search");
    EXPECT_GE((*facts)["rows"].get<int>(), 1) << read_file(out);
    EXPECT_EQ((*facts)["first_row"]["filename"], "digital_multipage.pdf") << read_file(out);
    EXPECT_TRUE((*facts)["first_row"]["match_type"].is_string()) << read_file(out);
    // The first row's preview: the PDF previewer on the passage's page.
    EXPECT_EQ((*facts)["previewer"], "pdf") << read_file(out);
    EXPECT_TRUE((*facts)["pill"].get<std::string>().starts_with("Page 3")) << read_file(out);
    EXPECT_GE((*facts)["matches"].get<int>(), 1) << read_file(out);
    EXPECT_TRUE(facts->contains("summary")) << read_file(out);
    EXPECT_GT(fs::file_size(png), 1000u);
    for (const Json& e : (*facts)["console_errors"])
        EXPECT_TRUE(console_excuses().excused(e.get<std::string>()).has_value()) << e;
}

TEST(PagesShotTool, ShowsTheOverlayByItsHotKeyAndTimesTheSearch) {
    PageApp home;
    prepare_page_home(home);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path png = fs::absolute("shots/PagesShotTool.Overlay.png");
    fs::remove(png);
    const fs::path out = home.home / "shot.json";
    ASSERT_EQ(run_dev(home,
                      {"pages", "shot", "search", "--search", "harbour", "--mode", "hybrid",
                       "--out", png.string()},
                      out, offline_env()),
              0)
        << read_file(out);
    auto facts = parse_json(read_file(out));
    ASSERT_TRUE(facts.ok()) << read_file(out);
    EXPECT_EQ((*facts)["window"], "search");
    EXPECT_EQ((*facts)["input_focused"], true) << read_file(out);
    std::set<std::string> names;
    for (const Json& r : (*facts)["results"]) {
        names.insert(r["filename"].get<std::string>());
        EXPECT_TRUE(r["match_type"].is_string()) << read_file(out);
    }
    EXPECT_EQ(names, (std::set<std::string>{"lease-notes.txt", "itinerary.txt"})) << read_file(out);
    const Json& t = (*facts)["timings_ms"];
    for (const char* key : {"window_shown", "shown_and_focused", "full_painted"})
        EXPECT_GT(t[key].get<double>(), 0) << key << ": " << read_file(out);
    EXPECT_GE(t["shown_and_focused"].get<double>(), t["window_shown"].get<double>());
    // Hybrid: the keyword pass, then the full one, each body timed.
    ASSERT_EQ(t["search_bodies"].size(), 2u) << read_file(out);
    EXPECT_GT(fs::file_size(png), 1000u);
    // The overlay's search flags are refused for the main window and the other way round.
    EXPECT_NE(run_dev(home, {"pages", "shot", "main", "--mode", "exact", "--out", png.string()},
                      out, offline_env()),
              0);
}

TEST(PagesShotTool, AskPrintsTheAnswerItsSourcesAndMoments) {
    PageApp home;
    prepare_page_home(home);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    cache_chat_model(home.app_dir / "models");
    for (const auto& [key, value] :
         {std::pair{"performance_profile", "balanced"}, std::pair{"has_launched_before", "1"}})
        ASSERT_EQ(run_dev(home, {"db", "setting", "--data-dir", home.app_dir.string(), key, value},
                          home.home / "setting.json"),
                  0);
    const fs::path png = fs::absolute("shots/PagesShotTool.Ask.png");
    fs::remove(png);
    const fs::path out = home.home / "ask.json";
    ASSERT_EQ(run_dev(home,
                      {"pages", "ask", "--out", png.string(), "--question",
                       "When does the harbour flat lease end?"},
                      out, offline_env()),
              0)
        << read_file(out);
    auto facts = parse_json(read_file(out));
    ASSERT_TRUE(facts.ok()) << read_file(out);
    EXPECT_EQ((*facts)["status"], "done") << read_file(out);
    EXPECT_TRUE((*facts)["answer"].is_string() && !(*facts)["answer"].get<std::string>().empty());
    std::set<std::string> cited;
    for (const Json& c : (*facts)["citations"]) {
        EXPECT_GE(c["n"].get<int>(), 1);
        cited.insert(c["filename"].get<std::string>());
    }
    EXPECT_TRUE(cited.count("lease-notes.txt")) << dump_json((*facts)["citations"]);
    EXPECT_TRUE((*facts)["followups"].is_array());
    const Json& t = (*facts)["timings_ms"];
    ASSERT_TRUE(t["done_event"].is_number() && t["first_token_painted"].is_number())
        << dump_json(t);
    EXPECT_GT(t["first_token_event"].get<double>(), 0);
    EXPECT_GE(t["first_token_painted"].get<double>(), t["first_token_event"].get<double>());
    EXPECT_EQ((*facts)["png"], png.string());
    EXPECT_GT(fs::file_size(png), 1000u);
    for (const Json& e : (*facts)["console_errors"])
        EXPECT_TRUE(console_excuses().excused(e.get<std::string>()).has_value()) << e;

    // Pinned to one file, the answer is drawn from that file alone.
    const fs::path found = home.home / "found.json";
    ASSERT_EQ(
        run_dev(home,
                {"search", "--data-dir", home.app_dir.string(), "--mode", "keyword", "lease-notes"},
                found),
        0)
        << read_file(found);
    auto rows = parse_json(read_file(found));
    ASSERT_TRUE(rows.ok() && rows->is_array()) << read_file(found);
    int64_t lease_id = 0;
    for (const Json& r : *rows)
        if (r.value("filename", std::string()) == "lease-notes.txt")
            lease_id = r["file_id"].get<int64_t>();
    ASSERT_GT(lease_id, 0) << read_file(found);
    const fs::path pinned_png = fs::absolute("shots/PagesShotTool.AskPinned.png");
    const fs::path pinned_out = home.home / "ask-pinned.json";
    ASSERT_EQ(
        run_dev(home,
                {"pages", "ask", "--out", pinned_png.string(), "--question",
                 "When must notice be given for the lease?", "--pin", std::to_string(lease_id)},
                pinned_out, offline_env()),
        0)
        << read_file(pinned_out);
    auto pinned = parse_json(read_file(pinned_out));
    ASSERT_TRUE(pinned.ok()) << read_file(pinned_out);
    EXPECT_EQ((*pinned)["status"], "done") << read_file(pinned_out);
    ASSERT_FALSE((*pinned)["citations"].empty()) << read_file(pinned_out);
    for (const Json& c : (*pinned)["citations"])
        EXPECT_EQ(c["filename"], "lease-notes.txt") << dump_json((*pinned)["citations"]);
}

}  // namespace
}  // namespace vantorel::testing
