#pragma once

#include <condition_variable>
#include <mutex>

// Bounds CPU-heavy work (renders, PDF checks, password hashing) by the number of cores, so that
// the larger pool of I/O workers keeps answering cheap requests while pages render.
class CpuGate {
public:
    explicit CpuGate(int slots);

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
};
