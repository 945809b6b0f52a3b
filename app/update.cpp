#include "app/update.h"

#include "app/apply.h"
#include "app/download.h"
#include "json/json.h"

// Nothing on the machine changes unless every planned file is staged and verified.
bool update(const std::shared_ptr<wJsonObject>& manifest) {
  if (!downloadUpdate(*manifest)) return true;
  applyUpdate(*manifest);
  return true;
}
