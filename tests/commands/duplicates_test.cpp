// The duplicate searches over a temporary data folder with hand-set rows and vectors: groups
// of files with equal bytes (by stored hash, confirmed on disk past the hashed prefix), near
// copies by mean vector within one extension, the progress events of the task slot, the
// cancel request and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "commands/command_harness.h"
#include "commands/duplicate_finder.h"
#include "db/db_test_support.h"
#include "indexer/content_hash.h"
#include "sched/app_mode.h"
#include "support/dev_tool.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
using testing::json_keys;
using testing::must;

constexpr const char* kScanning = "Scanning for identical files\u2026";
constexpr const char* kComparing = "Comparing similar files\u2026";

// A harness whose two stores hold vectors four wide.
struct Duplicates : ::testing::Test {
    CommandHarness h;

    void SetUp() override {
        for (auto* store : {&*h.state().vector_store, &*h.state().clip_vector_store})
            store->lock()->dimension = 4;
    }

    // A file row (no chunks); the hash is stored as given.
    int64_t row(const std::string& path, int64_t size, std::optional<std::string> hash = {},
                const std::string& indexed_at = "2024-06-01T00:00:00+00:00") {
        FileRecord f;
        f.path = path;
        f.filename = path.substr(path.find_last_of('/') + 1);
        const size_t dot = f.filename.rfind('.');
        f.extension = dot == std::string::npos ? "" : f.filename.substr(dot + 1);
        f.size_bytes = size;
        f.modified_at = "2024-01-01T00:00:00+00:00";
        f.indexed_at = indexed_at;
        f.content_hash = std::move(hash);
        return must(h.db().insert_file(f));
    }
    void text_vector(int64_t id, std::vector<float> v) {
        h.state().vector_store->lock()->entries.push_back({id * 10, id, std::move(v)});
    }
    void image_vector(int64_t id, std::vector<float> v) {
        h.state().clip_vector_store->lock()->entries.push_back({0, id, std::move(v)});
    }
    // A file with one text vector.
    int64_t near(const std::string& path, int64_t size, std::vector<float> v) {
        const int64_t id = row(path, size);
        text_vector(id, std::move(v));
        return id;
    }

    Json all(float threshold) {
        auto r = h.call("find_all_duplicates", {{"threshold", threshold}});
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : Json::object();
    }
    // The groups' file ids, in order.
    static std::vector<std::vector<int64_t>> ids(const Json& result) {
        std::vector<std::vector<int64_t>> out;
        for (const Json& g : result["groups"]) {
            out.emplace_back();
            for (const Json& f : g["files"]) out.back().push_back(f["id"].get<int64_t>());
        }
        return out;
    }
};

// In the plane of the first two axes, at the angle whose cosine with the first axis is `c`.
std::vector<float> at_cosine(double c) {
    return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c)), 0, 0};
}
const std::vector<float> kAxis = {1, 0, 0, 0};

TEST_F(Duplicates, ExactGroupsCountTheirWastedBytes) {
    const int64_t a1 = row("/d/a1.txt", 100, "h-a", "2024-01-03T00:00:00+00:00");
    const int64_t a2 = row("/d/a2.txt", 100, "h-a", "2024-01-01T00:00:00+00:00");
    const int64_t b1 = row("/d/b1.bin", 7, "h-b");
    const int64_t b2 = row("/d/b2.bin", 7, "h-b");
    const int64_t b3 = row("/d/b3.bin", 7, "h-b");
    row("/d/alone.txt", 100, "h-c");
    row("/d/unhashed.txt", 100);
    // Never read: one size and one second are no evidence of equal bytes.
    row("/d/n1.iso", 4096, indexer::name_only_hash(4096, std::nullopt));
    row("/d/n2.iso", 4096, indexer::name_only_hash(4096, std::nullopt));

    const Json exact = must(h.call("find_duplicates"));
    EXPECT_EQ(json_keys(exact),
              (std::vector<std::string>{"groups", "total_groups", "total_wasted_bytes"}));
    EXPECT_EQ(ids(exact), (std::vector<std::vector<int64_t>>{{b1, b2, b3}, {a2, a1}}));
    EXPECT_EQ(exact["total_groups"], 2);
    EXPECT_EQ(exact["total_wasted_bytes"], 14 + 100);
    const Json& three = exact["groups"][0];
    EXPECT_EQ(json_keys(three),
              (std::vector<std::string>{"count", "files", "size_bytes", "wasted_bytes"}));
    EXPECT_EQ(three["count"], 3);
    EXPECT_EQ(three["size_bytes"], 7);
    EXPECT_EQ(three["wasted_bytes"], 14);
    EXPECT_EQ(json_keys(three["files"][0]),
              (std::vector<std::string>{"extension", "filename", "id", "modified_at", "path",
                                        "size_bytes"}));
    EXPECT_EQ(three["files"][0]["filename"], "b1.bin");
    EXPECT_EQ(three["files"][0]["extension"], "bin");

    // The same groups, marked, from the whole search at 0.999: no comparing phase.
    const size_t from = h.events().size();
    const Json marked = all(0.999f);
    EXPECT_EQ(ids(marked), ids(exact));
    EXPECT_EQ(marked["total_wasted_bytes"], 114);
    EXPECT_EQ(json_keys(marked["groups"][1]),
              (std::vector<std::string>{"count", "files", "match_type", "similarity", "size_bytes",
                                        "wasted_bytes"}));
    EXPECT_EQ(marked["groups"][1]["match_type"], "identical");
    EXPECT_EQ(marked["groups"][1]["similarity"], 1.0);
    std::vector<std::string> seen;
    const auto events = h.events().recorded().events();
    for (size_t i = from; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.name == "task-state")
            seen.push_back(e.payload.is_null() ? "state null"
                                               : "state " + e.payload["key"].get<std::string>());
        if (e.name == "task-progress")
            seen.push_back("progress " + e.payload["current"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"state find_duplicates",
                                              std::string("progress ") + kScanning, "state null"}));

    h.state().app_mode.exchange(AppMode::Gaming);
    EXPECT_EQ(h.text("find_duplicates"), "error: mode_blocked:gaming");
    EXPECT_EQ(h.text("find_all_duplicates", {{"threshold", 0.9}}), "error: mode_blocked:gaming");
}

