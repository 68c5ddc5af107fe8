// The desktop file actions over GIO on a private session bus: the default handler a
// mimeapps.list names receives the file's URI, ShowItems reaches a stand-in file manager (or
// the parent folder reaches the folder handler), a trashed file lands in the freedesktop
// trash with its record, and the stand-in previewer gets the URI and the window handle.
#include "platform/file_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

fs::path env_dir(const char* name) {
    const char* v = std::getenv(name);
    return v ? fs::path(v) : fs::path();
}

fs::path launch_log() {
    return env_dir("HOME") / "launched.log";
}

// The recording handler: the default application for plain text and for folders, which
// appends each argument it is started with to the launch log.
void install_recording_handler() {
    const fs::path home = env_dir("HOME");
    const fs::path script = home / "bin" / "record-launch";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                           launch_log().string() + "\"; done\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(env_dir("XDG_DATA_HOME") / "applications" / "vantorel-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=text/plain;inode/directory;\nTerminal=false\n");
    write_file(env_dir("XDG_CONFIG_HOME") / "mimeapps.list",
               "[Default Applications]\ntext/plain=vantorel-recorder.desktop\n"
               "inode/directory=vantorel-recorder.desktop\n");
}

// The path a handler was given: GIO hands a handler of a local file either the file's URI
// (percent-decoded here, apart from the code under test) or its path.
std::string path_of_uri(const std::string& uri) {
    const std::string prefix = "file://";
    if (uri.rfind(prefix, 0) != 0) return uri;
    std::string out;
    for (size_t i = prefix.size(); i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            out += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

// Waits until `file` holds at least `lines` lines; returns them.
std::vector<std::string> wait_for_lines(const fs::path& file, size_t lines) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
        out.clear();
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        if (out.size() >= lines) break;
        std::this_thread::sleep_for(50ms);
    }
    return out;
}

// The stand-in desktop services, for the length of one test.
class DesktopServices {
  public:
    explicit DesktopServices(std::vector<std::string> options) : log_(dir_ / "calls.log") {
        // Debian's interpreter, which has the GObject bindings (python3-gi).
        std::vector<std::string> argv{"/usr/bin/python3",
                                      VANTOREL_SOURCE_DIR + "/tests/fakes/desktop_services.py",
                                      log_.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, raw.data(), environ), 0);
        auto lines = wait_for_lines(log_, 1);
        EXPECT_FALSE(lines.empty()) << "the stand-in services did not start";
    }
    ~DesktopServices() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The recorded calls after the ready line.
    std::vector<Json> calls(size_t count) const {
        std::vector<Json> out;
        auto lines = wait_for_lines(log_, count + 1);
        for (size_t i = 1; i < lines.size(); ++i) out.push_back(Json::parse(lines[i]));
        return out;
    }

  private:
    testing::TempDir dir_;
    fs::path log_;
    pid_t pid_ = -1;
};

class FileActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_recording_handler();
        fs::remove(launch_log());
        folder_ = env_dir("HOME") / "docs";
        fs::create_directories(folder_);
    }

    fs::path folder_;
    std::unique_ptr<FileActions> actions_ = make_desktop_file_actions();
};

TEST_F(FileActionsTest, OpenHandsTheDefaultHandlerTheFileUriOfAPathWithSpacesPercentAndDash) {
    const fs::path file = folder_ / "-x 100% a b.txt";
    write_file(file, "hello\n");
    ASSERT_TRUE(actions_->open(file).ok());
    auto lines = wait_for_lines(launch_log(), 1);
    ASSERT_EQ(lines.size(), 1u);
    // One argument, the whole path, never read as an option.
    EXPECT_EQ(path_of_uri(lines[0]), file.string());
}

