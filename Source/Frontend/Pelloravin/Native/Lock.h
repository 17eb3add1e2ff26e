#pragma once
// The library's spin lock: one word, held only for a pointer swap or a few map operations, never across a call
// that may block.

#include <atomic>

namespace Pelloravin {

class Lock {
public:
    void Acquire() {
        while (mWord.exchange(true, std::memory_order_acquire)) {
            while (mWord.load(std::memory_order_relaxed)) __builtin_ia32_pause();
        }
    }
    void Release() { mWord.store(false, std::memory_order_release); }

private:
    std::atomic<bool> mWord {false};
};

// Holds a lock for a scope.
class Locked {
public:
    explicit Locked(Lock& lock) : mLock(lock) { mLock.Acquire(); }
    ~Locked() { mLock.Release(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Lock& mLock;
};

}  // namespace Pelloravin
