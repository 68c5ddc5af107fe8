/*
 * Checks that an error's kind travels separately from its text. Context prefixes and early returns
 * through VANTOREL_TRY change or pass on the message but keep the code, and errno values are
 * translated to a code by one mapping that os_error() shares.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/result.h"

namespace vantorel {
namespace {

Status failing_step() {
    return make_error(ErrorCode::not_found, "no row {}", 7);
}

// VANTOREL_TRY returns the failed status from here, so the success below it is reached only when
// the step succeeds.
Status caller() {
    VANTOREL_TRY(failing_step());
    return {};
}

TEST(ErrorCode, TheKindSurvivesContextAndPropagation) {
    // Both context() overloads keep the code; the text is the prefixed message as before.
    const Error lvalue = make_error(ErrorCode::busy, "locked");
    const Error copied = lvalue.context("saving");
    EXPECT_EQ(copied.code(), ErrorCode::busy);
    EXPECT_EQ(copied.message(), "saving: locked");
    EXPECT_EQ(lvalue.message(), "locked");

    Status passed = caller();
    ASSERT_FALSE(passed.ok());
    // Each context goes in front of the text so far, so the one added last is read first: "a: no
    // row 7" becomes "b: a: no row 7".
    Error moved = std::move(passed).error().context("a").context("b");
    EXPECT_TRUE(moved.is(ErrorCode::not_found));
    EXPECT_EQ(moved.message(), "b: a: no row 7");

    // with_code relabels without touching the text.
    EXPECT_EQ(moved.with_code(ErrorCode::corrupt).code(), ErrorCode::corrupt);
    EXPECT_EQ(moved.with_code(ErrorCode::corrupt).message(), "b: a: no row 7");
    // with_code() gave back changed copies above; the error it was called on keeps its kind.
    EXPECT_TRUE(moved.is(ErrorCode::not_found));

    // An error nobody classified stays internal, whichever way it was made.
    EXPECT_EQ(Error("x").code(), ErrorCode::internal);
    EXPECT_EQ(make_error("y {}", 1).code(), ErrorCode::internal);
    EXPECT_EQ(Error().code(), ErrorCode::internal);
    EXPECT_EQ(Error("x").context("c").code(), ErrorCode::internal);
}

TEST(ErrorCode, ErrnoValuesMapToTheirKind) {
    // The last three rows show different causes that share the general io kind.
    const struct {
        int err;
        ErrorCode code;
    } cases[] = {
        {ENOENT, ErrorCode::not_found},
        {ENOTDIR, ErrorCode::not_found},
        {EINVAL, ErrorCode::invalid_argument},
        {EBUSY, ErrorCode::busy},
        {EAGAIN, ErrorCode::busy},
        {ECANCELED, ErrorCode::cancelled},
        {ENOSYS, ErrorCode::unavailable},
        {EACCES, ErrorCode::io},
        {ENOSPC, ErrorCode::io},
        {EIO, ErrorCode::io},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_code_for_errno(c.err), c.code) << c.err;
        EXPECT_EQ(os_error(c.err).code(), c.code) << c.err;
        EXPECT_EQ(os_error(c.err).message(), os_error_text(c.err));
    }
    EXPECT_EQ(error_code_name(ErrorCode::invalid_argument), "invalid_argument");
    EXPECT_EQ(error_code_name(ErrorCode::unavailable), "unavailable");
}

}  // namespace
}  // namespace vantorel
