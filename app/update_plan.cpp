#include "app/update_plan.h"

bool compare(const std::shared_ptr<wJsonObject>&) { return true; }
