#include "tests/net/net_test.h"

// Sockets are handles on Windows, with no per-process limit to run into.
DescriptorsTaken::DescriptorsTaken(int) {}

DescriptorsTaken::~DescriptorsTaken() = default;

void DescriptorsTaken::giveBack() {}
