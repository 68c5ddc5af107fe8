// Audio previews on files the ffmpeg program makes from its sine sources: the WAV header of a
// mono FLAC, the 600-second cap, a tagged MP3 whose cover picture comes first, files without
// audio, a file cut short, reuse and rewriting, concurrent requests, a planted link, and the
// file name's hash against an independent implementation.
#include "previews/audio_preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel::previews {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ffmpeg with a sine source of `seconds` at `rate` Hz, then `extra` arguments and the output.
void make_audio(const fs::path& out, int rate, int seconds, std::vector<std::string> extra) {
    // ffmpeg applies options to the file that follows them: "-f lavfi" belongs to the sine input,
    // while `extra` comes after it and shapes the output.
    std::vector<std::string> argv{"ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                      ":duration=" + std::to_string(seconds)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    // A failed ASSERT leaves only this helper, so the calling test runs on and then fails at its
    // own checks of the file.
    ASSERT_EQ(testing::run_program(argv), 0) << out;
}

// The header fields the tests compare, next to the file's real size. They stay 0 when the file is
// too short to hold a header.
struct Wav {
    uint16_t channels = 0, align = 0, bits = 0;
    uint32_t rate = 0, byte_rate = 0, data_size = 0;
    uint64_t file_size = 0;
};

Wav read_wav(const fs::path& p) {
    const std::string b = read_file(p);
    Wav w;
    w.file_size = b.size();
    // A shorter file would make the fixed offsets below run past the end.
    if (b.size() < 44) return w;
    // Little-endian reads. The uint8_t casts keep bytes from 0x80 up from turning negative: 0x22
    // 0x56 gives 0x5622, which is 22050.
    auto u16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | (uint32_t(u16(at + 2)) << 16); };
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    // The RIFF size leaves out its own first 8 bytes, so it is the data size plus 36 of the 44
    // header bytes: 44100 bytes of data give 44136.
    EXPECT_EQ(u32(4), u32(40) + 36);
    // Format 1 is plain PCM.
    EXPECT_EQ(u16(20), 1);
    w.channels = u16(22);
    w.rate = u32(24);
    w.byte_rate = u32(28);
    w.align = u16(32);
    w.bits = u16(34);
    w.data_size = u32(40);
    return w;
}

// The member order matters: previews_ is built from folder_ and its callback counts in decodes_,
// so both come before it. The counter is atomic because one test decodes from several threads.
class AudioPreviewTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Only a path so far. The first decode creates the folder, and a test below checks that only
    // its owner has access.
    fs::path folder_ = dir_ / "previews";
    std::atomic<int> decodes_{0};
    AudioPreviews previews_{folder_, [this] { ++decodes_; }};
};

TEST_F(AudioPreviewTest, AMonoFlacKeepsItsRateAndChannels) {
    make_audio(dir_ / "tone.flac", 22050, 1, {"-ac", "1"});
    auto wav = previews_.decode_to_temp_wav(dir_ / "tone.flac");
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    EXPECT_EQ(wav->parent_path(), folder_);
    // The name depends on the source's path alone, so a later request can find the preview again.
    EXPECT_EQ(wav->filename().string(), audio_preview_file_name((dir_ / "tone.flac").string()));
    const Wav w = read_wav(*wav);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 22050u);
    // 22050 samples of one channel at 2 bytes each make 44100 bytes a second, and the one-second
    // tone has just as much data.
    EXPECT_EQ(w.byte_rate, 44100u);
    EXPECT_EQ(w.align, 2);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.data_size, 2u * 22050u);
    EXPECT_EQ(w.file_size, 44u + w.data_size);
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AudioPreviewTest, TwentyMinutesGiveSixHundredSecondsAndPartOfAFrame) {
    make_audio(dir_ / "long.flac", 8000, 1200, {"-ac", "1"});
    auto wav = previews_.decode_to_temp_wav(dir_ / "long.flac");
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    const Wav w = read_wav(*wav);
    // 600 seconds of 16-bit mono at 8000 Hz are 9,600,000 bytes, half of what the 1200-second
    // source would give. The upper bound allows fewer than 16384 samples more, so the size stays
    // below 9,632,768.
    const uint32_t cap = 8000u * 600u * 2u;
    EXPECT_GE(w.data_size, cap);
    EXPECT_LT(w.data_size, cap + 2u * 16384u);  // less than one frame past the cap
}

