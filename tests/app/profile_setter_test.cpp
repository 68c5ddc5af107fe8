/*
 * Checks that one call to the profile setter stores the profile and its source as settings and
 * passes the profile on to the reranker and both language-model handles. The setter is built over
 * the fixture's database and handles, so the tests read the effect from those. A rejected name
 * must leave settings and handles as they were.
 */
#include "app/profile_setter.h"

#include <gtest/gtest.h>

#include "db/db_test_support.h"

namespace vantorel {
namespace {

using testing::must;

// The setter comes last because it is built from the handles declared before it.
struct ProfileSetterTest : testing::DbFixture {
    ml::RerankerHandle reranker{dir / "models", true, "lite"};
    llm::LlmHandle chat{dir / "models", true, "lite"};
    llm::LlmHandle summary{dir / "models", true, "lite"};
    gpu_auto::ProfileSetter set = make_profile_setter(db, reranker, chat, summary);
};

TEST_F(ProfileSetterTest, WritesBothSettingsAndHandsTheProfileToTheModels) {
    ASSERT_TRUE(set("MAX", "auto").ok());
    EXPECT_EQ(must(db.get_setting("performance_profile")), "max");
    EXPECT_EQ(must(db.get_setting("performance_profile_source")), "auto");
    EXPECT_TRUE(reranker.enabled_for_profile());
    EXPECT_EQ(chat.profile(), "max");
    EXPECT_EQ(summary.profile(), "balanced");  // summaries never auto-load the largest model

    ASSERT_TRUE(set("lite", "automatic").ok());  // anything but "auto" is the user's choice
    EXPECT_EQ(must(db.get_setting("performance_profile")), "lite");
    EXPECT_EQ(must(db.get_setting("performance_profile_source")), "user");
    EXPECT_FALSE(reranker.enabled_for_profile());
    EXPECT_EQ(chat.profile(), "lite");
    EXPECT_EQ(summary.profile(), "lite");
}

TEST_F(ProfileSetterTest, AnUnknownNameWritesNothing) {
    // The leading space is not trimmed, so the name is unknown; it is repeated unchanged in the
    // message, hence the two spaces there.
    Status st = set(" balanced", "auto");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Unknown profile:  balanced");
    EXPECT_FALSE(must(db.get_setting("performance_profile")).has_value());
    EXPECT_FALSE(must(db.get_setting("performance_profile_source")).has_value());
    EXPECT_FALSE(reranker.enabled_for_profile());
    EXPECT_EQ(chat.profile(), "lite");
}

}  // namespace
}  // namespace vantorel
