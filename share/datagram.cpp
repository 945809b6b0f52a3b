/*
 * Builds and reads the discovery datagrams, and answers and delivers them for the share's UDP
 * sockets. A packet is composed with a placeholder length, filled with little-endian integers and
 * length-prefixed digests, and sealed when a copy is sent; a received one is parsed in place over
 * the bytes and read forward by a cursor that each read advances only on success. Each socket
 * hands a received datagram to onDatagram, which sends queries to answerQuery and answers to
 * deliverAnswer. Both first check that the sender is on the socket's subnet.
 */
#include "share/datagram.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "share/hasher.h"
#include "support/clock.h"

namespace {

constexpr uint64_t kHeaderExtra = 6;  // version, type and the length field after the magic
// Reserved up front so that the header and a run of entries are appended without regrowing at
// first.
constexpr uint64_t kComposeCapacity = 256;

template <typename Integer>
void appendLittleEndian(wByteBuffer& buffer, Integer value) {
  uint8_t bytes[sizeof(Integer)];
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (size_t i = 0; i < sizeof(Integer); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  buffer.append(bytes, sizeof bytes);
}

template <typename Integer>
Integer readLittleEndian(const uint8_t* bytes) {
  Integer value = 0;
  for (size_t i = 0; i < sizeof(Integer); ++i) value |= static_cast<Integer>(bytes[i]) << (8 * i);
  return value;
}

template <typename Integer>
bool readInteger(wByteBuffer& buffer, Integer& value) {
  // Checks the bytes left before reading, so a failed read leaves the cursor where it was.
  if (buffer.size - buffer.cursor < sizeof(Integer)) return false;
  value = readLittleEndian<Integer>(buffer.data + buffer.cursor);
  buffer.cursor += sizeof(Integer);
  return true;
}

}  // namespace

wPacket wPacket::compose(std::string_view magic, uint8_t version, uint8_t type) {
  wPacket packet;
  packet.magic = magic;
  packet.version = version;
  packet.type = type;
  packet.buffer.grow(kComposeCapacity);
  packet.buffer.append(magic.data(), magic.size());
  packet.buffer.append(&version, 1);
  packet.buffer.append(&type, 1);
  // Placeholder for the total length; seal overwrites these four bytes once every entry is
  // appended.
  appendLittleEndian<uint32_t>(packet.buffer, 0xFFFFFFFF);
  return packet;
}

std::optional<wPacket> wPacket::parse(std::string_view magic, const uint8_t* bytes, uint64_t count) {
  // Rejects datagrams shorter than the magic plus version, type and length field, so the header
  // reads below stay within count.
  if (count == 0 || count < magic.size() + kHeaderExtra) return std::nullopt;
  if (std::memcmp(bytes, magic.data(), magic.size()) != 0) return std::nullopt;
  const uint32_t length = readLittleEndian<uint32_t>(bytes + magic.size() + 2);
  // Only a declared length above count is refused; reading still runs to count, not to the
  // declared length.
  if (length > count) return std::nullopt;
  wPacket packet;
  packet.magic = magic;
  packet.version = bytes[magic.size()];
  packet.type = bytes[magic.size() + 1];
  packet.length = length;
  // The packet borrows the caller's bytes without copying, so it must not be used after they are
  // freed or reused.
  packet.buffer.data = const_cast<uint8_t*>(bytes);
  packet.buffer.capacity = packet.buffer.size = count;
  // Reads start at the request id that follows the header.
  packet.buffer.cursor = magic.size() + kHeaderExtra;
  return packet;
}

void wPacket::appendInteger(uint32_t value) { appendLittleEndian(buffer, value); }
void wPacket::appendInteger(uint64_t value) { appendLittleEndian(buffer, value); }

bool wPacket::appendBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() >= kNoDigest) return false;
  // 255 marks "no digest", so an empty span writes that byte alone and a 32-byte digest writes 32
  // followed by its bytes.
  const uint8_t lengthByte = bytes.empty() ? kNoDigest : static_cast<uint8_t>(bytes.size());
  buffer.append(&lengthByte, 1);
  buffer.append(bytes.data(), bytes.size());
  return true;
}

