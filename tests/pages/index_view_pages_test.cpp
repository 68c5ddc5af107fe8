// The index view in the real web view over the indexed page corpus: the folders tab lists the
// corpus folder as indexed, switching the active hours on is stored by the back end, a chip
// click on the file-types tab lands in the disabled extensions, a folder is added through
// GTK's folder chooser (typed into by xdotool) and scheduled, a queued card dragged to the top
// re-orders the back end's queue, and a queued folder is removed.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "page_suite.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Works the index view the way a user would, with clicks, the native folder chooser and a drag,
// and checks the results through back end commands and on the page. One application serves the
// suite, so folders queued by one test can still be queued in the next; the tests therefore look
// for their own paths or compare with a queue read beforehand, not with fixed totals. make_folder
// supplies folders, open_index shows the view and pending_queue reads the order the back end
// holds. Changes made on the page reach the back end a little later, so they are polled for.
class PagesIndexView : public PagesTest {
  protected:
    static void SetUpTestSuite() { start_app(); }

    void open_index() {
        // Passing through home makes the index view open anew even if the last test ended in it.
        // The layout must rest before the next click, or the click could miss its target.
        click("[data-vn-nav='home']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-home]", 10s).ok());
        ASSERT_TRUE(session().settle().ok());
        click("[data-vn-nav='index']");
        ASSERT_TRUE(driver().wait_for_selector("[data-vn-index]", 10s).ok());
    }

    // A folder of the test home with one text file in it.
    std::filesystem::path make_folder(const std::string& name) {
        const auto dir = app().home / name;
        std::filesystem::create_directories(dir);
        // The folder's name is part of the text, so no two of these folders hold identical files.
        std::ofstream(dir / "notes.txt") << "Quarterly planning notes for " << name << "\n";
        return dir;
    }

    // The back end's queue as its paths, pending ones only, in order.
    std::vector<std::string> pending_queue() {
        auto q = call_command("get_index_queue");
        // A fatal assertion cannot be used in a function that returns a value, so a failed call is
        // recorded here and an empty list returned. A caller that expects a path to be absent
        // still fails that way.
        EXPECT_TRUE(q.ok()) << (q.ok() ? "" : q.error().message());
        std::vector<std::string> out;
        if (!q.ok()) return out;
        // The answer may be an object with an "items" list or the bare list itself; both are read
        // alike.
        const Json& items = q->is_object() && q->contains("items") ? (*q)["items"] : *q;
        // An item without a status counts as not pending, and the order of the rest is kept.
        for (const Json& item : items)
            if (item.value("status", "") == "pending") out.push_back(item.value("path", ""));
        return out;
    }
};

