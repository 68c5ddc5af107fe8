/*
 * Exercises the file helpers on real temporary folders. The atomic writers must leave either the
 * whole new content or the whole old one, with no temporary sibling, and a FaultyFileSystem passed
 * in place of the default makes single steps fail. PageBuffer supplies the aligned memory that the
 * unbuffered writer can send past the page cache. The reading side opens regular files only, keeps
 * to a size limit and must not block on special files.
 */
#include "core/file_io.h"
#include "core/page_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/faulty_file_system.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto p = dir / "vectors.bin";
    testing::write_file(p, "old content");
    ASSERT_TRUE(write_file_atomic(p, "new", 0600).ok());
    EXPECT_EQ(testing::read_file(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions that were asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry in the folder means the target alone: a temporary file left behind would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailureKeepsTheOldFile) {
    TempDir dir;
    auto p = dir / "target";
    fs::create_directory(p);  // rename of a file over a folder fails
    auto st = write_file_atomic(p, "data");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("cannot replace"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // The parent folders are not created on the caller's behalf; a missing one is an error.
    EXPECT_FALSE(write_file_atomic(dir / "no" / "such" / "folder", "x").ok());
}

// Sizes around the 4 KiB block that unbuffered writes go in, from a block-aligned buffer (the
// direct path with its buffered tail) and from one a byte past it (the page-cache path); the
// data folder and, where the machine has it, a memory file system that may refuse O_DIRECT.
TEST(WriteFileAtomicUnbuffered, WritesEveryByteWhateverTheSizeAlignmentOrFileSystem) {
    TempDir dir;
    std::vector<fs::path> folders{dir.path()};
    if (fs::is_directory("/dev/shm")) folders.push_back("/dev/shm");
    // Room for the largest slice at the larger offset: 1 + 5 * 4096 = 20481 bytes, within the
    // 20482 mapped.
    auto buffer = PageBuffer::make(5 * 4096 + 2);
    ASSERT_TRUE(buffer.ok());
    // Neighbouring bytes differ by 131 modulo 256, so content written one byte off does not
    // compare equal.
    for (size_t i = 0; i < buffer->size(); ++i) buffer->data()[i] = static_cast<char>(i * 131 + 3);
    for (const fs::path& folder : folders) {
        // /dev/shm is shared by the whole machine, so the process id keeps parallel runs from
        // writing the same file.
        const fs::path p = folder / ("unbuffered-" + std::to_string(::getpid()));
        for (size_t offset : {size_t{0}, size_t{1}}) {
            // The sizes sit on both sides of a block edge. For example 3 * 4096 + 5 is three whole
            // blocks and a tail of 5 bytes, while 4095 has no whole block at all.
            for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                             size_t{3 * 4096 + 5}, size_t{5 * 4096}}) {
                const std::string_view bytes(buffer->data() + offset, n);
                // The path is reused, so each write also replaces the one before. At offset 1 the
                // first size, 0, has to leave an empty file where 20480 bytes stood.
                ASSERT_TRUE(write_file_atomic_unbuffered(p, bytes, 0600).ok())
                    << folder << " " << offset << " " << n;
                EXPECT_EQ(testing::read_file(p), bytes) << folder << " " << offset << " " << n;
                struct stat st {};
                ASSERT_EQ(::stat(p.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
            }
        }
        // TempDir does not clean /dev/shm, and the count of one entry at the end of this test
        // needs the file gone from dir too.
        fs::remove(p);
    }
    // A failed replacement keeps what was there and leaves no temporary file.
    fs::create_directory(dir / "target");
    EXPECT_FALSE(write_file_atomic_unbuffered(dir / "target", buffer->view()).ok());
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Every fault a replacement can meet, through each writer: the old content stays whole, the
// error names the step, and no temporary sibling is left behind.
TEST(WriteFileAtomic, AFullDiskAFailedFlushOrAFailedRenameKeepTheOldContent) {
    TempDir dir;
    const fs::path p = dir / "state";
    // Three whole blocks, 12288 bytes. A disk that fills after 5000 bytes therefore fails inside
    // the second block, when part of the new content has already been written.
    auto buffer = PageBuffer::make(3 * 4096);
    ASSERT_TRUE(buffer.ok());
    std::memset(buffer->data(), 'n', buffer->size());
    const std::string_view fresh = buffer->view();
    struct Fault {
        const char* name;
        void (*arm)(testing::FaultyFileSystem&);
        const char* message;
    } faults[] = {
        {"disk full after 5000 bytes",
         [](testing::FaultyFileSystem& f) { f.fill_disk_after(5000); }, "cannot write"},
        {"disk already full", [](testing::FaultyFileSystem& f) { f.fill_disk_after(0); },
         "cannot write"},
        {"flush fails", [](testing::FaultyFileSystem& f) { f.fail_fsync(true); }, "cannot flush"},
        {"rename fails", [](testing::FaultyFileSystem& f) { f.fail_rename(true); },
         "cannot replace"},
    };
    using Writer = Status (*)(const fs::path&, std::string_view, const FileSystem&);
    // Lambdas without captures convert to plain function pointers, which gives the three writers
    // one signature and lets each of them meet each fault.
    const std::pair<const char*, Writer> writers[] = {
        {"buffered", [](const fs::path& f, std::string_view b,
                        const FileSystem& s) { return write_file_atomic(f, b, 0600, s); }},
        {"in parts",
         [](const fs::path& f, std::string_view b, const FileSystem& s) {
             // Two parts of 100 and 12188 bytes, so the 5000-byte limit falls inside the second
             // part.
             return write_file_atomic_parts(f, {b.substr(0, 100), b.substr(100)}, 0600, s);
         }},
        {"unbuffered",
         [](const fs::path& f, std::string_view b, const FileSystem& s) {
             return write_file_atomic_unbuffered(f, b, 0600, s);
         }},
    };
    for (const auto& [writer_name, write] : writers) {
        for (const Fault& fault : faults) {
            // The old content is put back with the plain helper before each round, so a round does
            // not depend on what the previous one left.
            testing::write_file(p, "old content");
            // A new instance for each round, so that an armed fault does not carry over into the
            // next.
            testing::FaultyFileSystem faulty;
            fault.arm(faulty);
            const Status st = write(p, fresh, faulty);
            ASSERT_FALSE(st.ok()) << writer_name << ", " << fault.name;
            EXPECT_NE(st.error().message().find(fault.message), std::string::npos)
                << writer_name << ", " << fault.name << ": " << st.error().message();
            EXPECT_EQ(testing::read_file(p), "old content") << writer_name << ", " << fault.name;
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                      1)
                << writer_name << ", " << fault.name;
        }
        // The same writer with room enough replaces the file.
        testing::FaultyFileSystem roomy;
        // Exactly 12288 bytes of room: the limit is inclusive, and a writer that needed even one
        // byte more than the content would fail here.
        roomy.fill_disk_after(fresh.size());
        ASSERT_TRUE(write(p, fresh, roomy).ok()) << writer_name;
        EXPECT_EQ(testing::read_file(p), fresh) << writer_name;
    }
}

TEST(PageBuffer, IsAlignedWritableAndMovesItsMapping) {
    auto empty = PageBuffer::make(0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 0u);
    // An empty buffer is a success with a null pointer, so null data does not mean that make()
    // failed.
    EXPECT_EQ(empty->data(), nullptr);
    auto made = PageBuffer::make(3 << 20);
    ASSERT_TRUE(made.ok());
    PageBuffer a = std::move(made).value();
    ASSERT_NE(a.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % PageBuffer::kAlignment, 0u);
    EXPECT_EQ(a.data()[0], 0);  // anonymous memory starts zeroed
    a.data()[0] = 'x';
    // Touching the last byte shows that the mapping reaches its full 3 MiB.
    a.data()[a.size() - 1] = 'y';
    PageBuffer b = std::move(a);
    // The source must give up its mapping when moved from; if both objects kept it, it would be
    // unmapped twice.
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.view().front(), 'x');
    EXPECT_EQ(b.view().back(), 'y');
    b = PageBuffer();  // unmaps
    EXPECT_EQ(b.data(), nullptr);
    // 2^62 bytes is more than a process can address, so the mapping fails and must come back as an
    // error.
    auto huge = PageBuffer::make(size_t{1} << 62);
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().message().find("cannot map"), std::string::npos);
}