TEST_F(Duplicates, FilesLongerThanTheHashedPrefixAreComparedByteByByte) {
    // Three files of 3 MiB with one first MiB: x and z are equal, y differs in its last byte.
    const size_t size = 3 * indexer::kHashedPrefixBytes;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    const auto dir = h.temp() / "big";
    testing::write_file(dir / "x.img", bytes);
    testing::write_file(dir / "z.img", bytes);
    bytes.back() ^= 1;
    testing::write_file(dir / "y.img", bytes);
    std::vector<int64_t> id;
    for (const char* name : {"x.img", "y.img", "z.img"}) {
        const auto hash = indexer::compute_file_hash(dir / name);
        ASSERT_TRUE(hash);
        id.push_back(row((dir / name).string(), static_cast<int64_t>(size), *hash));
    }
    ASSERT_EQ(must(h.db().get_file_by_id(id[0]))->content_hash,
              must(h.db().get_file_by_id(id[1]))->content_hash);
    EXPECT_EQ(ids(must(h.call("find_duplicates"))),
              (std::vector<std::vector<int64_t>>{{id[0], id[2]}}));

    // Without z, nothing is identical.
    std::filesystem::remove(dir / "z.img");
    EXPECT_EQ(ids(all(0.999f)), (std::vector<std::vector<int64_t>>{}));
}

TEST_F(Duplicates, ThresholdsBelowTheFloorCompareAtTheFloor) {
    // One bucket per pair: the cosines of its two files.
    const int64_t a1 = near("/n/a1.aa", 100, kAxis), a2 = near("/n/a2.aa", 100, at_cosine(0.87));
    const int64_t b1 = near("/n/b1.bb", 100, kAxis), b2 = near("/n/b2.bb", 100, at_cosine(0.89));
    const int64_t c1 = near("/n/c1.cc", 100, kAxis), c2 = near("/n/c2.cc", 100, at_cosine(0.94));
    const int64_t d1 = near("/n/d1.dd", 100, kAxis), d2 = near("/n/d2.dd", 100, at_cosine(0.96));
    (void)a1;
    (void)a2;
    struct Case {
        float threshold;
        std::vector<std::vector<int64_t>> groups;
    };
    const Case cases[] = {
        {0.85f, {{b1, b2}, {c1, c2}, {d1, d2}}},  // compares at 0.88
        {0.95f, {{d1, d2}}},
        {0.999f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        const size_t from = h.events().size();
        EXPECT_EQ(ids(all(c.threshold)), c.groups);
        std::vector<std::string> texts;
        const auto events = h.events().recorded().events();
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].name == "task-progress")
                texts.push_back(events[i].payload["current"].get<std::string>());
        if (c.threshold < 0.999f)
            EXPECT_EQ(texts, (std::vector<std::string>{kScanning, kComparing}));
        else
            EXPECT_EQ(texts, (std::vector<std::string>{kScanning}));
        EXPECT_EQ(events.back().name, "task-state");
        EXPECT_TRUE(events.back().payload.is_null());
    }
    const Json out = all(0.95f);
    const Json& g = out["groups"][0];
    EXPECT_EQ(json_keys(g),
              (std::vector<std::string>{"count", "files", "match_type", "similarity",
                                        "similarity_band", "size_bytes", "wasted_bytes"}));
    EXPECT_EQ(g["match_type"], "near");
    EXPECT_NEAR(g["similarity"].get<double>(), 0.96, 1e-6);
    EXPECT_EQ(g["similarity_band"], "high");
}