TEST_F(AudioPreviewTest, ATaggedMp3WithItsCoverPictureFirstIsDecoded) {
    ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                    "-i", "color=c=red:s=16x16", "-frames:v", "1",
                                    (dir_ / "cover.png").string()}),
              0);
    // "-map 0" before "-map 1" makes the picture the first stream and the sound the second, so a
    // decoder that simply took the first stream would find no audio.
    ASSERT_EQ(testing::run_program({"ffmpeg",
                                    "-nostdin",
                                    "-loglevel",
                                    "error",
                                    "-y",
                                    "-i",
                                    (dir_ / "cover.png").string(),
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=sample_rate=44100:duration=2",
                                    "-map",
                                    "0",
                                    "-map",
                                    "1",
                                    "-c:v",
                                    "png",
                                    "-disposition:v",
                                    "attached_pic",
                                    "-c:a",
                                    "libmp3lame",
                                    "-id3v2_version",
                                    "3",
                                    (dir_ / "song.mp3").string()}),
              0);
    auto wav = previews_.decode_to_temp_wav(dir_ / "song.mp3");
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    const Wav w = read_wav(*wav);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_GT(w.data_size, 2u * 44100u);  // two seconds and the encoder's padding
}

TEST_F(AudioPreviewTest, FilesWithoutAudio) {
    // A readable file that has a video stream and nothing else.
    ASSERT_EQ(
        testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "color=s=16x16:d=1", "-c:v", "mpeg4", (dir_ / "video.mp4").string()}),
        0);
    // Three failures have to stay distinct: a file with no audio track, a file that cannot be
    // recognised and a file that is not there.
    write_file(dir_ / "empty.mp3", "");
    auto video = previews_.decode_to_temp_wav(dir_ / "video.mp4");
    ASSERT_FALSE(video.ok());
    EXPECT_EQ(video.error().message(), "no decodable audio track");
    auto empty = previews_.decode_to_temp_wav(dir_ / "empty.mp3");
    ASSERT_FALSE(empty.ok());
    // rfind with position 0 tests for a prefix; the words after "probe: " are left open.
    EXPECT_EQ(empty.error().message().rfind("probe: ", 0), 0u) << empty.error().message();
    auto absent = previews_.decode_to_temp_wav(dir_ / "absent.mp3");
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message(), "open: No such file or directory (os error 2)");
}

TEST_F(AudioPreviewTest, AFileCutShortGivesTheAudioBeforeTheCut) {
    make_audio(dir_ / "whole.wav", 16000, 4, {"-ac", "1", "-c:a", "pcm_s16le"});
    const std::string whole = read_file(dir_ / "whole.wav");
    // The header still announces all four seconds, but the data stops about halfway.
    write_file(dir_ / "cut.wav", whole.substr(0, whole.size() / 2));
    auto wav = previews_.decode_to_temp_wav(dir_ / "cut.wav");
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    const Wav w = read_wav(*wav);
    // Four seconds at 32,000 bytes each are 128,000, so the cut leaves about 64,000. The bounds
    // are 1.5 and 2.5 seconds, 48,000 and 80,000 bytes.
    EXPECT_GT(w.data_size, 16000u * 2u * 3u / 2u);
    EXPECT_LT(w.data_size, 16000u * 2u * 5u / 2u);
}

