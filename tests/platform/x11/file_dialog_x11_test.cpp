// Runs on a fresh virtual display (xvfb-run) with openbox started by the test; xdotool types
// into GTK's own chooser as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/child_process.h"
#include "platform/file_dialog.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::X11Session;

class FileDialogX11 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // GTK's own chooser, never a desktop portal that may run on the test's bus.
        setenv("GTK_USE_PORTAL", "0", 1);
        // No accessibility bridge: in a fresh home with no accessibility bus, GTK's start keeps
        // two strings of the bridge's for the process's life, which the leak check reports.
        setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto opened = X11Session::open(true);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        session_ = std::move(*opened);
    }
    static void TearDownTestSuite() { session_.reset(); }

    void SetUp() override {
        ASSERT_NE(session_, nullptr);
        parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(parent_, "parent");
        gtk_widget_show(GTK_WIDGET(parent_));
    }
    void TearDown() override { gtk_widget_destroy(GTK_WIDGET(parent_)); }

    // Shows the dialog, sends `keys` (xdotool arguments, one run each) once it is mapped and
    // focused, and spins the main loop until it answers.
    std::optional<std::optional<std::vector<std::string>>> run(
        const FileDialogRequest& request, const std::vector<std::vector<std::string>>& keys) {
        std::optional<std::optional<std::vector<std::string>>> answer;
        GtkWindow* shown = nullptr;
        show_file_dialog(parent_, request, [&](std::optional<std::vector<std::string>> paths) {
            answer = std::move(paths);
        });
        auto spin_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done() && std::chrono::steady_clock::now() < end) {
                while (gtk_events_pending()) gtk_main_iteration();
                std::this_thread::sleep_for(5ms);
            }
            return done();
        };
        const bool mapped = spin_until(
            [&] {
                GList* all = gtk_window_list_toplevels();
                for (GList* w = all; w; w = w->next)
                    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) &&
                        gtk_window_get_transient_for(GTK_WINDOW(w->data)) == parent_ &&
                        gtk_window_is_active(GTK_WINDOW(w->data)))
                        shown = GTK_WINDOW(w->data);
                g_list_free(all);
                return shown != nullptr;
            },
            20s);
        EXPECT_TRUE(mapped) << "the chooser never became the active window";
        if (!mapped) return std::nullopt;
        EXPECT_TRUE(gtk_window_get_modal(shown));
        for (const auto& k : keys) {
            std::vector<std::string> argv = {"xdotool"};
            argv.insert(argv.end(), k.begin(), k.end());
            auto typed = std::async(std::launch::async, [argv] {
                return run_child(argv, ChildOptions{1 << 16, 20s});
            });
            spin_until([&] { return typed.wait_for(0s) == std::future_status::ready; }, 30s);
            auto result = typed.get();
            EXPECT_TRUE(result.ok() && result->succeeded());
            spin_until([] { return false; }, 200ms);  // GTK's completion settles between steps
        }
        spin_until([&] { return answer.has_value(); }, 20s);
        return answer;
    }

    static inline std::unique_ptr<X11Session> session_;
    GtkWindow* parent_ = nullptr;
    ::vantorel::testing::TempDir dir_;
};

TEST_F(FileDialogX11, AFolderTypedIntoTheLocationIsTheAnswer) {
    const auto folder = dir_.path() / "Pick me";
    std::filesystem::create_directories(folder);
    FileDialogRequest request;
    request.directory = true;
    auto answer =
        run(request,
            {{"key", "ctrl+l"}, {"type", "--delay", "20", folder.string()}, {"key", "Return"}});
    ASSERT_TRUE(answer.has_value()) << "the dialog never answered";
    ASSERT_TRUE(answer->has_value()) << "the dialog answered as cancelled";
    EXPECT_EQ(**answer, std::vector<std::string>{folder.string()});
}

TEST_F(FileDialogX11, EscapeCancels) {
    FileDialogRequest request;
    request.directory = true;
    auto answer = run(request, {{"key", "Escape"}});
    ASSERT_TRUE(answer.has_value()) << "the dialog never answered";
    EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace vantorel
