#include "search/embedding_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::search {
namespace {

TEST(EmbeddingCache, EvictsTheLeastRecentlyUsedTextAtThe201st) {
    EmbeddingCache cache;
    for (int i = 0; i < 200; ++i) cache.insert("q" + std::to_string(i), {float(i)});
    EXPECT_EQ(cache.size(), 200u);
    // Reading q0 makes it the most recent, so q1 is the oldest now.
    EXPECT_EQ(cache.get("q0"), std::vector<float>{0.0f});
    cache.insert("q200", {200.0f});
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_FALSE(cache.get("q1"));
    EXPECT_TRUE(cache.get("q0"));
    EXPECT_TRUE(cache.get("q200"));
    EXPECT_EQ(cache.order().size(), 200u);
}

TEST(EmbeddingCache, KeepsTheFirstVectorAndExactKeys) {
    EmbeddingCache cache;
    cache.insert("Invoice", {1.0f});
    cache.insert("other", {3.0f});
    cache.insert("Invoice", {2.0f});
    EXPECT_EQ(cache.get("Invoice"), std::vector<float>{1.0f});
    EXPECT_EQ(cache.order(), (std::deque<std::string>{"other", "Invoice"}));
    // A miss changes nothing; case and surrounding spaces make other keys.
    EXPECT_FALSE(cache.get("invoice"));
    EXPECT_FALSE(cache.get(" Invoice"));
    EXPECT_EQ(cache.order(), (std::deque<std::string>{"other", "Invoice"}));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.order().empty());
}

}  // namespace
}  // namespace vantorel::search
