#include "cli/interrupt_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "link/interrupt.h"

namespace krt::cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_second_ends_at_once{true};
std::atomic<int> g_last_signal{0};

constexpr char kNotice[] =
    "krt700: interrupted; the request on the line finishes first, nothing more is sent "
    "(interrupt again to end at once)\n";

// Only async-signal-safe calls: lock-free atomics, write, sigaction, raise.
void OnSignal(int sig) {
  g_last_signal.store(sig);
  const int count = RequestInterrupt();
  if (count == 1) {
    const ssize_t ignored = write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
    (void)ignored;
    return;
  }
  if (!g_second_ends_at_once.load()) return;
  // Ends the process by the signal itself, as if no handler were installed;
  // the kernel closes the line and releases its lock.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  raise(sig);  // delivered once this handler returns
}

}  // namespace

void InstallInterruptHandlers(SecondInterrupt second) {
  SetSecondInterrupt(second);
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = 0;  // no SA_RESTART: blocking reads must wake
    sigaction(sig, &action, nullptr);
  }
}

void SetSecondInterrupt(SecondInterrupt second) {
  g_second_ends_at_once.store(second == SecondInterrupt::kEndsAtOnce);
}

int LastInterruptSignal() { return g_last_signal.load(); }

}  // namespace krt::cli
