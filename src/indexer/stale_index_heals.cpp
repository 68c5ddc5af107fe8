#include "indexer/stale_index_heals.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text_case.h"
#include "extract/extracted_content.h"
#include "extract/text_codec.h"
#include "sched/gpu_permit.h"

namespace vantorel::indexer {

namespace {

bool stale_readable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One re-index under the background-GPU permit, without image dependencies; false when the
// task was stopped while waiting for the permit.
bool reindex_under_permit(const std::string& path, const Database& db,
                          const ml::SharedVectorStore& store, const TextEmbedder* embedder,
                          const HealEnv& env, const char* tag) {
    auto permit = gpu::background_gpu_permit(env.host().stop);
    if (!permit) return false;
    if (Status st = reindex_single_file(path, db, store, embedder, nullptr, env.runtime(),
                                        env.host().reindex);
        !st)
        env.warn(fmt::format("{} {}: {}", tag, path, st.error().message()));
    return true;
}

}  // namespace

StaleHealSummary heal_stale_index_config(const Database& db,
                                         const ml::SharedVectorStore& vector_store,
                                         const std::shared_ptr<const TextEmbedder>& embedder,
                                         const HealHost& host) {
    const HealEnv env(host);
    if (!env.sleep(host.periods.config_heal_delay)) return {};
    return heal_stale_index_config_now(db, vector_store, embedder, host);
}

StaleHealSummary heal_stale_index_config_now(const Database& db,
                                             const ml::SharedVectorStore& vector_store,
                                             const std::shared_ptr<const TextEmbedder>& embedder,
                                             const HealHost& host) {
    constexpr int64_t kVersion = Database::kCurrentIndexConfigVersion;
    const HealEnv env(host);
    StaleHealSummary s;
    auto counted = db.count_files_with_stale_index_config(kVersion);
    if (!counted) {
        env.warn(fmt::format("[config-heal] could not count stale files: {}",
                             counted.error().message()));
        s.failed = true;
        return s;
    }
    if (*counted <= 0) return s;
    s.total = static_cast<uint64_t>(*counted);
    env.warn(fmt::format(
        "[config-heal] {} file(s) were indexed with an older chunking config - re-indexing in "
        "the background, throttled, resumable",
        s.total));
    auto save_timer = env.now();
    const auto cancel = [&] {
        env.info(fmt::format("[config-heal] cancelled after {} file(s); resumes next launch",
                             s.handled));
        s.cancelled = true;
        return s;
    };
    for (;;) {
        if (env.cancelled()) return cancel();
        auto page = db.get_files_with_stale_index_config(kVersion, 64);
        if (!page) {
            env.warn(fmt::format("[config-heal] query failed: {}", page.error().message()));
            s.failed = true;
            return s;
        }
        if (page->empty()) break;
        for (const auto& [id, path] : *page) {
            if (env.cancelled()) return cancel();
            if (stale_readable(path) &&
                !reindex_under_permit(path, db, vector_store, embedder.get(), env, "[config-heal]"))
                return cancel();
            // Raised whatever the outcome, so a file that cannot be re-indexed is not retried.
            static_cast<void>(db.mark_index_config_current(id, kVersion));
            ++s.handled;
            if (s.handled > 2 * s.total + 64) {
                env.warn(fmt::format(
                    "[config-heal] still finding stale rows after {} (total {}); stopping this "
                    "pass",
                    s.handled, s.total));
                s.loop_guard = true;
                return s;
            }
            if (s.handled % kConfigHealProgressEvery == 0) {
                env.info(fmt::format("[config-heal] {}/{}", s.handled, s.total));
                if (env.elapsed(save_timer)) {
                    save_timer = env.now();
                    env.save(vector_store, "[config-heal] vector save failed: ");
                    ++s.periodic_saves;
                }
            }
        }
    }
    env.save(vector_store, "[config-heal] final vector save failed: ");
    s.final_save = true;
    env.warn(fmt::format("[config-heal] complete: {} file(s) re-indexed", s.handled));
    if (s.handled > 0) env.refresh_search_cache();
    return s;
}

bool is_extraction_heal_candidate(const FileRecord& file) {
    static constexpr std::array<std::string_view, 7> kExtensions = {"pdf", "xls",  "doc", "ppt",
                                                                    "msg", "xlsx", "pptx"};
    const std::string ext = to_lower(file.extension);
    bool listed = false;
    for (std::string_view e : kExtensions) listed = listed || ext == e;
    if (!listed) return false;
    if (!file.metadata_json) return true;
    auto parsed = parse_json(*file.metadata_json, "metadata_json");
    if (!parsed || !parsed->is_object()) return true;
    // Name-only rows carry no extractor version and are never extracted.
    if (auto type = parsed->find("type");
        type != parsed->end() && type->is_string() && type->get<std::string>() == "name_only")
        return false;
    auto version = parsed->find("extractor_version");
    if (version == parsed->end()) return true;
    if (version->is_number_unsigned())
        return version->get<uint64_t>() < static_cast<uint64_t>(extract::kExtractorVersion);
    if (version->is_number_integer()) return version->get<int64_t>() < extract::kExtractorVersion;
    return true;
}

StaleHealSummary heal_stale_extractions(const Database& db,
                                        const ml::SharedVectorStore& vector_store,
                                        const std::shared_ptr<const TextEmbedder>& embedder,
                                        const HealHost& host) {
    const HealEnv env(host);
    StaleHealSummary s;
    auto files = db.get_all_files();
    if (!files) {
        env.warn(fmt::format("[extract-heal] could not load files: {}", files.error().message()));
        s.failed = true;
        return s;
    }
    std::vector<std::string> work;
    for (const FileRecord& f : *files)
        if (is_extraction_heal_candidate(f)) work.push_back(f.path);
    if (work.empty()) return s;
    s.total = work.size();
    env.warn(fmt::format(
        "[extract-heal] {} file(s) indexed by an older pipeline \xE2\x80\x94 re-extracting + "
        "re-chunking page-aligned (one-time, background)",
        s.total));
    auto save_timer = env.now();
    for (const std::string& path : work) {
        if (!stale_readable(path)) continue;
        if (!reindex_under_permit(path, db, vector_store, embedder.get(), env, "[extract-heal]"))
            break;
        ++s.handled;
        if (s.handled % kExtractHealProgressEvery == 0) {
            env.info(fmt::format("[extract-heal] {}/{} re-extracted", s.handled, s.total));
            if (env.elapsed(save_timer)) {
                save_timer = env.now();
                env.save(vector_store, "[extract-heal] periodic save failed: ");
                ++s.periodic_saves;
            }
        }
        env.sleep(extraction_heal_pause(env.yield_factor()));
    }
    env.save(vector_store, "[extract-heal] final save failed: ");
    s.final_save = true;
    env.warn(fmt::format("[extract-heal] complete \xE2\x80\x94 {}/{} file(s) re-extracted",
                         s.handled, s.total));
    if (s.handled > 0) env.refresh_search_cache();
    return s;
}

}  // namespace vantorel::indexer
