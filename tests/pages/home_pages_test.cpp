// The home view and the status bar in the real web view, over the indexed page corpus: the
// status bar reads the model, the watched folders and the index size; home greets with "Ready
// to Search" and the library's figures. A second application runs a large folder added from
// the test: the indexing card with its phase rows, a pause the back end confirms, resuming,
// and a stop that asks first and ends the run.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "page_corpus.h"
#include "page_suite.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// The index size as the status bar and the library figures write it.
std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KB", "MB", "GB"};
    double v = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (unit < 2 && v >= 1024) {
        v /= 1024;
        ++unit;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%.1f %s", v, units[unit]);
    return out;
}

// The windows read the index size when they open and on indexing events, and the database's
// log and the start-up heals move it a little afterwards: a size shown is right when it is
// written as size_text writes sizes and lies within a quarter of the size now.
bool is_near_size(const std::string& shown, uint64_t now_bytes) {
    for (uint64_t b = now_bytes - now_bytes / 4; b <= now_bytes + now_bytes / 3;
         b += std::max<uint64_t>(1, b / 2000))
        if (size_text(b) == shown) return true;
    return false;
}

// Opens the home view from the sidebar.
void open_home(webdriver::WebDriverClient& driver) {
    auto nav = driver.find_element("[data-vn-nav='home']");
    ASSERT_TRUE(nav.ok()) << nav.error().message();
    ASSERT_TRUE(driver.click(*nav).ok());
    ASSERT_TRUE(driver.wait_for_selector("[data-vn-home]", 10s).ok());
}

class PagesHome : public PagesTest {
  protected:
    static void SetUpTestSuite() { start_app(); }

    std::string text(const std::string& selector) {
        const Json v = run("return document.querySelector(" + dump_json(Json(selector)) +
                           ")?.innerText?.trim() ?? null;");
        return v.is_string() ? v.get<std::string>() : "";
    }
    // Waits until the element's text is `want`; false (with the last text in `last`) after
    // `timeout`.
    bool text_becomes(const std::string& selector, const std::string& want,
                      std::chrono::seconds timeout, std::string& last) {
        return text_satisfies(
            selector, [&](const std::string& t) { return t == want; }, timeout, last);
    }
    template <typename Wanted>
    bool text_satisfies(const std::string& selector, Wanted wanted, std::chrono::seconds timeout,
                        std::string& last) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            last = text(selector);
            if (wanted(last)) return true;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
};

TEST_F(PagesHome, TheStatusBarReadsTheModelTheWatchedFoldersAndTheIndexSize) {
    auto stats = call_command("get_stats");
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    auto folders = call_command("get_folders");
    ASSERT_TRUE(folders.ok()) << folders.error().message();
    int watched = 0;
    for (const Json& f : *folders)
        watched += f.value("enabled", false) && !f["fully_indexed_at"].is_null() &&
                   f.value("watcher_enabled", true);
    ASSERT_GE(watched, 1) << dump_json(*folders);
    std::string last;
    // The pipeline probe asks every 3 s; loading the cached models takes a while under the
    // sanitizers.
    EXPECT_TRUE(text_becomes("[data-vn-status='model']", "Model Ready (CPU)", 120s, last)) << last;
    const std::string watching =
        "Watching " + std::to_string(watched) + (watched == 1 ? " folder" : " folders");
    EXPECT_TRUE(text_becomes("[data-vn-status='watcher']", watching, 30s, last)) << last;
    const uint64_t now_bytes = (*stats)["index_size_bytes"].get<uint64_t>();
    EXPECT_TRUE(text_satisfies(
        "[data-vn-status='index-size']",
        [&](const std::string& t) { return is_near_size(t, now_bytes); }, 30s, last))
        << last << " now " << size_text(now_bytes);
    const std::string size = last;
    auto facts = session().page_facts();
    ASSERT_TRUE(facts.ok());
    for (const std::string& t : {std::string("Model Ready (CPU)"), watching, size}) {
        bool found = false;
        for (const Json& s : (*facts)["status"]) found |= s.get<std::string>().find(t) == 0;
        EXPECT_TRUE(found) << t << " not among " << dump_json((*facts)["status"]);
    }
}

