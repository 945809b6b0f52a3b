#include "app/update.h"

bool update(const std::shared_ptr<wJsonObject>&) { return true; }
