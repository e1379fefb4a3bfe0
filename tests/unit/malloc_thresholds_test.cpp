// The allocator's thresholds as the program sets them at start: what a thread
// freed before it ended leaves the process's resident memory, even after a
// large block (a decoded frame) was freed, which without fixed thresholds
// makes glibc keep up to twice its size at the top of each arena.

#include "app/malloc_thresholds.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace malloc_thresholds_test {

namespace {

// The pages the blocks lay on, and how many of them are resident.
struct Pages {
  std::size_t all = 0;
  std::size_t resident = 0;
};

Pages pages_of(const std::vector<std::uintptr_t>& blocks, std::size_t block_size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::set<std::uintptr_t> starts;
  for (const std::uintptr_t b : blocks) {
    for (std::uintptr_t p = b & ~(page - 1); p < b + block_size; p += page) starts.insert(p);
  }
  Pages out;
  for (const std::uintptr_t p : starts) {
    unsigned char in_core = 0;
    if (::mincore(reinterpret_cast<void*>(p), page, &in_core) != 0) continue;  // unmapped: not resident
    ++out.all;
    if ((in_core & 1) != 0) ++out.resident;
  }
  out.all = starts.size();
  return out;
}

}  // namespace

TEST(MallocThresholds, WhatAnEndedThreadFreedIsNoLongerResident) {
  vantorel::app::set_malloc_thresholds();
  {
    // A frame's worth, freed: glibc would take it as the size to keep from now on.
    void* frame = std::malloc(8 << 20);
    ASSERT_NE(frame, nullptr);
    std::memset(frame, 1, 8 << 20);
    std::free(frame);
  }
  // A thread of its own (so an arena of its own) fills 768 KB with small
  // blocks, as a demuxer's packets do, frees them and ends.
  constexpr std::size_t kBlock = 8192;
  constexpr int kBlocks = 96;
  std::vector<std::uintptr_t> addresses;
  addresses.reserve(kBlocks);  // nothing of the test's own lies among the blocks
  std::thread([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      void* b = std::malloc(kBlock);
      if (b == nullptr) break;
      std::memset(b, 1, kBlock);
      blocks.push_back(b);
      addresses.push_back(reinterpret_cast<std::uintptr_t>(b));
    }
    for (void* b : blocks) std::free(b);
  }).join();
  ASSERT_EQ(addresses.size(), static_cast<std::size_t>(kBlocks));
  const Pages pages = pages_of(addresses, kBlock);
  ASSERT_GE(pages.all, 192u);
  // What the arena keeps at its top for the next allocations (128 KB: 32
  // pages) and the page the blocks began in may stay.
  EXPECT_LE(pages.resident, 40u) << pages.resident << " of the " << pages.all
                                 << " pages of the freed blocks are still resident";
}

}  // namespace malloc_thresholds_test
