#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

// Bounds CPU-heavy work (renders, PDF checks, password hashing) by the number of cores, so that
// the larger pool of I/O workers keeps answering cheap requests while pages render. Few requests
// may wait for a core, and none for long: the others are turned away at once, so that waiting
// never ties up the workers that cheap requests need.
class CpuGate {
public:
    // Thrown by Pass when no core comes free in time, or too many requests wait already.
    class Busy : public std::runtime_error {
    public:
        Busy() : std::runtime_error("every core is busy") {}
    };

    CpuGate(int slots, int maxWaiting, std::chrono::milliseconds maxWait);

    class Pass {
    public:
        explicit Pass(CpuGate &gate);
        ~Pass();
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;

    private:
        CpuGate &gate;
    };

private:
    std::mutex mutex;
    std::condition_variable freed;
    int freeSlots;
    int waiting = 0;
    const int maxWaiting;
    const std::chrono::milliseconds maxWait;
};
