// The duplicates view in the real web view over a home with two sets of identical files: three
// copies of one note changed at different times and a pair of another. A group excluded from
// the list stays excluded after a reload and local storage holds no path; the three copies are
// scanned, the older two selected and moved to the home's trash, and the outcome says so.
#include <algorithm>
#include <fstream>
#include <thread>

#include "page_suite.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the duplicates view over two groups of identical text files and compares what the page
// shows with the back end's answers and the files on disk. One application serves the whole suite,
// so the index, the page's local storage and the files carry over from test to test. A test calls
// ensure_indexed, then open_duplicates, and only then reads tabs or expands a card. The trash test
// counts a single group because the exclusion test before it left the orchard pair excluded. A
// fatal assertion inside a helper ends only that helper, hence the HasFatalFailure checks after
// the calls.
void write_text(const fs::path& p, const std::string& text, std::chrono::hours age) {
    // The temporary stream closes at the end of this statement. The text has to be on disk before
    // the time is set, because a later write would move the time back to now.
    std::ofstream(p) << text;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

class PagesDuplicates : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        // The tests count groups exactly, so no other documents are brought in.
        options.with_corpus = false;
        options.before_start = [](const fs::path& app_dir) {
            // Two levels above the application's folder has to be the test home, since dups()
            // later looks for the same files under app().home.
            const fs::path dups = app_dir.parent_path().parent_path() / "dups";
            fs::create_directories(dups / "notes");
            fs::create_directories(dups / "pair");
            std::string note, pair;
            // The two texts differ in wording and length, so a file matches only the copies in its
            // own group.
            for (int i = 0; i < 40; ++i) note += "Harbour ledger line " + std::to_string(i) + ".\n";
            for (int i = 0; i < 80; ++i)
                pair += "Orchard inventory row " + std::to_string(i) + ".\n";
            // The newest copy is neither the first written nor the first by name, so a choice by
            // either order would keep the wrong file. Only the ages of 72, 24 and 1 hours single
            // it out.
            write_text(dups / "notes" / "ledger-old.txt", note, 72h);
            write_text(dups / "notes" / "ledger-new.txt", note, 1h);
            write_text(dups / "notes" / "ledger-mid.txt", note, 24h);
            write_text(dups / "pair" / "orchard-a.txt", pair, 5h);
            write_text(dups / "pair" / "orchard-b.txt", pair, 2h);
        };
        start_app(options);
    }

    fs::path dups() const { return app().home / "dups"; }

    // Adds the folder once and waits until its first sweep is done.
    void ensure_indexed() {
        // Static because the application outlives a single test: the second test returns at once.
        // It turns true only after a finished sweep, so a test that follows a failed wait tries
        // again.
        static bool done = false;
        if (done) return;
        auto added = call_command("add_folder", {{"path", dups().string()}});
        ASSERT_TRUE(added.ok()) << added.error().message();
        const auto deadline = std::chrono::steady_clock::now() + 240s;
        Json folders;
        // A failed get_folders is simply asked again a second later, and the last good answer is
        // kept for the failure message. A null fully_indexed_at means the sweep is still under
        // way.
        while (std::chrono::steady_clock::now() < deadline) {
            auto f = call_command("get_folders");
            if (f.ok()) {
                folders = *f;
                for (const Json& row : folders)
                    if (!row["fully_indexed_at"].is_null()) done = true;
            }
            if (done) return;
            std::this_thread::sleep_for(1s);
        }
        FAIL() << "the folder was never indexed: " << dump_json(folders);
    }

    // Opens the duplicates view afresh (which scans) and waits for the scan's answer.
    void open_duplicates() {
        // Leaving for home first means the next click opens the duplicates view anew, even when
        // the previous step ended in it.
        click("[data-vn-nav='home']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-home]", 10s).ok());
        // The sidebar widens when the search view is left; a click lands once it rests.
        ASSERT_TRUE(session().settle().ok());
        click("[data-vn-nav='duplicates']");
        // Not being busy is not enough, as the view may be idle before its scan starts. The
        // summary must also have moved on from its initial text.
        auto scanned = driver().wait_until(
            "const v = document.querySelector('[data-vn-duplicates]');"
            "return !!v && v.getAttribute('aria-busy') === 'false' && "
            "document.querySelector('[data-vn-dup-summary]').innerText !== 'Click Scan to check';",
            120s);
        ASSERT_TRUE(scanned.ok()) << scanned.error().message() << " " << summary();
    }

    std::string summary() {
        const Json v =
            run("return document.querySelector('[data-vn-dup-summary]')?.innerText ?? '';");
        return v.is_string() ? v.get<std::string>() : "";
    }
    // The tab name goes into the selector unescaped, so it must be a plain word without quotes.
    std::string tab_text(const std::string& tab) {
        const Json v = run("return document.querySelector(\"[data-vn-dup-tab='" + tab +
                           "']\")?.innerText ?? '';");
        return v.is_string() ? v.get<std::string>() : "";
    }
    // Expands the card whose first file is `name`.
    void expand(const std::string& name) {
        // A card without file rows is a collapsed one; an expanded card is passed over, since its
        // button would close it. The name may be a prefix: "orchard-" fits whichever of the two
        // files the card shows. The button gets a temporary attribute so that click has a selector
        // for it.
        const Json found = run(
            "const card = Array.from(document.querySelectorAll('[data-vn-dup-card]'))"
            "  .find((c) => Array.from(c.querySelectorAll('[data-vn-dup-file]')).length === 0 && "
            "    c.innerText.includes(" +
            dump_json(Json(name)) +
            "));"
            "if (!card) return false;"
            "card.querySelector('button[aria-expanded]').setAttribute('data-vn-test-target', '2');"
            "return true;");
        ASSERT_EQ(found, Json(true)) << "no card of " << name;
        click("[data-vn-test-target='2']");
        // The mark is removed so that a later expand cannot hit this button again; the optional
        // chaining covers a button the page has already replaced.
        run("document.querySelector(\"[data-vn-test-target='2']\")?.removeAttribute('data-vn-test-"
            "target');");
    }
};

