#pragma once
#include <memory>

class wJsonObject;

// Fetches and applies the planned files. Always returns true.
bool update(const std::shared_ptr<wJsonObject>& manifest);
