#include "previews/audio_preview.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version_major.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswresample/version_major.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "core/file_io.h"
#include "core/os_error.h"
#include "core/shared_library.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace vantorel::previews {

namespace fs = std::filesystem;

namespace {

// libavcodec and libavutil come as libavformat's dependencies, bound through its handle.
#define VANTOREL_FFMPEG_SYMBOLS(X)   \
    X(avformat_alloc_context)        \
    X(avformat_open_input)           \
    X(avformat_find_stream_info)     \
    X(avformat_close_input)          \
    X(av_read_frame)                 \
    X(avio_alloc_context)            \
    X(avio_context_free)             \
    X(avcodec_find_decoder)          \
    X(avcodec_alloc_context3)        \
    X(avcodec_parameters_to_context) \
    X(avcodec_open2)                 \
    X(avcodec_send_packet)           \
    X(avcodec_receive_frame)         \
    X(avcodec_free_context)          \
    X(av_packet_alloc)               \
    X(av_packet_free)                \
    X(av_packet_unref)               \
    X(av_frame_alloc)                \
    X(av_frame_free)                 \
    X(av_frame_unref)                \
    X(av_strerror)                   \
    X(av_malloc)                     \
    X(av_free)                       \
    X(av_log_set_level)

#define VANTOREL_SWRESAMPLE_SYMBOLS(X) \
    X(swr_alloc_set_opts2)             \
    X(swr_init)                        \
    X(swr_convert)                     \
    X(swr_get_out_samples)             \
    X(swr_free)

VANTOREL_LIBRARY_ON_FIRST_USE(FfmpegApi, ffmpeg_loaded,
                              "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
                              VANTOREL_FFMPEG_SYMBOLS)
VANTOREL_LIBRARY_ON_FIRST_USE(SwrApi, swr_loaded,
                              "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
                              VANTOREL_SWRESAMPLE_SYMBOLS)

struct Api {
    const FfmpegApi* av;
    const SwrApi* swr;
};

Result<Api> api() {
    VANTOREL_ASSIGN_OR_RETURN(const FfmpegApi* av,
                              table_address(ffmpeg_loaded(), "cannot use FFmpeg"));
    VANTOREL_ASSIGN_OR_RETURN(const SwrApi* swr, table_address(swr_loaded(), "cannot use FFmpeg"));
    static const bool quiet = [av] {
        av->av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    return Api{av, swr};
}

std::string av_error(const FfmpegApi* av, int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av->av_strerror(code, buf, sizeof buf) < 0) return fmt::format("error {}", code);
    return buf;
}

// SipHash with one compression and three finalization rounds.
uint64_t siphash13(std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull;
    uint64_t v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const size_t n = data.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= uint64_t{static_cast<uint8_t>(data[i + k])} << (8 * k);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t last = uint64_t{n & 0xFF} << 56;
    for (size_t k = 0; i + k < n; ++k)
        last |= uint64_t{static_cast<uint8_t>(data[i + k])} << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    for (int r = 0; r < 3; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

constexpr size_t kHeaderBytes = 44;
constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kReadBuffer = 64 * 1024;

void put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
void put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
    return v;
}

void wav_header(char* h, uint16_t channels, uint32_t rate, uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, static_cast<uint16_t>(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

bool not_older(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// A finished WAV at `path`: a regular file (not a link), not older than the source, whose
// length is exactly its header plus the data size the header gives.
bool reusable(const fs::path& path, const struct stat& source) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !not_older(st, source)) return false;
    char h[kHeaderBytes];
    if (::pread(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
    return static_cast<uint64_t>(st.st_size) == kHeaderBytes + uint64_t{get32(h + 40)};
}

// The temporary sibling being written; removed unless it was renamed into place.
class TempWav {
  public:
    static Result<TempWav> create(const fs::path& final_path) {
        std::random_device rd;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const fs::path p = final_path.parent_path() /
                               fmt::format(".{}.{:08x}.tmp", final_path.filename().string(), rd());
            UniqueFd fd(
                ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.get() >= 0) return TempWav(p, std::move(fd));
            if (errno != EEXIST) return os_error(errno).context("write");
        }
        return Error("write: no free temporary name");
    }
    TempWav(TempWav&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
        o.path_.clear();
    }
    ~TempWav() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    Status write_all(const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_.get(), p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return os_error(errno).context("write");
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return {};
    }
    Status commit(const fs::path& final_path, const char* header) {
        if (::pwrite(fd_.get(), header, kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes)) {
            return os_error(errno).context("write");
        }
        if (::fsync(fd_.get()) != 0) return os_error(errno).context("write");
        // rename replaces a link planted at the name instead of writing through it.
        if (::rename(path_.c_str(), final_path.c_str()) != 0)
            return os_error(errno).context("write");
        path_.clear();
        return {};
    }

  private:
    TempWav(fs::path p, UniqueFd fd) : path_(std::move(p)), fd_(std::move(fd)) {}
    fs::path path_;
    UniqueFd fd_;
};

// The FFmpeg objects of one decode, freed in order.
struct Decode {
    const FfmpegApi* av = nullptr;
    const SwrApi* sw = nullptr;
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    ~Decode() {
        if (swr) sw->swr_free(&swr);
        if (frame) av->av_frame_free(&frame);
        if (packet) av->av_packet_free(&packet);
        if (codec) av->avcodec_free_context(&codec);
        if (fmt) av->avformat_close_input(&fmt);
        if (io) {
            av->av_free(io->buffer);
            av->avio_context_free(&io);
        }
    }
};

int read_packet(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        return static_cast<int>(n);
    }
}

int64_t seek_input(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// Streams converted frames through a 1 MiB buffer into the temporary file.
class WavSink {
  public:
    explicit WavSink(TempWav& file) : file_(file) { buffer_.reserve(kWriteBuffer); }
    Status append(const char* p, size_t n) {
        data_bytes_ += n;
        while (n > 0) {
            const size_t k = std::min(n, kWriteBuffer - buffer_.size());
            buffer_.append(p, k);
            p += k;
            n -= k;
            if (buffer_.size() == kWriteBuffer) VANTOREL_TRY(flush());
        }
        return {};
    }
    Status flush() {
        VANTOREL_TRY(file_.write_all(buffer_.data(), buffer_.size()));
        buffer_.clear();
        return {};
    }
    uint64_t data_bytes() const { return data_bytes_; }

  private:
    TempWav& file_;
    std::string buffer_;
    uint64_t data_bytes_ = 0;
};

}  // namespace

std::string preview_name_hash(std::string_view path) {
    std::string data(path);
    data += '\xFF';
    return fmt::format("{:016x}", siphash13(data));
}

std::string audio_preview_file_name(std::string_view source_path) {
    return "vantorel_preview_" + preview_name_hash(source_path) + ".wav";
}

Result<fs::path> AudioPreviews::decode_to_temp_wav(const fs::path& source) const {
    const fs::path target = folder_ / audio_preview_file_name(source.native());
    struct stat source_st {};
    const bool have_source = ::stat(source.c_str(), &source_st) == 0;
    if (have_source && reusable(target, source_st)) return target;

    int os = 0;
    auto opened = open_regular_file(source, FinalLink::Follow, &os);
    if (!opened.ok()) {
        return Error("open: " + (os != 0 ? os_error_text(os) : opened.error().message()));
    }
    VANTOREL_ASSIGN_OR_RETURN(Api lib, api());
    if (on_decode_) on_decode_();

    Decode d;
    d.av = lib.av;
    d.sw = lib.swr;
    d.fd = opened->fd.get();
    auto* buffer = static_cast<unsigned char*>(lib.av->av_malloc(kReadBuffer));
    if (buffer == nullptr) return Error("probe: out of memory");
    d.io =
        lib.av->avio_alloc_context(buffer, kReadBuffer, 0, &d.fd, read_packet, nullptr, seek_input);
    if (d.io == nullptr) {
        lib.av->av_free(buffer);
        return Error("probe: out of memory");
    }
    d.fmt = lib.av->avformat_alloc_context();
    if (d.fmt == nullptr) return Error("probe: out of memory");
    d.fmt->pb = d.io;
    d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name is only the probe's hint (its extension); the bytes come from the checked file.
    const std::string hint = utf8_lossy(source.native());
    if (int rc = lib.av->avformat_open_input(&d.fmt, hint.c_str(), nullptr, nullptr); rc < 0) {
        d.fmt = nullptr;  // freed by the failed open
        return Error("probe: " + av_error(lib.av, rc));
    }
    if (int rc = lib.av->avformat_find_stream_info(d.fmt, nullptr); rc < 0) {
        return Error("probe: " + av_error(lib.av, rc));
    }
    // Cover pictures are listed as video streams; the track is the first audio one.
    int track = -1;
    for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
        const AVCodecParameters* p = d.fmt->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) {
            track = static_cast<int>(i);
            break;
        }
    }
    if (track < 0) return Error("no decodable audio track");
    const AVCodecParameters* params = d.fmt->streams[track]->codecpar;
    const AVCodec* decoder = lib.av->avcodec_find_decoder(params->codec_id);
    if (decoder == nullptr) return Error("decoder: " + av_error(lib.av, AVERROR_DECODER_NOT_FOUND));
    d.codec = lib.av->avcodec_alloc_context3(decoder);
    if (d.codec == nullptr) return Error("decoder: out of memory");
    if (int rc = lib.av->avcodec_parameters_to_context(d.codec, params); rc < 0) {
        return Error("decoder: " + av_error(lib.av, rc));
    }
    if (int rc = lib.av->avcodec_open2(d.codec, decoder, nullptr); rc < 0) {
        return Error("decoder: " + av_error(lib.av, rc));
    }
    d.packet = lib.av->av_packet_alloc();
    d.frame = lib.av->av_frame_alloc();
    if (d.packet == nullptr || d.frame == nullptr) return Error("decoder: out of memory");

    if (auto made = ensure_private_dir(folder_); !made.ok()) {
        return made.error().context("write");
    }
    std::optional<TempWav> file;
    std::optional<WavSink> sink;
    uint32_t rate = 0;
    int channels = 0;
    AVSampleFormat in_format = AV_SAMPLE_FMT_NONE;
    uint64_t limit_samples = 0, samples = 0;
    std::string converted;
    bool done = false;

    // One decoded frame into the file; false ends the loop.
    auto take_frame = [&](AVFrame* f) -> Result<bool> {
        const int ch = f->ch_layout.nb_channels;
        const auto fr = static_cast<uint32_t>(f->sample_rate);
        if (!file) {
            if (fr == 0 || ch == 0) return Error("invalid audio format");
            rate = fr;
            channels = ch;
            limit_samples = uint64_t{rate} * static_cast<uint64_t>(channels) * kAudioPreviewSeconds;
            VANTOREL_ASSIGN_OR_RETURN(TempWav t, TempWav::create(target));
            file.emplace(std::move(t));
            char blank[kHeaderBytes] = {};
            VANTOREL_TRY(file->write_all(blank, sizeof blank));
            sink.emplace(*file);
        } else if (fr != rate || ch != channels) {
            return false;  // a change of rate or layout ends the preview
        }
        // A conversion failure is the decoder's error while nothing is written yet; later it
        // ends the preview with what was converted, as a decode error does.
        auto conversion_failed = [&](int rc) -> Result<bool> {
            if (sink->data_bytes() == 0) return Error("decoder: " + av_error(lib.av, rc));
            return false;
        };
        const auto format = static_cast<AVSampleFormat>(f->format);
        if (d.swr == nullptr || format != in_format) {
            if (d.swr) lib.swr->swr_free(&d.swr);
            in_format = AV_SAMPLE_FMT_NONE;
            AVChannelLayout layout = f->ch_layout;
            int rc =
                lib.swr->swr_alloc_set_opts2(&d.swr, &layout, AV_SAMPLE_FMT_S16, f->sample_rate,
                                             &layout, format, f->sample_rate, 0, nullptr);
            if (rc >= 0) rc = lib.swr->swr_init(d.swr);
            if (rc < 0) {
                if (d.swr) lib.swr->swr_free(&d.swr);
                return conversion_failed(rc);
            }
            in_format = format;
        }
        const int room = lib.swr->swr_get_out_samples(d.swr, f->nb_samples);
        if (room < 0) return conversion_failed(room);
        converted.resize(static_cast<size_t>(room) * static_cast<size_t>(channels) * 2);
        auto* out = reinterpret_cast<uint8_t*>(converted.data());
        const int got = lib.swr->swr_convert(
            d.swr, &out, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (got < 0) return conversion_failed(got);
        const size_t bytes = static_cast<size_t>(got) * static_cast<size_t>(channels) * 2;
        // The header's sizes are 32-bit: stop before the data would pass them.
        if (sink->data_bytes() + bytes + 36 > UINT32_MAX) return false;
        VANTOREL_TRY(sink->append(converted.data(), bytes));
        samples += static_cast<uint64_t>(got) * static_cast<uint64_t>(channels);
        return samples < limit_samples;
    };

    auto drain = [&]() -> Result<bool> {
        for (;;) {
            const int rc = lib.av->avcodec_receive_frame(d.codec, d.frame);
            if (rc == AVERROR(EAGAIN)) return true;
            if (rc == AVERROR_INVALIDDATA) continue;
            if (rc < 0) return false;
            auto more = take_frame(d.frame);
            lib.av->av_frame_unref(d.frame);
            if (!more.ok()) return std::move(more).error();
            if (!*more) return false;
        }
    };

    while (!done) {
        if (lib.av->av_read_frame(d.fmt, d.packet) < 0) break;
        if (d.packet->stream_index != track) {
            lib.av->av_packet_unref(d.packet);
            continue;
        }
        int rc = lib.av->avcodec_send_packet(d.codec, d.packet);
        if (rc == AVERROR(EAGAIN)) {
            // The decoder holds frames it must hand out first; the packet was not taken, so it
            // is sent again once they are drained instead of being lost.
            auto more = drain();
            if (!more.ok() || !*more) {
                lib.av->av_packet_unref(d.packet);
                if (!more.ok()) return std::move(more).error();
                done = true;
                break;
            }
            rc = lib.av->avcodec_send_packet(d.codec, d.packet);
        }
        lib.av->av_packet_unref(d.packet);
        if (rc == AVERROR_INVALIDDATA) continue;  // a malformed packet is skipped
        if (rc < 0) break;                        // any other decoder error ends the preview
        VANTOREL_ASSIGN_OR_RETURN(bool more, drain());
        done = !more;
    }
    if (!done) {
        // The decoder's last buffered frames.
        if (lib.av->avcodec_send_packet(d.codec, nullptr) >= 0) {
            VANTOREL_ASSIGN_OR_RETURN(bool more, drain());
            (void)more;
        }
    }
    if (!file || sink->data_bytes() == 0) return Error("no decodable audio");
    VANTOREL_TRY(sink->flush());
    char header[kHeaderBytes];
    wav_header(header, static_cast<uint16_t>(channels), rate,
               static_cast<uint32_t>(sink->data_bytes()));
    VANTOREL_TRY(file->commit(target, header));
    return target;
}

}  // namespace vantorel::previews
