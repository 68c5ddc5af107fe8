/*
 * Answers the model commands: reports which models are loaded, on disk or failed, rebuilds them on
 * request, switches the text embedder's source or device, and loads or unloads the language model.
 * A body checks the handles it needs, then the app mode or task slot where one applies, and waits
 * while a slow build runs on the blocking pool. A finished model goes into the shared slots and,
 * for the embedders, the search engine; a failed build is recorded on the status board and leaves
 * the current model in place. Replacing the text embedder also checks whether the stored vectors
 * still belong to it.
 */
#include "commands/models.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "chat/summary_activity.h"
#include "commands/blocking_pool_call.h"
#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/system_info.h"
#include "core/utf8.h"
#include "indexer/text_vector_identity.h"
#include "llm/model_registry.h"
#include "ml/compute_device.h"
#include "ml/embedder.h"
#include "ml/hub_cache.h"
#include "sched/app_mode.h"
#include "sched/gpu_queries.h"
#include "sched/hardware.h"
#include "sched/task_slot.h"

namespace vantorel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kModelsLogTarget = "app_lib::commands";
constexpr uint64_t kCudaPackBytes = 699975168;
// Loaded when `llm_load` names no model, and reported by `llm_status` as the default. The profile
// does not enter into this choice.
constexpr const char* kDefaultLlmModelId = "qwen2.5-0.5b";
constexpr const char* kGpuOffMessage = "Running on CPU (GPU turned off in settings).";

// Bodies return this before they dereference an optional handle, so a command that comes too early
// gets an error instead of a null access.
Error models_not_ready(const char* what) {
    return Error(ErrorCode::unavailable, std::string("state not ready: ") + what);
}

