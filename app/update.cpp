#include "app/update.h"

#include "app/apply.h"
#include "app/download.h"
#include "app/peer_search.h"
#include "json/json.h"

// Nothing on the machine changes unless every planned file is staged and verified. The peers are asked
// for files while they download, and no longer once the apply begins.
bool update(const std::shared_ptr<wJsonObject>& manifest) {
  const bool staged = downloadUpdate(*manifest);
  PeerSearch.end();
  if (!staged) return true;
  applyUpdate(*manifest);
  return true;
}
