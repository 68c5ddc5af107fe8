// `vantorel-dev redact [--file PATH] [LINE...]`: the lines as a bug report's redacted log
// bundle would hold them, with this user's names: {"lines": [...]}, the file's lines first
// (read as the bundle reads them: CRLF and bad UTF-8 mended), then each LINE argument.
#include <string>

#include "core/file_io.h"
#include "core/utf8.h"
#include "diagnostics/bundle.h"
#include "diagnostics/redaction.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;

int run_redact(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    FlagResult file = take_flag(args, "--file");
    if (!file.error.empty()) return fail(file.error);
    for (const std::string& a : args)
        if (a.starts_with("--")) return fail("usage: vantorel-dev redact [--file PATH] [LINE...]");
    Json lines = Json::array();
    if (file.present) {
        auto text = read_file_bounded(file.value, kMaxFileBytes, FinalLink::Follow);
        if (!text.ok()) return fail(text.error().message());
        const std::string content = utf8_lossy(*text);
        for (std::string_view line : diagnostics::log_lines(content))
            lines.push_back(diagnostics::redact_line(line));
    }
    for (const std::string& a : args) lines.push_back(diagnostics::redact_line(utf8_lossy(a)));
    print_json(Json{{"lines", std::move(lines)}});
    return 0;
}

const SubcommandRegistrar redact_registrar(
    {"redact",
     "redact [--file PATH] [LINE...]\n"
     "                               log lines as a redacted bug report holds them",
     run_redact});

}  // namespace
}  // namespace vantorel::dev
