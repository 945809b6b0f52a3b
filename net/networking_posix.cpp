#include "net/networking.h"

void startNetworking() {}
void cleanupNetworking() {}