// A setting, none when it is absent or cannot be read.
std::optional<std::string> setting(const AppState& state, const char* key) {
    // A missing database reads like an absent setting, so the status bodies can use this without a
    // check of their own.
    if (!state.db) return std::nullopt;
    auto v = state.db->get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

// Builds run on the CPU only when the stored switch is exactly "false".
bool cpu_only(const AppState& state) {
    // An absent or unreadable switch is an empty optional, which never equals "false", so the GPU
    // stays allowed in that case.
    return setting(state, settings::kGpuEnabled) == std::optional<std::string>("false");
}

// The stored profile text unchanged; "balanced" when absent or unreadable.
std::string stored_profile(const AppState& state) {
    return setting(state, settings::kPerformanceProfile).value_or("balanced");
}

// The custom model folder: the stored setting when present and not empty.
std::optional<fs::path> custom_folder(const AppState& state) {
    auto v = setting(state, settings::kCustomModelPath);
    if (!v || v->empty()) return std::nullopt;
    return fs::path(*v);
}

// The status checks look in the same folder that the builds receive, which is what lets "on_disk"
// reflect earlier downloads.
fs::path models_dir(const AppState& state) {
    return state.app_data_dir / "models";
}

// The map puts the fields in byte order of their names, whatever order the caller lists them in,
// and the object is filled in that order. It is taken by value so that the values can be moved
// out.
Json sorted_object(std::map<std::string, Json> fields) {
    Json out = Json::object();
    for (auto& [k, v] : fields) out[k] = std::move(v);
    return out;
}

// An absent text becomes an explicit null, so the key is still there for the reader of the reply.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

void emit(const AppHandle& app, const char* event, Json payload) {
    app.events->emit(event, payload);
}

// ---- work on the blocking pool --------------------------------------------------------------

// Calls one constructor on the blocking pool. A build is never stopped: its caller waits for
// the answer. `failure` prefixes a failed build's text, `panic` the text of a throw.
template <typename T>
Result<T> build(const AppHandle& app, const ModelConstructor<T>& ctor, const fs::path& path,
                bool force_cpu, std::string failure = {}, std::string_view panic = {}) {
    // Everything the task needs is captured by value, because it runs on another thread. `panic`
    // is not captured: it goes to the pool call, which words a throw with it.
    return on_blocking_pool(app, panic, [ctor, path, force_cpu, failure]() -> Result<T> {
        // Calling an empty std::function would throw, so a set without this constructor gives an
        // ordinary error instead.
        if (!ctor) return Error(failure + "no model constructor");
        // A default-made stop token has no stop source behind it, so the constructor never sees a
        // stop request.
        Result<T> built = ctor(path, force_cpu, std::stop_token());
        // The error is made anew from prefix and text, for example "Failed to load model: "
        // followed by the constructor's message. The constructor's error code is not carried over.
        if (!built.ok()) return Error(failure + built.error().message());
        return built;
    });
}

// Holds the text embedder an install replaced and, when it goes, hands it to the blocking
// pool (inline without a runtime): the last reference frees the old model's weights, hundreds
// of megabytes, which neither the command's thread nor its reply waits for.
class ReplacedEmbedder {
  public:
    // Keeps a reference to `app`, so the object must not outlive it; the users here hold it as a
    // local of the command body. Copying is deleted so that the old model is handed over once.
    ReplacedEmbedder(const AppHandle& app, LoadedEmbedder old) : app_(app), old_(std::move(old)) {}
    ReplacedEmbedder(const ReplacedEmbedder&) = delete;
    ReplacedEmbedder& operator=(const ReplacedEmbedder&) = delete;
    ~ReplacedEmbedder() {
        // With no runtime the members are simply destroyed here. With both faces null, as after a
        // first install, there is nothing to hand over.
        if (!app_.runtime || (!old_.model && !old_.query)) return;
        // An object stops being const in its destructor, so the move takes the references even
        // from a variable declared const. The task clears them itself, so they are dropped while
        // it runs on the pool and not whenever the task object happens to be destroyed.
        app_.runtime->blocking().post([old = std::move(old_)]() mutable { old = {}; });
    }

  private:
    const AppHandle& app_;
    LoadedEmbedder old_;
};

// ---- status ---------------------------------------------------------------------------------

// Whether a folder of `folder` whose lower-cased name holds `fragment` has at least one item
// in its `snapshots` folder.
void lower_ascii(std::string& text) {
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
    // through untouched.
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

// Matches by substring: a folder named "x-MiniLM-y" is lowered to "x-minilm-y" and fits the
// fragment "minilm". One entry under `snapshots` is enough; the model's files are not checked for
// completeness. A cache folder that is absent or cannot be opened counts as no model.
bool model_dir_on_disk(const fs::path& folder, std::string fragment) {
    lower_ascii(fragment);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        std::string name = utf8_lossy(it->path().filename().string());
        lower_ascii(name);
        if (name.find(fragment) == std::string::npos) continue;
        // A separate error code, so a matching folder without a readable `snapshots` is passed
        // over and the scan goes on to the next one.
        std::error_code sub_ec;
        fs::directory_iterator snapshots(it->path() / "snapshots", sub_ec);
        if (!sub_ec && snapshots != fs::directory_iterator()) return true;
    }
    return false;
}

// Whether the cache holds the weights of a registry row.
bool row_weights_cached(const ml::HubCache& cache, const llm::LlmModelSpec& row) {
    // A row without a repository has nothing to look up in the cache.
    if (row.repo.empty()) return false;
    const ml::RepoRef repo{row.repo, ml::RepoType::Model, std::string(ml::kDefaultRevision)};
    // A GGUF row depends on its one named file. Other rows count with either the single weights
    // file or the index of a sharded set; the shards themselves are not looked up.
    if (row.gguf_filename) return cache.lookup(repo, *row.gguf_filename).has_value();
    return cache.lookup(repo, "model.safetensors").has_value() ||
           cache.lookup(repo, "model.safetensors.index.json").has_value();
}

// The language model counts as downloaded when the row the profile loads is: the 7B model on
// "max", any row on "lite" (which loads none), the 3B model otherwise.
bool language_model_on_disk(const fs::path& models, const std::string& profile) {
    const ml::HubCache cache(models);
    // For "balanced" the wanted row is "qwen2.5-3b-q4", so a cached file of another row does not
    // count. On "lite" this value is not used, as the loop below then skips no row.
    const char* wanted = profile == "max" ? "qwen2.5-7b-q4" : "qwen2.5-3b-q4";
    for (const llm::LlmModelSpec& row : llm::llm_registry()) {
        if (profile != "lite" && row.id != wanted) continue;
        if (row_weights_cached(cache, row)) return true;
    }
    return false;
}

Json status_entry(const AppState& state, const char* key, const char* label, const char* feature,
                  int64_t size_mb, bool applies, bool loaded, bool on_disk, bool lazy) {
    // The entry is copied once, so the error, the failed flag and the status text in one reply
    // come from the same reading of the board.
    const ModelStatusEntry board = state.model_status->entry(key);
    return sorted_object({{"applies", applies},
                          {"error", optional_text(board.error)},
                          {"failed", board.failed()},
                          {"feature", feature},
                          {"key", key},
                          {"label", label},
                          {"lazy", lazy},
                          {"loaded", loaded},
                          {"on_disk", on_disk},
                          {"size_mb", size_mb},
                          {"status", optional_text(board.status)}});
}

// Puts together three sources: the slots say what is loaded, the models folder what was
// downloaded, and the board what went wrong. It starts no load. The language model counts as
// loaded when either the chat or the summary handle has one.
Result<Json> model_status_body(CommandContext& c) {
    const AppState& s = c.state;
    const std::string profile = stored_profile(s);
    const bool lite = profile == "lite";
    const bool embedder = s.model_slots.embedder() != nullptr;
    const bool clip = s.model_slots.clip_embedder() != nullptr;
    const bool captioner = s.model_slots.image_captioner() != nullptr;
    const bool llm =
        (s.chat_llm && s.chat_llm->is_loaded()) || (s.summary_llm && s.summary_llm->is_loaded());
    // The captioner row is listed in any case; this flag tells whether it applies. The "lite"
    // profile, a mode other than Active or a failed GPU probe each turn it off.
    const bool captioner_applies =
        !lite && s.app_mode.load() == AppMode::Active && s.metal_probe().ok;
    const fs::path models = models_dir(s);
    Json out = Json::array();
    out.push_back(status_entry(s, "embedder", "Text search",
                               "Keyword + semantic search across your files", 449, true, embedder,
                               model_dir_on_disk(models, "minilm"), false));
    out.push_back(status_entry(s, "clip", "Image search", "Find images by what they show", 340,
                               true, clip, model_dir_on_disk(models, "clip-vit"), false));
    out.push_back(status_entry(s, "captioner", "Image descriptions",
                               "AI captions for screenshots & photos", 1400, captioner_applies,
                               captioner, model_dir_on_disk(models, "moondream"), false));
    // The one row marked lazy. Its size follows the profile: 4700 on "max", 2400 otherwise.
    out.push_back(status_entry(
        s, "llm", "AI chat & summaries", "Ask questions about your files in plain language",
        profile == "max" ? 4700 : 2400, !lite, llm, language_model_on_disk(models, profile), true));
    return out;
}

// Just the too-old-driver text needs the installed version, so the driver is queried for that
// status alone.
std::optional<std::string> message_for(ml::GpuStatus status) {
    if (status == ml::GpuStatus::CudaDriverTooOld)
        return ml::message_for_status(status, gpu::driver_version());
    return ml::message_for_status(status);
}

// Facts about the device come from the loaded embedder when there is one, and otherwise from the
// probe or fixed fallbacks: batch size 8, device type "cpu" and no fallback reason.
Result<Json> model_info_body(CommandContext& c) {
    const AppState& s = c.state;
    const std::optional<std::string> custom = setting(s, settings::kCustomModelPath);
    const std::optional<std::string> gpu_setting = setting(s, settings::kGpuEnabled);
    const bool turned_off = gpu_setting == std::optional<std::string>("false");
    const bool gpu_enabled = !gpu_setting || *gpu_setting == "true";
    // The shared pointer is held for the whole body, so a reload that swaps the slot meanwhile
    // cannot free the model whose device is being described.
    const std::shared_ptr<const indexer::TextEmbedder> embedder = s.model_slots.embedder();
    const std::optional<ml::DeviceInfo> device =
        embedder ? std::optional<ml::DeviceInfo>(embedder->device_info()) : std::nullopt;
    const ml::ProbeResult metal = s.metal_probe();

    Json gpu_status, gpu_message, quantized_status, quantized_message;
    // With the GPU turned off, the quantized probe is not run and the message is the fixed one. A
    // loaded model still reports its own status, which is the device it was built for; "disabled
    // by user" fills in when no model is loaded.
    if (!turned_off) {
        const ml::GpuStatus quantized = ml::quantized_probe().status;
        gpu_status = std::string(ml::gpu_status_name(device ? device->gpu_status : metal.status));
        gpu_message = optional_text(message_for(metal.status));
        quantized_status = std::string(ml::gpu_status_name(quantized));
        quantized_message = optional_text(message_for(quantized));
    } else {
        gpu_status = std::string(
            ml::gpu_status_name(device ? device->gpu_status : ml::GpuStatus::DisabledByUser));
        gpu_message = kGpuOffMessage;
        quantized_status = std::string(ml::gpu_status_name(ml::GpuStatus::DisabledByUser));
        quantized_message = nullptr;
    }
    return sorted_object({
        {"batch_size", device ? device->batch_size : size_t{8}},
        {"custom_model_path", optional_text(custom)},
        {"default_dimension", ml::kDefaultEmbedderDimension},
        {"default_model", std::string(ml::kDefaultEmbedderRepo)},
        {"device_type", device ? device->device_type : std::string("cpu")},
        {"fallback_reason", device ? optional_text(device->fallback_reason) : Json(nullptr)},
        {"gpu_available", device ? device->gpu_available : metal.ok},
        {"gpu_enabled", gpu_enabled},
        {"gpu_message", gpu_message},
        {"gpu_quantized_message", quantized_message},
        {"gpu_quantized_status", quantized_status},
        {"gpu_status", gpu_status},
        {"is_custom", custom && !custom->empty()},
        {"ready", embedder != nullptr},
    });
}

// The short form of the status, read from memory without touching the disk. Here "llm" means the
// chat handle alone, whereas the full status also counts the summary handle.
Result<Json> loaded_status_body(CommandContext& c) {
    const AppState& s = c.state;
    return sorted_object({
        {"captioner", s.model_slots.image_captioner() != nullptr},
        {"clip", s.model_slots.clip_embedder() != nullptr},
        {"embedder", s.model_slots.embedder() != nullptr},
        {"llm", s.chat_llm && s.chat_llm->is_loaded()},
    });
}

Result<Json> hardware_body(CommandContext& c) {
    const ml::ProbeResult probe = c.state.metal_probe();
    HardwareSources sources;
    // The sources hold a pointer to the local probe, so detection has to finish inside this
    // function, as it does in the return statement.
    sources.probe = &probe;
    return detect_hardware(sources).to_json();
}

// ---- installing what was built --------------------------------------------------------------

void install_clip(AppState& s, const LoadedClip& loaded) {
    // The engine's lock is a temporary that ends with this statement, so it is no longer held when
    // the slot is set.
    s.search_engine->lock()->set_clip_embedder(loaded.query);
    s.model_slots.set_clip_embedder(loaded.model);
}

// The text a failed build gives; the board records it as the key's failure.
Error failed_build(AppState& s, const char* key, std::string text) {
    // Recording comes first, because the next line moves the text away. The board and the caller
    // thus get the same words, prefix included.
    s.model_status->record_failure(key, text);
    return Error(std::move(text));
}

// ---- retries --------------------------------------------------------------------------------

Json llm_failure(const std::string& error) {
    return Json{{"loaded", false}, {"loading", false}, {"error", error}};
}

// The mode is checked before the "loading" event, so a refused retry announces nothing. The
// install follows only a successful build, so a failure leaves the present embedder serving
// searches.
Result<Json> retry_embedder(CommandContext& c, const fs::path& models, bool force_cpu) {
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "search"));
    emit(c.app, "model-status", "loading");
    // The source the settings name, as every other build of the text embedder takes it.
    const std::optional<fs::path> custom = custom_folder(c.state);
    Result<LoadedEmbedder> built =
        custom ? build(c.app, c.app.models->custom_embedder, *custom, force_cpu)
               : build(c.app, c.app.models->embedder, models, force_cpu);
    if (!built.ok()) return failed_build(c.state, "embedder", built.error().message());
    // Named, not discarded: it lives to the end of the function, so the old model is handed to the
    // pool after "ready" has gone out.
    const ReplacedEmbedder replaced(c.app, install_text_embedder(c.state, *built));
    emit(c.app, "model-status", "ready");
    return Json(nullptr);
}

