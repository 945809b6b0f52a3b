#pragma once
// The crash handler: an exception or fatal signal that nothing handles leaves a text report and a
// memory dump in the "_logs" folder beside the executable before the process ends.

#include <string_view>

// Installs the handler for every thread of the process, writing into logFolder (relative to the
// executable's folder, the one the program logs into). Call once, early, after the process paths are
// set (it reads ModulePath) and before threads start. Never throws.
void installCrashHandler(std::u16string_view logFolder = u"_logs");

// Lets the handler run on the calling thread even after that thread's stack has overflowed (an
// alternate signal stack on Linux, a stack guarantee on Windows). Every thread the program starts
// calls it first; the installing thread gets it from installCrashHandler.
void prepareThreadForCrashes();
