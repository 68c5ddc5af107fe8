// Pictures from freedesktop thumbnailers: the cache's naming and reuse by Thumb::URI and
// Thumb::MTime, a stand-in thumbnailer that writes a PNG, fails with or without one, or runs
// past the limit, a type no thumbnailer takes, and a real SVG through gdk-pixbuf's.
#include "previews/desktop_thumbnailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>

#include "previews/image_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::previews {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// HOME must be set: building a path from a null pointer is undefined, and nothing here checks for
// it.
fs::path home() {
    return std::getenv("HOME");
}
// The script below appends to the same file through $HOME, so the two spellings of this path have
// to stay in step.
fs::path runs_log() {
    return home() / "thumbnailer-runs.log";
}

// The script logs one line per start, so lines equal runs. A log that does not exist cannot be
// read and counts as zero, which is the state SetUp leaves.
size_t runs() {
    std::ifstream in(runs_log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The stand-in: a thumbnailer for plain text whose behaviour the test picks through
// VANTOREL_TEST_THUMBNAILER ("png", "png-exit1", "exit3", "sleep").
class DesktopThumbnailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path script = home() / "bin" / "fake-thumbnailer";
        write_file(home() / "fixture.png", testing::png_bytes(testing::gradient(16, 8)));
        // With the Exec line below, $1 is -s, $2 the size, $3 the URI and $4 the output path. The
        // log line is written before the case is chosen, so runs that fail or are cut short are
        // counted too.
        write_file(script,
                   "#!/bin/sh\n"
                   "echo \"$@\" >> \"$HOME/thumbnailer-runs.log\"\n"
                   "case \"$VANTOREL_TEST_THUMBNAILER\" in\n"
                   "  png) cp \"$HOME/fixture.png\" \"$4\" ;;\n"
                   "  png-exit1) cp \"$HOME/fixture.png\" \"$4\"; exit 1 ;;\n"
                   "  exit3) exit 3 ;;\n"
                   "  sleep) sleep 5 ;;\n"
                   "esac\n");
        // A script needs its execute bit to be started by path, and a file written as plain data
        // does not get one.
        fs::permissions(script, fs::perms::owner_all);
        const char* data = std::getenv("XDG_DATA_HOME");
        // A fatal failure in SetUp makes gtest skip the test body, and it keeps a null from
        // reaching the path below.
        ASSERT_NE(data, nullptr);
        // The program path is quoted in Exec so that a home folder with a space in it stays one
        // argument.
        write_file(fs::path(data) / "thumbnailers" / "fake.thumbnailer",
                   "[Thumbnailer Entry]\nTryExec=" + script.string() + "\nExec=\"" +
                       script.string() + "\" -s %s %u %o\nMimeType=text/plain;\n");
        // Every test shares one home, so the log and the cached pictures of the test before must
        // go; otherwise runs() would start above zero.
        fs::remove(runs_log());
        fs::remove_all(desktop_thumbnail_dir());
        // The environment outlives a test, so the mode is put back to "png" here for the next one.
        setenv("VANTOREL_TEST_THUMBNAILER", "png", 1);
    }
};