// Works like the embedder's retry but announces only the success, as "clip-status".
Result<Json> retry_clip(CommandContext& c, const fs::path& models, bool force_cpu) {
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "search"));
    Result<LoadedClip> built = build(c.app, c.app.models->clip, models, force_cpu);
    if (!built.ok()) return failed_build(c.state, "clip", built.error().message());
    install_clip(c.state, *built);
    emit(c.app, "clip-status", "ready");
    return Json(nullptr);
}

// The refusals run from mode to GPU to profile to memory, all ahead of the build, so a machine
// that may not run the captioner does not start its download. They are returned without being
// recorded on the board as failures.
Result<Json> retry_captioner(CommandContext& c, const fs::path& models, bool force_cpu) {
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "indexing"));
    if (!c.state.metal_probe().ok) return Error(ErrorCode::unavailable, "gpu_unavailable");
    if (setting(c.state, settings::kPerformanceProfile) == std::optional<std::string>("lite"))
        return Error("captioner_not_available_on_tier");
    // The limit itself is refused too: a machine with exactly kLowMemoryMb gets the same answer as
    // the "lite" profile.
    if (c.state.total_ram_mb() <= kLowMemoryMb) return Error("captioner_not_available_on_tier");
    Result<std::shared_ptr<const indexer::ImageCaptioner>> built =
        build(c.app, c.app.models->captioner, models, force_cpu);
    if (!built.ok()) return failed_build(c.state, "captioner", built.error().message());
    c.state.model_slots.set_image_captioner(*built);
    emit(c.app, "captioner-status", "ready");
    return Json(nullptr);
}

