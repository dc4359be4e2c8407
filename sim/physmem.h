// Physical memory of the simulated box: AllocPhysMem hands out host memory
// with simulated physical addresses below the configured RAM size. The DMA
// engine resolves physical addresses through this map; a physical range that
// is not inside one live allocation does not resolve.
//
// Not modelled: caching (all memory behaves uncached), alignment requests
// other than page alignment, reuse of freed physical ranges (addresses grow,
// so a stale physical address never reaches new memory).
#ifndef SIM_PHYSMEM_H
#define SIM_PHYSMEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace sim {

class PhysMem {
 public:
  static constexpr uint32_t kFirstPhys = 0x00400000u;  // below: kernel and program image
  static constexpr uint32_t kPageAlign = 0x1000u;

  // ramSize: bytes of RAM; failAtCall: the Nth call of Alloc (1-based) fails, 0 never.
  void Reset(uint32_t ramSize, uint32_t failAtCall = 0);
  // Host memory of `size` bytes (contents unspecified, as on the box: the
  // simulation fills it with 0xA5), or nullptr.
  void *Alloc(uint32_t size, uint32_t *phys);
  bool Free(void *virt);
  // Host address of [phys, phys + len) when it lies inside one live block.
  uint8_t *Resolve(uint32_t phys, uint32_t len) const;

  uint32_t AllocCalls() const;
  size_t LiveBlocks() const;
  uint32_t RamSize() const;

 private:
  struct Block {
    uint32_t size;
    void *virt;
    std::unique_ptr<uint8_t[]> mem;
  };
  mutable std::mutex mu_;
  uint32_t ram_size_ = 0;
  uint32_t fail_at_ = 0;
  uint32_t calls_ = 0;
  uint32_t next_phys_ = kFirstPhys;
  std::map<uint32_t, Block> by_phys_;  // keyed by physical start
};

}  // namespace sim

#endif  // SIM_PHYSMEM_H
