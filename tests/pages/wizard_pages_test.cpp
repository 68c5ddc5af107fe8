// The first-run wizard in the real web view over a fresh data folder: it opens on its own;
// "Folders I pick" with a folder of notes picked in GTK's chooser, Dark, the fixture models
// listed, the search hot key pressed (counted by the gate without opening the overlay) and
// Get started; then setup is complete, the next press shows the overlay and the picked folder
// is indexed. A screenshot at each step.
#include <thread>

#include "page_suite.h"
#include "tools/webdriver/overlay_driver.h"
#include "tools/webdriver/wizard_driver.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNotes = 12;

class PagesWizard : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.first_run = true;
        options.with_corpus = false;
        // A folder of notes waits unindexed, for the wizard to pick (one without subfolders:
        // GTK's chooser would take a typed folder's first subfolder for the choice).
        options.before_start = [](const fs::path& app_dir) {
            const fs::path notes = app_dir.parent_path().parent_path() / "notes";
            fs::create_directories(notes);
            for (int i = 0; i < kNotes; ++i)
                write_file(
                    notes / ("harbour-note-" + std::to_string(i) + ".txt"),
                    "Harbour note " + std::to_string(i) + ": the lighthouse keeper's log.\n");
        };
        start_app(options);
    }
};

TEST_F(PagesWizard, AFirstStartRunsTheWizardToAnIndexedFolderAndAnOpenGate) {
    EXPECT_EQ(run("return document.querySelector('[data-vn-page]').getAttribute('data-vn-view');"),
              "wizard");
    webdriver::WizardChoices choices;
    choices.scope = "picked";
    choices.folders = {app().home / "notes"};
    choices.theme = "dark";
    choices.shots = "shots";
    // The gate counts the press without opening the overlay while setup is incomplete.
    auto run_ = webdriver::run_first_start(driver(), choices);
    ASSERT_TRUE(run_.ok()) << run_.error().message() << "\n" << app().logs();
    EXPECT_EQ(run_->steps,
              (std::vector<std::string>{"scope", "theme", "download_search", "hotkey"}));
    for (const auto& png : run_->pngs) EXPECT_TRUE(fs::exists(png)) << png;

    EXPECT_EQ(run("return document.documentElement.classList.contains('dark');"), true);
    auto setup = call_command("get_setup_completed");
    ASSERT_TRUE(setup.ok()) << setup.error().message();
    EXPECT_EQ(*setup, true);
    auto settings = call_command("get_settings");
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ((*settings)["theme"], "dark");

    // The picked folder is the one folder, and its files arrive in the index.
    auto folders = call_command("get_folders");
    ASSERT_TRUE(folders.ok());
    ASSERT_EQ(folders->size(), 1u) << dump_json(*folders);
    EXPECT_EQ((*folders)[0]["path"], (app().home / "notes").string());
    int64_t files = 0;
    for (int i = 0; i < 240 && files < kNotes; ++i) {
        auto stats = call_command("get_stats");
        if (stats.ok()) files = (*stats)["file_count"].get<int64_t>();
        if (files < kNotes) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(files, kNotes) << app().logs();

    // Now the gate is open: the next press shows the overlay.
    auto overlay = webdriver::OverlayDriver::attach(driver(), app().app_dir / "logs");
    ASSERT_TRUE(overlay.ok()) << overlay.error().message();
    auto shown = overlay->show_by_hotkey("alt+space");
    ASSERT_TRUE(shown.ok()) << shown.error().message() << "\n" << app().logs();
    EXPECT_TRUE(shown->input_focused);
}

}  // namespace
}  // namespace vantorel::testing
