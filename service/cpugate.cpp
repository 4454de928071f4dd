/*
 * Counts free slots under a mutex: making a Pass takes one, waiting if it must, and destroying it
 * returns the slot and wakes one waiter.
 */
#include "cpugate.h"

// With no slots every Pass would fail, so at least one is kept.
CpuGate::CpuGate(int slots, int maxWaiting, std::chrono::milliseconds maxWait)
    : freeSlots(slots > 0 ? slots : 1), maxWaiting(maxWaiting), maxWait(maxWait)
{}

CpuGate::Pass::Pass(CpuGate &gate) : gate(gate)
{
    std::unique_lock lock(gate.mutex);
    if (gate.freeSlots == 0 && gate.waiting >= gate.maxWaiting)
        throw Busy();
    ++gate.waiting;
    const bool free = gate.freed.wait_for(lock, gate.maxWait, [&] { return gate.freeSlots > 0; });
    --gate.waiting;
    if (!free)
        throw Busy();
    --gate.freeSlots;
}

CpuGate::Pass::~Pass()
{
    {
        std::lock_guard lock(gate.mutex);
        ++gate.freeSlots;
    }
    gate.freed.notify_one();
}