void wPacket::seal() {
  const uint32_t size = static_cast<uint32_t>(buffer.size);
  // The length field starts right after magic, version and type; with a 2-byte magic and 100 bytes
  // in all, bytes 4 to 7 become 64 00 00 00.
  for (size_t i = 0; i < sizeof size; ++i) buffer.data[magic.size() + 2 + i] = static_cast<uint8_t>(size >> (8 * i));
}

wSocketBuffer wPacket::sealedCopy() {
  // Seals the packet itself before copying, so the copy and the packet carry the same length
  // field.
  seal();
  auto* copy = new uint8_t[buffer.size];
  std::memcpy(copy, buffer.data, buffer.size);
  return {static_cast<uint32_t>(buffer.size), copy};
}

bool wPacket::readInteger(uint32_t& value) { return ::readInteger(buffer, value); }
bool wPacket::readInteger(uint64_t& value) { return ::readInteger(buffer, value); }

bool wPacket::readByte(uint8_t& value) {
  if (remaining() < 1) return false;
  value = buffer.data[buffer.cursor++];
  return true;
}

bool wPacket::readBytes(uint64_t count, std::vector<uint8_t>& bytes) {
  if (remaining() < count) return false;
  bytes.assign(buffer.data + buffer.cursor, buffer.data + buffer.cursor + count);
  buffer.cursor += count;
  return true;
}

wHttpShare::Socket::Socket(wHttpShare& owner, uint8_t prefixLength) : share(owner), prefixLength(prefixLength) {
  // Keeps the share's count of live sockets; the destructor takes it back down.
  share.socketCount.fetch_add(1);
}

wHttpShare::Socket::~Socket() { share.socketCount.fetch_sub(1); }

void wHttpShare::Socket::onClosed() {
  share.log(u"[wHttpShare] Closed(UDP). {}", formatIPv4(localAddress().address, localAddress().port));
  // The closed socket is not reopened here; the share's own loop is woken to bind again.
  share.rebindRequested = true;
  share.signal();
}

void wHttpShare::Socket::onReceivedFrom(wIoContextReceiveFrom* context) {
  // Failed receives are dropped without handling.
  if (context->error != 0) return;
  try {
    share.onDatagram(*this, context->buffer.data, context->transferred.load(), context->source);
  } catch (...) {
    // A datagram whose handling failed is lost; the socket keeps receiving.
  }
}

void wHttpShare::Socket::sendMessage(wPacket& message, const wSockaddrIn& destination) {
  sendTo(message.sealedCopy(), true, destination, nullptr);
}

