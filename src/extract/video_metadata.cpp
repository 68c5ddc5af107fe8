// Video length and title from the container header (FFmpeg's libavformat), and the file size.
// libavformat is loaded on the first video rather than linked: with the codecs it depends on
// it is over a hundred libraries, which every process start would otherwise map and relocate.
extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include <fmt/format.h>

#include <system_error>

#include "core/file_names.h"
#include "core/logging.h"
#include "core/shared_library.h"
#include "extract/input_file.h"
#include "extract/media_metadata.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

namespace {

// The library the headers describe: the same major version, so the same structure layout.
constexpr const char* kVideoLibraryName = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// av_dict_get and av_log_set_level are libavutil's, a dependency, bound through the same handle.
#define VANTOREL_AVFORMAT_SYMBOLS(X) \
    X(avformat_open_input)           \
    X(avformat_find_stream_info)     \
    X(avformat_close_input)          \
    X(av_dict_get)                   \
    X(av_log_set_level)

VANTOREL_LIBRARY_ON_FIRST_USE(AvApi, av_loaded, kVideoLibraryName, VANTOREL_AVFORMAT_SYMBOLS)

// Loaded once for the process, with FFmpeg's own log silenced; null (with the reason logged
// once) when it cannot be.
const AvApi* av_api() {
    static const AvApi* api = [] {
        const AvApi* av = table_or_null(av_loaded(), [](const Error& e) {
            VLOG_WARN("app_lib::extract", "video headers cannot be read: {}", e.message());
        });
        if (av != nullptr) av->av_log_set_level(AV_LOG_QUIET);
        return av;
    }();
    return api;
}

struct FormatContextCloser {
    void operator()(AVFormatContext* ctx) const { av_api()->avformat_close_input(&ctx); }
};

struct Container {
    int64_t seconds = 0;
    std::string title;
};

// Reads the container header only; packets are not decoded.
std::optional<Container> read_container(const std::filesystem::path& path) {
    const AvApi* av = av_api();
    if (av == nullptr) return std::nullopt;
    // FFmpeg opens by name: it reads the checked descriptor, never a FIFO or a link.
    auto file = open_input_file(path);
    if (!file.ok()) return std::nullopt;
    AVFormatContext* raw = nullptr;
    if (av->avformat_open_input(&raw, descriptor_path(file->fd.get()).c_str(), nullptr, nullptr) <
        0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatContextCloser> ctx(raw);
    Container c;
    if (ctx->duration == AV_NOPTS_VALUE) {
        // Some containers state their length only through their streams.
        if (av->avformat_find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    }
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
        c.seconds = ctx->duration / AV_TIME_BASE;
    }
    if (const AVDictionaryEntry* t = av->av_dict_get(ctx->metadata, "title", nullptr, 0)) {
        c.title = t->value ? utf8_lossy(t->value) : "";
    }
    return c;
}

}  // namespace

Result<ExtractedContent> extract_video_metadata(const std::filesystem::path& path,
                                                const ExtractOptions&) {
    std::vector<std::string> lines{"Video: " + file_name_text(path)};
    Json m = Json::object();
    m["type"] = "video";
    if (auto c = read_container(path)) {
        if (c->seconds > 0) {
            m["duration_seconds"] = c->seconds;
            lines.push_back(duration_line(c->seconds));
        }
        if (!c->title.empty()) {
            m["title"] = c->title;
            lines.push_back("Title: " + c->title);
        }
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) lines.push_back(fmt::format("Size: {:.1f} MB", static_cast<double>(size) / 1048576.0));

    ExtractedContent content;
    content.text = join_strings(lines, "\n");
    content.metadata = std::move(m);
    return content;
}

}  // namespace vantorel::extract
