/*
 * Hands out host memory under simulated physical addresses and maps those addresses back to host
 * memory for the DMA engine. Addresses start at kFirstPhys and grow in page-rounded steps. Alloc,
 * Free and Resolve share the by_phys_ map, which is keyed by physical start and guarded by one
 * mutex. Reset clears the map and restarts both the address counter and the call count that drives
 * the planned failure.
 */
#include "sim/physmem.h"

#include <cstring>

namespace sim {

void PhysMem::Reset(uint32_t ramSize, uint32_t failAtCall) {
  std::lock_guard<std::mutex> lock(mu_);
  ram_size_ = ramSize;
  fail_at_ = failAtCall;
  calls_ = 0;
  next_phys_ = kFirstPhys;
  by_phys_.clear();
}

void *PhysMem::Alloc(uint32_t size, uint32_t *phys) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_;
  // The call is counted before any other check, so the planned failure hits the Nth call even when
  // earlier calls failed for size or room.
  if (fail_at_ != 0 && calls_ == fail_at_) return nullptr;
  if (size == 0) return nullptr;
  // Rounds up to the page: a size of 5000 takes 0x2000, so the next block starts 8192 bytes on.
  uint64_t rounded = (static_cast<uint64_t>(size) + kPageAlign - 1) & ~static_cast<uint64_t>(kPageAlign - 1);
  // Refused once the rounded end passes ram_size_; the sum is taken in 64 bits so it cannot wrap.
  if (static_cast<uint64_t>(next_phys_) + rounded > ram_size_) return nullptr;
  Block b;
  b.size = size;
  b.mem.reset(new uint8_t[size]);
  std::memset(b.mem.get(), 0xA5, size);
  b.virt = b.mem.get();
  uint32_t start = next_phys_;
  next_phys_ = static_cast<uint32_t>(next_phys_ + rounded);
  void *virt = b.virt;
  by_phys_.emplace(start, std::move(b));
  if (phys) *phys = start;
  return virt;
}

bool PhysMem::Free(void *virt) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = by_phys_.begin(); it != by_phys_.end(); ++it) {
    if (it->second.virt == virt) {
      by_phys_.erase(it);
      return true;
    }
  }
  return false;
}

uint8_t *PhysMem::Resolve(uint32_t phys, uint32_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the last block starting at or below phys can hold it; a range reaching past that block's
  // size (not its rounded size) fails.
  auto it = by_phys_.upper_bound(phys);
  if (it == by_phys_.begin()) return nullptr;
  --it;
  uint64_t off = static_cast<uint64_t>(phys) - it->first;
  if (off + len > it->second.size) return nullptr;
  return it->second.mem.get() + off;
}

uint32_t PhysMem::AllocCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t PhysMem::LiveBlocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_phys_.size();
}

uint32_t PhysMem::RamSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ram_size_;
}

}  // namespace sim
