#pragma once

// SIGTERM is never handled asynchronously. It stays blocked for the whole
// run and is taken at points where no message is being written and no lock
// of the C library is held: between the start-up steps and during the sleep.
// Its reaction (a debug message, then exit status 0) can therefore never
// deadlock with a message that was being written when it arrived.

// Blocks SIGTERM so that it waits for us. Returns 1 on failure (errno is
// left describing it), else 0.
int block_sigterm();

// Takes a waiting SIGTERM and reacts to it; returns when none is waiting.
void take_pending_sigterm();

// Sleeps for ever; ends only through SIGTERM or a signal's default effect.
[[noreturn]] void sleep_forever();
