// The command line of `vantorel`: the audit's options from any order of arguments, and the
// flags that stay refused.
#include "app/cli_options.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using diagnostics::PerfAuditArgs;

TEST(CliOptions, TheAuditOptionsComeFromAnyOrder) {
    struct Case {
        std::vector<std::string> args;
        std::optional<PerfAuditArgs> audit;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        // Without the flag nothing is audited, whatever else is given.
        {{"--audit-out", "/o", "--audit-folder", "/f"}, std::nullopt},
        {{"--perf-audit"}, PerfAuditArgs{}},
        {{"--audit-folder", "/f", "--minimized", "--perf-audit", "--audit-out", "/o"},
         PerfAuditArgs{"/f", "/o"}},
        {{"--perf-audit", "--audit-folder", "/a", "--audit-folder", "/b"}, PerfAuditArgs{"/b", {}}},
        // A flag in last position has no value and is ignored.
        {{"--perf-audit", "--audit-out"}, PerfAuditArgs{}},
        {{"--audit-folder", "/f", "--perf-audit", "--audit-folder"}, PerfAuditArgs{"/f", {}}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto parsed = parse_cli(c.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->perf_audit, c.audit);
        EXPECT_EQ(diagnostics::read_perf_audit_args(c.args), c.audit);
    }
}

TEST(CliOptions, AFlagWithAnAppendedValueIsRefused) {
    for (const char* arg : {"--perf-audit=1", "--audit-out=/o", "--perf-audits"}) {
        auto parsed = parse_cli({arg});
        ASSERT_FALSE(parsed.ok()) << arg;
        EXPECT_EQ(parsed.error().message(), std::string("unknown option \"") + arg + "\"");
        // The developer program's reading sees no audit either.
        EXPECT_EQ(diagnostics::read_perf_audit_args({arg}), std::nullopt);
    }
}

}  // namespace
}  // namespace vantorel
