#include "search/tokenize.h"
#include "core/text_case.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <random>
#include <sstream>
#include <thread>

#include "ml/tokenizer/unicode_text.h"
#include "search/query_analysis.h"

using namespace vantorel::search;
using ::testing::ElementsAreArray;
using Tokens = std::vector<std::string>;

namespace {

struct Case {
    const char* input;
    Tokens tokens;
};

TEST(TokenizeTest, WordsPartsWholeFormsAndJoinedPieces) {
    const Case cases[] = {
        {"parseJSONResponse rel-2.1 my_var",
         {"parse", "jsonresponse", "parsejsonresponse", "rel", "my", "var", "my_var", "rel21"}},
        {"HTMLParser", {"htmlparser"}},
        {"foo2Bar", {"foo2bar"}},
        {"", {}},
        {"... !? -- ;", {}},
        // One-byte words are dropped; a one-character word of two bytes is kept.
        {"a 7 é", {"é"}},
        {"invoice invoice", {"invoice", "invoice"}},
        // Parts repeat per occurrence, the whole compound form only once per text.
        {"fooBar fooBar", {"foo", "bar", "foobar", "foo", "bar"}},
        // A whole form equal to an earlier plain word is not added again.
        {"foobar fooBar", {"foobar", "foo", "bar"}},
        {"_init_", {"init", "_init_"}},
        {"INV-2023-001", {"inv", "2023", "001", "inv2023001"}},
        // The joined form of a piece is added once and never duplicates a word token.
        {"v1.2 v1.2 12.5", {"v1", "v1", "12", "v12", "125"}},
        {"a-1 x/9", {}},
        // Upper case after lower case splits, also outside ASCII.
        {"grüßGott", {"grüß", "gott", "grüßgott"}},
        {"ÇalışmaÖzeti", {"çalışma", "özeti", "çalışmaözeti"}},
        {"東京タワー 2023年", {"東京タワー", "2023年"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(tokenize(c.input), ElementsAreArray(c.tokens)) << c.input;
    }
}

TEST(TokenizeTest, LowerCasingThatChangesByteLengths) {
    const Case cases[] = {
        // İ (2 bytes) lower-cases to "i" and a combining dot (3 bytes), which is no letter,
        // so the word splits after lower-casing only where the rules say.
        {"İstanbul", {"i\xCC\x87stanbul"}},
        {"İ", {"i\xCC\x87"}},
        // ẞ (3 bytes) becomes ß (2 bytes).
        {"STRAẞE", {"straße"}},
        // Final sigma: the last Σ of a word becomes ς, a middle one σ.
        {"ΟΔΟΣ ΣΟΦΙΑ", {"οδο\xCF\x82", "\xCF\x83οφια"}},
        // A title-case letter is neither upper nor lower case, but lower-casing changes it.
        {"ǅemal", {"ǆemal"}},
        // The Kelvin sign (3 bytes) is a part of 2 or more bytes that lower-cases to 1 byte.
        {"\u212A", {"k"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(tokenize(c.input), ElementsAreArray(c.tokens)) << c.input;
    }
}

TEST(TokenizeTest, CallbackFormGivesTheSameTokensAndMayTokeniseAgain) {
    const std::string text = "parseJSONResponse rel-2.1 my_var fooBar fooBar ΟΔΟΣ v1.2";
    Tokens seen;
    Tokens nested;
    tokenize_each(text, [&](std::string_view t) {
        seen.emplace_back(t);
        // A sink that tokenises from inside the call must not disturb the outer call.
        for (auto& n : tokenize("innerWord inner_word")) nested.push_back(n);
    });
    EXPECT_EQ(seen, tokenize(text));
    EXPECT_EQ(nested.size(), seen.size() * 6);
}

TEST(TokenizeTest, CallbackFormCountsWhitespaceSeparatedWords) {
    // Words are cut at Unicode spaces only: punctuation, "_" and bytes that are no UTF-8 stay
    // inside a word; the count comes from the tokenising pass itself.
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"", 0},
        {" \t\n ", 0},
        {"one", 1},
        {"  two words  ", 2},
        {"a,b -- c", 3},
        {"total\u00a0invoice\u3000x\u2003y", 4},
        {"ab\xFF"
         "cd \xC3",
         2},
        {"\xE2\x80 parseJSON rel-2.1", 3},
        {"ΟΔΟΣ ΣΟΦΙΑ 東京タワー", 3},
    };
    for (const auto& [text, words] : cases) {
        EXPECT_EQ(tokenize_each(text, [](std::string_view) {}), words) << text;
        EXPECT_EQ(whitespace_word_count(text), words) << text;
        // A cap stops the count, never lowers it below the cap.
        EXPECT_EQ(whitespace_word_count(text, 2), std::min<size_t>(words, 2)) << text;
    }
}

TEST(TokenizeTest, InvalidUtf8SeparatesWords) {
    EXPECT_THAT(tokenize("ab\xFF"
                         "cd \xC3"),
                ElementsAreArray(Tokens{"ab", "cd"}));
}

// The rules for ASCII text with a plain linear scan for "no equal token yet".
Tokens reference_tokenize(const std::string& s) {
    Tokens out;
    auto has = [&](const std::string& t) {
        return std::find(out.begin(), out.end(), t) != out.end();
    };
    auto low = [](std::string w) {
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return w;
    };
    auto in_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < s.size();) {
        if (!in_word(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && in_word(s[j])) ++j;
        const std::string word = s.substr(i, j - i);
        std::string part;
        bool prev_lower = false;
        auto flush = [&] {
            if (part.size() >= 2) out.push_back(low(part));
            part.clear();
        };
        for (char c : word) {
            if (c == '_') {
                flush();
                prev_lower = false;
                continue;
            }
            if (std::isupper(static_cast<unsigned char>(c)) && prev_lower) flush();
            part += c;
            prev_lower = std::islower(static_cast<unsigned char>(c));
        }
        flush();
        if (low(word).size() >= 2 && !has(low(word))) out.push_back(low(word));
        i = j;
    }
    std::istringstream pieces(s);
    for (std::string piece; pieces >> piece;) {
        auto joined = joined_identifier(piece, U"-._/");
        if (joined && !has(*joined)) out.push_back(*joined);
    }
    return out;
}

// Long texts grow the token index and the next call must start from a clean one.
TEST(TokenizeTest, MatchesLinearScanOnLongTexts) {
    std::mt19937 rng(7);
    const char* words[] = {"fooBar", "foo_bar", "x1-2", "alpha", "BetaGamma", "a.b-3", "v1.0"};
    for (int round = 0; round < 3; ++round) {
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            text += words[rng() % 7];
            text += std::to_string(rng() % (round == 1 ? 20 : 400));
            text += (i % 5 == 0) ? "_Tail " : " ";
        }
        EXPECT_EQ(tokenize(text), reference_tokenize(text)) << "round " << round;
        EXPECT_THAT(tokenize("short fooBar"),
                    ElementsAreArray(Tokens{"short", "foo", "bar", "foobar"}));
    }
}

TEST(TokenizeTest, ManyThreadsAtOnce) {
    const std::string text = "parseJSONResponse rel-2.1 my_var Straße ΟΔΟΣ 東京 fooBar fooBar";
    const Tokens expected = tokenize(text);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (tokenize(text) != expected) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(TokenizeFilenameTest, StemJoinedFormsAndRuns) {
    const Case cases[] = {
        {"Invoice_2023-04_reportV2.pdf", {"202304", "invoice", "2023", "04", "report", "v", "2"}},
        {"IMG_42 copy.jpg", {"img", "42", "copy"}},
        {".bashrc", {}},
        {"", {}},
        {"---.txt", {}},
        {"Makefile", {"makefile"}},
        {"archive.tar.gz", {"archive", "tar"}},
        // Runs keep one-character pieces and repeats.
        {"a_a_B2b.png", {"a", "a", "b", "2", "b"}},
        // The stem ends at the last dot, even without a real extension.
        {"build-1.2.3", {"build12", "build", "1", "2"}},
        {"x-1.2_x-1.2.png", {"x12", "x", "1", "2", "x", "1", "2"}},
        {"ÜberGröße2024", {"über", "größe", "2024"}},
        {"写真2023年", {"写真", "2023", "年"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(tokenize_filename(c.input), ElementsAreArray(c.tokens)) << c.input;
    }
}

TEST(JoinedIdentifierTest, Table) {
    const std::u32string dash_dot = U"-.";
    struct Row {
        const char* input;
        std::optional<std::string> joined;
    };
    const Row rows[] = {
        {"INV-2023-001", "inv2023001"},
        {"build-1.2.3", "build123"},
        {"2023-04", "202304"},
        {"2023--04", "202304"},
        {"(2023-04),", "202304"},
        {"a.b", std::nullopt},      // no digit
        {"foo-bar", std::nullopt},  // no digit
        {"a-1", std::nullopt},      // 2 bytes
        {"2023", std::nullopt},     // no separator
        {"-2023-", std::nullopt},   // one piece once trimmed
        {"v1:2-3", std::nullopt},   // a piece that is not alphanumeric
        {"", std::nullopt},
        {"İ-2",
         "i\xCC\x87"
         "2"},  // lower-cased piece by piece
        // 64 bytes are allowed, 65 are not.
        {"a-123456789012345678901234567890123456789012345678901234567890123",
         "a123456789012345678901234567890123456789012345678901234567890123"},
        {"ab-123456789012345678901234567890123456789012345678901234567890123", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(joined_identifier(r.input, dash_dot), r.joined) << r.input;
    EXPECT_EQ(joined_identifier("a/1/b", U"/"), "a1b");
    EXPECT_EQ(joined_identifier("a/1/b", dash_dot), std::nullopt);
}

}  // namespace

TEST(PhraseFactsTest, Table) {
    struct FactsCase {
        const char* text;
        bool foldable;
        bool implies;
    };
    const FactsCase cases[] = {
        {"Plain ASCII, with-punctuation and 2023", true, true},
        {"snake_case and camelCase, each alone", true, true},
        {"get_fileName joins both", true, false},
        {"\xE2\x80\x94 dashes \xE2\x80\x94 and \xC2\xA9 around words", true, true},
        {"caf\xC3\xA9 touches a letter", true, false},
        {"ab\xFF"
         "cd",
         true, true},                       // an ill-formed byte is no letter
        {"\xC4\xB0stanbul", false, false},  // U+0130 lower-cases to "i" and a combining dot
        {"5 \xE2\x84\xAA", false, false},   // the Kelvin sign lower-cases to "k"
        {"", true, true},
    };
    for (const FactsCase& c : cases) {
        const PhraseFacts facts = phrase_facts(c.text);
        EXPECT_EQ(facts.ascii_foldable, c.foldable) << c.text;
        EXPECT_EQ(facts.implies_tokens, c.implies) << c.text;
    }
}

// What the keyword channel takes from the facts, against the tokeniser and the phrase test
// themselves, over random texts and ASCII phrases cut from their lower-cased forms.
TEST(PhraseFactsTest, HoldOnRandomTexts) {
    const std::vector<std::string> pieces = {
        "foo",      "Bar",          "fileName", "HTTPServer", "x",        "ab",
        "_",        "__",           " ",        " ",          "-",        ".",
        "/",        "2023",         "v2",       "\xC3\xA9",   "\xC3\x89", "\xE2\x80\x94",
        "\xC4\xB0", "\xE2\x84\xAA", "\xFF",     "\xCE\xA3",   "\n",       "rel-2.1",
        "Get_Name"};
    std::mt19937 rng(11);
    size_t implied = 0;
    size_t folded = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (size_t n = 1 + rng() % 12; n > 0; --n) text += pieces[rng() % pieces.size()];
        const PhraseFacts facts = phrase_facts(text);
        const std::string lower = vantorel::to_lower(text);
        std::string folded_text = text;
        for (char& c : folded_text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        const Tokens tokens = tokenize(text);
        for (int k = 0; k < 6; ++k) {
            const size_t begin = rng() % lower.size();
            const size_t end = begin + 1 + rng() % (lower.size() - begin);
            const std::string phrase = lower.substr(begin, end - begin);
            if (std::any_of(phrase.begin(), phrase.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                continue;
            const bool holds = contains_whole_phrase(lower, phrase);
            if (facts.ascii_foldable) {
                ++folded;
                ASSERT_EQ(contains_whole_phrase(folded_text, phrase), holds)
                    << "text '" << text << "' phrase '" << phrase << "'";
            }
            if (facts.implies_tokens && holds) {
                ++implied;
                for (std::string_view run : phrase_token_runs(phrase)) {
                    ASSERT_NE(std::find(tokens.begin(), tokens.end(), run), tokens.end())
                        << "text '" << text << "' phrase '" << phrase << "' run '" << run << "'";
                }
            }
        }
    }
    // The draw reaches both claims often.
    EXPECT_GT(implied, 1000u);
    EXPECT_GT(folded, 5000u);
}