TEST_F(PagesIndexView, TheFoldersTabListsTheCorpusAndStoresTheActiveHours) {
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    const std::string corpus = app().corpus.string();
    // The selector takes the first card of the Indexed section, so the corpus has to be that card.
    // dump_json turns the path into a quoted script string.
    auto card = driver().wait_until(
        "return document.querySelector(\"[data-vn-folder-section='Indexed'] "
        "[data-vn-folder-card]\")"
        "?.getAttribute('data-vn-folder-card') === " +
            dump_json(Json(corpus)) + ";",
        30s);
    EXPECT_TRUE(card.ok()) << run("return document.querySelector('[data-vn-index]').innerText;");
    // The panel writes once it has read the stored hours; the switch is enabled then.
    ASSERT_TRUE(driver()
                    .wait_until("return !document.querySelector(\"[aria-label='Active "
                                "hours'][role='switch']\").disabled;",
                                30s)
                    .ok());
    // Read before the click, so that the start and end minutes can be compared with what was
    // stored beforehand.
    auto before = call_command("get_global_active_hours");
    ASSERT_TRUE(before.ok()) << before.error().message();
    click("[aria-label='Active hours'][role='switch']");
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.Folders.png").ok());
    Json hours;
    // Fifty tries 200 ms apart give the page's write about ten seconds to arrive. The last answer
    // is kept for the checks after the loop.
    for (int i = 0; i < 50; ++i) {
        auto h = call_command("get_global_active_hours");
        ASSERT_TRUE(h.ok()) << h.error().message();
        hours = *h;
        if (hours.value("enabled", false)) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(hours.value("enabled", false), true) << dump_json(hours);
    // Only the switch changed: the window read from the back end is written back as it was.
    EXPECT_EQ(hours["start_min"], (*before)["start_min"]) << dump_json(hours);
    EXPECT_EQ(hours["end_min"], (*before)["end_min"]) << dump_json(hours);
}

TEST_F(PagesIndexView, AChipClickDisablesItsExtension) {
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    click("[data-vn-index-tab='types']");
    ASSERT_TRUE(driver().wait_for_selector("[data-vn-ext-chip='log']", 10s).ok());
    // A click toggles the chip, so "log" has to be enabled when the test begins.
    click("[data-vn-ext-chip='log']");
    Json disabled;
    for (int i = 0; i < 50; ++i) {
        auto d = call_command("get_disabled_extensions");
        ASSERT_TRUE(d.ok()) << d.error().message();
        disabled = *d;
        if (std::find(disabled.begin(), disabled.end(), Json("log")) != disabled.end()) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(std::find(disabled.begin(), disabled.end(), Json("log")), disabled.end())
        << dump_json(disabled);
    // A pressed chip stands for an enabled extension, so one in the disabled list must read
    // "false".
    const Json pressed =
        run("return "
            "document.querySelector(\"[data-vn-ext-chip='log']\").getAttribute('aria-pressed');");
    EXPECT_EQ(pressed, "false");
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.FileTypes.png").ok());
    // Put it back for any later test.
    click("[data-vn-ext-chip='log']");
}

TEST_F(PagesIndexView, AFolderChosenInThePickerIsScheduledInAnHour) {
    const auto folder = make_folder("Picked for later");
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    click("[data-vn-add-folder-button]");
    // The chooser is a native GTK window outside the page, which the web driver's selectors cannot
    // reach; it is found by its title.
    choose_in_file_chooser("Add folder", folder);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(driver().wait_for_selector("[data-vn-add-folder]", 20s).ok())
        << "no add-folder dialog after the chooser";
    // The title attribute is compared with the full path, whatever the visible text shows.
    EXPECT_EQ(run("return document.querySelector('[data-vn-add-folder] p[title]').title;"),
              folder.string());
    click("[data-vn-schedule='1h']");
    // The choice has to be taken up before the dialog is submitted, or the folder could be added
    // with another schedule.
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelector(\"[data-vn-schedule='1h']\")"
                                ".getAttribute('aria-pressed') === 'true';",
                                10s)
                    .ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.AddFolderDialog.png").ok());
    click_button("Schedule it", "[data-vn-add-folder]");
    // Quoted twice: the inner dump_json makes the path a CSS attribute value, which its spaces
    // require, and the outer one makes the whole selector a script string, escaping the inner
    // quotes.
    const std::string badge =
        "document.querySelector(" +
        dump_json(Json("[data-vn-folder-card=" + dump_json(Json(folder.string())) +
                       "] [data-vn-queue-badge]")) +
        ")";
    // A badge that is not there yet reads as an empty text, so the wait goes on instead of failing
    // in the script.
    EXPECT_TRUE(
        driver()
            .wait_until("return (" + badge + "?.textContent ?? '').startsWith('Scheduled · ');",
                        20s)
            .ok())
        << run("return document.querySelector('[data-vn-index]').innerText;");
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.Scheduled.png").ok());
    // A folder whose time has not come yet is already pending in the queue.
    auto queue = pending_queue();
    EXPECT_NE(std::find(queue.begin(), queue.end(), folder.string()), queue.end());
}

TEST_F(PagesIndexView, AQueuedCardDraggedToTheTopIsIndexedNext) {
    // Two hours ahead, in milliseconds since the epoch: 2 * 3600 * 1000 = 7,200,000 added to now.
    // The folders thus stay pending while the test drags them; due at once, they could leave the
    // queue midway.
    const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          2 * 3600 * 1000;
    std::vector<std::string> added;
    for (const char* name : {"Queue one", "Queue two", "Queue three"}) {
        const auto dir = make_folder(name);
        auto r = call_command("add_folder_scheduled",
                              Json{{"path", dir.string()}, {"scheduledAtMs", later}});
        ASSERT_TRUE(r.ok()) << r.error().message();
        added.push_back(dir.string());
    }
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    // At least three, not exactly three, because a folder scheduled by an earlier test may still
    // be queued.
    ASSERT_TRUE(driver()
                    .wait_until("return document.querySelectorAll('[data-vn-queue] "
                                "[data-vn-drag-handle]').length >= 3;",
                                20s)
                    .ok());
    const auto before = pending_queue();
    ASSERT_GE(before.size(), 3u);
    // The drag below takes the last card, so the folder added last has to be at the end of the
    // queue.
    ASSERT_EQ(before.back(), added.back());
    // The last queued card's handle, dragged up past every card above it.
    const Json gap =
        run("const cards = document.querySelectorAll('[data-vn-queue] [data-vn-folder-card]');"
            "return cards[cards.length - 1].getBoundingClientRect().top - "
            "cards[0].getBoundingClientRect().top;");
    ASSERT_TRUE(gap.is_number()) << dump_json(gap);
    auto handle = driver().find_element("[data-vn-folder-card=" + dump_json(Json(added.back())) +
                                        "] [data-vn-drag-handle]");
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    // A negative distance goes up. If the first and last cards' tops are 240 pixels apart, the
    // handle moves by -270, which ends 30 pixels beyond the first card's level.
    auto dragged = driver().drag(*handle, 0, -(gap.get<int>() + 30), 16);
    ASSERT_TRUE(dragged.ok()) << dragged.error().message();
    std::vector<std::string> after;
    for (int i = 0; i < 50; ++i) {
        after = pending_queue();
        if (!after.empty() && after.front() == added.back()) break;
        std::this_thread::sleep_for(200ms);
    }
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), added.back()) << dump_json(Json(after));
    // A re-order must neither lose an entry nor add one.
    EXPECT_EQ(after.size(), before.size());
    // The page shows the back end's order once the drag has ended.
    EXPECT_TRUE(
        driver()
            .wait_until("return document.querySelector('[data-vn-queue] "
                        "[data-vn-folder-card]')?.getAttribute('data-vn-folder-card') === " +
                            dump_json(Json(added.back())) + ";",
                        10s)
            .ok());
    ASSERT_TRUE(driver().screenshot("shots/PagesIndexView.Reordered.png").ok());
}

