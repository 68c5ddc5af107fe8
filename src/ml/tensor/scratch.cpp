#include "ml/tensor/scratch.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace vantorel::ml {

namespace {

struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};

struct Buffer {
    std::unique_ptr<float, FreeDeleter> data;
    size_t capacity = 0;
};

// The calling thread's buffers; entries below `depth` are leased.
struct Stack {
    std::vector<Buffer> buffers;
    size_t depth = 0;
};

thread_local Stack t_stack;

}  // namespace

Scratch::Scratch(size_t count) {
    Stack& s = t_stack;
    if (s.depth == s.buffers.size()) s.buffers.emplace_back();
    Buffer& b = s.buffers[s.depth];
    if (b.capacity < count) {
        // Grow by at least half again, so that a slowly rising size does not reallocate at
        // every call.
        const size_t want = std::max(count, b.capacity + b.capacity / 2);
        const size_t bytes = (want * sizeof(float) + 63) / 64 * 64;
        b.data.reset();
        b.data.reset(static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(bytes, 64))));
        if (!b.data) throw std::bad_alloc();
        b.capacity = bytes / sizeof(float);
    }
    data_ = b.data.get();
    ++s.depth;
}

Scratch::~Scratch() {
    --t_stack.depth;
}

}  // namespace vantorel::ml