bool wHttpShare::Socket::isOnSubnet(uint32_t address) const {
  // Network byte order keeps the address's first byte first in memory, whatever the machine's order.
  uint8_t differing[4];
  const uint32_t difference = address ^ localAddress().address;
  std::memcpy(differing, &difference, sizeof differing);
  for (uint32_t bit = 0; bit < std::min<uint32_t>(prefixLength, 32); ++bit) {
    if (differing[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

void wHttpShare::onDatagram(Socket& socket, const uint8_t* bytes, uint32_t count, const wSockaddrIn& sender) {
  std::optional<wPacket> packet = wPacket::parse(magic, bytes, count);
  if (!packet) return;
  // Types other than query and answer are ignored.
  if (packet->type == kPacketQuery) answerQuery(socket, *packet, sender);
  if (packet->type == kPacketAnswer) deliverAnswer(socket, *packet, sender);
}

std::vector<wPacket> composeQueries(std::string_view magic, uint32_t requestId,
                                    std::span<const wHttpShare::FileInfo> records) {
  std::vector<wPacket> queries;
  // Whether the last packet still takes entries; it turns false once an entry pushes it past
  // kDatagramCut, so the next record starts a new datagram.
  bool open = false;
  for (const wHttpShare::FileInfo& record : records) {
    // An empty digest would end the peers' reading of the rest of its datagram.
    if (record.hash.empty() || record.hash.size() >= kNoDigest) continue;
    if (!open) {
      queries.push_back(wPacket::compose(magic, kPacketVersion, kPacketQuery));
      queries.back().appendInteger(requestId);
      open = true;
    }
    queries.back().appendBytes(record.hash);
    // A 32-byte digest adds 33 bytes, so a packet may end up to that much over the cut.
    open = queries.back().size() <= kDatagramCut;
  }
  return queries;
}

std::vector<wPacket> composeAnswers(wPacket& query, uint32_t requestId, const wHasher::DigestTable& byDigest,
                                    const wStagedSize& staged) {
  std::vector<wPacket> answers;
  // Digests already answered, so a digest repeated in the query yields one entry.
  std::set<std::vector<uint8_t>, wDigestOrder> answered;
  bool open = false;
  uint8_t length = 0;
  std::vector<uint8_t> digest;
  while (query.remaining() > 0) {
    // A malformed entry or a 255 length byte ends the whole query; the entries after it are never
    // read.
    if (!query.readByte(length) || length == kNoDigest || !query.readBytes(length, digest)) break;
    if (answered.contains(digest)) continue;
    const auto found = byDigest.find(digest);
    std::optional<uint64_t> size;
    if (found != byDigest.end() && !found->second.empty()) {
      // The size comes from the first record held under that digest.
      size = found->second.front()->size;
    } else if (staged) {
      // Only asked when the table has no record for the digest.
      size = staged(digest);
    }
    if (!size) continue;
    answered.insert(digest);
    if (!open) {
      answers.push_back(wPacket::compose(query.magic, kPacketVersion, kPacketAnswer));
      answers.back().appendInteger(requestId);
      open = true;
    }
    answers.back().appendInteger(*size);
    answers.back().appendBytes(digest);
    // Same cutting rule as composeQueries; an answer entry is 8 + 1 + digest length bytes.
    open = answers.back().size() <= kDatagramCut;
  }
  return answers;
}

void readAnswers(wPacket& answer, const std::function<void(wHttpShare::FileInfo&)>& offer) {
  uint8_t length = 0;
  while (answer.remaining() > 0) {
    wHttpShare::FileInfo record;
    // The first incomplete entry or 255 length byte ends reading; only the entries before it are
    // offered.
    if (!answer.readInteger(record.size) || !answer.readByte(length) || length == kNoDigest ||
        !answer.readBytes(length, record.hash)) {
      return;
    }
    offer(record);
  }
}

// Answers from the hasher's table as it was when the query arrived, and for files being staged from a
// listing of the staging folder a few milliseconds old at most. Only a querier of the receiving
// socket's own subnet is answered (a forged source elsewhere gets nothing), and each source only while
// its answer budget lasts.
void wHttpShare::answerQuery(Socket& socket, wPacket& query, const wSockaddrIn& sender) {
  uint32_t requestId = 0;
  if (!hasher || !socket.isOnSubnet(sender.address) || !query.readInteger(requestId)) return;
  // The snapshot is held by shared pointer, so the table stays alive while the answers are
  // composed, whatever the hasher publishes meanwhile.
  const std::shared_ptr<const wHasher::DigestTable> byDigest = hasher->digestSnapshot();
  const wStagedSize staged = [this](const std::vector<uint8_t>& digest) -> std::optional<uint64_t> {
    const std::optional<wStagedFile> file = hasher->findStaged(digest);
    if (!file) return std::nullopt;
    return file->size;
  };
  for (wPacket& answer : composeAnswers(query, requestId, *byDigest, staged)) {
    // Once the sender's budget refuses one datagram, the rest of the answers are dropped, not sent
    // later.
    if (!answerBudget.take(sender.address, answer.size(), counterMilliseconds())) return;
    socket.sendMessage(answer, sender);
  }
}

// Callbacks run under the shared lock, so that the lookup cannot end while one of them runs. Offers count
// only from the query port of a host on the receiving socket's subnet: the request id travels by
// broadcast, and an answer from anywhere else would send the updater to a host no peer would be.
void wHttpShare::deliverAnswer(Socket& socket, wPacket& answer, const wSockaddrIn& sender) {
  // The port is compared in network byte order, as it arrives in the source address.
  if (sender.port != networkOrder(kQueryPort) || !socket.isOnSubnet(sender.address)) return;
  uint32_t requestId = 0;
  if (!answer.readInteger(requestId)) return;
  std::shared_lock lock(pendingLock);
  const auto pending = pendingLookups.find(requestId);
  if (pending == pendingLookups.end()) return;
  // Each whole entry reaches the lookup's callback together with the sender, while the lock is
  // still held.
  readAnswers(answer, [&](FileInfo& offer) { pending->second(offer, &sender); });
}