// A pure load of the chat model for its profile; the handle's load does nothing when one is in.
// A throw gives its own text.
Result<bool> load_for_profile(const AppHandle& app, llm::LlmHandle chat) {
    return on_blocking_pool(app, "", [chat]() mutable -> Result<bool> {
        // The callback ignores the engine, since being called at all shows that the load worked.
        // The result is therefore true or an error, never false.
        return chat.with_engine<bool>([](llm::LlmEngine&) -> Result<bool> { return true; });
    });
}

// Relies on the caller having checked the chat handle and the runtime. Only a failure sends an
// event from here, and it goes both to the listeners and into the reply.
Result<Json> retry_llm(CommandContext& c) {
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "ai_chat"));
    Result<bool> loaded = load_for_profile(c.app, *c.state.chat_llm);
    if (loaded.ok()) return Json(nullptr);
    std::string error = loaded.error().message();
    emit(c.app, "llm-status", llm_failure(error));
    return Error(std::move(error));
}

// The common entry of the four retries. Its handle checks apply whatever the key is, so a clip
// retry also needs the chat handle, and the functions it calls can dereference without tests of
// their own.
Result<Json> retry_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::string key, c.args.required<std::string>("modelKey"));
    if (!c.state.db || !c.state.search_engine) return models_not_ready("database");
    if (!c.state.chat_llm) return models_not_ready("language models");
    if (!c.app.models || !c.app.runtime) return models_not_ready("model constructors");
    const fs::path models = models_dir(c.state);
    std::error_code ec;
    // Made before any build, which gets this folder as its target. A folder that already exists is
    // no error.
    fs::create_directories(models, ec);
    if (ec) return Error(ec.message());
    // Read once here and passed on, so the retry follows the stored GPU switch; the language
    // model's retry does not take it.
    const bool force_cpu = cpu_only(c.state);
    if (key == "embedder") return retry_embedder(c, models, force_cpu);
    if (key == "clip") return retry_clip(c, models, force_cpu);
    if (key == "captioner") return retry_captioner(c, models, force_cpu);
    if (key == "llm") return retry_llm(c);
    return Error(ErrorCode::invalid_argument, "unknown model_key: " + key);
}

