// `vantorel-dev sweep` and `vantorel-dev watch` as a user runs them, on a folder indexed by
// `vantorel-dev index` first: the printed lines, the summaries and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

using vantorel::testing::dev_tool_path;

// Each test starts from a fresh temporary folder that the real tool has already indexed, then runs
// the tool again and checks its exit status and its JSON lines. run() refills lines_ on each call
// and summary() reads the last of them, so check one run's output before starting the next. The
// data folder and out.txt lie beside folder_, not in it, which keeps the tool's own files out of
// the walked counts.
class DevToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No Secret Service is reachable: the key lives in the data folder's key file.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        write_file(folder_ / "keep.txt", "a text that stays as it is");
        write_file(folder_ / "change.txt", "a text that will change");
        write_file(folder_ / "gone.txt", "a text that will be removed");
        // This run sets the baseline of three files that later sweeps compare with. A failed
        // ASSERT here makes the test body be skipped.
        ASSERT_EQ(run({"index", "--data-dir", data(), folder()}), 0);
    }
    std::string data() const { return (dir_ / "data").string(); }
    std::string folder() const { return folder_.string(); }

    // Runs the tool; its output lines parsed into `lines_`.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), dev_tool_path());
        const int status = testing::run_program(args, dir_ / "out.txt");
        // Without this, the lines of an earlier run would still be there when a later one prints
        // nothing.
        lines_.clear();
        std::istringstream in(testing::read_file(dir_ / "out.txt"));
        for (std::string line; std::getline(in, line);) {
            // A line that is not JSON fails the test but is left out of lines_, so the lines after
            // it are still read.
            auto j = parse_json(line);
            EXPECT_TRUE(j.ok()) << line;
            if (j.ok()) lines_.push_back(std::move(j).value());
        }
        return status;
    }
    // Gives a null Json when nothing was printed or the last line is no summary, so a comparison
    // fails instead of calling back() on an empty vector.
    Json summary() const {
        return !lines_.empty() && lines_.back().contains("summary") ? lines_.back()["summary"]
                                                                    : Json();
    }

    // Must stay above folder_, whose initializer uses it: members are initialized in the order of
    // their declaration.
    TempDir dir_;
    fs::path folder_ = dir_ / "folder";
    std::vector<Json> lines_;
};

TEST_F(DevToolTest, SweepPrintsItsRecordsAndWhatItChanged) {
    std::this_thread::sleep_for(20ms);  // a modification time after the indexing time
    write_file(folder_ / "change.txt", "a text that has changed");
    write_file(folder_ / "new.txt", "a text that is new");
    fs::remove(folder_ / "gone.txt");
    ASSERT_EQ(run({"sweep", "--data-dir", data(), folder()}), 0);
    // Guards the front() and size() - 2 accesses below.
    ASSERT_GE(lines_.size(), 3u);
    EXPECT_EQ(lines_.front()["event"], "indexing-progress");
    EXPECT_EQ(lines_.front()["payload"]["stage"], "sweeping");
    EXPECT_EQ(lines_[lines_.size() - 2]["payload"]["stage"], "idle");
    // Walked are keep.txt, change.txt and new.txt; reindexed are the changed and the new one;
    // deleted is gone.txt.
    EXPECT_EQ(summary(), parse_json(R"({"walked":3,"reindexed":2,"deleted":1})").value());

    // Nothing changed since the first sweep, so a second one must find the same three files and do
    // no work.
    ASSERT_EQ(run({"sweep", "--data-dir", data(), folder()}), 0);
    EXPECT_EQ(summary(), parse_json(R"({"walked":3,"reindexed":0,"deleted":0})").value());
}

TEST_F(DevToolTest, WatchPrintsEventsAndHandledPathsThenASummary) {
    // Written until the watcher has seen a batch: its watches are set up some time after start.
    std::atomic<bool> done{false};
    // run() blocks until the tool exits, so the writes need a thread of their own. The counter
    // gives every write new content.
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            write_file(folder_ / "live.txt", "version " + std::to_string(i));
            std::this_thread::sleep_for(300ms);
        }
    });
    const int status = run({"watch", "--data-dir", data(), "--seconds", "8", folder()});
    // Stop and join before the ASSERT: it returns from the test on failure, and destroying a
    // thread that is still joinable ends the whole program.
    done = true;
    writer.join();
    ASSERT_EQ(status, 0);
    bool reindexing = false, reindexed = false, handled = false;
    // Lines with neither key, such as the summary, are skipped here.
    for (const Json& l : lines_) {
        if (l.contains("event")) {
            EXPECT_EQ(l["event"], "watcher-event");
            reindexing |= l["payload"]["event_type"] == "reindexing";
            reindexed |= l["payload"]["event_type"] == "reindexed";
        } else if (l.contains("path")) {
            EXPECT_EQ(l["path"], (folder_ / "live.txt").string());
            EXPECT_EQ(l["action"], "reindexed");
            handled = true;
        }
    }
    EXPECT_TRUE(reindexing && reindexed && handled);
    const Json s = summary();
    EXPECT_EQ(s["watched"], Json::array({folder()}));
    EXPECT_EQ(s["partly_watched"], Json::array());
    // How many batches fit in the run depends on timing, so only a minimum is checked.
    EXPECT_GE(s["batches"].get<uint64_t>(), 1u);
}

TEST_F(DevToolTest, AFolderTheDataFolderDoesNotHoldIsRefused) {
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    EXPECT_EQ(run({"sweep", "--data-dir", data(), other.string()}), 1);
    // One unknown folder refuses the whole call, even though the other one is indexed.
    EXPECT_EQ(run({"watch", "--data-dir", data(), "--seconds", "0", folder(), other.string()}), 1);
    EXPECT_EQ(run({"watch", "--data-dir", data(), "--seconds", "soon", folder()}), 1);
    // lines_ holds the output of the last call only, the one with "soon" as its number of seconds.
    EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace vantorel::discovery
