// Video length and title from the container header (FFmpeg's libavformat), and the file size.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "extract/input_file.h"
#include "extract/media_metadata.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

namespace {

struct FormatContextCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};

struct Container {
    int64_t seconds = 0;
    std::string title;
};

// Reads the container header only; packets are not decoded.
std::optional<Container> read_container(const std::filesystem::path& path) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // FFmpeg opens by name: it reads the checked descriptor, never a FIFO or a link.
    auto file = open_input_file(path);
    if (!file.ok()) return std::nullopt;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, descriptor_path(file->fd.get()).c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatContextCloser> ctx(raw);
    Container c;
    if (ctx->duration == AV_NOPTS_VALUE) {
        // Some containers state their length only through their streams.
        if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    }
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
        c.seconds = ctx->duration / AV_TIME_BASE;
    }
    if (const AVDictionaryEntry* t = av_dict_get(ctx->metadata, "title", nullptr, 0)) {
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