// ---- the text-embedder reloads --------------------------------------------------------------

enum class Reload { Gpu, Custom, Default };

// One path for the GPU switch, a custom folder and the return to the default. It takes the task
// slot, builds, installs, and only then stores or deletes the custom path, so a failed build
// leaves the stored path as it was.
Result<Json> reload(CommandContext& c, Reload kind, bool enabled = true, std::string path = {}) {
    if (!c.state.db || !c.state.search_engine) return models_not_ready("database");
    if (!c.app.models || !c.app.runtime) return models_not_ready("model constructors");
    // Checked before the slot is taken and before any event, so a mistyped path changes nothing
    // and interrupts nobody.
    if (kind == Reload::Custom) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return Error(ErrorCode::not_found, "Directory does not exist");
    }
    // Holding the slot as ModelReload keeps two reloads from overlapping; when it cannot be had,
    // the command returns before any setting is written.
    VANTOREL_ASSIGN_OR_RETURN(
        tasks::TaskLease lease,
        tasks::acquire(c.state.background_task, c.app.events, TaskKey::ModelReload));
    // From here the lease frees the slot ("task-state" null) on every way out, after the rest.
    const Database& db = *c.state.db;
    // Unlike the custom path, the switch is stored before the build and keeps its new value even
    // if that build fails.
    if (kind == Reload::Gpu)
        VANTOREL_TRY(db.set_setting(settings::kGpuEnabled, enabled ? "true" : "false"));
    emit(c.app, "model-status", "loading");

    const fs::path models = models_dir(c.state);
    // Stays empty for the default model, and this alone selects the constructor below.
    std::optional<fs::path> folder;
    bool force_cpu = cpu_only(c.state);
    switch (kind) {
        case Reload::Gpu:
            // A GPU change rebuilds the model the settings name, so a custom model stays in use.
            // The flag comes from the argument: enabled = false gives force_cpu = true without
            // relying on the value just stored.
            folder = custom_folder(c.state);
            force_cpu = !enabled;
            break;
        case Reload::Custom:
            folder = fs::path(path);
            break;
        // Leaves `folder` empty although the custom path is still stored at this point; it is
        // deleted after the install.
        case Reload::Default:
            break;
    }
    const std::string failure =
        kind == Reload::Gpu ? "Failed to reload model: " : "Failed to load model: ";
    Result<LoadedEmbedder> built =
        folder ? build(c.app, c.app.models->custom_embedder, *folder, force_cpu, failure,
                       "Task failed: ")
               : build(c.app, c.app.models->embedder, models, force_cpu, failure, "Task failed: ");
    if (!built.ok()) return failed_build(c.state, "embedder", built.error().message());
    // Declared after the lease, so on an early return below it is destroyed first and the old
    // model is handed off before the slot is freed.
    const ReplacedEmbedder replaced(c.app, install_text_embedder(c.state, *built));
    if (kind == Reload::Custom) VANTOREL_TRY(db.set_setting(settings::kCustomModelPath, path));
    if (kind == Reload::Default) VANTOREL_TRY(db.delete_setting(settings::kCustomModelPath));
    emit(c.app, "model-status", "ready");
    // Released by hand after "ready", so listeners hear that the model is in before the slot
    // reports itself free.
    lease.release();
    return Json(nullptr);
}

