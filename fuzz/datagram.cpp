// A received datagram as both sides of the share service read it: the answering side composes answers
// from a small digest table, the delivering side reads the offers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "share/datagram.h"
#include "share/hasher.h"

namespace {

// Three files under two digests of 20 bytes and one of 1 byte.
wHasher::DigestTable makeTable() {
  wHasher::DigestTable table;
  const std::vector<std::vector<uint8_t>> digests = {std::vector<uint8_t>(20, 0x11), std::vector<uint8_t>(20, 0xAB), {7}};
  uint64_t size = 0;
  for (const auto& digest : digests) {
    auto file = std::make_shared<wSharedFile>();
    file->hash = digest;
    file->path = u"folder/file";
    file->size = size += 1000;
    table[digest].push_back(file);
  }
  return table;
}

// Both sides read the request id first, then the entries.
std::optional<wPacket> entriesOf(const uint8_t* data, size_t size, uint32_t& requestId) {
  std::optional<wPacket> packet = wPacket::parse("HS", data, size);
  if (!packet || !packet->readInteger(requestId)) return std::nullopt;
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wHasher::DigestTable table = makeTable();
  uint32_t requestId = 0;
  if (auto query = entriesOf(data, size, requestId)) {
    for (wPacket& reply : composeAnswers(*query, requestId, table)) reply.seal();
  }
  if (auto answer = entriesOf(data, size, requestId)) {
    readAnswers(*answer, [](wHttpShare::FileInfo& offer) { (void)offer.hash.size(); });
  }
  return 0;
}
