/*
 * Builds small trees in a temporary folder, walks them and compares the listed files with the
 * expected ones. Most checks reduce the result to a set of paths relative to the root, so the
 * order in which the system returns folder entries does not matter. The host description passed to
 * the walk places the home folder inside the temporary tree, which lets the scope rules be tried
 * without touching real user folders. Other tests read the file records directly, for size, time,
 * path spelling and the name-only mark.
 */
#include "scope/file_walker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/unique_fd.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace vantorel::scope {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;
using testing::TempDir;

// The default content is not empty because the walk leaves out files of zero bytes.
void write(const fs::path& p, const std::string& bytes = "some content") {
    testing::write_file(p, bytes);
}

// A file of exactly `size` bytes that takes no disk space.
void sparse_file(const fs::path& p, off_t size) {
    // Truncating to a larger size extends the empty file with a hole. A failed ASSERT here leaves
    // only this helper; the calling test goes on.
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

WalkHost test_host(const fs::path& root) {
    WalkHost host;
    host.user_names = {"ann"};
    host.home = root / "home" / "ann";
    return host;
}

// The walked paths relative to `root`.
Names relative(const std::vector<FileInfo>& files, const fs::path& root) {
    Names out;
    // The relative path is worked out from the text alone, so links are not resolved and a path
    // keeps the spelling the walker gave it.
    for (const FileInfo& f : files) out.insert(fs::path(f.path).lexically_relative(root).string());
    return out;
}

// The root is also the base of the fake host, so home/ann below it counts as the user's own home.
// A null disabled set means no extension is switched off.
Names walk_names(const fs::path& root, WalkScope scope, const ExtensionSet* disabled = nullptr) {
    return relative(FileWalker::walk_with_scope(root, nullptr, disabled, scope, test_host(root)),
                    root);
}

TEST(FileWalker, WhatEachScopeAdmits) {
    TempDir dir;
    const fs::path& r = dir.path();
    struct Case {
        const char* path;
        bool picked, home, whole_pc;
    };
    // Letter case is ignored, as Build, NODE_MODULES, PPK and TXT show. An unknown extension
    // passes only in the picked scope, and even there my_node_modules_copy/notes.xyz is dropped
    // while docs/notes.xyz is kept. The usr, var and home/bob rows are excluded by the whole-PC
    // scope alone, and home/ann stays in.
    const Case cases[] = {
        {"docs/report.pdf", true, true, true},
        {"docs/Notes.TXT", true, true, true},
        {"README", true, true, true},
        {"docs/LICENSE", true, true, true},
        {"docs/.config.json", true, true, true},  // a hidden file in a visible folder
        {"docs/notes.xyz", true, false, false},
        {"my_node_modules_copy/notes.xyz", false, false, false},
        {"docs/noext", false, false, false},
        {"Build/x.pdf", false, false, false},
        {"src/NODE_MODULES/x.js", false, false, false},
        {"docs/.hidden/x.pdf", false, false, false},
        {"keys/server.pem", false, false, false},
        {"keys/putty.PPK", false, false, false},
        {"usr/share/doc.pdf", true, true, false},
        {"var/x.txt", true, true, false},
        {"home/bob/x.pdf", true, true, false},
        {"home/ann/x.pdf", true, true, true},
        {"home/ann/.ssh/id.txt", false, false, false},
    };
    // The whole tree exists before the first walk, so the three scopes are compared on the same
    // files.
    for (const Case& c : cases) write(r / c.path);
    Names picked, home, whole;
    for (const Case& c : cases) {
        if (c.picked) picked.insert(c.path);
        if (c.home) home.insert(c.path);
        if (c.whole_pc) whole.insert(c.path);
    }
    EXPECT_EQ(walk_names(r, WalkScope::Picked), picked);
    EXPECT_EQ(walk_names(r, WalkScope::Home), home);
    EXPECT_EQ(walk_names(r, WalkScope::WholePc), whole);
}

TEST(FileWalker, SizesFromOneByteToFiftyMebibytesWithTheirTimes) {
    TempDir dir;
    write(dir / "empty.txt", "");
    // 50 * 1024 * 1024 = 52,428,800 bytes is the largest size listed; one byte more is left out.
    sparse_file(dir / "limit.txt", 52'428'800);
    sparse_file(dir / "over.txt", 52'428'801);
    write(dir / "one.txt", "x");
    auto files = FileWalker::walk_with_scope(dir.path(), nullptr, nullptr, WalkScope::Picked,
                                             test_host(dir.path()));
    EXPECT_EQ(relative(files, dir.path()), (Names{"limit.txt", "one.txt"}));
    for (const FileInfo& f : files) {
        struct stat st {};
        ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
        EXPECT_EQ(f.size, static_cast<uint64_t>(st.st_size));
        ASSERT_TRUE(f.modified.has_value());
        // Nanoseconds are cut down, not rounded: 1 s and 999,999,999 ns give 1999 ms.
        EXPECT_EQ(unix_millis(*f.modified),
                  st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
        EXPECT_FALSE(f.name_only);
    }
}

TEST(FileWalker, FollowsOnlyTheRootLinkAndListsOnlyRegularFiles) {
    TempDir dir;
    write(dir / "tree/real.txt");
    write(dir / "outside/other.txt");
    fs::create_symlink(dir / "tree/real.txt", dir / "tree/link.txt");
    fs::create_directory_symlink(dir / "outside", dir / "tree/linked_dir");
    // Both names end in .pdf, which would be admitted, so only the file type can keep them out.
    testing::make_fifo(dir / "tree/report.pdf");
    testing::make_socket_file(dir / "tree/slides.pdf");
    EXPECT_EQ(walk_names(dir / "tree", WalkScope::Picked), Names{"real.txt"});

    fs::create_directory_symlink(dir / "tree", dir / "root_link");
    auto files = FileWalker::walk_with_scope(dir / "root_link", nullptr, nullptr, WalkScope::Picked,
                                             test_host(dir.path()));
    ASSERT_EQ(files.size(), 1u);
    // The path goes through root_link as the caller wrote it, not through the tree folder it
    // points to.
    EXPECT_EQ(files[0].path, (dir / "root_link" / "real.txt").string());
}

TEST(FileWalker, RootRulesIgnoredNameYieldsNothingHiddenRootIsWalked) {
    TempDir dir;
    write(dir / "Build/x.pdf");
    write(dir / ".dotfiles/notes.md");
    write(dir / ".dotfiles/.git/config.txt");
    // The ignored-name rule applies to the root itself, while the hidden-folder rule starts below
    // it: .dotfiles is walked but its .git is not.
    EXPECT_EQ(walk_names(dir / "Build", WalkScope::Picked), Names{});
    EXPECT_EQ(walk_names(dir / ".dotfiles", WalkScope::Picked), Names{"notes.md"});
    EXPECT_EQ(walk_names(dir / "missing", WalkScope::Picked), Names{});
    // A root that is a file lists that file when it qualifies.
    EXPECT_EQ(FileWalker::walk_with_scope(dir / ".dotfiles/notes.md", nullptr, nullptr,
                                          WalkScope::Picked, test_host(dir.path()))
                  .size(),
              1u);
}

TEST(FileWalker, DisabledExtensionsAreSkippedInAnyLetterCase) {
    TempDir dir;
    write(dir / "report.PDF");
    write(dir / "notes.txt");
    // The lower-case entry must match report.PDF. An empty set behaves like no set at all.
    const ExtensionSet pdf = {"pdf"};
    const ExtensionSet none;
    EXPECT_EQ(walk_names(dir.path(), WalkScope::Picked, &pdf), Names{"notes.txt"});
    EXPECT_EQ(walk_names(dir.path(), WalkScope::Picked, &none), (Names{"notes.txt", "report.PDF"}));
}

TEST(FileWalker, NameOnlyBelowAVolumeRootOrWhenDatalessOutsidePickedScope) {
    TempDir dir;
    write(dir / "vol/disk/a.pdf");
    write(dir / "local/b.pdf");
    WalkHost host = test_host(dir.path());
    host.volume_roots = {dir / "vol"};
    // The host is captured by reference, so the changes made to it further down take effect in the
    // later calls.
    auto name_only_of = [&](const fs::path& root, WalkScope scope) {
        std::map<std::string, bool> out;
        for (const FileInfo& f : FileWalker::walk_with_scope(root, nullptr, nullptr, scope, host))
            out[fs::path(f.path).lexically_relative(dir.path()).string()] = f.name_only;
        return out;
    };
    using Map = std::map<std::string, bool>;
    // Reached from a root outside the volume roots, or rooted on one.
    EXPECT_EQ(name_only_of(dir.path(), WalkScope::WholePc),
              (Map{{"vol/disk/a.pdf", true}, {"local/b.pdf", false}}));
    EXPECT_EQ(name_only_of(dir / "vol/disk", WalkScope::Home), (Map{{"vol/disk/a.pdf", true}}));
    EXPECT_EQ(name_only_of(dir.path(), WalkScope::Picked),
              (Map{{"vol/disk/a.pdf", false}, {"local/b.pdf", false}}));

    host.volume_roots.clear();
    // "cloud" is 5 bytes and the default content of b.pdf is 12, so only the placeholder counts as
    // dataless.
    host.is_dataless = [](const struct stat& st) { return st.st_size == 5; };
    write(dir / "local/placeholder.pdf", "cloud");
    EXPECT_EQ(name_only_of(dir / "local", WalkScope::Home),
              (Map{{"local/b.pdf", false}, {"local/placeholder.pdf", true}}));
    EXPECT_EQ(name_only_of(dir / "local", WalkScope::Picked),
              (Map{{"local/b.pdf", false}, {"local/placeholder.pdf", false}}));
}

TEST(FileWalker, ACancelIsSeenWithinTheCheckInterval) {
    TempDir dir;
    for (int i = 0; i < 1000; ++i) write(dir / ("f" + std::to_string(i) + ".txt"), "x");
    // The flag is up before the walk starts, yet files still come back: it is not acted on until
    // the 256th item, and what was gathered by then is returned.
    std::atomic<bool> cancel{true};
    auto files = FileWalker::walk_with_scope(dir.path(), &cancel, nullptr, WalkScope::Picked,
                                             test_host(dir.path()));
    // The root is item 1; the 256th item (the 255th file) is dropped.
    EXPECT_EQ(files.size(), 254u);
    cancel = false;
    EXPECT_EQ(FileWalker::walk_with_scope(dir.path(), &cancel, nullptr, WalkScope::Picked,
                                          test_host(dir.path()))
                  .size(),
              1000u);
}

TEST(FileWalker, DeepTreesAreWalkedBeyondTheOpenFolderLimit) {
    TempDir dir;
    fs::path deep = dir.path();
    // One-letter names keep 300 levels to about 600 characters, well below the usual path length
    // limit on Linux.
    for (int i = 0; i < 300; ++i) deep /= "d";
    write(deep / "bottom.txt");
    // This file shares its folder with a branch 298 levels deep, so the walk may have to come back
    // to the folder after finishing that branch.
    write(dir / "d/d/top.txt");
    const Names got = walk_names(dir.path(), WalkScope::Picked);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.contains((deep / "bottom.txt").lexically_relative(dir.path()).string()));
}

TEST(FileWalker, AnUnreadableFolderIsSkipped) {
    TempDir dir;
    write(dir / "open/a.txt");
    write(dir / "locked/b.txt");
    write(dir / "z.txt");
    const Names want = {"open/a.txt", "z.txt"};
    ::chmod((dir / "locked").c_str(), 0);
    if (::geteuid() != 0) {
        // EXPECT lets the test carry on after a mismatch, so the folder's rights are restored
        // either way before the temporary tree is removed.
        EXPECT_EQ(walk_names(dir.path(), WalkScope::Picked), want);
        ::chmod((dir / "locked").c_str(), 0700);
        return;
    }
    // The superuser reads every folder: the walk runs in a child that gives up its rights.
    ::chmod(dir.path().c_str(), 0755);
    // A failed expectation in the child would not reach the parent, so the child only sends the
    // names it found and the parent compares them.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // The group goes first, because after setuid the process may no longer change it. Leaving
        // through _exit keeps the child from running the test's remaining code and the inherited
        // exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::string out;
        for (const auto& n : walk_names(dir.path(), WalkScope::Picked)) out += n + "\n";
        const bool written =
            ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    // The parent's own write end is closed by now; if it were open, the read loop would never see
    // the end of the data.
    std::string text;
    char buf[256];
    // The pipe is drained before waiting, so a child blocked on a full pipe cannot stall both
    // sides.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((dir / "locked").c_str(), 0700);
    // Status 2 means the rights could not be given up, 3 that the names were not written in full.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Names got;
    // Every name ends with a newline, so "a\nb\n" gives a and b, and text after the last newline
    // is ignored.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        got.insert(text.substr(start, nl - start));
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vantorel::scope