// ---- the language model ---------------------------------------------------------------------

// A load may start on a machine of more than 12,288 MB, or while no index run is in progress.
bool memory_allows_load(const AppState& s) {
    return !chat::low_memory_blocks(
        s.total_ram_mb(), chat::SummaryActivity{s.summary_activity, s.last_interactive_ms});
}

// Loads a model by id, unlike the profile-driven loads. The mode and memory checks come before the
// first event, so a refused load is not announced as loading.
Result<Json> llm_load_body(CommandContext& c) {
    VANTOREL_ASSIGN_OR_RETURN(std::optional<std::string> requested,
                              c.args.optional<std::string>("modelId"));
    if (!c.state.chat_llm || !c.app.runtime) return models_not_ready("language models");
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "ai_chat"));
    if (!memory_allows_load(c.state)) return Error(ErrorCode::busy, "indexing_in_progress");
    // Only an absent id takes the default; an empty string is passed to the load as it stands.
    const std::string id = requested.value_or(kDefaultLlmModelId);
    emit(c.app, "llm-status", Json{{"loaded", false}, {"loading", true}, {"model_id", id}});
    // The task loads through its own copy of this handle, and the final event reads the model name
    // from this one, so the two must refer to the same engine.
    llm::LlmHandle chat = *c.state.chat_llm;
    // The outer error is a throw of the blocking task ("join: ", and no event follows); the
    // inner text a failed load.
    Result<std::optional<std::string>> loaded = on_blocking_pool(
        c.app, "join: ", [chat, id]() mutable -> Result<std::optional<std::string>> {
            Status st = chat.load(id);
            if (!st.ok()) return std::optional<std::string>(st.error().message());
            return std::optional<std::string>();
        });
    // Leaves before any status event, since the task threw; a load that fails in the ordinary way
    // is handled next and does send one.
    if (!loaded.ok()) return loaded.error();
    if (*loaded) {
        emit(c.app, "llm-status", llm_failure(**loaded));
        return Error(std::move(**loaded));
    }
    // Names the model the handle reports, not the requested id.
    emit(c.app, "llm-status",
         Json{{"loaded", true},
              {"loading", false},
              {"model_id", optional_text(chat.loaded_model())}});
    return Json(nullptr);
}

