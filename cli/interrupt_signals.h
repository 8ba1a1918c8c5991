// Ctrl-C and termination requests for krt700 on POSIX: SIGINT, SIGTERM and
// SIGHUP set the link's interrupt flag (link/interrupt.h), so that the request
// in flight finishes and nothing more is sent; the flows then end with their
// failure texts and the tool says what the probe holds.
#pragma once

namespace krt::cli {

// What a second interrupt does.
enum class SecondInterrupt {
  kEndsAtOnce,  // the process ends by the signal at once (a single port)
  kCounted,     // it is only counted; the parallel runner passes it on
};

// Installs the handlers. A signal that was ignored when the program started
// (nohup, a background job of a shell without job control) stays ignored.
// Handlers are installed without SA_RESTART, so that a blocking read of the
// terminal (the erase question) or a wait for children returns at once.
// The first interrupt writes one notice line on standard error.
void InstallInterruptHandlers(SecondInterrupt second);

// Changes what a second interrupt does (the parallel runner counts them).
void SetSecondInterrupt(SecondInterrupt second);

// The number of the last signal that interrupted the tool; 0 when none did.
int LastInterruptSignal();

}  // namespace krt::cli