TEST_F(PagesIndexView, RemovingAQueuedFolderAsksFirstAndTheCardGoes) {
    const auto dir = make_folder("Queue to remove");
    // Three hours ahead, so the folder is still waiting in the queue when it is removed.
    const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          3 * 3600 * 1000;
    auto r = call_command("add_folder_scheduled",
                          Json{{"path", dir.string()}, {"scheduledAtMs", later}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    open_index();
    ASSERT_FALSE(HasFatalFailure());
    // The path is quoted as a CSS attribute value. The same selector is extended for the click and
    // quoted once more where it goes into a script.
    const std::string card = "[data-vn-folder-card=" + dump_json(Json(dir.string())) + "]";
    ASSERT_TRUE(driver().wait_for_selector(card, 20s).ok());
    click(card + " [aria-label='Remove folder from index']");
    // The click on the card only opens the question. The sentence about the queue is looked for
    // inside the dialog alone.
    ASSERT_TRUE(
        driver()
            .wait_for_text("It is also taken out of the indexing queue.", 10s, "[role='dialog']")
            .ok());
    // Limited to the dialog, so that no button of the view behind it can be taken instead.
    click_button("Remove", "[role='dialog']");
    EXPECT_TRUE(
        driver()
            .wait_until("return !document.querySelector(" + dump_json(Json(card)) + ");", 20s)
            .ok());
    // Read once the card is gone. The path is searched for, not the length compared, since folders
    // of other tests may remain.
    auto queue = pending_queue();
    EXPECT_EQ(std::find(queue.begin(), queue.end(), dir.string()), queue.end());
}

}  // namespace
}  // namespace vantorel::testing
