#include "app/update.h"

#include "app/download.h"
#include "json/json.h"

bool update(const std::shared_ptr<wJsonObject>& manifest) {
  if (!downloadUpdate(*manifest)) return true;
  // the apply phase follows here
  return true;
}