TEST(ReadFileBounded, RefusesFilesOverTheLimit) {
    TempDir dir;
    testing::write_file(dir / "f", std::string(100, 'a'));
    // The limit is inclusive: 100 bytes pass with a limit of 100 and are refused with 99.
    EXPECT_EQ(read_file_bounded(dir / "f", 100).value(), std::string(100, 'a'));
    auto big = read_file_bounded(dir / "f", 99);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message().find("file too large"), std::string::npos);
    EXPECT_FALSE(read_file_bounded(dir / "missing", 10).ok());
    // A folder is refused as well, even though it exists and can be opened for reading.
    EXPECT_FALSE(read_file_bounded(dir.path(), 10).ok());
}

// A FIFO named like a document used to block the reading thread in open(2) for ever.
TEST(OpenRegularFile, RefusesFifosSocketsFoldersAndLinksWithoutBlocking) {
    TempDir dir;
    testing::write_file(dir / "notes.txt", "plain words");
    testing::make_fifo(dir / "fifo.txt");
    testing::make_socket_file(dir / "socket.txt");
    fs::create_symlink(dir / "notes.txt", dir / "link.txt");
    fs::create_directory(dir / "folder.txt");

    struct Case {
        const char* name;
        FinalLink link;
        int want_errno;
    };
    // want_errno is what the opener reports beside its message: 0 for a FIFO, a socket or a
    // refused link, and EISDIR for a folder. The message is the same for all of them.
    const Case refused[] = {
        {"fifo.txt", FinalLink::Refuse, 0},        {"fifo.txt", FinalLink::Follow, 0},
        {"socket.txt", FinalLink::Refuse, 0},      {"link.txt", FinalLink::Refuse, 0},
        {"folder.txt", FinalLink::Refuse, EISDIR},
    };
    for (const Case& c : refused) {
        const fs::path p = dir / c.name;
        bool finished = testing::finishes_within(
            std::chrono::seconds(5),
            [&] {
                // Starts at -1, a value no case expects, so a 0 afterwards shows that the opener
                // set it.
                int err = -1;
                auto opened = open_regular_file(p, c.link, &err);
                ASSERT_FALSE(opened.ok()) << c.name;
                EXPECT_EQ(opened.error().message(), "not a regular file: " + p.string());
                EXPECT_EQ(err, c.want_errno) << c.name;
                // The bounded reader must refuse the same paths with the same message, and it runs
                // under the same five-second limit.
                auto read = read_file_bounded(p, 1000, c.link);
                ASSERT_FALSE(read.ok()) << c.name;
                EXPECT_EQ(read.error().message(), "not a regular file: " + p.string());
            },
            p);
        EXPECT_TRUE(finished) << c.name << " blocked the opener";
    }

    int err = -1;
    auto missing = open_regular_file(dir / "missing.txt", FinalLink::Refuse, &err);
    ASSERT_FALSE(missing.ok());
    // A missing file keeps the system's own errno and a different message, so callers can tell it
    // from a file of the wrong type.
    EXPECT_EQ(err, ENOENT);
    EXPECT_NE(missing.error().message().find("cannot open"), std::string::npos);
}

