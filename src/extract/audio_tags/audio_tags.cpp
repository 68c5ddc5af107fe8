#include "extract/audio_tags/audio_tags.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// TagLib reads from the caller's descriptor (already checked: never a FIFO or a link),
// read-only, while its type detection still sees the file's real name and extension.
class DescriptorStream : public TagLib::FileStream {
  public:
    DescriptorStream(int fd, std::string name)
        : TagLib::FileStream(fd, true), name_(std::move(name)) {}
    TagLib::FileName name() const override { return name_.c_str(); }

  private:
    std::string name_;
};

VantorelAudioText copy_of(const TagLib::String& s) {
    if (s.isEmpty()) return {};
    const std::string utf8 = s.to8Bit(true);
    auto* data = static_cast<char*>(std::malloc(utf8.size()));
    if (data == nullptr) return {};
    std::memcpy(data, utf8.data(), utf8.size());
    return {data, utf8.size()};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void vantorel_audio_tags_read(int fd, const char* name,
                                                                     VantorelAudioTags* out) {
    *out = VantorelAudioTags{};
    DescriptorStream stream(fd, name);
    TagLib::FileRef file(&stream, true, TagLib::AudioProperties::Average);
    if (file.isNull() || file.audioProperties() == nullptr) return;
    const TagLib::AudioProperties* props = file.audioProperties();
    out->readable = 1;
    out->length_ms = props->lengthInMilliseconds();
    out->bitrate = props->bitrate();
    out->sample_rate = props->sampleRate();
    out->channels = props->channels();
    if (const TagLib::Tag* tag = primary_tag(file)) {
        out->has_tag = 1;
        out->title = copy_of(tag->title());
        out->artist = copy_of(tag->artist());
        out->album = copy_of(tag->album());
        out->genre = copy_of(tag->genre());
        out->year = tag->year();
    }
}

__attribute__((visibility("default"))) void vantorel_audio_tags_free(VantorelAudioTags* tags) {
    for (VantorelAudioText* t : {&tags->title, &tags->artist, &tags->album, &tags->genre})
        std::free(t->data);
    *tags = VantorelAudioTags{};
}

}  // extern "C"
