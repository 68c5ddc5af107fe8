/*
 * Pins down the text rules that decide whether a path belongs to a scan: how a stored scope name
 * is read, when a path lies below a folder, which extensions are supported or switched off by type
 * group, and which paths count as private. The cases are tables of plain strings, and no file is
 * opened or created. The extension tests compare against the program's own lists of extensions and
 * groups, so a change to those lists must be matched by the counts and names written here.
 */
#include "scope/walk_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vantorel::scope {
namespace {

TEST(WalkScope, StoredNamesReadBackAndAnythingElseIsPicked) {
    for (WalkScope s : {WalkScope::Picked, WalkScope::Home, WalkScope::WholePc})
        EXPECT_EQ(walk_scope_from_stored(std::string(stored_name(s))), s) << debug_name(s);
    // The stored text must match exactly. Another case, another spelling, an empty text or a
    // leading space falls back to Picked, and so does a missing value.
    for (const char* other : {"Home", "whole-pc", "", " home"})
        EXPECT_EQ(walk_scope_from_stored(std::string(other)), WalkScope::Picked) << other;
    EXPECT_EQ(walk_scope_from_stored(std::nullopt), WalkScope::Picked);
    EXPECT_EQ(debug_name(WalkScope::WholePc), "WholePc");
}

// Linux paths are case-sensitive and "/" is the only separator.
TEST(PathIsUnder, ComparesBytesExactly) {
    struct Case {
        const char* path;
        const char* root;
        bool under;
    };
    // The path must be strictly below the root, so a folder is not under itself, even with a
    // trailing slash. A shared prefix must end at a separator: /a/bc starts with /a/b but is a
    // sibling of it.
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/", true},
        {"/A/B/c.txt", "/a/b/", false},
        {"/data/A/x", "/data/a", false},
        {"/a/b", "/a/b", false},
        {"/a/b/", "/a/b", false},
        {"/a/bc", "/a/b", false},
        {"/x", "/", true},
        {"/", "/", false},
        {"C:\\a\\b", "C:", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_is_under(c.path, c.root), c.under) << c.path << " under " << c.root;
    EXPECT_EQ(compare_key("C:\\Users\\Ann"), "C:\\Users\\Ann");
    const std::vector<std::string> folders = {"/data/a", "/data/A"};
    // The two folders differ only in case, so a comparison that folded case would return 0 for
    // both files.
    EXPECT_EQ(owning_folder_index("/data/A/x.txt", folders), 1u);
    EXPECT_EQ(owning_folder_index("/data/a/x.txt", folders), 0u);
}

TEST(HasSupportedExtension, ExtensionDecidesAloneElseTheWellKnownNames) {
    struct Case {
        const char* path;
        bool supported;
    };
    // The last extension decides when there is one: Makefile.am is judged by "am", and the name
    // Makefile before it does not help. A leading dot starts no extension, so .gitignore fails
    // where x.gitignore passes, and "archive." has an empty one.
    const Case cases[] = {
        {"/x/photo.JPG", true},   {"/x/README", true},       {"/x/README.md", true},
        {"/x/LICENSE", true},     {"/x/Makefile.am", false}, {"/x/.gitignore", false},
        {"/x/x.gitignore", true}, {"/x/archive.", false},    {"/x/notes.xyz", false},
        {"/x/server.pem", false}, {"/x/noext", false},       {"/x/Dockerfile", true},
    };
    for (const Case& c : cases) EXPECT_EQ(has_supported_extension(c.path), c.supported) << c.path;
}

TEST(DisabledExtensionsForGroups, RemovesExactlyTheChosenGroups) {
    ExtensionSet all;
    for (std::string_view ext : SUPPORTED_EXTENSIONS) all.emplace(ext);
    // The result holds what is switched off, so choosing no group disables every supported
    // extension.
    EXPECT_EQ(disabled_extensions_for_groups({}), all);
    EXPECT_EQ(all.size(), 102u);

    std::vector<std::string> every_group;
    for (const TypeGroup& g : TYPE_GROUPS) every_group.emplace_back(g.id);
    // These 15 extensions are in no group, so they stay disabled even when every group is chosen;
    // the groups together cover the other 87 of 102.
    const ExtensionSet ungrouped = {"less", "graphql", "proto", "tf",   "hcl", "raw", "cr2", "nef",
                                    "arw",  "aac",     "wma",   "opus", "wmv", "flv", "log"};
    EXPECT_EQ(disabled_extensions_for_groups(every_group), ungrouped);

    // Group ids are compared by case and unknown ids are ignored, so neither text enables
    // anything.
    const std::vector<std::string> capital = {"Media", "unknown"};
    EXPECT_EQ(disabled_extensions_for_groups(capital), all);

    const std::vector<std::string> docs = {"documents"};
    const ExtensionSet without_docs = disabled_extensions_for_groups(docs);
    EXPECT_FALSE(without_docs.contains("pdf"));
    EXPECT_TRUE(without_docs.contains("jpg"));
    EXPECT_EQ(without_docs.size(), 102u - 14u);

    // A group extension missing from the supported list could be chosen without any effect, so
    // each one must be in it.
    for (const TypeGroup& g : TYPE_GROUPS)
        for (std::string_view ext : g.exts) EXPECT_TRUE(all.contains(std::string(ext))) << ext;
}

TEST(ExtensionSet, StoredTextsBecomeLowerCaseWithoutDots) {
    const std::vector<std::string> stored = {"PDF", ".Docx", "", "."};
    // "PDF" becomes "pdf" and ".Docx" becomes "docx", while "" and "." leave no text and are
    // dropped.
    EXPECT_EQ(extension_set(stored), (ExtensionSet{"pdf", "docx"}));
}

// Hidden folders below a root and credential files stay out of every scope, so that a picked
// home or project folder does not put ~/.ssh or private keys into snippets and answers.
TEST(IsPrivatePath, HiddenFoldersBelowTheRootAndCredentialFiles) {
    struct Case {
        const char* root;
        const char* path;
        bool is_directory;
        bool is_private;
    };
    // Only the part below the root is judged, so a picked .dotfiles folder is allowed while .x
    // inside it is not. A dot name hides a folder but not a file, as .env shows. Credential files
    // go by their last extension in any case: server.PEM is private, key.pem.txt is not.
    const Case cases[] = {
        {"/home/ann", "/home/ann/.ssh", true, true},
        {"/home/ann", "/home/ann/.ssh/config.txt", false, true},
        {"/home/ann", "/home/ann/docs/.env", false, false},
        {"/home/ann", "/home/ann/docs/.git-like", true, true},
        {"/home/ann", "/home/ann/keys/server.PEM", false, true},
        {"/home/ann", "/home/ann/keys/backup.kdbx", false, true},
        {"/home/ann", "/home/ann/keys/id.pub", false, false},
        {"/home/ann", "/home/ann/key.pem.txt", false, false},
        {"/home/ann/.dotfiles", "/home/ann/.dotfiles/vimrc.txt", false, false},
        {"/home/ann/.dotfiles/", "/home/ann/.dotfiles/.x/a.txt", false, true},
        {"/home/ann", "/home/bob/.ssh", true, false},  // not below the root
        {"/home/ann", "/home/ann/./a.txt", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_private_path(c.root, c.path, c.is_directory), c.is_private) << c.path;
}

}  // namespace
}  // namespace vantorel::scope
