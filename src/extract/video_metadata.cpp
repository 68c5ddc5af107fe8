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

#include "core/logging.h"
#include "core/shared_library.h"
#include "extract/input_file.h"
#include "extract/media_metadata.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

namespace {

// The library the headers describe: the same major version, so the same structure layout.
constexpr const char* kLibraryName = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

struct AvApi {
    decltype(&avformat_open_input) open_input = nullptr;
    decltype(&avformat_find_stream_info) find_stream_info = nullptr;
    decltype(&avformat_close_input) close_input = nullptr;
    decltype(&av_dict_get) dict_get = nullptr;  // libavutil, a dependency
};

// Loaded once for the process; null (with the reason logged once) when it cannot be.
const AvApi* av_api() {
    static const AvApi* api = []() -> const AvApi* {
        static AvApi a;
        auto lib = SharedLibrary::open(kLibraryName);
        decltype(&av_log_set_level) set_log_level = nullptr;
        if (lib.ok()) {
            lib->bind("avformat_open_input", a.open_input);
            lib->bind("avformat_find_stream_info", a.find_stream_info);
            lib->bind("avformat_close_input", a.close_input);
            lib->bind("av_dict_get", a.dict_get);
            lib->bind("av_log_set_level", set_log_level);
        }
        const Status ready = lib.ok() ? lib->check() : Status(lib.error());
        if (!ready.ok()) {
            VLOG_WARN("app_lib::extract", "video headers cannot be read: {}",
                      ready.error().message());
            return nullptr;
        }
        set_log_level(AV_LOG_QUIET);
        return &a;
    }();
    return api;
}

struct FormatContextCloser {
    void operator()(AVFormatContext* ctx) const { av_api()->close_input(&ctx); }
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
    if (av->open_input(&raw, descriptor_path(file->fd.get()).c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext, FormatContextCloser> ctx(raw);
    Container c;
    if (ctx->duration == AV_NOPTS_VALUE) {
        // Some containers state their length only through their streams.
        if (av->find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    }
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
        c.seconds = ctx->duration / AV_TIME_BASE;
    }
    if (const AVDictionaryEntry* t = av->dict_get(ctx->metadata, "title", nullptr, 0)) {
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
