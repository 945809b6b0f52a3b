/*
 * Defines the live socket count, starting at zero.
 */
#include "net/networking.h"

std::atomic<int32_t> LiveSocketCount{0};