TEST_F(Duplicates, OnlyFilesOfOneExtensionAndCloseSizesAreCompared) {
    const int64_t r70a = near("/s/a.r70", 700, kAxis), r70b = near("/s/b.r70", 1000, kAxis);
    const int64_t r75a = near("/s/a.r75", 750, kAxis), r75b = near("/s/b.r75", 1000, kAxis);
    // Sizes below 2 count as 1.
    const int64_t empty = near("/s/empty.z", 0, kAxis), one = near("/s/one.z", 1, kAxis);
    near("/s/two.y", 1, kAxis);
    near("/s/three.y", 3, kAxis);
    near("/s/report.pdf", 100, kAxis);
    near("/s/report.docx", 100, kAxis);
    // Upper and lower case share a bucket; jpg and jpeg do not; images by their image vectors.
    const int64_t upper = row("/s/A.JPG", 100), lower = row("/s/b.jpg", 100);
    const int64_t jpeg = row("/s/c.jpeg", 100);
    const int64_t heic1 = row("/s/a.heic", 100), heic2 = row("/s/b.heic", 100);
    for (int64_t id : {upper, lower, jpeg, heic1, heic2}) image_vector(id, kAxis);
    // Text vectors on images are not what images are compared by.
    const int64_t png1 = near("/s/a.png", 100, kAxis), png2 = near("/s/b.png", 100, kAxis);
    (void)r70a;
    (void)r70b;
    (void)png1;
    (void)png2;
    const Json out = all(0.9f);
    EXPECT_EQ(ids(out), (std::vector<std::vector<int64_t>>{
                            {heic1, heic2}, {upper, lower}, {r75a, r75b}, {empty, one}}));
    EXPECT_EQ(out["groups"][2]["size_bytes"], 1000);
    EXPECT_EQ(out["groups"][2]["wasted_bytes"], 750);
    EXPECT_EQ(out["total_wasted_bytes"], 100 + 100 + 750 + 0);
}

TEST_F(Duplicates, NearGroupsOfIdenticalFilesAloneAreDropped) {
    // x and y are identical and alike; so are p and q, and r is like them without being equal.
    const int64_t x = row("/i/x.txt", 10, "same-xy"), y = row("/i/y.txt", 10, "same-xy");
    const int64_t p = row("/i/p.md", 10, "same-pq"), q = row("/i/q.md", 10, "same-pq");
    const int64_t r = row("/i/r.md", 10);
    for (int64_t id : {x, y, p, q, r}) text_vector(id, kAxis);
    const Json out = all(0.9f);
    auto groups = ids(out);
    ASSERT_EQ(groups.size(), 3u);
    // The two hash groups are equally large: either may come first.
    std::sort(groups.begin(), groups.begin() + 2);
    EXPECT_EQ(groups, (std::vector<std::vector<int64_t>>{{x, y}, {p, q}, {p, q, r}}));
    EXPECT_EQ(out["groups"][2]["match_type"], "near");
    EXPECT_EQ(out["groups"][2]["similarity"], 1.0);
    EXPECT_EQ(out["groups"][2]["similarity_band"], "very_high");
}

TEST_F(Duplicates, ChainsJoinAndMeansSkipOverLongVectors) {
    // a-b at 0.96, b-c at 0.92, a-c far apart: one group, mean 0.94.
    const double ab = std::acos(0.96), bc = std::acos(0.92);
    const auto angle = [](double t) {
        return std::vector<float>{static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)),
                                  0, 0};
    };
    const int64_t a = near("/c/a.txt", 100, angle(0));
    const int64_t b = near("/c/b.txt", 90, angle(ab));
    const int64_t c = near("/c/c.txt", 80, angle(ab + bc));
    // p's five-wide vector is left out of its mean, r's two-wide one fills the leading two.
    const int64_t p = near("/c/p.md", 10, {1, 0, 0, 0, 1});
    text_vector(p, {0, 1, 0, 0});
    const int64_t q = near("/c/q.md", 10, {0, 1, 0, 0});
    const int64_t r = near("/c/r.md", 10, {0, 3});
    // Only a five-wide vector: no mean at all.
    near("/c/s.md", 10, {0, 1, 0, 0, 0});
    // Images compared against an empty image store.
    near("/c/a.gif", 10, kAxis);
    near("/c/b.gif", 10, kAxis);

    const Json out = all(0.9f);
    ASSERT_EQ(ids(out), (std::vector<std::vector<int64_t>>{{p, q, r}, {a, b, c}}));
    const Json& chain = out["groups"][1];
    EXPECT_NEAR(chain["similarity"].get<double>(), 0.94, 1e-5);
    EXPECT_EQ(chain["similarity_band"], "high");
    EXPECT_EQ(chain["size_bytes"], 100);
    EXPECT_EQ(chain["wasted_bytes"], 170);
    EXPECT_EQ(out["groups"][0]["similarity"], 1.0);

    struct Band {
        float similarity;
        const char* band;
    };
    for (const Band& band : {Band{1.0f, "very_high"}, Band{0.97f, "very_high"},
                             Band{0.9699f, "high"}, Band{0.93f, "high"}, Band{0.9299f, "medium"}}) {
        EXPECT_EQ(duplicates::similarity_band(band.similarity), band.band) << band.similarity;
    }
}

