// The server against plain loopback clients: exchanges byte for byte, streamed bodies, WebSocket
// frames, and clients that misbehave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/loopback.h"
#include "tests/common/temp_dir.h"
#include "tests/http/server_fixture.h"

namespace {

using loopback::Socket;

// Owns one loopback client socket and closes it when destroyed; copying is deleted so the socket
// is closed exactly once. As a fixture member it is declared after the server, so it connects to a
// port that is already listening and closes before the server goes away.
struct Connection {
  Socket socket;
  explicit Connection(uint16_t port) : socket(loopback::connect(port)) {}
  ~Connection() { loopback::close(socket); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Builds a request head with a fixed Host header, any extra header lines, and the blank line that
// ends it. For example, get("/a") gives "GET /a HTTP/1.1\r\nHost: test\r\n\r\n".
std::string get(std::string_view target, std::string_view headers = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(headers) + "\r\n";
}

// A request of exactly size bytes, padded with a header of its own.
std::string requestOfSize(size_t size) {
  // The unpadded request is 44 bytes: 21 for the request line, 12 for Host, 9 for the empty X-Pad
  // line and 2 for the end. requestOfSize(4096) therefore adds 4052 'p' bytes, and 4097 adds 4053.
  const std::string bare = get("/hello", "X-Pad: \r\n");
  return get("/hello", "X-Pad: " + std::string(size - bare.size(), 'p') + "\r\n");
}

constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

// When key is empty the Sec-WebSocket-Key line is left out. The UpgradeWithoutKey cases rely on
// this to get a refused handshake.
std::string upgrade(std::string_view connection, std::string_view upgradeValue, std::string_view key) {
  std::string headers = "Connection: " + std::string(connection) + "\r\nUpgrade: " + std::string(upgradeValue) + "\r\n";
  if (!key.empty()) headers += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  return get("/chat", headers + "Sec-WebSocket-Version: 13\r\n");
}

// The exact answer the server gives to an upgrade carrying kRfcKey. The tests compare it byte for
// byte, so header order and spelling matter.
const std::string kSwitched =
    "HTTP/1.1 101 SwitchingProtocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "Upgrade: WebSocket\r\n\r\n";
const std::string kNotAllowed = "HTTP/1.1 405 MethodNotAllowed\r\nContent-Length: 0\r\n\r\n";

struct ExchangeCase {
  const char* name;
  std::vector<std::string> pieces;  // sent one after another
  std::string expected;             // everything the server answers
  bool serverEnds;                  // the server ends the stream after it
};

// Each ExchangeCase runs on a fresh server and connection, so one case cannot leave state behind
// for another.
class HttpServerExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(HttpServerExchange, AnswersByteForByte) {
  const ExchangeCase& exchange = GetParam();
  TestServer server;
  Connection client(server.port());
  // Pieces go out in separate sends, so the server sees them as separate reads. SplitHead, for
  // example, splits the CRLF pairs across sends.
  for (const std::string& piece : exchange.pieces) ASSERT_TRUE(loopback::sendAll(client.socket, piece));
  // When the server ends the stream, reading to the end also proves nothing follows the expected
  // bytes. On an open connection only the exact count is read, because reading to the end would
  // block.
  if (exchange.serverEnds) {
    EXPECT_EQ(receiveToEnd(client.socket), exchange.expected);
  } else {
    EXPECT_EQ(receiveExactly(client.socket, exchange.expected.size()), exchange.expected);
    // Still open: the next request is answered on the same connection.
    ASSERT_TRUE(loopback::sendAll(client.socket, get("/hello")));
    EXPECT_EQ(receiveExactly(client.socket, okResponse("hello").size()), okResponse("hello"));
  }
}

// Names come from the name field. In QueryParameters, the empty segment, the bare "z", the empty
// name and the "w=1=2" pair are all absent from the answer. "%41+b" arrives as "A b", and the
// names come back sorted. Each "\x88\x80xxxx" piece is a masked close frame with an empty payload:
// 0x88 sets FIN with the close opcode, 0x80 sets the mask bit with length 0, and four mask bytes
// follow. That is why those handshake cases end the stream.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpServerExchange,
    ::testing::Values(
        ExchangeCase{"Get", {get("/hello")}, okResponse("hello"), false},
        ExchangeCase{"HeadHasTheHeadOfGet", {"HEAD /hello HTTP/1.1\r\n\r\n"},
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
        ExchangeCase{"PostGets405AndTheConnectionStays", {"POST /hello HTTP/1.1\r\n\r\n"}, kNotAllowed, false},
        ExchangeCase{"MethodsAreCaseSensitive", {"get /hello HTTP/1.1\r\n\r\n"}, kNotAllowed, false},
        ExchangeCase{"PipelinedInOrder", {get("/hello") + get("/a?x=1") + "HEAD /lower HTTP/1.1\r\n\r\n"},
                     okResponse("hello") + okResponse("path=/a;x=1") + "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n",
                     false},
        ExchangeCase{"PipelinedBehind405", {"DELETE /x HTTP/1.1\r\n\r\n" + get("/hello")},
                     kNotAllowed + okResponse("hello"), false},
        ExchangeCase{"SplitHead", {"GE", "T /hel", "lo HTTP/1.1\r\nHost: a\r", "\n\r", "\n"}, okResponse("hello"), false},
        ExchangeCase{"LeadingEmptyLines", {"\r\n" + get("/hello")}, okResponse("hello"), false},
        ExchangeCase{"OwnContentLengthInLowerCase", {get("/lower")},
                     "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", false},
        ExchangeCase{"HeadersInCaseInsensitiveOrder", {get("/order")},
                     "HTTP/1.1 200 OK\r\nA-header: 1\r\nb-header: 2\r\nContent-Length: 1\r\nContent-Type: text/plain\r\n\r\nx",
                     false},
        ExchangeCase{"QueryParameters", {get("/a?x=1&&y=%41+b&z&=empty&w=1=2&v=")},
                     okResponse("path=/a;v=;x=1;y=A b"), false},
        ExchangeCase{"JsonBody", {get("/json")},
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: application/json\r\n\r\n{\"a\":\"\xC3\xA9\"}",
                     false},
        ExchangeCase{"NotFoundWithoutBody", {get("/missing")}, "HTTP/1.1 404 NotFound\r\nContent-Length: 0\r\n\r\n",
                     false},
        ExchangeCase{"HeadOfExactlyTheLimit", {requestOfSize(4096)}, okResponse("hello"), false},
        ExchangeCase{"HeadOverTheLimit", {requestOfSize(4097)}, "", true},
        ExchangeCase{"HeadWithoutEndOverTheLimit", {std::string(5000, 'a')}, "", true},
        ExchangeCase{"ConnectionCloseInAnyCase", {get("/hello", "Connection: cLoSe\r\n")}, okResponse("hello"), true},
        ExchangeCase{"RequestLineOfTwoParts", {"GET /hello\r\n\r\n"}, "", true},
        ExchangeCase{"Garbage", {std::string("\x00\xFF\xFE\x01 junk\r\n\r\n", 13)}, "", true},
        // The body is not read, so it must not be taken for a request of its own.
        ExchangeCase{"BodyIsNotTakenForARequest", {"POST / HTTP/1.1\r\nContent-Length: 25\r\n\r\n" + get("/hello")},
                     kNotAllowed, true},
        ExchangeCase{"Rfc6455Handshake",
                     {"GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\n"
                      "Sec-WebSocket-Protocol: chat, superchat\r\nSec-WebSocket-Version: 13\r\n\r\n",
                      "\x88\x80xxxx"},
                     kSwitched, true},
        ExchangeCase{"UpgradeAmongOtherTokens", {upgrade("keep-alive, Upgrade", "websocket", kRfcKey), "\x88\x80xxxx"},
                     kSwitched, true},
        ExchangeCase{"UpgradeSpelledInLowerCaseIsARequest", {upgrade("keep-alive, upgrade", "websocket", kRfcKey)},
                     okResponse("path=/chat"), false},
        ExchangeCase{"UpgradeWithoutKey", {upgrade("Upgrade", "WebSocket", "")}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds one client frame, masked as a client must mask. The first byte carries FIN and the
// opcode, for example 0x89 ping, 0x8A pong, 0x82 binary, or 0x01 text without FIN. Payloads under
// 126 bytes put their length in the second byte. Longer ones put 126 there and a two-byte
// big-endian length after it: 300 gives 0x01 0x2C, and 5000 gives 0x13 0x88.
std::string maskedFrame(uint8_t first, std::string_view payload) {
  const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  std::string frame(1, static_cast<char>(first));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  frame.append(key, 4);
  // Each payload byte is XORed with the key byte at its position modulo 4, so the server must
  // apply the same key to recover it.
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

class HttpServerWebSocket : public ::testing::Test {
protected:
  // Every test here starts on a connection the handshake has already switched to WebSocket. A
  // wrong handshake answer fails the setup before any frame is sent.
  void SetUp() override {
    ASSERT_TRUE(loopback::sendAll(client_.socket, upgrade("Upgrade", "websocket", kRfcKey)));
    ASSERT_EQ(receiveExactly(client_.socket, kSwitched.size()), kSwitched);
  }

  TestServer server_;
  // Declared after server_ so the port exists when it connects.
  Connection client_{server_.port()};
};

TEST_F(HttpServerWebSocket, MaskedTextFrameOfTheRfcIsDeliveredUnmasked) {
  // Eleven bytes: 0x81 is FIN with the text opcode, 0x85 is the mask bit with length 5, then four
  // key bytes and five masked payload bytes.
  const std::string rfcFrame("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  ASSERT_TRUE(loopback::sendAll(client_.socket, rfcFrame));
  // The echo comes back unmasked: 0x81, length 5 without the mask bit, and the plain text, 2 + 5 =
  // 7 bytes.
  EXPECT_EQ(receiveExactly(client_.socket, 7), std::string("\x81\x05Hello", 7));
  ASSERT_TRUE(server_.waitFor([&] { return server_.frames.size() == 1; }));
  EXPECT_TRUE(server_.frames[0].isText);
  EXPECT_EQ(server_.frames[0].payload, "Hello");
}

TEST_F(HttpServerWebSocket, ControlFramesAreDroppedAndLaterFramesStillArrive) {
  const std::string binary(300, '\x5a');
  // A ping and a pong, then a binary frame with a 16-bit length, all in one send.
  ASSERT_TRUE(loopback::sendAll(client_.socket, maskedFrame(0x89, "ping") + maskedFrame(0x8A, "") +
                                                    maskedFrame(0x82, binary)));
  const std::string echo = receiveExactly(client_.socket, 4 + binary.size());
  // The 300-byte echo has a 4-byte header: 0x82 for FIN and binary, 0x7E (126) to announce a
  // 16-bit length, then 0x012C, which is 300. The ping and pong produce no echo and no recorded
  // frame.
  EXPECT_EQ(echo.substr(0, 4), "\x82\x7E\x01\x2C");
  EXPECT_EQ(echo.substr(4), binary);
  ASSERT_TRUE(server_.waitFor([&] { return server_.frames.size() == 1; }));
  EXPECT_FALSE(server_.frames[0].isText);
}

TEST_F(HttpServerWebSocket, FragmentedFrameClosesTheConnection) {
  // Opcode 0x01 without the FIN bit starts a fragmented message. The server closes instead of
  // delivering it, so no frame is recorded.
  ASSERT_TRUE(loopback::sendAll(client_.socket, maskedFrame(0x01, "part")));
  EXPECT_EQ(receiveToEnd(client_.socket), "");
  ASSERT_TRUE(server_.waitFor([&] { return server_.closed == 1; }));
  EXPECT_TRUE(server_.frames.empty());
}

TEST_F(HttpServerWebSocket, FrameOverTheRequestLimitClosesTheConnection) {
  // A 5000-byte payload exceeds the 4096-byte request size, so the connection is closed and
  // nothing is echoed.
  ASSERT_TRUE(loopback::sendAll(client_.socket, maskedFrame(0x82, std::string(5000, 'b'))));
  EXPECT_EQ(receiveToEnd(client_.socket), "");
  EXPECT_TRUE(server_.frames.empty());
}

TEST(HttpServerStream, BodyComesInTheHandlersChunksAndHeadSendsNone) {
  TestServer server;
  Connection client(server.port());
  ASSERT_TRUE(loopback::sendAll(client.socket, get("/stream?size=200000&chunk=65536")));
  const std::string head = receiveHead(client.socket);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_EQ(receiveExactly(client.socket, 200000), streamBytes(0, 200000));
  // With 65536-byte chunks, a 200000-byte body takes handler calls at offsets 0, 65536, 131072 and
  // 196608, plus a last call at 200000, which makes five.
  ASSERT_TRUE(server.waitFor([&] { return server.streamOffsets.size() == 5; }));
  EXPECT_EQ(server.streamOffsets, (std::vector<uint64_t>{0, 65536, 131072, 196608, 200000}));

  ASSERT_TRUE(loopback::sendAll(client.socket, "HEAD /stream?size=200000&chunk=65536 HTTP/1.1\r\n\r\n" + get("/hello")));
  EXPECT_EQ(receiveHead(client.socket), head);
  EXPECT_EQ(receiveExactly(client.socket, okResponse("hello").size()), okResponse("hello"));
  std::lock_guard<std::mutex> lock(server.waitLock());
  // The HEAD request adds exactly one more handler call, for the head only, and no body bytes. The
  // /hello answer arrives directly after that head.
  EXPECT_EQ(server.streamOffsets.size(), 6u);
}

// A body whose bytes are still being made: the head goes out at once, each byte once it exists, and
// meanwhile the handler is asked again now and then rather than holding a thread, so a request on the
// same connection behind it waits its turn while other connections are served.
TEST(HttpServerStream, ResponseWaitingForItsBytesSendsThemAsTheyCome) {
  TestServer server;
  Connection client(server.port());
  Connection other(server.port());
  ASSERT_TRUE(loopback::sendAll(client.socket, get("/later?size=10000") + get("/hello")));
  EXPECT_EQ(receiveHead(client.socket), "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n");
  // At least three handler calls while no byte is ready show the response is polled rather than
  // waited on. Meanwhile the other connection is still answered.
  ASSERT_TRUE(server.waitFor([&] { return server.laterCalls >= 3; }));

  ASSERT_TRUE(loopback::sendAll(other.socket, get("/hello")));
  EXPECT_EQ(receiveExactly(other.socket, okResponse("hello").size()), okResponse("hello"));

  for (const uint64_t ready : {1000, 6000, 10000}) {
    const uint64_t before = [&] {
      std::lock_guard<std::mutex> lock(server.waitLock());
      // laterReady is exchanged under the server's wait lock because the handler reads it on the
      // server side. The old value gives the start of the bytes newly allowed.
      return std::exchange(server.laterReady, ready);
    }();
    // Each step expects exactly the bytes between the old and new marks. For example, raising the
    // mark from 1000 to 6000 yields the 5000 stream bytes that start at offset 1000.
    EXPECT_EQ(receiveExactly(client.socket, ready - before), streamBytes(before, ready - before));
  }
  EXPECT_EQ(receiveExactly(client.socket, okResponse("hello").size()), okResponse("hello"));
}

// The way a file is served: opened on the first call, attached to the request, read part by part at
// the offset of each call.
class HttpServerFile : public ::testing::Test {
protected:
  // Serves size bytes from a file as /file.
  std::string serve(size_t size) {
    const std::string content = streamBytes(3, size);
    // The file is written and its path set before any request is sent, so the first call for /file
    // finds it.
    server_.servedFile = folder_.write(u"served.bin", content).u16string();
    return content;
  }

  TempDir folder_;
  TestServer server_;
  // Member order builds folder, server, then client, and destroys them in reverse, so the client
  // disconnects before the server stops and the folder goes.
  Connection client_{server_.port()};
};

TEST_F(HttpServerFile, AttachedFileIsServedPartByPart) {
  const std::string content = serve(200000);
  ASSERT_TRUE(loopback::sendAll(client_.socket, get("/file")));
  EXPECT_EQ(receiveHead(client_.socket), "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_TRUE(receiveExactly(client_.socket, content.size()) == content);
  ASSERT_TRUE(server_.waitFor([&] { return server_.fileOffsets.size() == 5; }));
  // Reading the 200000-byte file part by part gives the same offsets as the streamed body: four
  // 65536-byte steps and a last call at 200000.
  EXPECT_EQ(server_.fileOffsets, (std::vector<uint64_t>{0, 65536, 131072, 196608, 200000}));
}

// Small bodies one after another on one connection: each arrives whole, head and body together.
TEST_F(HttpServerFile, KeepAliveCarriesManySmallFiles) {
  const std::string expected = okResponse(serve(1024));
  // A thousand requests run strictly one after another, each answer read in full before the next
  // send. Any leftover or missing byte from one response would break the comparison on a later
  // round.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(loopback::sendAll(client_.socket, get("/file")));
    ASSERT_EQ(receiveExactly(client_.socket, expected.size()), expected) << i;
  }
}

TEST(HttpServerStream, PipelinedRequestWaitsForTheWholeStreamedBody) {
  TestServer server;
  Connection client(server.port());
  // Streaming 1000000 bytes in 4000-byte chunks takes 250 chunks. The pipelined /hello answer must
  // come only after the last of them, never interleaved.
  ASSERT_TRUE(loopback::sendAll(client.socket, get("/stream?size=1000000&chunk=4000") + get("/hello")));
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + streamBytes(0, 1000000) +
                               okResponse("hello");
  EXPECT_EQ(receiveExactly(client.socket, expected.size()), expected);
}

// ---- clients that misbehave; a well-behaved client on its own connection is served throughout.

// Every connection of these tests comes from 127.0.0.1: the limit per source is lifted so that what is
// tested is the server's own handling of each kind of client.
wHttpServerLimits oneSourceMayHoldAll() {
  wHttpServerLimits limits;
  limits.connectionsPerSource = 100000;
  return limits;
}

class HttpServerBadClients : public ::testing::Test {
protected:
  // Checks that the well-behaved connection is still answered promptly while the misbehaving
  // client is active.
  void expectServed() {
    ASSERT_TRUE(loopback::sendAll(good_.socket, get("/hello")));
    EXPECT_EQ(receiveExactly(good_.socket, okResponse("hello").size()), okResponse("hello"));
  }

  TestServer server_{0, 0, oneSourceMayHoldAll()};
  Connection good_{server_.port()};
};

TEST_F(HttpServerBadClients, SlowSenderIsAnsweredWhileOthersAreServed) {
  Connection slow(server_.port());
  const std::string request = get("/hello");
  for (size_t i = 0; i < request.size(); ++i) {
    ASSERT_TRUE(loopback::sendAll(slow.socket, request.substr(i, 1)));
    // On every eighth byte of the slow request, the good client must already be answered. A server
    // that waited for the whole slow head would fail here.
    if (i % 8 == 0) expectServed();
  }
  EXPECT_EQ(receiveExactly(slow.socket, okResponse("hello").size()), okResponse("hello"));
}

// Requests keep coming, each batch only once the server has answered the ones before, but no answer
// is ever read. The server answers one request at a time, so once its answers can no longer be sent
// it stops taking requests (instead of holding ever more answers), and closes the connection when the
// requests left waiting exceed the limit.
TEST_F(HttpServerBadClients, ClientThatNeverReadsStallsItsConnectionOnly) {
  Connection flood(server_.port());
  std::string batch;
  int perBatch = 0;
  // Each HEAD request is 24 bytes, and requests are added while the batch is below 4056 bytes.
  // That gives 169 requests and 4056 bytes, just under the 4096-byte request limit.
  for (; batch.size() + 40 < 4096; ++perBatch) batch += "HEAD /wide HTTP/1.1\r\n\r\n";
  // 200 batches would be over 100 MB of answers, far beyond what the sockets hold.
  int batches = 0;
  bool stalled = false;
  for (; batches < 200 && !stalled; ++batches) {
    ASSERT_TRUE(loopback::sendAll(flood.socket, batch));
    // After batch n (counting from 0) is fully handled, the server has counted (n + 1) × 169
    // requests. Five seconds without reaching that count marks the connection as stalled.
    const int expected = (batches + 1) * perBatch;
    stalled = !server_.waitForWithin(std::chrono::seconds(5), [&] { return server_.requests >= expected; });
  }
  EXPECT_TRUE(stalled);
  expectServed();
  // Two more batches, 8112 bytes, left waiting on the stalled connection exceed the 4096-byte
  // limit, so the server closes it. The good client is still served afterwards.
  ASSERT_TRUE(loopback::sendAll(flood.socket, batch + batch));
  EXPECT_TRUE(server_.waitFor([&] { return server_.closed == 1; }));
  expectServed();
}

TEST_F(HttpServerBadClients, UnreadHugeBodyHoldsOneChunkAndOthersAreServed) {
  {
    Connection reader(server_.port());
    // A body of 10^12 bytes can never finish, so only the client leaving the block, which closes
    // the socket, can end this connection.
    ASSERT_TRUE(loopback::sendAll(reader.socket, get("/stream?size=1000000000000&chunk=65536")));
    ASSERT_TRUE(server_.waitFor([&] { return server_.streamOffsets.size() >= 2; }));
    expectServed();
  }
  // Gone without reading: the send under way fails and the connection closes.
  EXPECT_TRUE(server_.waitFor([&] { return server_.closed == 1; }));
}

TEST_F(HttpServerBadClients, ThousandIdleConnectionsDoNotStopService) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Connection>(server_.port()));
  // 1001 connections: the 1000 idle ones plus the good client made by the fixture.
  ASSERT_TRUE(server_.waitFor([&] { return server_.connected == 1001; }));
  expectServed();
  Connection late(server_.port());
  ASSERT_TRUE(loopback::sendAll(late.socket, get("/hello")));
  EXPECT_EQ(receiveExactly(late.socket, okResponse("hello").size()), okResponse("hello"));
  // Destroying the idle connections closes all 1000 sockets. The count of closed connections must
  // reach 1000 while the good client stays open.
  idle.clear();
  ASSERT_TRUE(server_.waitFor([&] { return server_.closed == 1000; }));
  expectServed();
}

TEST_F(HttpServerBadClients, EachKindOfFailureStaysOnItsConnection) {
  // Each entry must make the server close with no answer: an unended head over the limit, a
  // request line of two parts, bytes that are not an HTTP request, and an upgrade without a key.
  const std::vector<std::string> failures = {std::string(5000, 'x'), "GET /\r\n\r\n", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9),
                                             upgrade("Upgrade", "websocket", "")};
  for (const std::string& failure : failures) {
    Connection bad(server_.port());
    ASSERT_TRUE(loopback::sendAll(bad.socket, failure));
    EXPECT_EQ(receiveToEnd(bad.socket), "");
    expectServed();
  }
}

// ---- the sweep: on a timer of its own, so no other connection needs to come or go

TEST(HttpServerSweep, ClosesConnectionsWhoseHeadIsLateOrThatStayIdle) {
  const struct {
    const char* name;
    uint32_t headMilliseconds;
    uint32_t idleMilliseconds;
    std::string sent;
    std::string answered;
  } cases[] = {
      {"nothing sent", 200, 600000, "", ""},
      {"a head that never ends", 200, 600000, "GET /hello HTTP/1.1\r\nHost: test\r\n", ""},
      {"answered, then no next head", 200, 600000, get("/hello"), okResponse("hello")},
      {"answered, then idle", 600000, 200, get("/hello"), okResponse("hello")},
  };
  for (const auto& test : cases) {
    wHttpServerLimits limits;
    limits.headMilliseconds = test.headMilliseconds;
    limits.sweepMilliseconds = 50;
    TestServer server(0, test.idleMilliseconds, limits);
    Connection client(server.port());
    ASSERT_TRUE(loopback::sendAll(client.socket, test.sent)) << test.name;
    // Every case expects exactly one closed connection, and the client reads only the answer
    // listed, if any, before the end.
    EXPECT_TRUE(server.waitFor([&] { return server.closed == 1; })) << test.name;
    EXPECT_EQ(receiveToEnd(client.socket), test.answered) << test.name;
  }
}

TEST(HttpServerSweep, AHeadTrickledWithinTheDeadlineIsAnswered) {
  wHttpServerLimits limits;
  limits.headMilliseconds = 60000;
  limits.sweepMilliseconds = 10;
  TestServer server(0, 0, limits);
  Connection client(server.port());
  // The 44-byte head arrives one byte every 2 ms or more, so it spans many 10 ms sweeps but stays
  // well inside the 60000 ms head deadline.
  for (const char byte : get("/hello")) {
    ASSERT_TRUE(loopback::sendAll(client.socket, std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(receiveExactly(client.socket, okResponse("hello").size()), okResponse("hello"));
}

// ---- lifetime

TEST(HttpServerIdle, IdleConnectionIsClosedWhenAnotherComesOrGoes) {
  // Idle time of 50 ms. The connection is closed when another connection arrives or leaves, which
  // the 10 ms knocks keep providing.
  TestServer server(0, 50);
  Connection idle(server.port());
  std::atomic<bool> ended = false;
  std::thread watcher([&] {
    // receiveToEnd returns once the server closes the idle socket, which stops the knocking loop.
    receiveToEnd(idle.socket);
    ended = true;
  });
  // Caps the knocking at one minute so a server that never closes the idle socket fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    loopback::knock(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  watcher.join();
  EXPECT_TRUE(ended);
}

TEST(HttpServerLifetime, StopClosesEveryConnectionAndReportsOnce) {
  TestServer server;
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Connection>(server.port()));
  ASSERT_TRUE(server.waitFor([&] { return server.connected == 5; }));
  const uint16_t port = server.port();
  // After stop the port reads 0 and no connection is left. The stopped report comes once, and each
  // of the five connections is counted closed exactly once.
  server.stop();
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.connectionCount(), 0u);
  {
    std::lock_guard<std::mutex> lock(server.waitLock());
    EXPECT_TRUE(server.stopped);
    EXPECT_EQ(server.closed, 5);
  }
  // Each client reads an immediate end with no bytes. The final knock fails because nothing
  // listens on the old port any more.
  for (const auto& client : clients) EXPECT_EQ(receiveToEnd(client->socket), "");
  EXPECT_FALSE(loopback::knock(port));
}

}  // namespace
