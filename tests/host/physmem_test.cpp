/*
 * Checks the box's physical memory allocator and its RAM size query. Each AllocPhysMem call
 * returns a host pointer and a physical address. Phys().Resolve turns a physical range back into
 * that pointer only while the block is allocated and the whole range lies inside it. The box
 * configuration can fail one chosen allocation, or fail the RAM size query with a chosen error.
 */
#include <gtest/gtest.h>

#include "host/box.h"
#include "platform/ce.h"

namespace {

TEST(PhysMem, AllocationsResolveOnlyWhileLiveAndStayBelowRam) {
  host::BoxConfig cfg;
  // 16 MiB; the check below requires the 1 MiB block to end at or below this size.
  cfg.ramSize = 16u << 20;
  host::BootBox(cfg);
  ULONG phys1 = 0, phys2 = 0;
  void *a = AllocPhysMem(512, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &phys1);
  void *b = AllocPhysMem(0x100000, PAGE_READWRITE | PAGE_NOCACHE, 0, 0, &phys2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_LT(phys2 + 0x100000u, cfg.ramSize + 1u);
  EXPECT_EQ(host::Phys().Resolve(phys1, 512), a);
  // Offset 508 plus 4 bytes ends exactly at the block's 512th byte and resolves; offset 510 plus 4
  // would reach byte 514.
  EXPECT_EQ(host::Phys().Resolve(phys1 + 508, 4), static_cast<uint8_t *>(a) + 508);
  EXPECT_EQ(host::Phys().Resolve(phys1 + 510, 4), nullptr) << "range crosses the block end";
  EXPECT_TRUE(FreePhysMem(a));
  EXPECT_EQ(host::Phys().Resolve(phys1, 4), nullptr) << "freed memory must not resolve";
  EXPECT_FALSE(FreePhysMem(a)) << "double free is refused";
  // The last 4 bytes of the still-allocated 1 MiB block resolve after the other block was freed.
  EXPECT_EQ(host::Phys().Resolve(phys2 + 0xFFFFC, 4), static_cast<uint8_t *>(b) + 0xFFFFC);
  EXPECT_TRUE(FreePhysMem(b));
  // Exhausting the RAM fails cleanly.
  EXPECT_EQ(AllocPhysMem(32u << 20, 0x204, 0, 0, &phys1), nullptr);
  // The reserved flags must be 0.
  EXPECT_EQ(AllocPhysMem(512, 0x204, 0, 1, &phys1), nullptr);
  // The fourth argument is the reserved one; a nonzero value fails with ERROR_INVALID_PARAMETER.
  // 0x204 is PAGE_READWRITE | PAGE_NOCACHE written as a number.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PhysMem, NthCallFailsAsConfigured) {
  host::BoxConfig cfg;
  // Only the second call fails; the third succeeds again.
  cfg.physAllocFailAt = 2;
  host::BootBox(cfg);
  ULONG phys = 0;
  void *a = AllocPhysMem(512, 0x204, 0, 0, &phys);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(AllocPhysMem(512, 0x204, 0, 0, &phys), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  void *c = AllocPhysMem(512, 0x204, 0, 0, &phys);
  EXPECT_NE(c, nullptr);
  FreePhysMem(a);
  FreePhysMem(c);
}

TEST(KernelIoControl, RamSizeQueryAnswersOrFailsAsConfigured) {
  host::BoxConfig cfg;
  // 0x8000000 is 128 MiB; the query returns it in 4 bytes.
  cfg.ramSize = 0x8000000;
  host::BootBox(cfg);
  DWORD size = 0, returned = 0;
  ASSERT_TRUE(KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE, nullptr, 0, &size, sizeof size, &returned));
  EXPECT_EQ(size, 0x8000000u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(IOCTL_HAL_QV_GET_RAMSIZE, 0x01012004u);
  // After booting again with the query set to fail, the call returns FALSE and the last error is
  // the configured 0x1F.
  cfg.ramQueryFails = true;
  cfg.ramQueryError = 0x1F;
  host::BootBox(cfg);
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_QV_GET_RAMSIZE, nullptr, 0, &size, sizeof size, &returned));
  EXPECT_EQ(GetLastError(), 0x1Fu);
}

}  // namespace
