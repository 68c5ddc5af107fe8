// Audio tags and properties (title, artist, album, genre, year, length, bit rate, sample rate)
// through TagLib, which reads only the tags and headers, never the audio data. TagLib lives in
// the audio tag module, loaded with the first audio file.
#include <fmt/format.h>

#include "core/file_names.h"
#include "core/shared_library.h"
#include "extract/audio_tags/audio_tags.h"
#include "extract/input_file.h"
#include "extract/media_metadata.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

namespace {

#define VANTOREL_AUDIO_TAGS_SYMBOLS(X) \
    X(vantorel_audio_tags_read)        \
    X(vantorel_audio_tags_free)

// Loaded once for the process; the error says why when it cannot be.
VANTOREL_LIBRARY_ON_FIRST_USE(AudioTagsApi, audio_tags_api,
                              (std::string(VANTOREL_MODULE_DIR "/") + kAudioTagsModule).c_str(),
                              VANTOREL_AUDIO_TAGS_SYMBOLS)

// Owns what the module returned.
struct ReadTags {
    const AudioTagsApi& api;
    VantorelAudioTags tags{};
    ~ReadTags() { api.vantorel_audio_tags_free(&tags); }
};

}  // namespace

std::string duration_line(int64_t seconds) {
    return fmt::format("Duration: {}:{:02}", seconds / 60, seconds % 60);
}

Result<ExtractedContent> extract_audio_metadata(const std::filesystem::path& path,
                                                const ExtractOptions& options) {
    VANTOREL_TRY(options.check());
    auto opened = open_input_file(path);
    if (!opened.ok()) return std::move(opened).error().context("Failed to read audio metadata");
    const auto& loaded = audio_tags_api();
    if (!loaded.ok()) return loaded.error().context("Failed to read audio metadata");
    ReadTags read{*loaded};
    read.api.vantorel_audio_tags_read(opened->fd.release(), path.c_str(), &read.tags);
    const VantorelAudioTags& t = read.tags;
    // TagLib reports no reasons; a damaged file and an unknown format look alike.
    if (!t.readable) {
        return Error("unreadable, damaged or unsupported audio file")
            .context("Failed to read audio metadata");
    }
    // TagLib accepts some files in which it found no audio at all (random bytes named .mp3);
    // a file without a single readable audio frame is a failed read.
    if (t.sample_rate <= 0 && t.channels <= 0) {
        return Error("no audio stream found").context("Failed to read audio metadata");
    }
    std::vector<std::string> lines{"Audio: " + file_name_text(path)};
    Json m = Json::object();
    m["type"] = "audio";

    const int64_t seconds = t.length_ms / 1000;
    if (seconds > 0) {
        m["duration_seconds"] = seconds;
        lines.push_back(duration_line(seconds));
    }
    if (t.bitrate > 0) m["bitrate"] = t.bitrate;
    if (t.sample_rate > 0) m["sample_rate"] = t.sample_rate;

    if (t.has_tag) {
        struct Field {
            const char* key;
            const char* label;
            const VantorelAudioText& value;
        };
        for (const Field& f :
             {Field{"title", "Title: ", t.title}, Field{"artist", "Artist: ", t.artist},
              Field{"album", "Album: ", t.album}, Field{"genre", "Genre: ", t.genre}}) {
            if (f.value.data == nullptr) continue;
            const std::string v(f.value.data, f.value.size);
            m[f.key] = v;
            lines.push_back(f.label + v);
        }
        if (t.year > 0) {
            m["year"] = t.year;
            lines.push_back("Year: " + std::to_string(t.year));
        }
    }

    ExtractedContent c;
    c.text = join_strings(lines, "\n");
    c.metadata = std::move(m);
    return c;
}

}  // namespace vantorel::extract
