// Audio tags and properties (title, artist, album, genre, year, length, bit rate, sample rate)
// through TagLib, which reads only the tags and headers, never the audio data.
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <fmt/format.h>

#include "extract/input_file.h"
#include "extract/media_metadata.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"

namespace vantorel::extract {

namespace {

// The tag the format treats as its own, otherwise the first one present. For WAV, TagLib's
// generic tag is only the ID3v2 chunk; a file with just a RIFF INFO list has its tags there.
const TagLib::Tag* primary_tag(const TagLib::FileRef& file) {
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file.file())) {
        if (wav->hasID3v2Tag()) return wav->ID3v2Tag();
        if (wav->hasInfoTag()) return wav->InfoTag();
        return nullptr;
    }
    return file.tag();
}

// TagLib reads from a copy of the checked descriptor (never a FIFO or a link), read-only,
// while its type detection still sees the file's real name and extension.
class CheckedFileStream : public TagLib::FileStream {
  public:
    CheckedFileStream(UniqueFd fd, std::string name)
        : TagLib::FileStream(fd.release(), true), name_(std::move(name)) {}
    TagLib::FileName name() const override { return name_.c_str(); }

  private:
    std::string name_;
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
    CheckedFileStream stream(std::move(opened->fd), path.native());
    // TagLib reports no reasons; a damaged file and an unknown format look alike.
    TagLib::FileRef file(&stream, true, TagLib::AudioProperties::Average);
    if (file.isNull() || file.audioProperties() == nullptr) {
        return Error("unreadable, damaged or unsupported audio file")
            .context("Failed to read audio metadata");
    }
    // TagLib accepts some files in which it found no audio at all (random bytes named .mp3);
    // a file without a single readable audio frame is a failed read.
    if (file.audioProperties()->sampleRate() <= 0 && file.audioProperties()->channels() <= 0) {
        return Error("no audio stream found").context("Failed to read audio metadata");
    }
    std::vector<std::string> lines{"Audio: " + file_name_text(path)};
    Json m = Json::object();
    m["type"] = "audio";

    const TagLib::AudioProperties* props = file.audioProperties();
    const int64_t seconds = props->lengthInMilliseconds() / 1000;
    if (seconds > 0) {
        m["duration_seconds"] = seconds;
        lines.push_back(duration_line(seconds));
    }
    if (props->bitrate() > 0) m["bitrate"] = props->bitrate();
    if (props->sampleRate() > 0) m["sample_rate"] = props->sampleRate();

    if (const TagLib::Tag* tag = primary_tag(file)) {
        struct Field {
            const char* key;
            const char* label;
            TagLib::String value;
        };
        for (const Field& f :
             {Field{"title", "Title: ", tag->title()}, Field{"artist", "Artist: ", tag->artist()},
              Field{"album", "Album: ", tag->album()}, Field{"genre", "Genre: ", tag->genre()}}) {
            if (f.value.isEmpty()) continue;
            const std::string v = f.value.to8Bit(true);
            m[f.key] = v;
            lines.push_back(f.label + v);
        }
        if (tag->year() > 0) {
            m["year"] = tag->year();
            lines.push_back("Year: " + std::to_string(tag->year()));
        }
    }

    ExtractedContent c;
    c.text = join_strings(lines, "\n");
    c.metadata = std::move(m);
    return c;
}

}  // namespace vantorel::extract
