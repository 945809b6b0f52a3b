#pragma once
// The apply phase of an update: with every planned file staged in "_update", takes the running
// software out of the way, puts the files in place, brings the software back and clears "_update".
class wJsonObject;

// Attempts at putting one file in place before it is given up (its staged copy then stays in
// "_update" for the next run): about nine seconds of waiting (100 ms, 100 ms, then 500 ms between
// attempts) for whatever holds the target (a program still ending, a scanner) to let go, so that the
// services stopped for the update come back in bounded time.
constexpr int kReplaceAttempts = 20;

// Runs the manifest's actions around the replacement of UpdatePlan's files. A staged file that several
// entries share is first copied for each entry but one, then a journal of the whole apply is written
// durably; when either fails, nothing else runs and "_update" stays. After that, failures are logged and
// never end the phase: every later step still runs. Each file is renamed over its target (never deleted
// first), the program's own executables last, and the folders are flushed before the journal and
// "_update" are removed.
void applyUpdate(const wJsonObject& manifest);

// Finishes the apply whose journal an earlier run left in "_update" (killed, or cut off by a power
// failure): the files not yet in place, the services' start and the launch, as that run would have.
// Nothing happens when there is no journal.
void finishInterruptedUpdate();
