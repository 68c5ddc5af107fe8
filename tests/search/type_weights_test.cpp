/*
 * Pins down two lookups: the weight a file extension gets under a query intent, and whether a path
 * and a name mark a file as junk. Both tests walk a table, so a new rule is covered by adding a
 * row. A mismatch does not stop the loop and prints the row's input, so one run shows all wrong
 * rows.
 */
#include "search/type_weights.h"

#include <gtest/gtest.h>

using namespace vantorel::search;

namespace {

TEST(FileTypeWeightTest, Table) {
    struct Row {
        const char* extension;
        QueryIntent intent;
        double weight;
    };
    // The extension is matched whole and in lower case: "jpg" weighs 2.0 for Visual, while "jpgx"
    // and "JPG" fall back to the neutral 1.0. An empty extension is 1.0 under each listed intent.
    const Row rows[] = {
        {"", QueryIntent::Visual, 1.0},       {"", QueryIntent::Document, 1.0},
        {"", QueryIntent::Code, 1.0},         {"", QueryIntent::Neutral, 1.0},
        {"jpeg", QueryIntent::Code, 0.3},     {"jpg", QueryIntent::Visual, 2.0},
        {"jpgx", QueryIntent::Visual, 1.0},   {"JPG", QueryIntent::Visual, 1.0},
        {"mp4", QueryIntent::Visual, 1.5},    {"py", QueryIntent::Visual, 0.5},
        {"md", QueryIntent::Document, 2.0},   {"rs", QueryIntent::Document, 0.5},
        {"png", QueryIntent::Document, 1.0},  {"css", QueryIntent::Code, 2.0},
        {"csv", QueryIntent::Code, 0.5},      {"flac", QueryIntent::Code, 1.0},
        {"eml", QueryIntent::Document, 1.0},  // a document for intent detection, "other" here
        {"swift", QueryIntent::Neutral, 1.0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(file_type_weight(r.extension, r.intent), r.weight)
            << r.extension << " " << intent_name(r.intent);
}

TEST(IsJunkFileTest, Table) {
    struct Row {
        const char* path;
        const char* name;
        bool junk;
    };
    // Near misses sit beside the hits. A suffix needs a name before it, so "0.chunk.js" is junk
    // and "chunk.js" is not. A folder must match as a whole segment with something below it, so
    // "/src/builds/out.o" and "/src/build" are both kept.
    const Row rows[] = {
        {"C:\\Users\\me\\node_modules\\x.js", "x.js", true},
        {"/home/u/Thumbs.db", "Thumbs.db", true},
        {"/home/u/.DS_Store", ".DS_Store", true},
        {"/home/u/thumbs.db.bak", "thumbs.db.bak", false},
        {"/w/app.bundle.js", "app.bundle.js", true},
        {"/w/0.chunk.js", "0.chunk.js", true},
        {"/w/bundle.js", "bundle.js", false},
        {"/w/chunk.js", "chunk.js", false},
        {"/w/types.d.ts", "types.d.ts", true},
        {"/w/d.ts", "d.ts", false},
        {"/w/a.ts", "a.ts", false},
        {"/w/x.url", "x.url", true},
        {"/w/Link.LNK", "Link.LNK", true},
        {"/w/report.min.js", "report.min.js", true},
        {"/w/min.js", "min.js", false},
        {"/w/style.min.css.map", "style.min.css.map", true},
        {"/w/desktop.ini", "desktop.ini", true},
        {"/src/project/Build/out.o", "out.o", true},  // the path is lower-cased too
        {"/src/builds/out.o", "out.o", false},
        {"/src/build", "build", false},
        {"/repo/.git/config", "config", true},
        {"/site/wp-content/themes/a/style.css", "style.css", true},
        {"/site/wp-content/uploads/photo.jpg", "photo.jpg", false},
        {"/home/u/target/release/app", "app", true},
        {"/home/u/target/doc/app", "app", false},
        {"/home/u/Documents/report.pdf", "report.pdf", false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_junk_file(r.path, r.name), r.junk) << r.path;
}

}  // namespace
