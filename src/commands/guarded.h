// A shared value behind its own blocking mutex: the handle kind that `AppState` uses for small
// fields that are only copied, swapped or updated briefly. Copies of a `Guarded` share the
// same value. Every method may be called from any thread; the lock is never held while a
// caller's code waits on anything else.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vantorel {

template <typename T>
class Guarded {
  public:
    Guarded() : cell_(std::make_shared<Cell>()) {}
    explicit Guarded(T initial) : cell_(std::make_shared<Cell>(std::move(initial))) {}

    T get() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->value;
    }
    void set(T value) const {
        std::lock_guard lock(cell_->mutex);
        cell_->value = std::move(value);
    }
    // Replaces the value and returns the previous one.
    T exchange(T value) const {
        std::lock_guard lock(cell_->mutex);
        return std::exchange(cell_->value, std::move(value));
    }
    // Runs fn(value&) under the lock; fn must be short and must not wait.
    template <typename F>
    auto with(F&& fn) const {
        std::lock_guard lock(cell_->mutex);
        return fn(cell_->value);
    }

  private:
    struct Cell {
        Cell() = default;
        explicit Cell(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;  // guarded by mutex
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace vantorel
