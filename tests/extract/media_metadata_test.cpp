/*
 * Checks the text and metadata produced for images, audio and video, using small files built in
 * memory and written to a temporary directory. Each test goes through extract_with_metadata, so
 * the choice of reader by file extension is covered as well. The three kinds treat bad input
 * differently: an unreadable image or video still gives a record with its name, while unreadable
 * audio is an error. A missing file fails for images and audio but not for video.
 */
#include <gtest/gtest.h>

#include "extract/media_metadata.h"
#include "extract/text_extractor.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using namespace vantorel::extract::fixtures;
using vantorel::testing::TempDir;
using vantorel::testing::write_file;

// A position of 35 deg 39 min 40.5 sec and 139 deg 44 min 0 sec. The seconds are stored as the
// fraction 405/10, and the direction comes only from the two reference letters.
std::vector<TiffEntry> gps_entries(char lat_ref, char lon_ref) {
    return {ascii_entry(0x0001, std::string(1, lat_ref)),
            rational_entry(0x0002, {{35, 1}, {39, 1}, {405, 10}}),
            ascii_entry(0x0003, std::string(1, lon_ref)),
            rational_entry(0x0004, {{139, 1}, {44, 1}, {0, 1}})};
}

// The camera name holds quotes, a backslash and a control byte to pin down the escaping. In the
// text the name is quoted and escaped once; in the JSON dump that already escaped string is
// escaped again, which is why the backslashes multiply. The upper case extension must still reach
// the image reader.
TEST(Exif, FullRecord) {
    TempDir dir;
    const std::string tiff = tiff_bytes(
        {ascii_entry(0x0110, "Canon \"EOS\" \\5D\x01")},
        {ascii_entry(0x9003, "2024:03:05 14:07:09"), long_entry(0xA002, 4000),
         short_entry(0xA003, 3000), short_entry(0x8827, 400), ascii_entry(0xA434, "EF 50mm")},
        gps_entries('N', 'E'));
    write_file(dir / "photo.JPG", jpeg_with_exif(tiff));
    auto r = extract_with_metadata(dir / "photo.JPG");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->text,
              "Image: photo.JPG\nCamera: \"Canon \\\"EOS\\\" \\\\5D\\x01\"\n"
              "Date: 2024-03-05 14:07:09\nDimensions: 4000x3000\n"
              "GPS: 35 deg 39 min 40.5 sec, 139 deg 44 min 0 sec\nLens: \"EF 50mm\"");
    // Dimensions and ISO are strings here, not numbers, and the ISO value is left out of the text
    // above.
    EXPECT_EQ(dump_json(*r->metadata),
              R"({"camera":"\"Canon \\\"EOS\\\" \\\\5D\\x01\"","date_taken":"2024-03-05 14:07:09",)"
              R"("dimensions":{"height":"3000","width":"4000"},)"
              R"("gps":{"lat":"35 deg 39 min 40.5 sec","lon":"139 deg 44 min 0 sec"},)"
              R"("iso":"400","lens":"\"EF 50mm\"","type":"image"})");
}

// EXIF stores the degrees as unsigned fractions, so south and west have to show up as a minus sign
// taken from the reference letters.
TEST(Exif, SouthernAndWesternPositionsKeepTheirSign) {
    TempDir dir;
    write_file(dir / "south.jpg", jpeg_with_exif(tiff_bytes({}, {}, gps_entries('S', 'W'))));
    auto r = extract_with_metadata(dir / "south.jpg");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(dump_json((*r->metadata)["gps"]),
              R"({"lat":"-35 deg 39 min 40.5 sec","lon":"-139 deg 44 min 0 sec"})");
}

TEST(Exif, PartialMissingAndBrokenExif) {
    TempDir dir;
    // Only one pixel dimension and a blank date: no dimensions, date "unknown".
    write_file(
        dir / "half.jpeg",
        jpeg_with_exif(tiff_bytes({}, {long_entry(0xA002, 640), ascii_entry(0x9003, "    ")}, {})));
    auto half = extract_with_metadata(dir / "half.jpeg");
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(half->text, "Image: half.jpeg\nDate: unknown");
    EXPECT_FALSE(half->metadata->contains("dimensions"));

    write_file(dir / "plain.jpg", jpeg_without_exif());
    write_file(dir / "garbage.jpg", "not a jpeg at all");
    // A JPEG without EXIF and a file that is no JPEG give the same minimal record, so callers
    // cannot tell them apart by the result.
    for (const char* name : {"plain.jpg", "garbage.jpg"}) {
        auto r = extract_with_metadata(dir / name);
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(r->text, std::string("Image: ") + name);
        EXPECT_EQ(dump_json(*r->metadata), R"({"type":"image"})");
    }
    // TIFF files are their own EXIF structure.
    write_file(dir / "scan.tif", tiff_bytes({ascii_entry(0x0110, "Scanner")}, {}, {}));
    auto tif = extract_with_metadata(dir / "scan.tif");
    ASSERT_TRUE(tif.ok());
    EXPECT_EQ(tif->text, "Image: scan.tif\nCamera: \"Scanner\"");

    EXPECT_FALSE(extract_with_metadata(dir / "missing.jpg").ok());
}

