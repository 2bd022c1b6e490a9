// Interrupts (SIGINT, SIGTERM, SIGHUP) end a run between writes, never in the middle of one: the
// handler only takes note, the run stops at its next check, and then the process ends by the
// same signal, so whoever started it sees the interrupt.
#pragma once

/// Catches the interrupts from now on; those ignored by whoever started tavrin (nohup) stay
/// ignored.
void catch_interrupts();

/// The signal that interrupted the run, or 0 while none came.
int interrupting_signal();

/// How a wait for a readable descriptor ended.
enum class WaitResult { kReadable, kTimedOut, kInterrupted };

/// Waits until fd can be read without blocking, timeout_ms pass (-1: never) or an interrupt
/// comes, whichever is first; an interrupt that came before the call counts too.
WaitResult wait_until_readable(int fd, int timeout_ms = -1);

/// Ends the process by the signal that interrupted it, after flushing standard output.
[[noreturn]] void die_of(int signal_number);
