// Where the search engine's few console diagnostics go (the "[Vantorel] " lines of its
// warm-ups and timings): standard output by default, so a developer tool that keeps standard
// output for JSON can send them elsewhere. A sink may be called from any thread that holds the
// engine; it receives one line without its line feed.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace vantorel::search {

using DiagnosticSink = std::function<void(std::string_view line)>;

// The line and a line feed on `stream`, flushed at once.
inline void write_diagnostic_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

inline DiagnosticSink stdout_diagnostics() {
    return [](std::string_view line) { write_diagnostic_line(stdout, line); };
}
inline DiagnosticSink stderr_diagnostics() {
    return [](std::string_view line) { write_diagnostic_line(stderr, line); };
}

}  // namespace vantorel::search