// Unloads both handles, because chat and summaries each have their own and the status counts
// either as loaded. Both are checked first, so it is not left half done for want of a handle.
Result<Json> llm_unload_body(CommandContext& c) {
    if (!c.state.chat_llm || !c.state.summary_llm) return models_not_ready("language models");
    c.state.chat_llm->unload();
    c.state.summary_llm->unload();
    emit(c.app, "llm-status", Json{{"loaded", false}, {"model_id", nullptr}});
    return Json(nullptr);
}

// The quiet counterpart of a load. Too little memory during an index run answers false instead of
// an error, true means a model is in, and an event goes out only when the load fails.
Result<Json> ensure_llm_body(CommandContext& c) {
    if (!c.state.chat_llm || !c.app.runtime) return models_not_ready("language models");
    VANTOREL_TRY(app_mode::require_allows(c.state.app_mode, "ai_chat"));
    if (!memory_allows_load(c.state)) return Json(false);
    Result<bool> loaded = load_for_profile(c.app, *c.state.chat_llm);
    if (loaded.ok()) return Json(true);
    std::string error = loaded.error().message();
    emit(c.app, "llm-status", llm_failure(error));
    return Error(std::move(error));
}

// Lists the registry rows in their own order, whether downloaded or not, next to what the chat
// handle has loaded now.
Result<Json> llm_status_body(CommandContext& c) {
    if (!c.state.chat_llm) return models_not_ready("language models");
    Json models = Json::array();
    for (const llm::LlmModelSpec& row : llm::llm_registry())
        models.push_back(Json{{"id", row.id},
                              {"display_name", row.display_name},
                              {"size_mb", row.size_mb},
                              {"ram_mb", row.ram_mb}});
    return Json{{"loaded", c.state.chat_llm->is_loaded()},
                {"model_id", optional_text(c.state.chat_llm->loaded_model())},
                {"available_models", std::move(models)},
                {"default_model_id", kDefaultLlmModelId}};
}

// ---- the GPU runtime pack -------------------------------------------------------------------

Result<Json> cuda_pack_status_body(CommandContext& c) {
    // One probe feeds both "applicable" and "gpu_status", so they cannot disagree. The pack
    // applies only when the probe finds the CUDA runtime missing, not for other GPU failures.
    const ml::ProbeResult probe = c.state.metal_probe();
    return Json{{"applicable", probe.status == ml::GpuStatus::CudaRuntimeMissing},
                {"installed", gpu::cuda_pack_installed(c.state.app_data_dir)},
                {"downloading", c.state.cuda_pack_downloading->load()},
                {"gpu_status", std::string(ml::gpu_status_name(probe.status))},
                {"total_bytes", kCudaPackBytes}};
}

Result<Json> download_cuda_pack_body(CommandContext& c) {
    // The pack holds NVIDIA's Windows runtime libraries; nothing is fetched on this platform.
    if (c.state.cuda_pack_downloading->exchange(true)) return Error("already_downloading");
    // Reached only by the call that found the flag clear and set it in the exchange. An
    // overlapping call sees true, returns "already_downloading" and leaves the flag to its owner.
    c.state.cuda_pack_downloading->store(false);
    return Error("cuda_pack_windows_only");
}