TEST_F(PagesDuplicates, AnExcludedGroupStaysExcludedAfterAReloadAndNoPathIsStored) {
    ensure_indexed();
    ASSERT_FALSE(HasFatalFailure());
    open_duplicates();
    ASSERT_FALSE(HasFatalFailure());
    // The tab counts groups, not files: five files make two groups.
    EXPECT_EQ(tab_text("identical"), "Identical (2)");
    // The back end sees the same two groups.
    auto found = call_command("find_all_duplicates", {{"threshold", 0.95}});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ((*found)["groups"].size(), 2u) << dump_json(*found);

    expand("orchard-");
    ASSERT_FALSE(HasFatalFailure());
    click_button("Exclude", "[data-vn-duplicates]");
    // The counts are read once without waiting, so the page has to update them by the time the
    // click returns.
    EXPECT_EQ(tab_text("identical"), "Identical (1)");
    EXPECT_EQ(tab_text("excluded"), "Excluded (1)");
    const Json stored = run("return localStorage.getItem('vantorel_excluded_duplicates');");
    // getItem gives null for a key that was never written, so this also proves that the exclusion
    // was stored.
    ASSERT_TRUE(stored.is_string());
    EXPECT_EQ(stored.get<std::string>().find('/'), std::string::npos) << stored;
    EXPECT_EQ(stored.get<std::string>().find("orchard"), std::string::npos) << stored;

    // The reload drops what the page held in memory, so the exclusion has to come back from local
    // storage and be matched against a new scan.
    reload();
    ASSERT_FALSE(HasFatalFailure());
    open_duplicates();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(tab_text("identical"), "Identical (1)");
    EXPECT_EQ(tab_text("excluded"), "Excluded (1)");
    click("[data-vn-dup-tab='excluded']");
    EXPECT_EQ(summary(), "1 group hidden from the duplicates list");
    const Json row =
        run("return document.querySelector('[data-vn-dup-excluded]')?.innerText ?? '';");
    // The stored value does not contain the file name, yet the row must still show it.
    EXPECT_NE(row.get<std::string>().find("orchard-"), std::string::npos) << row;
    click("[data-vn-dup-tab='identical']");
}

TEST_F(PagesDuplicates, TheOlderCopiesMoveToTheTrashAndTheNewestStays) {
    ensure_indexed();
    ASSERT_FALSE(HasFatalFailure());
    open_duplicates();
    ASSERT_FALSE(HasFatalFailure());
    const std::string before = summary();
    EXPECT_TRUE(before.starts_with("1 group: ") && before.ends_with(" wasted")) << before;
    expand("ledger-");
    ASSERT_FALSE(HasFatalFailure());
    // Only an expanded card has file rows to read. Of the three copies, just the one changed an
    // hour ago may carry the keep mark.
    const Json keep =
        run("return Array.from(document.querySelectorAll('[data-vn-dup-file]'))"
            "  .filter((r) => r.querySelector('[data-vn-dup-keep]')).map((r) => "
            "r.getAttribute('data-vn-dup-file'));");
    EXPECT_EQ(keep, Json::array({(dups() / "notes" / "ledger-new.txt").string()}));
    ASSERT_TRUE(driver().screenshot("shots/PagesDuplicates.IdenticalTab.png").ok());

    click_button("Select All Copies", "[data-vn-duplicates]");
    click_button("Move to Trash", "[data-vn-duplicates]");
    const Json question =
        run("return document.querySelector('[data-vn-dup-confirm] p')?.innerText ?? '';");
    // Three copies less the kept one leaves two. The size after the bracket is not checked.
    EXPECT_TRUE(question.get<std::string>().starts_with("Move 2 files (")) << question;
    click_button("Confirm", "[data-vn-dup-confirm]");
    // The outcome text appears at the end of the move, so the disk checks below wait for it.
    auto moved = driver().wait_until(
        "return document.querySelector('[data-vn-dup-outcome] p')?.innerText === 'Moved 2 files to "
        "Trash';",
        120s);
    EXPECT_TRUE(moved.ok()) << run(
        "return document.querySelector('[data-vn-duplicates]').innerText;");

    EXPECT_TRUE(fs::exists(dups() / "notes" / "ledger-new.txt"));
    EXPECT_FALSE(fs::exists(dups() / "notes" / "ledger-old.txt"));
    EXPECT_FALSE(fs::exists(dups() / "notes" / "ledger-mid.txt"));
    std::vector<std::string> trashed;
    const fs::path trash = app().data / "Trash" / "files";
    std::error_code ec;
    // With the error code, a missing trash folder gives an empty list and a readable failure
    // instead of an exception.
    for (const auto& e : fs::directory_iterator(trash, ec))
        trashed.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(trashed.begin(), trashed.end());
    EXPECT_EQ(trashed, (std::vector<std::string>{"ledger-mid.txt", "ledger-old.txt"}))
        << trash << " " << ec.message();
}

}  // namespace
}  // namespace vantorel::testing
