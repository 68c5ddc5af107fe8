// Audio previews for files the web view's player cannot play: the first audio track decoded
// through FFmpeg to signed 16-bit PCM at its own rate and channel layout (never resampled or
// down-mixed), at most its first 600 seconds, streamed into a WAV file in a private folder.
// The WAV is named by a hash of the source path and reused while it is complete and not older
// than its source. One object may be shared; any thread may decode at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel::previews {

inline constexpr uint32_t kAudioPreviewSeconds = 600;

// SipHash-1-3 with both keys 0 of the path's bytes followed by one byte 0xFF, as 16 lower-case
// hexadecimal digits.
std::string preview_name_hash(std::string_view path);

// "vantorel_preview_" + the hash + ".wav".
std::string audio_preview_file_name(std::string_view source_path);

class AudioPreviews {
  public:
    // `folder` is created 0700 on first use. `on_decode` is called when a decode starts.
    explicit AudioPreviews(std::filesystem::path folder, std::function<void()> on_decode = {})
        : folder_(std::move(folder)), on_decode_(std::move(on_decode)) {}

    // The WAV's path. Errors: "open: ...", "probe: ...", "no decodable audio track",
    // "decoder: ...", "invalid audio format", "no decodable audio", "write: ...".
    Result<std::filesystem::path> decode_to_temp_wav(const std::filesystem::path& source) const;

  private:
    std::filesystem::path folder_;
    std::function<void()> on_decode_;
};

}  // namespace vantorel::previews