Result<Json> remove_cuda_pack_body(CommandContext& c) {
    // With an empty data folder the path would be the relative "cuda_runtime", and the removal
    // would act on the process's working directory.
    if (c.state.app_data_dir.empty()) return models_not_ready("data folder");
    const fs::path pack = c.state.app_data_dir / "cuda_runtime";
    std::error_code ec;
    // The entry itself, not what a link there points to: a link goes as a link.
    if (!fs::exists(fs::symlink_status(pack, ec)) || ec) return Json(nullptr);
    // remove_all does not follow links, so a linked pack loses the link and its target stays. A
    // pack that is not there was answered with null above, which makes a repeated call harmless.
    fs::remove_all(pack, ec);
    if (ec) return Error(ec.message());
    VLOG_INFO(kModelsLogTarget, "GPU runtime pack removed from {}", pack.string());
    return Json(nullptr);
}

}  // namespace

// Swaps both faces of the text embedder and returns the old pair, leaving the caller to decide
// where its memory is freed. `search_engine` and `loaded.model` must be set; the database and the
// vector store may be missing, and then only the swap takes place.
LoadedEmbedder install_text_embedder(AppState& state, const LoadedEmbedder& loaded) {
    LoadedEmbedder replaced;
    {
        // The old query face is read and replaced under one lock, so no search sees a state in
        // between. The block ends the lock before the vector check, which would otherwise hold up
        // searches.
        auto engine = state.search_engine->lock();
        replaced.query = engine->embedder();
        engine->set_embedder(loaded.query);
    }
    replaced.model = state.model_slots.embedder();
    state.model_slots.set_embedder(loaded.model);
    if (!state.db || !state.vector_store) return replaced;
    // Vectors of different models cannot be compared, so those made by another one must not be
    // searched with this one. The check empties them in that case and says so in its verdict.
    auto verdict = indexer::reconcile_text_vectors(*state.db, *state.vector_store,
                                                   state.database_key, *loaded.model);
    // A check that fails does not undo the install: the new model stays in, and the warning is the
    // only trace.
    if (!verdict.ok()) {
        VLOG_WARN(kModelsLogTarget, "Could not check who made the text vectors: {}",
                  verdict.error().message());
        return replaced;
    }
    if (*verdict != indexer::StoredVectors::Emptied) return replaced;
    VLOG_WARN(kModelsLogTarget,
              "The text vectors were made by another model: emptied, re-embedding with {}",
              loaded.model->identity());
    // Gives the job the new model, so the emptied store is filled with vectors that match the
    // queries. Without heal jobs the store is left empty here.
    if (state.heal_jobs)
        state.heal_jobs->start_text_heal(indexer::TextHealStart{
            indexer::HealTrigger::ModelChange, *state.db, loaded.model, *state.vector_store});
    return replaced;
}

void add_models_commands(CommandTable& table) {
    table.add("get_model_status", CommandRuns::AsTask, model_status_body);
    table.add("get_model_info", CommandRuns::AsTask, model_info_body);
    table.add("get_model_loaded_status", CommandRuns::AsTask, loaded_status_body);
    table.add("get_hardware_info", CommandRuns::AsTask, hardware_body);
    table.add("retry_model_download", CommandRuns::AsTask, retry_body);
    // The three reload commands differ only in the arguments they pass. Each reads its own first,
    // so a missing one fails before the task slot is touched.
    table.add("toggle_gpu", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(bool enabled, c.args.required<bool>("enabled"));
        return reload(c, Reload::Gpu, enabled);
    });
    table.add("load_custom_model", CommandRuns::AsTask, [](CommandContext& c) -> Result<Json> {
        VANTOREL_ASSIGN_OR_RETURN(std::string path, c.args.required<std::string>("path"));
        return reload(c, Reload::Custom, true, std::move(path));
    });
    table.add("revert_to_default_model", CommandRuns::AsTask,
              [](CommandContext& c) { return reload(c, Reload::Default); });
    table.add("llm_load", CommandRuns::AsTask, llm_load_body);
    table.add("llm_unload", CommandRuns::AsTask, llm_unload_body);
    table.add("ensure_llm_loaded", CommandRuns::AsTask, ensure_llm_body);
    table.add("llm_status", CommandRuns::AsTask, llm_status_body);
    table.add("get_cuda_pack_status", CommandRuns::AsTask, cuda_pack_status_body);
    table.add("download_cuda_pack", CommandRuns::AsTask, download_cuda_pack_body);
    table.add("remove_cuda_pack", CommandRuns::AsTask, remove_cuda_pack_body);
}

}  // namespace vantorel