TEST_F(Duplicates, ACancelStopsTheComparisonsAfterTheCurrentFile) {
    // 2,000 files of one bucket: the first two alike, and the last two; all-zero means are
    // never alike.
    ASSERT_TRUE(h.db()
                    .execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                             "i < 2000) INSERT INTO files (path, filename, extension, size_bytes, "
                             "modified_at, indexed_at, chunk_count) SELECT '/many/f' || i || "
                             "'.txt', 'f' || i || '.txt', 'txt', 10, '', '', 0 FROM n",
                             {})
                    .ok());
    const auto files = must(h.db().get_all_files());
    ASSERT_EQ(files.size(), 2000u);
    for (size_t i = 0; i < files.size(); ++i) {
        const bool first = i < 2, last = i >= files.size() - 2;
        text_vector(files[i].id, first  ? kAxis
                                 : last ? std::vector<float>{0, 1, 0, 0}
                                        : std::vector<float>{0, 0, 0, 0});
    }
    std::vector<size_t> outer;
    duplicates::ScanHooks hooks;
    hooks.after_outer_file = [&](size_t done) {
        outer.push_back(done);
        if (done == 10) h.state().background_task.task_cancel().store(true);
    };
    const size_t from = h.events().size();
    const Json out = must(duplicates::find_all_duplicates(h.state(), h.app(), 0.9f, hooks));
    EXPECT_EQ(ids(out), (std::vector<std::vector<int64_t>>{{files[0].id, files[1].id}}));
    EXPECT_EQ(outer.size(), 10u);
    const auto events = h.events().recorded().events();
    ASSERT_GT(events.size(), from);
    EXPECT_EQ(events.back().name, "task-state");
    EXPECT_TRUE(events.back().payload.is_null());
    EXPECT_FALSE(h.state().background_task.task_cancel().load());
    // Without a cancel both pairs are found.
    EXPECT_EQ(all(0.9f)["total_groups"], 2);
}

// Forwards every event; the comparing phase's first report makes the files table vanish.
struct DropFilesOnComparing final : EventSink {
    std::shared_ptr<EventSink> next;
    const Database* db = nullptr;
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target) override {
        if (event == "task-progress" && payload["current"] == kComparing) {
            EXPECT_TRUE(db->execute("ALTER TABLE files RENAME TO files_gone", {}).ok());
        }
        next->emit(event, payload, target);
    }
};

TEST_F(Duplicates, AFailedReadOfTheFilesAndABusySlotAreReported) {
    row("/f/a.txt", 5, "h");
    row("/f/b.txt", 5, "h");
    auto sink = std::make_shared<DropFilesOnComparing>();
    sink->next = h.app().events;
    sink->db = &h.db();
    AppHandle app = h.app();
    app.events = sink;
    const auto failed = duplicates::find_all_duplicates(h.state(), app, 0.9f);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().find("no such table: files") != std::string::npos, true)
        << failed.error().message();
    EXPECT_FALSE(tasks::snapshot(h.state().background_task));
    ASSERT_TRUE(h.db().execute("ALTER TABLE files_gone RENAME TO files", {}).ok());
    EXPECT_EQ(all(0.9f)["total_groups"], 1);

    auto held = must(tasks::acquire(h.state().background_task, std::make_shared<NullEventSink>(),
                                    TaskKey::BackfillCaptions));
    const size_t from = h.events().size();
    EXPECT_EQ(h.text("find_all_duplicates", {{"threshold", 0.9}}),
              "error: task_already_running:backfill_captions");
    EXPECT_EQ(h.events().size(), from);
    EXPECT_EQ(tasks::snapshot(h.state().background_task)->key, TaskKey::BackfillCaptions);
}

}  // namespace
}  // namespace vantorel
