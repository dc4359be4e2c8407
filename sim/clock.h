// Virtual clock of the simulated box. Every modelled register access, DMA,
// NAND operation, LCD instruction and Sleep advances it by its cost; nothing
// waits in real time. The time of a finished run is the estimate of how long
// the same run takes on the box.
#ifndef SIM_CLOCK_H
#define SIM_CLOCK_H

#include <atomic>
#include <cstdint>

namespace sim {

class VirtualClock {
 public:
  uint64_t NowNs() const { return now_ns_.load(std::memory_order_relaxed); }
  uint64_t NowMs() const { return NowNs() / 1000000u; }
  void AdvanceNs(uint64_t ns) { now_ns_.fetch_add(ns, std::memory_order_relaxed); }
  void AdvanceMs(uint64_t ms) { AdvanceNs(ms * 1000000u); }
  void Reset() { now_ns_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> now_ns_{0};
};

}  // namespace sim

#endif  // SIM_CLOCK_H
