// The command bridge in the real web view under large answers: a duplicates scan over 1,100
// identical pairs (some named outside ASCII) asked for again and again from the page, each
// answer a few hundred kilobytes of JSON, keeps being answered whole and the application
// lives on.
#include <fstream>
#include <set>

#include "page_suite.h"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kPairs = 1100;

// The name of pair `i`: a few carry accents, a non-Latin script and an emoji.
std::string pair_name(int i) {
    if (i % 100 == 7) return "résumé-Ünïcode-日本-🙂-" + std::to_string(i) + ".txt";
    return "report-" + std::to_string(i) + ".txt";
}

class PagesBridge : public PagesTest {
  protected:
    static void SetUpTestSuite() {
        PageAppOptions options;
        options.add_to_corpus = [](const fs::path& corpus) {
            for (const char* side : {"first", "second"})
                fs::create_directories(corpus / "pairs" / side);
            for (int i = 0; i < kPairs; ++i) {
                const std::string text = "Quarterly report number " + std::to_string(i) +
                                         ": revenue, costs and the outlook.\n";
                for (const char* side : {"first", "second"})
                    std::ofstream(corpus / "pairs" / side / pair_name(i), std::ios::binary) << text;
            }
            return 2 * kPairs;
        };
        start_app(options);
    }
};

TEST_F(PagesBridge, LargeAnswersKeepComingWholeAndTheApplicationLives) {
    const fs::path pairs = app().corpus / "pairs";
    for (int call = 1; call <= 8; ++call) {
        auto found = call_command("find_all_duplicates", {{"threshold", 0.95}});
        ASSERT_TRUE(found.ok()) << "call " << call
                                << " was not answered: " << found.error().message() << "\n"
                                << session().output();
        // Every pair is one group of its two paths, names outside ASCII intact.
        std::set<std::pair<std::string, std::string>> groups;
        for (const Json& g : (*found)["groups"]) {
            if (g["files"].size() != 2) continue;
            std::string a = g["files"][0]["path"].get<std::string>();
            std::string b = g["files"][1]["path"].get<std::string>();
            if (a > b) std::swap(a, b);
            groups.emplace(std::move(a), std::move(b));
        }
        int missing = 0;
        for (int i = 0; i < kPairs; ++i) {
            const auto want = std::make_pair((pairs / "first" / pair_name(i)).string(),
                                             (pairs / "second" / pair_name(i)).string());
            if (!groups.contains(want)) ++missing;
        }
        EXPECT_EQ(missing, 0) << "call " << call << ": " << missing << " pairs not grouped";
        EXPECT_TRUE(groups.contains({(pairs / "first" / pair_name(7)).string(),
                                     (pairs / "second" / pair_name(7)).string()}))
            << "call " << call;
    }
    // The page still answers an ordinary call afterwards.
    auto stats = call_command("get_stats");
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_TRUE(stats->is_object()) << dump_json(*stats);
}

}  // namespace
}  // namespace vantorel::testing