TEST_F(DesktopThumbnailerTest, ThePngIsReusedWhileItsMTimeMatches) {
    TempDir dir;
    const fs::path source = dir / "notes.txt";
    write_file(source, "hello\n");
    DesktopThumbnails thumbs;
    auto first = thumbs.thumbnail(source);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->parent_path(), desktop_thumbnail_dir());
    EXPECT_EQ(first->extension(), ".png");
    // An MD5 digest has 16 bytes, written as two hex digits each.
    EXPECT_EQ(first->stem().string().size(), 32u);  // the MD5 hex of the URI
    struct stat st {};
    ASSERT_EQ(stat(first->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(desktop_thumbnail_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto texts = png_text_chunks(read_file(*first));
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ((*texts)["Thumb::URI"], "file://" + source.string());
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    // The stored time is in whole seconds; the nanoseconds of st_mtim play no part in the
    // comparison.
    EXPECT_EQ((*texts)["Thumb::MTime"], std::to_string(st.st_mtim.tv_sec));
    // The run got the size, the URI and a private output path, each as one argument.
    const std::string args = read_file(runs_log());
    // rfind with position 0 matches only at the start, so this is a prefix test. What follows
    // ".vantorel-" in the output path is left open.
    EXPECT_EQ(args.rfind("-s 1024 file://" + source.string() + " " +
                             desktop_thumbnail_dir().string() + "/.vantorel-",
                         0),
              0u)
        << args;

    // An unchanged source is answered from the stored PNG, so the count stays at one.
    ASSERT_TRUE(thumbs.thumbnail(source).ok());
    EXPECT_EQ(runs(), 1u);
    // An older copy put in place is another file: the time must match, not only be older.
    struct utimbuf t {
        // st still holds the source's own stat from above, so both times land 100 seconds before
        // the recorded one.
        st.st_mtim.tv_sec - 100, st.st_mtim.tv_sec - 100
    };
    ASSERT_EQ(utime(source.c_str(), &t), 0);
    auto again = thumbs.thumbnail(source);
    ASSERT_TRUE(again.ok());
    // The name depends on the URI alone, so the new picture replaces the old one at the same path.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(runs(), 2u);
    // No leftovers of the run's private folder.
    size_t entries = 0;
    // The iterator skips only the dot and dot-dot entries, so a leftover folder starting with
    // ".vantorel-" would make the count two.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(desktop_thumbnail_dir()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(DesktopThumbnailerTest, ExitStatusesAndTheTimeLimit) {
    TempDir dir;
    const fs::path source = dir / "a.txt";
    write_file(source, "x\n");
    setenv("VANTOREL_TEST_THUMBNAILER", "exit3", 1);
    // The script exits without touching $4, so the message has to carry its status.
    auto none = DesktopThumbnails().thumbnail(source);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "thumbnailer produced no thumbnail (status 3)");
    setenv("VANTOREL_TEST_THUMBNAILER", "png-exit1", 1);
    // A picture that was written counts even when the thumbnailer then exits with 1.
    auto kept = DesktopThumbnails().thumbnail(source);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_TRUE(fs::exists(*kept));
    // Without this removal the next call would find the PNG for the same URI and time, and the
    // sleeping script would not be started.
    fs::remove(*kept);
    setenv("VANTOREL_TEST_THUMBNAILER", "sleep", 1);
    // The script sleeps for 5 seconds against a limit of 300 milliseconds, which leaves a wide
    // margin on a slow machine.
    auto slow = DesktopThumbnails(std::chrono::milliseconds(300)).thumbnail(source);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().message(), "thumbnailer timed out");
}

TEST_F(DesktopThumbnailerTest, SameNamedFilesInTwoFoldersGetTwoPictures) {
    TempDir dir;
    write_file(dir / "one" / "notes.txt", "1\n");
    write_file(dir / "two" / "notes.txt", "2\n");
    DesktopThumbnails thumbs;
    auto a = thumbs.thumbnail(dir / "one" / "notes.txt");
    auto b = thumbs.thumbnail(dir / "two" / "notes.txt");
    ASSERT_TRUE(a.ok() && b.ok());
    // The picture's name comes from the full URI and not from the file name, so the second request
    // cannot be served with the first one's picture.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(runs(), 2u);
}

TEST_F(DesktopThumbnailerTest, ATypeWithoutAThumbnailerAndAPathWithoutAName) {
    TempDir dir;
    write_file(dir / "data.json", "{\"a\": 1}\n");
    // The fixture registers its script for text/plain only, so JSON finds no taker.
    auto r = DesktopThumbnails().thumbnail(dir / "data.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no thumbnailer for application/json");
    // The root folder has no file name part and is refused as a path, before any question of type.
    EXPECT_EQ(DesktopThumbnails().thumbnail("/").error().message(), "bad path");
}

TEST_F(DesktopThumbnailerTest, ARealSvgThroughTheDesktopsThumbnailer) {
    TempDir dir;
    write_file(dir / "drawing.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"60\">"
               "<rect width=\"120\" height=\"60\" fill=\"#3366cc\"/></svg>");
    auto r = DesktopThumbnails().thumbnail(dir / "drawing.svg");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string png = read_file(*r);
    // A PNG file starts with one non-ASCII byte, followed by these three letters.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto texts = png_text_chunks(png);
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ((*texts)["Thumb::URI"], "file://" + (dir / "drawing.svg").string());
}

TEST(ThumbnailerExec, SplitByTheDesktopEntryRules) {
    // Inside quotes a backslash yields the quote, dollar or backslash after it, and a quoted space
    // does not split. Field codes such as %s come out untouched, to be filled in later.
    auto args = split_exec_line(R"(/usr/bin/t -s %s "a b" "q\"x\$y\\z" %u)");
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(*args,
              (std::vector<std::string>{"/usr/bin/t", "-s", "%s", "a b", "q\"x$y\\z", "%u"}));
    // An unclosed quote and a line of blanks are both errors, not a partial or empty argument
    // list.
    EXPECT_FALSE(split_exec_line("t \"open").ok());
    EXPECT_FALSE(split_exec_line("   ").ok());
}

}  // namespace
}  // namespace vantorel::previews
