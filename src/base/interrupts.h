// Interrupts end a run between writes, never in the middle of one: the handler only takes note,
// the run stops at its next check, and then the process ends by the same signal, so whoever
// started it sees the interrupt. Every signal whose default would end the process and that can
// be caught is an interrupt: SIGINT, SIGTERM, SIGHUP, and SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF
// and SIGXCPU, which batch systems, timers and CPU limits send; but SIGUSR1, which asks for the
// run's status and lets it go on, as it does of dd.
#pragma once

#include <string_view>

/// Catches the interrupts and the status requests from now on; those ignored by whoever started
/// tavrin (nohup) stay ignored.
void catch_interrupts();

/// Catches the status requests alone from now on, unless ignored: called first thing, so that a
/// SIGUSR1 sent just after the start, as a script sends dd its own, never ends tavrin.
void catch_status_requests();

/// The signal that interrupted the run, or 0 while none came.
int interrupting_signal();

/// True once after each SIGUSR1 (requests that come together count once).
bool take_status_request();

/// Makes every wait end as if interrupted, without a signal: for a run that must stop because
/// of a failure of its own, such as running out of memory.
void stop_waiting();

/// How a wait ended.
enum class WaitResult { kReady, kTimedOut, kInterrupted };

/// Waits until fd can be read without blocking, timeout_ms pass (-1: never) or an interrupt
/// comes, whichever is first; an interrupt that came before the call counts too.
WaitResult wait_until_readable(int fd, int timeout_ms = -1);

/// The same, until fd can be written without blocking.
WaitResult wait_until_writable(int fd, int timeout_ms = -1);

/// Waits timeout_ms, or less when an interrupt comes: kTimedOut or kInterrupted.
WaitResult sleep_unless_interrupted(int timeout_ms);

/// Writes all the bytes to fd, which may keep a write waiting (a pipe nobody reads), in pieces
/// that a descriptor able to take any takes without waiting: 0, or errno of the write that
/// failed, or EINTR when an interrupt came while it could take no more (the rest is dropped).
/// Only an interrupt ends its waits, not stop_waiting(): a run that stops still tells why.
int write_unless_interrupted(int fd, std::string_view bytes);

/// The same for a long text: in pieces of up to 1 MiB, with no wait before them, when fd is a
/// regular file or the null device, which take any write at once.
int write_long_unless_interrupted(int fd, std::string_view bytes);

/// Ends the process by the signal that interrupted it, after flushing standard output.
[[noreturn]] void die_of(int signal_number);
