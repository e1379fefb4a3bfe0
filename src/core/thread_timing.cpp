#include "core/thread_timing.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vantorel::core {

namespace {

// The kernel's struct sched_attr (its first version with utilisation
// clamps); the C library of this system declares neither it nor the calls.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy = 0;
  std::uint64_t sched_flags = 0;
  std::int32_t sched_nice = 0;
  std::uint32_t sched_priority = 0;
  std::uint64_t sched_runtime = 0;
  std::uint64_t sched_deadline = 0;
  std::uint64_t sched_period = 0;
  std::uint32_t sched_util_min = 0;
  std::uint32_t sched_util_max = 0;
};
static_assert(sizeof(SchedAttr) == 56);

bool get_attr(SchedAttr& attr) {
  attr = SchedAttr{};
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) == 0;
}

}  // namespace

bool ask_short_time_slice(std::chrono::microseconds slice) {
  SchedAttr attr;
  if (!get_attr(attr) || attr.sched_policy != SCHED_OTHER) return false;
  const auto wanted = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  attr.size = sizeof(attr);
  attr.sched_flags = 0;
  attr.sched_runtime = wanted;  // the normal policy's slice; nice and policy as read
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return false;
  return own_time_slice() == std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(wanted));
}

std::chrono::microseconds own_time_slice() {
  SchedAttr attr;
  if (!get_attr(attr) || attr.sched_policy != SCHED_OTHER) return std::chrono::microseconds{0};
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(attr.sched_runtime));
}

}  // namespace vantorel::core
