/*
 * Exact-output tables for turning a query into extra search words, through a synonym dictionary
 * and through month names next to a year. The dictionary test pins the synonym lists themselves,
 * and the tables after it show what the expansions make of them: one string with the synonyms
 * appended, one group per distinct term, or the written forms of a date. Results are compared
 * whole, so the order of the added words counts as much as their presence.
 */
#include "search/query_expansion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantorel::search;
using Words = std::vector<std::string_view>;

namespace {

// A word that sits in several groups keeps the synonyms of the first one only: "bild" and
// "picture" each list the other's neighbours differently. An entry leaves out its own key. The
// three sizes change with any edit of the tables, so they have to be updated together with it.
TEST(DictionaryTest, FirstGroupHoldingAWordDecides) {
    const SynonymDictionary& d = dictionary();
    EXPECT_EQ(SYNONYM_GROUPS.size(), 35u);
    EXPECT_EQ(MONTH_NAMES.size(), 53u);
    EXPECT_EQ(d.size(), 158u);
    EXPECT_EQ(d.at("diplôme"), (Words{"transcript", "zeugnis", "transkript"}));
    EXPECT_EQ(d.at("diplom"), (Words{"diploma"}));
    EXPECT_EQ(d.at("bild"), (Words{"photo", "foto", "image", "fotoğraf"}));
    EXPECT_EQ(d.at("picture"), (Words{"bild", "fotoğraf", "image"}));
    EXPECT_EQ(d.at("mot de passe"), (Words{"password", "passwort", "şifre"}));
    EXPECT_EQ(&dictionary(), &d);  // built once
}

// The query is kept byte for byte, then a space and the synonyms follow; that is why " Invoice "
// ends up with two spaces before "rechnung". A synonym is added once, even when two query words
// bring it, but a word already typed does not stop it from being added.
TEST(ExpandQueryTest, Table) {
    struct Row {
        const char* query;
        const char* expanded;
    };
    const Row rows[] = {
        {"Invoice 2023", "Invoice 2023 rechnung fatura facture"},
        {"bild", "bild photo foto image fotoğraf"},
        {"   ", "   "},
        {"", ""},
        // "e" is one byte and never looked up; "mail" is.
        {"e-mail", "e-mail email e-mail e-posta courriel"},
        {"tax tax", "tax tax steuer vergi impôt"},
        {" Invoice ", " Invoice  rechnung fatura facture"},
        {"password", "password passwort şifre mot de passe"},
        {"cv", "cv"},                                               // 2 bytes
        {"iş", "iş employment arbeit anstellung istihdam emploi"},  // 3 bytes
        // Words of two groups expand by the first; synonyms the query holds come again.
        {"picture image", "picture image bild fotoğraf image photo foto"},
        {"invoice rechnung", "invoice rechnung rechnung fatura facture invoice"},
        // The apostrophe belongs to the word.
        {"screenshot's", "screenshot's"},
        {"budgetplan", "budgetplan"},
    };
    for (const Row& r : rows) EXPECT_EQ(expand_query(r.query), r.expanded) << r.query;
}

// Unlike the expanded string, terms here are lowercased and synonyms are split into words: "mot de
// passe" gives three, and "e-posta" only "posta". The two-byte "cv" does get its synonyms here,
// and a term without any still keeps a group with an empty list.
TEST(ExpansionGroupsTest, Table) {
    using G = std::vector<TermGroup>;
    struct Row {
        const char* query;
        G groups;
    };
    const Row rows[] = {
        {"cv invoice", G{{"cv", {"resume", "curriculum", "vitae", "lebenslauf", "özgeçmiş"}},
                         {"invoice", {"rechnung", "fatura", "facture"}}}},
        {"invoice invoice", G{{"invoice", {"rechnung", "fatura", "facture"}}}},
        {"password", G{{"password", {"passwort", "şifre", "mot", "de", "passe"}}}},
        {"e-mail", G{{"mail", {"email", "posta", "courriel"}}}},
        {"budgetplan", G{{"budgetplan", {}}}},
        {"Tax 2023", G{{"tax", {"steuer", "vergi", "impôt"}}, {"2023", {}}}},
        {"", G{}},
    };
    for (const Row& r : rows) EXPECT_EQ(expansion_groups(r.query), r.groups) << r.query;
}

// Each month word with a year in its window adds three numeric forms and the month's other names,
// leaving out the name typed. The window is cut at the start of the query: in "2023 a b c march"
// the month is word 4, so words 1 to 5 count and the year at 0 is missed. One year can serve two
// months, and forms already added are not repeated. Without a pair the result is nullopt, not an
// empty string.
TEST(ExpandDatesTest, Table) {
    struct Row {
        const char* query;
        std::optional<std::string> dates;
    };
    const Row rows[] = {
        {"invoice march 2023", "03-2023 2023-03 03.2023 märz maerz mart"},
        {"Invoice March 2023", "03-2023 2023-03 03.2023 märz maerz mart"},
        {"2023 march", "03-2023 2023-03 03.2023 märz maerz mart"},
        {"märz 2023", "03-2023 2023-03 03.2023 march maerz mart"},
        {"march x 2023", "03-2023 2023-03 03.2023 märz maerz mart"},
        // The window is the five words from three before the month.
        {"a b c march x 2023", std::nullopt},
        {"2023 a b march", "03-2023 2023-03 03.2023 märz maerz mart"},
        {"2023 a b c march", std::nullopt},
        {"ekim 1979", std::nullopt},
        {"ekim 2100", std::nullopt},
        {"ekim 2023", "10-2023 2023-10 10.2023 october oktober"},
        {"meeting in mai", std::nullopt},
        {"MAI 2024", "05-2024 2024-05 05.2024 mayıs mayis"},
        {"march april 2023",
         "03-2023 2023-03 03.2023 märz maerz mart 04-2023 2023-04 04.2023 nisan"},
        {"march märz 2023", "03-2023 2023-03 03.2023 märz maerz mart march"},
        {"marching 2023", std::nullopt},
        {"march 2023x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(expand_dates(r.query), r.dates) << r.query;
}

}  // namespace