// Durations are cut to whole seconds, so 2500 ms reads as 0:02. The bit rate is in kilobits per
// second: 8000 samples of 16 bits make 128.
TEST(Audio, WavPropertiesAndTags) {
    TempDir dir;
    write_file(dir / "plain.wav", wav_bytes(8000, 2500));
    auto plain = extract_with_metadata(dir / "plain.wav");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain->text, "Audio: plain.wav\nDuration: 0:02");
    EXPECT_EQ(dump_json(*plain->metadata),
              R"({"bitrate":128,"duration_seconds":2,"sample_rate":8000,"type":"audio"})");

    write_file(dir / "song.wav",
               wav_bytes(8000, 1000, {"Night Song", "The Band", "Album One", "Jazz", "1999"}));
    auto song = extract_with_metadata(dir / "song.wav");
    ASSERT_TRUE(song.ok());
    EXPECT_EQ(song->text,
              "Audio: song.wav\nDuration: 0:01\nTitle: Night Song\nArtist: The Band\n"
              "Album: Album One\nGenre: Jazz\nYear: 1999");
    // The year is written as text in the file but arrives as a number in the metadata.
    EXPECT_EQ(json_int(*song->metadata, "year"), 1999);

    write_file(dir / "short.wav", wav_bytes(8000, 800));
    auto brief = extract_with_metadata(dir / "short.wav");
    ASSERT_TRUE(brief.ok());
    // 800 ms is cut to 0 seconds, and a zero duration is left out of both the metadata and the
    // text.
    EXPECT_FALSE(brief->metadata->contains("duration_seconds"));
    EXPECT_EQ(brief->text, "Audio: short.wav");

    // Minutes are not carried over into hours: 4503 seconds is shown as 75:03.
    EXPECT_EQ(duration_line(75 * 60 + 3), "Duration: 75:03");
}

TEST(Audio, UnreadableFileFails) {
    TempDir dir;
    write_file(dir / "bad.mp3", "definitely not audio");
    for (const char* name : {"bad.mp3", "missing.flac"}) {
        auto r = extract_with_metadata(dir / name);
        ASSERT_FALSE(r.ok()) << name;
        // rfind with position 0 tests for a prefix, so the rest of the message may vary.
        EXPECT_EQ(r.error().message().rfind("Failed to read audio metadata", 0), 0u);
    }
}

TEST(Video, ContainerLengthTitleAndSize) {
    TempDir dir;
    // The container is probed by content: a WAV stream under a video name stands in for a clip.
    write_file(dir / "clip.mov", wav_bytes(8000, 3200, {"Holiday", "", "", "", ""}));
    auto clip = extract_with_metadata(dir / "clip.mov");
    ASSERT_TRUE(clip.ok());
    // The file is a little over 51200 bytes, about 0.05 when divided by 1048576, and is shown as
    // 0.0. The size appears in the text but not in the metadata.
    EXPECT_EQ(clip->text, "Video: clip.mov\nDuration: 0:03\nTitle: Holiday\nSize: 0.0 MB");
    EXPECT_EQ(dump_json(*clip->metadata),
              R"({"duration_seconds":3,"title":"Holiday","type":"video"})");

    write_file(dir / "broken.mp4", std::string(1572864, 'z'));
    auto broken = extract_with_metadata(dir / "broken.mp4");
    ASSERT_TRUE(broken.ok());
    // 1572864 bytes divided by 1048576 is 1.5. Content that cannot be read costs the duration and
    // title, not the record.
    EXPECT_EQ(broken->text, "Video: broken.mp4\nSize: 1.5 MB");

    auto missing = extract_with_metadata(dir / "missing.mkv");
    ASSERT_TRUE(missing.ok());
    // A missing video still gives a record, without the size line, whereas a missing image or
    // audio file is an error.
    EXPECT_EQ(missing->text, "Video: missing.mkv");
}

}  // namespace
}  // namespace vantorel::extract
