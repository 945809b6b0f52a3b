#include "support/completion_port.h"

void createCompletionPort() {}
void shutdownCompletionEngine() {}
