#include "cpugate.h"

CpuGate::CpuGate(int slots) : freeSlots(slots > 0 ? slots : 1) {}

CpuGate::Pass::Pass(CpuGate &gate) : gate(gate)
{
    std::unique_lock lock(gate.mutex);
    gate.freed.wait(lock, [&] { return gate.freeSlots > 0; });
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
