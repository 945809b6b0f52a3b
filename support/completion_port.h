#pragma once
// The process-wide completion port that all asynchronous work completes through.

// Creates the port and the engine state around it (set-up). Throws the last-error code on failure.
void createCompletionPort();
// Closes the port, clears it under the engine lock and joins every worker (the entry's teardown).
void shutdownCompletionEngine();
