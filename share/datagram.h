#pragma once
// The discovery datagrams: an 8-byte header (magic, version, type, little-endian total length), a
// request id, then entries. A query entry is a length byte and a digest; an answer entry is a 64-bit
// size, a length byte and a digest. A length byte of 255 stands for no digest.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/byte_buffer.h"
#include "net/socket.h"
#include "share/hasher.h"
#include "share/share.h"

constexpr uint8_t kPacketVersion = 1;
constexpr uint8_t kPacketQuery = 1;
constexpr uint8_t kPacketAnswer = 2;
constexpr uint8_t kNoDigest = 255;
// A datagram grows past this many bytes by at most one entry before it is sent.
constexpr uint64_t kDatagramCut = 1200;

class wPacket {
public:
  // A message holding the header, its length field all ones until sealed; the cursor after the header.
  static wPacket compose(std::string_view magic, uint8_t version, uint8_t type);
  // A message reading the received bytes, or nothing when they are too short, carry another magic or
  // declare more bytes than were received. Reading runs to the bytes received; the view does not own
  // them.
  static std::optional<wPacket> parse(std::string_view magic, const uint8_t* bytes, uint64_t count);

  void appendInteger(uint32_t value);
  void appendInteger(uint64_t value);
  // A length byte and the bytes (255 alone for no bytes); false, writing nothing, for 255 bytes or more.
  bool appendBytes(std::span<const uint8_t> bytes);
  // Writes the message's size into its length field.
  void seal();
  // A sealed copy of the message's bytes in storage of its own (new uint8_t[]), for a send to own.
  wSocketBuffer sealedCopy();

  uint64_t remaining() const { return buffer.size - buffer.cursor; }
  // Each returns false, reading nothing, when too few bytes remain.
  bool readInteger(uint32_t& value);
  bool readInteger(uint64_t& value);
  bool readByte(uint8_t& value);
  bool readBytes(uint64_t count, std::vector<uint8_t>& bytes);

  uint64_t size() const { return buffer.size; }
  const uint8_t* data() const { return buffer.data; }

  wByteBuffer buffer;
  std::string_view magic;
  uint8_t version = 0;
  uint8_t type = 0;
  uint32_t length = 0;
};

// The query datagrams for the records, in order, each cut after the entry that takes it past
// kDatagramCut. Records whose digest cannot be matched (empty, or too long to write) are left out.
std::vector<wPacket> composeQueries(std::string_view magic, uint32_t requestId,
                                    std::span<const wHttpShare::FileInfo> records);
// The size of a file being staged of that digest, asked for a digest that is not held.
using wStagedSize = std::function<std::optional<uint64_t>(const std::vector<uint8_t>& digest)>;
// The answer datagrams to a query whose cursor stands at its entries: the size and digest of every
// queried digest found in byDigest, or else staged, each digest once however often the query repeats
// it, cut like queries. None when nothing is held.
std::vector<wPacket> composeAnswers(wPacket& query, uint32_t requestId, const wHasher::DigestTable& byDigest,
                                    const wStagedSize& staged = {});
// Reads the entries of an answer whose cursor stands at its entries, calling offer for each whole one.
void readAnswers(wPacket& answer, const std::function<void(wHttpShare::FileInfo&)>& offer);

// One UDP socket of the service, bound on one local address.
class wHttpShare::Socket : public wSocket {
public:
  // prefixLength: that of the local address, which tells the hosts of its subnet.
  explicit Socket(wHttpShare& owner, uint8_t prefixLength = 32);
  ~Socket() override;

  void onClosed() override;
  void onReceivedFrom(wIoContextReceiveFrom* context) override;
  // Sends a sealed copy of message to destination; the outcome is not looked at.
  void sendMessage(wPacket& message, const wSockaddrIn& destination);
  // Whether the address (network byte order) is on the subnet of the socket's local address.
  bool isOnSubnet(uint32_t address) const;

  wHttpShare& share;
  uint8_t prefixLength;
};
