// Fake models behind the indexer's model faces, for tests that must never load a real model.
// Each fails, stalls or answers short on demand and counts its calls; settings are atomics so
// a test may change them while another thread calls. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "indexer/model_interfaces.h"
#include "sched/gpu_permit.h"

namespace vantorel::testing {

// Shared knobs of every fake: fail every call, stall each call for a while.
struct FakeBehaviour {
    std::atomic<bool> fail{false};
    std::atomic<int64_t> stall_ms{0};
    std::atomic<int> calls{0};

    void enter() {
        ++calls;
        if (int64_t ms = stall_ms.load(); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

class FakeTextEmbedder final : public indexer::TextEmbedder {
  public:
    explicit FakeTextEmbedder(size_t dimension = 4) : dimension_(dimension) {}

    mutable FakeBehaviour behaviour;
    // When set, answers one vector fewer than asked (a model that drops a text).
    std::atomic<bool> answer_short{false};

    Result<std::vector<std::vector<float>>> embed_texts(
        std::span<const std::string> texts) const override {
        behaviour.enter();
        if (behaviour.fail) return make_error("fake embedder failure");
        std::vector<std::vector<float>> out;
        for (const std::string& t : texts) {
            std::vector<float> v(dimension_, 0.0f);
            v[t.size() % dimension_] = 1.0f;
            out.push_back(std::move(v));
        }
        if (answer_short && !out.empty()) out.pop_back();
        return out;
    }
    size_t dimension() const override { return dimension_; }

  private:
    size_t dimension_;
};

class FakeImageEmbedder final : public indexer::ImageEmbedder {
  public:
    mutable FakeBehaviour behaviour;

    Result<std::vector<float>> embed_image(const std::filesystem::path& image) const override {
        behaviour.enter();
        if (behaviour.fail) return make_error("fake image embedder failure");
        return std::vector<float>{static_cast<float>(image.string().size()), 1.0f};
    }
};

// Captions every image "A picture of <stem>"; records whether the background-GPU permit was
// held by someone during each call.
class FakeCaptioner final : public indexer::ImageCaptioner {
  public:
    mutable FakeBehaviour behaviour;
    mutable std::atomic<int> calls_under_permit{0};

    Result<std::string> caption(const std::filesystem::path& image) const override {
        behaviour.enter();
        // A stop that is already requested takes the permit only when it is free.
        std::stop_source stopped;
        stopped.request_stop();
        if (!gpu::background_gpu_permit(stopped.get_token())) ++calls_under_permit;
        if (behaviour.fail) return make_error("fake captioner failure");
        return "A picture of " + image.stem().string();
    }
};

}  // namespace vantorel::testing
