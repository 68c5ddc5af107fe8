/*
 * Gathers what a batch needs into plain values: the current models with the caption decision, and
 * the queue's two questions as callables that each hold their own copy of the queue handle.
 */
#include "discovery/discovery_hooks.h"

#include "core/settings_keys.h"

namespace vantorel::discovery {

BatchModels read_batch_models(const indexer::ModelSlots& slots, const Database& db,
                              const indexer::GpuProbe& gpu_usable, uint64_t total_ram_mb) {
    BatchModels m;
    m.embedder = slots.embedder();
    m.captioner = slots.image_captioner();
    m.clip_embedder = slots.clip_embedder();
    std::optional<std::string> profile;
    // A failed read leaves the profile unset, and the caption rule is still asked.
    if (auto stored = db.get_setting(settings::kPerformanceProfile); stored) profile = *stored;
    const bool gpu = gpu_usable ? gpu_usable() : indexer::system_gpu_usable();
    m.caption_inline = indexer::caption_inline(profile, gpu, total_ram_mb);
    return m;
}

QueueView queue_view(const IndexQueue& queue) {
    return {[queue] { return queue.is_empty(); },
            [queue](std::string_view path) { return queue.contains(path); }};
}

}  // namespace vantorel::discovery
