// The user's wish to stop (Ctrl-C, a termination request), as one
// process-wide flag the link checks before each request it sends.
//
// A request in flight is never cut short: the loader may be erasing or
// programming, and an answer abandoned halfway would leave the line and the
// probe in an unknown state. Once the flag is set, Transact and the link's
// start-up send nothing more and return kInterrupted; the commands and flows
// pass that code upward unchanged. The one request still allowed through is
// the one that switches logic access off again (InterruptExemption).
//
// RequestInterrupt and InterruptCount only touch lock-free atomics, so a
// POSIX signal handler or a Windows console control handler may call them.
#pragma once

namespace krt {

// Sets the flag; returns how many times it has been asked for, this call
// included (1 for the first Ctrl-C, 2 for the second ...).
int RequestInterrupt();

// True once RequestInterrupt was called (and until ClearInterrupt).
bool InterruptRequested();
int InterruptCount();

// Back to not interrupted (tests; a front end starting afresh).
void ClearInterrupt();

// While one lives on the calling thread's stack, requests go out even after
// an interrupt: the request that hands the probe back in a safe state.
class InterruptExemption {
 public:
  InterruptExemption();
  ~InterruptExemption();
  InterruptExemption(const InterruptExemption&) = delete;
  InterruptExemption& operator=(const InterruptExemption&) = delete;
};

// True when the flag is set and no exemption is in force: what the link asks
// before it sends.
bool InterruptBlocksRequests();

}  // namespace krt