TEST_F(AudioPreviewTest, ReuseRewriteAndLeftovers) {
    make_audio(dir_ / "a.flac", 8000, 1, {"-ac", "1"});
    const fs::path source = dir_ / "a.flac";
    auto first = previews_.decode_to_temp_wav(source);
    ASSERT_TRUE(first.ok());
    auto second = previews_.decode_to_temp_wav(source);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    // The second request was answered from the file already there, without a decode.
    EXPECT_EQ(decodes_.load(), 1);
    // The source made newer than its preview.
    struct utimbuf later {
        // Set 100 seconds ahead, so the source is clearly newer than a preview written just now.
        time(nullptr) + 100, time(nullptr) + 100
    };
    ASSERT_EQ(utime(source.c_str(), &later), 0);
    ASSERT_TRUE(previews_.decode_to_temp_wav(source).ok());
    EXPECT_EQ(decodes_.load(), 2);
    // A file shorter than its header says, and an empty one, are written again.
    const std::string good = read_file(*first);
    for (const std::string& leftover : {good.substr(0, good.size() - 10), std::string()}) {
        write_file(*first, leftover);
        // The leftover is dated 200 seconds ahead, past the source's 100. By age it would be
        // reused, so only its length can cause the new decode.
        struct utimbuf future {
            time(nullptr) + 200, time(nullptr) + 200
        };
        ASSERT_EQ(utime(first->c_str(), &future), 0);
        ASSERT_TRUE(previews_.decode_to_temp_wav(source).ok());
        EXPECT_EQ(read_file(*first), good);
    }
    // Two decodes from before and one for each leftover.
    EXPECT_EQ(decodes_.load(), 4);
}

TEST_F(AudioPreviewTest, ConcurrentRequestsLeaveOneCompleteWav) {
    make_audio(dir_ / "c.flac", 44100, 3, {"-ac", "2"});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(
            [&] { ok += previews_.decode_to_temp_wav(dir_ / "c.flac").ok() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    // Each caller must succeed, also one that meets another's decode under way. How many decodes
    // ran is left open.
    EXPECT_EQ(ok.load(), 4);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder_)) files.push_back(e.path());
    // The folder holds the finished preview alone, with no partial or temporary file beside it.
    ASSERT_EQ(files.size(), 1u);
    const Wav w = read_wav(files[0]);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.file_size, 44u + w.data_size);
    // Three seconds of 44100 stereo frames at 4 bytes each, 529,200 bytes, so no request's output
    // was mixed into another's.
    EXPECT_EQ(w.data_size, 3u * 44100u * 4u);
}

TEST_F(AudioPreviewTest, APlantedLinkAtTheNameIsNotFollowed) {
    make_audio(dir_ / "s.flac", 8000, 1, {"-ac", "1"});
    write_file(dir_ / "victim.txt", "keep me");
    // The folder is made here because the link has to be in place before the first decode.
    fs::create_directories(folder_);
    const fs::path name = folder_ / audio_preview_file_name((dir_ / "s.flac").string());
    fs::create_symlink(dir_ / "victim.txt", name);
    auto wav = previews_.decode_to_temp_wav(dir_ / "s.flac");
    ASSERT_TRUE(wav.ok()) << wav.error().message();
    EXPECT_EQ(read_file(dir_ / "victim.txt"), "keep me");
    // The link itself was replaced by a regular file, which is why the text it pointed to is
    // unchanged.
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(read_wav(name).rate, 8000u);
}

TEST(AudioPreviewName, HashMatchesTheReferenceImplementation) {
    TempDir dir;
    // The literal is split after \x9C because a hex escape takes in each hex digit that follows,
    // and the "b" and "e" of "ber" would count as such.
    const std::vector<std::string> paths = {"/home/ann/Music/song.flac",
                                            "/home/ann/Musik/\xC3\x9C"
                                            "ber \xE2\x99\xAB.ogg",
                                            ""};
    std::vector<std::string> argv{"python3", VANTOREL_SOURCE_DIR + "/tools/fixtures/siphash13.py"};
    for (const std::string& p : paths) {
        std::string hex;
        // The script gets the bytes as hex, so non-ASCII paths pass unchanged through its
        // arguments. A 0xFF byte ends each one, so the empty path is sent as "ff". The unsigned
        // char keeps high bytes at two digits.
        for (unsigned char c : p + '\xFF') hex += fmt::format("{:02x}", c);
        argv.push_back(hex);
    }
    ASSERT_EQ(testing::run_program(argv, dir / "out.txt"), 0);
    std::string want;
    // One hash per line in the order of the arguments, as the script prints them.
    for (const std::string& p : paths) want += preview_name_hash(p) + "\n";
    EXPECT_EQ(read_file(dir / "out.txt"), want);
    // The hash adds 16 characters to the fixed parts of the name, even for an empty path.
    EXPECT_EQ(audio_preview_file_name("").size(), std::string("vantorel_preview_.wav").size() + 16);
}

}  // namespace
}  // namespace vantorel::previews