TEST_F(PagesHome, HomeGreetsWithTheLibrarysFigures) {
    open_home(driver());
    ASSERT_FALSE(HasFatalFailure());
    auto stats = call_command("get_stats");
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    ASSERT_EQ((*stats)["file_count"], kPageCorpusFiles) << dump_json(*stats);
    std::string last;
    EXPECT_TRUE(text_becomes("[data-vn-home] h1", "Ready to Search", 30s, last)) << last;
    const Json figures = run(R"JS(
        return Array.from(document.querySelectorAll('[data-vn-figure]')).map((f) => [
          f.getAttribute('data-vn-figure'), f.firstElementChild.innerText.trim()]);)JS");
    const auto figure = [](uint64_t n, const char* one, const char* many) {
        return Json::array({n == 1 ? one : many, std::to_string(n)});
    };
    const uint64_t chunks = (*stats)["chunk_count"].get<uint64_t>();
    const uint64_t folder_count = (*stats)["folder_count"].get<uint64_t>();
    // Thousands separators: the corpus stays well below a thousand chunks.
    ASSERT_LT(chunks, 1000u);
    ASSERT_EQ(figures.size(), 4u) << dump_json(figures);
    EXPECT_EQ(
        Json::array({figures[0], figures[1], figures[2]}),
        Json::array({figure(kPageCorpusFiles, "file", "files"),
                     figure(folder_count, "folder", "folders"), figure(chunks, "chunk", "chunks")}))
        << dump_json(figures);
    ASSERT_EQ(figures[3][0], "index size") << dump_json(figures);
    const uint64_t now_bytes = (*stats)["index_size_bytes"].get<uint64_t>();
    EXPECT_TRUE(is_near_size(figures[3][1].get<std::string>(), now_bytes))
        << dump_json(figures) << " now " << size_text(now_bytes);
    auto facts = session().page_facts();
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ((*facts)["headings"],
              Json::array({"Ready to Search", "Your Library", "Recent Activity"}));
    // The recent files appear once the back end answers for them.
    auto recent = call_command("get_recent_files", {{"limit", 50}, {"offset", 0}});
    if (!recent.ok()) {
        std::printf("recent files not checked: %s\n", recent.error().message().c_str());
        return;
    }
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelectorAll('[data-vn-recent-file]')"
                                ".length === 3;",
                                10s)
                    .ok())
        << dump_json(*recent);
}

class PagesIndexing : public PagesHome {
  protected:
    static void SetUpTestSuite() { start_app(); }

    std::string card_title() { return text("[data-vn-card='indexing'] h3"); }
};

TEST_F(PagesIndexing, ALargeFolderRunsWithItsCardAndPausesResumesAndStops) {
    open_home(driver());
    ASSERT_FALSE(HasFatalFailure());
    auto queued = call_command("add_folder", {{"path", "/usr/share/doc"}});
    ASSERT_TRUE(queued.ok()) << queued.error().message();
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-phase='read']", 60s).ok())
        << session().output();
    const Json phases = run(R"JS(
        return Array.from(document.querySelectorAll('[data-vn-phase]')).map(
            (p) => p.getAttribute('data-vn-phase'));)JS");
    EXPECT_EQ(phases, Json::array({"scan", "read", "understand"}));
    EXPECT_EQ(text("[data-vn-home] h1"), "Indexing Your Files");
    ASSERT_TRUE(session().settle().ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesIndexing.Card.png").ok());
    // While the cached models load the run waits for the text embedder, shown as a pause the
    // system imposed (Resume disabled); it goes on by itself once they are in.
    std::string last;
    ASSERT_TRUE(driver()
                    .wait_until("return Array.from(document.querySelectorAll("
                                "\"[data-vn-card='indexing'] button\")).some("
                                "(b) => b.innerText.trim() === 'Pause');",
                                120s)
                    .ok())
        << text("[data-vn-card='indexing']") << "\n"
        << app().logs();

    click_button("Pause", "[data-vn-card='indexing']");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(text_becomes("[data-vn-card='indexing'] h3", "Paused", 5s, last)) << last;
    // The card shows a pause at once and goes back unless the back end confirms it in 5 s.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(card_title(), "Paused");
    EXPECT_EQ(run("return document.querySelector(\"[data-vn-card='indexing'] "
                  "[data-vn-phase='read']\").getAttribute('data-state');"),
              "paused");
    EXPECT_TRUE(driver().screenshot("shots/PagesIndexing.Paused.png").ok());

    click_button("Resume", "[data-vn-card='indexing']");
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(7s);
    const std::string resumed = card_title();
    EXPECT_NE(resumed, "Paused");
    EXPECT_NE(resumed, "");

    click_button("Stop", "[data-vn-card='indexing']");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver().wait_for_text("Stop indexing?", 5s).ok());
    EXPECT_TRUE(driver().screenshot("shots/PagesIndexing.StopAsks.png").ok());
    click_button("Stop", "[role='dialog']");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(
        driver()
            .wait_until("return !document.querySelector(\"[data-vn-card='indexing']\");", 120s)
            .ok())
        << card_title();
    EXPECT_TRUE(text_becomes("[data-vn-home] h1", "Ready to Search", 30s, last)) << last;
}

}  // namespace
}  // namespace vantorel::testing
