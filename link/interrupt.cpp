/*
 * Counts requests to stop in one process-wide atomic and keeps each thread's exemption depth.
 * InterruptBlocksRequests refuses to send only while the count is set and the calling thread holds
 * no exemption.
 */
#include "link/interrupt.h"

#include <atomic>

namespace krt {
namespace {

std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need a lock-free flag");

// Exemptions belong to the thread that runs the flow.
thread_local int t_exemptions = 0;

}  // namespace

// fetch_add yields the count before this call, so the first request returns 1.
int RequestInterrupt() { return g_interrupts.fetch_add(1) + 1; }

bool InterruptRequested() { return g_interrupts.load() > 0; }

int InterruptCount() { return g_interrupts.load(); }

void ClearInterrupt() { g_interrupts.store(0); }

InterruptExemption::InterruptExemption() { ++t_exemptions; }
InterruptExemption::~InterruptExemption() { --t_exemptions; }

bool InterruptBlocksRequests() { return InterruptRequested() && t_exemptions == 0; }

}  // namespace krt