TEST(OpenRegularFile, ReadsRegularFilesBlockingAndLinksOnlyWhenAsked) {
    TempDir dir;
    testing::write_file(dir / "notes.txt", "plain words");
    // The target is relative, so it is resolved from the folder holding the link, not from the
    // working directory.
    fs::create_symlink("notes.txt", dir / "link.txt");
    auto opened = open_regular_file(dir / "notes.txt");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // 11 is the length of "plain words".
    EXPECT_EQ(opened->status.st_size, 11);
    // The descriptor handed out must be in blocking mode, whatever flags were used to open it
    // without hanging on a FIFO.
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(testing::read_file(descriptor_path(opened->fd.get())), "plain words");
    EXPECT_EQ(read_file_bounded(dir / "link.txt", 100, FinalLink::Follow).value(), "plain words");
}

TEST(AppDataBaseDir, IsPrivateAndFollowsXdgDataHome) {
    TempDir dir;
    const char* old = getenv("XDG_DATA_HOME");
    // Copied before setenv(), which may invalidate the pointer getenv() returned. After that, old
    // is only compared with null, to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    auto base = app_data_base_dir();
    // The environment is restored before the first ASSERT, because a failed one leaves the test
    // and would let the changed variable reach later tests in this process.
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(base.ok()) << base.error().message();
    EXPECT_EQ(*base, dir / "data" / "com.vantorel.app");
    struct stat st {};
    // stat() succeeds only if the call created the folder, along with its parent "data", which did
    // not exist before.
    ASSERT_EQ(::stat(base->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantorel
