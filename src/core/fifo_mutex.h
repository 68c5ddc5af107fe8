// A mutex that serves its waiters in arrival order (a ticket lock over a condition variable),
// for shared state that long holders keep for a while (the search engine, the vector stores):
// a steady stream of new lockers never starves an earlier one. `FifoShared<T>` is the handle
// kind over such state: copies share one value and its mutex, and `lock()` gives a
// `FifoGuard`, the access object that holds the lock while it lives. Any thread may lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel {

class FifoMutex {
  public:
    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    void lock() {
        std::unique_lock lock(mutex_);
        const uint64_t ticket = next_ticket_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (serving_ != next_ticket_) return false;
        ++next_ticket_;
        return true;
    }
    // How many lockers wait behind the holder (diagnostics and tests).
    uint64_t waiting() const {
        std::lock_guard lock(mutex_);
        return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
        }
        // Every waiter checks whether its ticket is now served; the waiters of one lock are few.
        turn_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ticket_ = 0;  // guarded by mutex_: the ticket the next locker draws
    uint64_t serving_ = 0;      // guarded by mutex_: the ticket that holds the lock
};

// Exclusive access to a value guarded by a FifoMutex, for as long as the guard lives.
template <typename T>
class FifoGuard {
  public:
    FifoGuard(FifoMutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    // Takes over a lock the caller already holds.
    FifoGuard(FifoMutex& mutex, T& value, std::adopt_lock_t)
        : lock_(mutex, std::adopt_lock), value_(&value) {}

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

  private:
    std::unique_lock<FifoMutex> lock_;
    T* value_;
};

// A value shared by every copy of the handle, behind one FifoMutex.
template <typename T>
class FifoShared {
  public:
    explicit FifoShared(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}

    // Waits for the lock in arrival order; the value may be read and changed while the guard
    // lives.
    FifoGuard<T> lock() const { return FifoGuard<T>(cell_->mutex, cell_->value); }
    // The guard when the lock is free at once; nothing, and no waiting, while it is held or
    // waited for.
    std::optional<FifoGuard<T>> try_lock() const {
        if (!cell_->mutex.try_lock()) return std::nullopt;
        return std::optional<FifoGuard<T>>(std::in_place, cell_->mutex, cell_->value,
                                           std::adopt_lock);
    }

    // How many lockers wait behind the holder.
    uint64_t waiting() const { return cell_->mutex.waiting(); }

    // True when both handles share one value.
    bool operator==(const FifoShared& other) const { return cell_ == other.cell_; }

  private:
    struct Cell {
        explicit Cell(T v) : value(std::move(v)) {}
        FifoMutex mutex;
        T value;  // guarded by mutex
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace vantorel
