// The C interface of the audio tag module: a shared module of this project that reads audio
// tags and properties with TagLib, loaded by the audio reader on its first file so that TagLib
// (C++, with thousands of bindings to the standard library) is not mapped and relocated at
// every process start. Plain C types only; the module is stateless and any thread may call it.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// UTF-8 allocated by the module; null when absent or empty.
struct VantorelAudioText {
    char* data;
    size_t size;
};

// What one file holds; its texts are released with vantorel_audio_tags_free.
struct VantorelAudioTags {
    int readable;  // 0: no file type recognised, damaged, or no audio properties
    int64_t length_ms;
    int bitrate, sample_rate, channels;
    int has_tag;
    unsigned year;
    VantorelAudioText title, artist, album, genre;
};

// Reads from `fd` (taken over and closed by the module), while type detection sees `name`.
void vantorel_audio_tags_read(int fd, const char* name, VantorelAudioTags* out);
void vantorel_audio_tags_free(VantorelAudioTags* tags);

}  // extern "C"

// The module's file name, looked for in the build's module folder.
inline constexpr const char* kAudioTagsModule = "libvantorel_audio_tags.so";