TEST_F(FileActionsTest, RelativePathsAreRefusedBeforeAnythingRuns) {
    EXPECT_FALSE(actions_->open("notes.txt").ok());
    EXPECT_FALSE(actions_->show_item("-x").ok());
    EXPECT_FALSE(actions_->trash("docs/notes.txt").ok());
    EXPECT_FALSE(actions_->preview("a.txt", "").ok());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(launch_log()));
}

TEST_F(FileActionsTest, ShowItemAsksTheFileManagerOnTheBus) {
    const fs::path file = folder_ / "report 1.txt";
    write_file(file, "x");
    DesktopServices services({"--file-manager"});
    ASSERT_TRUE(actions_->show_item(file).ok());
    auto calls = services.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], "org.freedesktop.FileManager1.ShowItems");
    ASSERT_EQ(calls[0]["args"][0].size(), 1u);
    const std::string uri = calls[0]["args"][0][0];
    EXPECT_EQ(uri.rfind("file:///", 0), 0u) << uri;
    EXPECT_EQ(path_of_uri(uri), file.string());
    EXPECT_EQ(calls[0]["args"][1], "");
}

TEST_F(FileActionsTest, WithoutAFileManagerTheParentFolderOpensWithItsHandler) {
    const fs::path file = folder_ / "report.txt";
    write_file(file, "x");
    ASSERT_TRUE(actions_->show_item(file).ok());
    auto lines = wait_for_lines(launch_log(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(path_of_uri(lines[0]), folder_.string());
}

TEST_F(FileActionsTest, TrashMovesTheFileIntoTheUsersTrashWithItsRecord) {
    const fs::path file = folder_ / "old notes.txt";
    write_file(file, "bye");
    ASSERT_TRUE(actions_->trash(file).ok());
    EXPECT_FALSE(fs::exists(file));
    const fs::path trash = env_dir("XDG_DATA_HOME") / "Trash";
    // Earlier runs may have left a file of that name; the newest record names this path.
    bool found = false;
    for (const auto& e : fs::directory_iterator(trash / "info")) {
        const std::string info = read_file(e.path());
        if (info.find("Path=" + folder_.string() + "/old%20notes.txt") == std::string::npos)
            continue;
        const std::string stem = e.path().stem().string();  // the name in files/
        if (read_file(trash / "files" / stem) == "bye") found = true;
    }
    EXPECT_TRUE(found);
    auto again = actions_->trash(file);
    ASSERT_FALSE(again.ok());
    EXPECT_FALSE(again.error().message().empty());
}

TEST_F(FileActionsTest, PreviewHandsThePreviewerTheUriAndTheWindowHandle) {
    const fs::path file = folder_ / "picture 1.txt";
    write_file(file, "x");
    struct Case {
        const char* signature;
        size_t extra_args;
    };
    for (const Case& c : {Case{"ssb", 1}, Case{"ssbs", 2}}) {
        auto actions = make_desktop_file_actions();
        DesktopServices services({"--previewer", c.signature});
        ASSERT_TRUE(actions->preview(file, "x11:3a00007").ok()) << c.signature;
        auto calls = services.calls(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["method"], "org.gnome.NautilusPreviewer2.ShowFile");
        const Json& args = calls[0]["args"];
        ASSERT_EQ(args.size(), 2 + c.extra_args) << c.signature;
        const std::string uri = args[0];
        EXPECT_EQ(uri.rfind("file:///", 0), 0u) << uri;
        EXPECT_EQ(path_of_uri(uri), file.string());
        EXPECT_EQ(args[1], "x11:3a00007");
        EXPECT_EQ(args[2], false);
        if (c.extra_args == 2) {
            EXPECT_EQ(args[3], "");
        }
    }
}

TEST_F(FileActionsTest, PreviewWithoutAPreviewerReportsTheBusError) {
    const fs::path file = folder_ / "a.txt";
    write_file(file, "x");
    auto r = actions_->preview(file, "");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("NautilusPreviewer"), std::string::npos)
        << r.error().message();
}

}  // namespace
}  // namespace vantorel
