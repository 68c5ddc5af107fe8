// The developer verification routine in the real application: with VANTOREL_DEV_VERIFY
// "matchpill" and the four probe documents in the data folder's dev-verify folder, the main
// window indexes them, finds each probe word at its page, sheet or slide, and logs a PASS
// line for each.
#include <algorithm>
#include <thread>

#include "page_corpus.h"
#include "page_suite.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

class PagesDevVerify : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.env["VANTOREL_DEV_VERIFY"] = "matchpill";
        // The corpus holds copies of the probe documents, which the routine would find before
        // its own folder is indexed.
        options.with_corpus = false;
        options.before_start = [](const std::filesystem::path& app_dir) {
            write_probe_documents(app_dir / "dev-verify");
        };
        start_app(options);
    }

    // The commands the routine calls that the back end does not answer yet.
    std::vector<std::string> missing_commands() {
        std::vector<std::string> missing;
        for (const char* cmd : {"dev_verify_mode", "dev_verify_log", "add_folder", "remove_folder",
                                "get_folders", "search", "get_file_chunks"}) {
            auto r =
                driver().execute_async("window.__VANTOREL_SHELL__.invoke(" + dump_json(Json(cmd)) +
                                       ", {}).then(() => done(''), (e) => done(String(e)));");
            if (r.ok() && r->is_string() && r->get<std::string>().ends_with(" not found"))
                missing.push_back(cmd);
        }
        return missing;
    }
};

TEST_F(PagesDevVerify, TheMatchPillRoutineLogsAPassForEachProbe) {
    const auto missing = missing_commands();
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
        GTEST_SKIP() << "the back end does not answer " << names << " yet";
    }
    const auto count = [&](const std::string& what) {
        const std::string log = app().logs();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (count("match-pill data-path verify DONE") == 0 &&
           count("VERIFY never became searchable") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1s);
    EXPECT_EQ(count("[dev-verify] PASS "), 4u) << app().logs();
    EXPECT_EQ(count("[dev-verify] FAIL "), 0u);
}

}  // namespace
}  // namespace vantorel::testing
