// wSocket against real peers on loopback: a listening socket with its connections, and datagram sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/networking.h"
#include "net/socket.h"
#include "support/event.h"
#include "tests/net/net_test.h"

namespace {

uint16_t hostPort(const wSockaddrIn& address) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.port);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t networkAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

const uint32_t kLoopback = networkAddress(127, 0, 0, 1);

wSockaddrIn loopbackPort(uint16_t port) {
  wSockaddrIn address;
  address.address = kLoopback;
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  std::memcpy(&address.port, bytes, sizeof bytes);
  return address;
}

// A buffer whose memory passes to the socket.
wSocketBuffer ownedCopy(std::string_view bytes) {
  auto* data = new uint8_t[bytes.size()];
  std::memcpy(data, bytes.data(), bytes.size());
  return {static_cast<uint32_t>(bytes.size()), data};
}

std::string text(const uint8_t* data, uint64_t size) { return {reinterpret_cast<const char*>(data), size}; }

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

std::string receiveExactly(TestStream& client, size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    const std::string part = client.receive(size - bytes.size());
    if (part.empty()) break;
    bytes += part;
  }
  return bytes;
}

// A socket whose hooks run a test's reactions and notice when two of them overlap.
class TestSocket : public wSocket {
public:
  std::function<void(TestSocket&, const std::string& bytes)> onBytes;  // new stream bytes, taken out
  std::function<void(wIoContextReceiveFrom*)> onDatagram;
  std::function<void()> onClosedCall;
  std::function<void(const std::string& hook)> trace;  // every call of onConnected, onReceived and onClosed

  wEvent connected, endOfStream, closed;
  uint32_t connectedError = ~0u;
  bool connectedAsAccepted = false;
  uint32_t lastReceiveError = ~0u;
  std::atomic<int> overlaps{0};

  void onConnected(uint32_t error, bool accepted) override {
    const Inside inside(*this);
    record("connected " + std::to_string(error));
    connectedError = error;
    connectedAsAccepted = accepted;
    connected.set();
  }

  void onReceived(uint32_t error) override {
    const Inside inside(*this);
    lastReceiveError = error;
    wByteBuffer& buffer = receiveBuffer();
    const std::string bytes = error == 0 ? text(buffer.data + buffer.cursor, buffer.size - buffer.cursor) : "";
    record(error == 0 ? "received " + bytes : "receive error " + std::to_string(error));
    buffer.cursor = buffer.size;
    buffer.compact();
    if (!bytes.empty() && onBytes) onBytes(*this, bytes);
    if (error == 0 && bytes.empty()) endOfStream.set();
  }

  void onReceivedFrom(wIoContextReceiveFrom* context) override {
    if (onDatagram) onDatagram(context);
  }

  void onClosed() override {
    const Inside inside(*this);
    record("closed");
    if (onClosedCall) onClosedCall();
    closed.set();
  }

  // Marks a hook (or a send callback) of this socket as running.
  class Inside {
  public:
    explicit Inside(TestSocket& socket) : socket_(socket) {
      if (socket_.inside_.fetch_add(1) != 0) socket_.overlaps.fetch_add(1);
    }
    ~Inside() { socket_.inside_.fetch_sub(1); }

  private:
    TestSocket& socket_;
  };

private:
  void record(const std::string& hook) {
    if (trace) trace(hook);
  }

  std::atomic<int> inside_{0};
};

// A listening socket that keeps the connections it makes.
class Listener {
public:
  std::function<void(TestSocket&)> prepare;  // sets up each new connection

  int32_t start() {
    socket = std::make_shared<TestSocket>();
    return socket->startListening(0, [this] {
      auto connection = std::make_shared<TestSocket>();
      if (prepare) prepare(*connection);
      std::lock_guard<std::mutex> lock(lock_);
      connections_.push_back(connection);
      accepted_.set();
      return connection;
    });
  }

  uint16_t port() const { return hostPort(socket->localAddress()); }

  // The index-th connection, once it has been accepted; null after kPatience.
  std::shared_ptr<TestSocket> connection(size_t index) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (connections_.size() > index) return connections_[index];
        accepted_.reset();
      }
      if (!accepted_.waitFor(kPatience)) return nullptr;
    }
  }

  // Closes the listening socket and lets go of everything.
  void stop() {
    socket->close();
    socket->closed.waitFor(kPatience);
    socket.reset();
    std::lock_guard<std::mutex> lock(lock_);
    connections_.clear();
  }

  std::shared_ptr<TestSocket> socket;

private:
  std::mutex lock_;
  wEvent accepted_;
  std::vector<std::shared_ptr<TestSocket>> connections_;
};

TEST(StreamSocket, ServesAClientUntilItStopsSending) {
  std::atomic<int> closedCalls{0};
  Listener listener;
  listener.prepare = [&](TestSocket& connection) {
    connection.onBytes = [](TestSocket& self, const std::string& bytes) {
      if (bytes == "ping") self.send(ownedCopy("pong"), true, nullptr);
    };
    connection.onClosedCall = [&] { ++closedCalls; };
  };
  ASSERT_EQ(listener.start(), 0);
  ASSERT_NE(listener.port(), 0);

  TestStream client(listener.port());
  ASSERT_TRUE(client.connected());
  std::shared_ptr<TestSocket> connection = listener.connection(0);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->connected.waitFor(kPatience));
  EXPECT_EQ(connection->connectedError, 0u);
  EXPECT_TRUE(connection->connectedAsAccepted);
  EXPECT_EQ(formatIPv4(connection->localAddress().address, connection->localAddress().port),
            formatIPv4(kLoopback, loopbackPort(listener.port()).port));
  EXPECT_EQ(formatIPv4(connection->remoteAddress().address, connection->remoteAddress().port),
            formatIPv4(kLoopback, loopbackPort(client.localPort()).port));

  ASSERT_TRUE(client.send("ping"));
  EXPECT_EQ(receiveExactly(client, 4), "pong");

  // The peer finishes sending: the connection sees no new data, ends its own side and closes.
  client.shutdownSending();
  EXPECT_EQ(client.receiveUntilEnd(), "");
  ASSERT_TRUE(connection->endOfStream.waitFor(kPatience));
  EXPECT_EQ(connection->lastReceiveError, 0u);
  ASSERT_TRUE(connection->closed.waitFor(kPatience));
  EXPECT_EQ(connection->overlaps.load(), 0);

  connection.reset();
  listener.stop();
  ASSERT_TRUE(waitForLiveSockets());
  EXPECT_EQ(closedCalls.load(), 1);
}

TEST(StreamSocket, AcceptsMoreConnectionsThanOutstandingAccepts) {
  Listener listener;
  ASSERT_EQ(listener.start(), 0);
  std::vector<std::unique_ptr<TestStream>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<TestStream>(listener.port()));

  std::set<uint16_t> remotePorts;
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::shared_ptr<TestSocket> connection = listener.connection(i);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->connected.waitFor(kPatience));
    remotePorts.insert(hostPort(connection->remoteAddress()));
  }
  std::set<uint16_t> clientPorts;
  for (const auto& client : clients) clientPorts.insert(client->localPort());
  EXPECT_EQ(remotePorts, clientPorts);

  clients.clear();
  listener.stop();
  EXPECT_TRUE(waitForLiveSockets());
}

// A listener that finds no descriptor for a waiting connection keeps listening (it used to close for
// good, so one client holding many connections took the server off the network), and accepts the
// connection once descriptors are given back.
TEST(StreamSocket, KeepsListeningWhileDescriptorsRunOut) {
  Listener listener;
  ASSERT_EQ(listener.start(), 0);
  DescriptorsTaken descriptors(1);
  if (!descriptors.taken()) {
    listener.stop();
    GTEST_SKIP() << "descriptors have no limit here";
  }
  {
    TestStream client(listener.port());  // takes the last descriptor: none is left for the accept
    ASSERT_TRUE(client.connected());
    EXPECT_FALSE(listener.socket->closed.waitFor(500));
    descriptors.giveBack();
    const std::shared_ptr<TestSocket> connection = listener.connection(0);
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->connected.waitFor(kPatience));
  }
  listener.stop();
  EXPECT_TRUE(waitForLiveSockets());
}

// Receives of a connection reach onReceived in stream order, and none of its hooks or send callbacks
// run at the same time, although many workers handle its completions. (Two sends that complete
// together may be handled in either order: the order is the one in which workers dequeued them.)
TEST(StreamSocket, HandlesOneConnectionsCompletionsOneAtATime) {
  constexpr size_t kTotal = 1 << 21;
  std::string receivedByServer;
  std::atomic<int> sendsCompleted{0};
  std::atomic<int> failedSends{0};
  Listener listener;
  listener.prepare = [&](TestSocket& connection) {
    connection.onBytes = [&](TestSocket& self, const std::string& bytes) {
      receivedByServer += bytes;
      self.send(ownedCopy(bytes), true, [&, socket = &self](wIoContextSend* context) {
        const TestSocket::Inside inside(*socket);
        if (context->error != 0 || context->transferred.load() != context->expected) ++failedSends;
        ++sendsCompleted;
      });
    };
  };
  ASSERT_EQ(listener.start(), 0);
  TestStream client(listener.port());
  ASSERT_TRUE(client.connected());

  const std::string sent = pattern(kTotal);
  std::thread writer([&] {
    for (size_t offset = 0; offset < sent.size(); offset += 1000) client.send(std::string_view(sent).substr(offset, 1000));
  });
  const std::string echoed = receiveExactly(client, kTotal);
  writer.join();
  EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";

  client.shutdownSending();
  EXPECT_EQ(client.receiveUntilEnd(), "");
  std::shared_ptr<TestSocket> connection = listener.connection(0);
  ASSERT_TRUE(connection->closed.waitFor(kPatience));
  EXPECT_TRUE(receivedByServer == sent) << "the server's receives differ from what was sent";
  EXPECT_EQ(connection->overlaps.load(), 0);
  EXPECT_GT(sendsCompleted.load(), 1);
  EXPECT_EQ(failedSends.load(), 0);
  connection.reset();
  listener.stop();
  EXPECT_TRUE(waitForLiveSockets());
}

TEST(StreamSocket, SecondCloseRequestAndLateSendsChangeNothing) {
  std::atomic<int> closedCalls{0};
  Listener listener;
  listener.prepare = [&](TestSocket& connection) { connection.onClosedCall = [&] { ++closedCalls; }; };
  ASSERT_EQ(listener.start(), 0);
  TestStream client(listener.port());
  std::shared_ptr<TestSocket> connection = listener.connection(0);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->connected.waitFor(kPatience));

  connection->close();
  connection->close();
  ASSERT_TRUE(connection->closed.waitFor(kPatience));
  EXPECT_EQ(client.receiveUntilEnd(), "");

  // A send on the closed socket fails at once and still completes on a worker.
  wEvent sendDone;
  uint32_t sendError = 0;
  std::thread::id sendThread;
  connection->send(ownedCopy("late"), true, [&](wIoContextSend* context) {
    sendError = context->error;
    sendThread = std::this_thread::get_id();
    sendDone.set();
  });
  ASSERT_TRUE(sendDone.waitFor(kPatience));
  EXPECT_NE(sendError, 0u);
  EXPECT_NE(sendThread, std::this_thread::get_id());

  connection.reset();
  listener.stop();
  ASSERT_TRUE(waitForLiveSockets());
  EXPECT_EQ(closedCalls.load(), 1);
}

// Keeps workers inside handlers of their own until released.
class BusyWorkers {
public:
  ~BusyWorkers() { release(); }

  // Makes every worker busy but one, which is then the only one to take what completes next (a worker
  // that makes every worker busy starts another, so one is always left). False if a handler never ran.
  bool leaveOneIdle() {
    for (;;) {
      if (!othersIdle()) return false;
      if (CompletionPort.threadCount.load() - static_cast<int64_t>(blockers_.size()) == 1) return true;
      blockers_.push_back(std::make_unique<Blocker>());
      blockers_.back()->released = &released_;
      postCompletion(block, blockers_.back().get());
      if (!blockers_.back()->running.waitFor(kPatience)) return false;
    }
  }

  void release() {
    released_.set();
    for (const auto& blocker : blockers_) blocker->finished.waitFor(kPatience);
    blockers_.clear();
  }

private:
  // Waits until no worker but the blockers is inside a handler (one may still be finishing the
  // completion that a test has just seen).
  bool othersIdle() const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
    while (CompletionPort.busyCount.load() != static_cast<int32_t>(blockers_.size())) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  struct Blocker : wIoContext {
    wEvent* released = nullptr;
    wEvent running, finished;
  };

  static void block(wIoContext* context) {
    auto* blocker = static_cast<Blocker*>(context);
    blocker->running.set();
    blocker->released->waitFor(kPatience);
    blocker->finished.set();
  }

  wEvent released_;
  std::vector<std::unique_ptr<Blocker>> blockers_;
};

// A completion of no socket that tells when a worker has handled it.
struct Marker : wIoContext {
  wEvent handled;
  static void handle(wIoContext* context) { static_cast<Marker*>(context)->handled.set(); }
};

// The worker that takes a receive may be held up before it handles it (here: while it starts another
// worker, every worker being busy), and a close posted afterwards may go to another worker meanwhile.
// The close still comes after the receive: the connection sees the bytes sent, then onClosed, and
// nothing after it.
TEST(StreamSocket, CloseWaitsForAReceiveDequeuedBeforeIt) {
  std::mutex traceLock;
  std::vector<std::string> hooks;
  Listener listener;
  listener.prepare = [&](TestSocket& connection) {
    connection.trace = [&](const std::string& hook) {
      std::lock_guard<std::mutex> lock(traceLock);
      hooks.push_back(hook);
    };
  };
  ASSERT_EQ(listener.start(), 0);
  TestStream client(listener.port());
  std::shared_ptr<TestSocket> connection = listener.connection(0);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->connected.waitFor(kPatience));

  BusyWorkers busy;
  ASSERT_TRUE(busy.leaveOneIdle());
  {
    HeldWorkerStart held;
    ASSERT_TRUE(client.send("hello"));
    ASSERT_TRUE(held.reached());
    connection->close();
    // The worker that started takes the close, then this; the receive's worker is still held.
    Marker behindTheClose;
    postCompletion(Marker::handle, &behindTheClose);
    ASSERT_TRUE(behindTheClose.handled.waitFor(kPatience));
  }
  busy.release();
  ASSERT_TRUE(connection->closed.waitFor(kPatience));
  connection.reset();
  listener.stop();
  ASSERT_TRUE(waitForLiveSockets());
  EXPECT_EQ(hooks, (std::vector<std::string>{"connected 0", "received hello", "closed"}));
}

// An accept dequeued before its listener's close but held up until the close has been handled makes
// no connection: nothing runs for a socket after its onClosed.
TEST(StreamSocket, AnAcceptHandledAfterTheListenersCloseMakesNoConnection) {
  std::atomic<bool> listenerClosed{false};
  std::atomic<int> madeAfterClose{0};
  Listener listener;
  listener.prepare = [&](TestSocket&) {
    if (listenerClosed.load()) ++madeAfterClose;
  };
  ASSERT_EQ(listener.start(), 0);
  listener.socket->onClosedCall = [&] { listenerClosed = true; };

  BusyWorkers busy;
  ASSERT_TRUE(busy.leaveOneIdle());
  {
    HeldWorkerStart held;
    TestStream client(listener.port());
    ASSERT_TRUE(held.reached());  // the accept's worker found the others busy and is held
    listener.socket->close();
    ASSERT_TRUE(listener.socket->closed.waitFor(kPatience));
  }
  busy.release();
  listener.stop();
  ASSERT_TRUE(waitForLiveSockets());
  EXPECT_EQ(madeAfterClose.load(), 0);
}

TEST(StreamSocket, OperationsNeedASharedOwner) {
  TestSocket unowned;
  EXPECT_THROW(unowned.close(), std::bad_weak_ptr);
  EXPECT_THROW(unowned.startListening(0, nullptr), std::bad_weak_ptr);
}

// One received datagram as the hook saw it.
struct Datagram {
  uint32_t error;
  std::string bytes;
  uint16_t sourcePort;
};

// A datagram socket bound to loopback that records what it receives.
class DatagramRecorder {
public:
  DatagramRecorder() : socket(std::make_shared<TestSocket>()) {
    socket->onDatagram = [this](wIoContextReceiveFrom* context) {
      std::lock_guard<std::mutex> lock(lock_);
      received_.push_back({context->error, text(context->buffer.data, context->transferred.load()),
                           hostPort(context->source)});
      arrived_.set();
    };
  }

  int32_t bind() { return socket->bindDatagram(kLoopback, 0); }
  uint16_t port() const { return hostPort(socket->localAddress()); }

  // The first count datagrams, once they have arrived; fewer after kPatience.
  std::vector<Datagram> first(size_t count) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (received_.size() >= count) return {received_.begin(), received_.begin() + count};
        arrived_.reset();
      }
      if (!arrived_.waitFor(kPatience)) {
        std::lock_guard<std::mutex> lock(lock_);
        return received_;
      }
    }
  }

  void close() {
    socket->close();
    socket->closed.waitFor(kPatience);
    socket.reset();
  }

  std::shared_ptr<TestSocket> socket;

private:
  std::mutex lock_;
  wEvent arrived_;
  std::vector<Datagram> received_;
};

TEST(DatagramSocket, SendsAndReceivesOnLoopback) {
  DatagramRecorder sender, receiver;
  ASSERT_EQ(sender.bind(), 0);
  ASSERT_EQ(receiver.bind(), 0);
  ASSERT_NE(sender.port(), 0);
  ASSERT_NE(receiver.port(), 0);

  wEvent sent;
  uint32_t sendError = ~0u;
  uint32_t sendCount = 0;
  sender.socket->sendTo(ownedCopy("hello"), true, receiver.socket->localAddress(), [&](wIoContextSendTo* context) {
    sendError = context->error;
    sendCount = context->transferred.load();
    sent.set();
  });
  ASSERT_TRUE(sent.waitFor(kPatience));
  EXPECT_EQ(sendError, 0u);
  EXPECT_EQ(sendCount, 5u);

  const std::vector<Datagram> received = receiver.first(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].error, 0u);
  EXPECT_EQ(received[0].bytes, "hello");
  EXPECT_EQ(received[0].sourcePort, sender.port());

  TestDatagram peer;
  ASSERT_TRUE(peer.sendTo(receiver.port(), "again"));
  const std::vector<Datagram> both = receiver.first(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].bytes, "again");
  EXPECT_EQ(both[1].sourcePort, peer.port());

  sender.close();
  receiver.close();
  EXPECT_TRUE(waitForLiveSockets());
}

TEST(DatagramSocket, LongDatagramArrivesCutAndReceivingGoesOn) {
  DatagramRecorder receiver;
  ASSERT_EQ(receiver.bind(), 0);
  TestDatagram peer;
  const std::string longDatagram = pattern(3000);
  ASSERT_TRUE(peer.sendTo(receiver.port(), longDatagram));
  ASSERT_TRUE(peer.sendTo(receiver.port(), "after"));

  const std::vector<Datagram> received = receiver.first(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].error, 234u);
  EXPECT_TRUE(received[0].bytes == longDatagram.substr(0, 2048)) << received[0].bytes.size() << " bytes";
  EXPECT_EQ(received[1].error, 0u);
  EXPECT_EQ(received[1].bytes, "after");

  receiver.close();
  EXPECT_TRUE(waitForLiveSockets());
}

TEST(DatagramSocket, UnreachablePortDoesNotStopReceiving) {
  DatagramRecorder socket;
  ASSERT_EQ(socket.bind(), 0);
  uint16_t closedPort;
  {
    TestDatagram gone;
    closedPort = gone.port();
  }
  TestDatagram peer;
  size_t seen = 0;
  for (int round = 0; round < 2; ++round) {
    wEvent sent;
    socket.socket->sendTo(ownedCopy("anyone?"), true, loopbackPort(closedPort), [&](wIoContextSendTo*) { sent.set(); });
    ASSERT_TRUE(sent.waitFor(kPatience));
    ASSERT_TRUE(peer.sendTo(socket.port(), "still here"));
    // Reports of the unreachable port, where the system passes any on, come with codes that re-arm.
    std::vector<Datagram> received;
    do {
      received = socket.first(++seen);
      ASSERT_EQ(received.size(), seen);
    } while (received.back().error != 0);
    EXPECT_EQ(received.back().bytes, "still here");
  }
  EXPECT_NE(socket.socket->handle(), kInvalidSocket);
  socket.close();
  EXPECT_TRUE(waitForLiveSockets());
}

TEST(DatagramSocket, BindFailureLeavesTheSocketClosed) {
  TestDatagram taken;
  auto socket = std::make_shared<TestSocket>();
  EXPECT_NE(socket->bindDatagram(kLoopback, taken.port()), 0);
  EXPECT_EQ(socket->handle(), kInvalidSocket);
  EXPECT_EQ(socket->localAddress().address, 0u);
  EXPECT_EQ(socket->localAddress().port, 0);
  socket.reset();
  EXPECT_TRUE(waitForLiveSockets());
}

}  // namespace

namespace {

// The entry's teardown: once the socket library is cleaned up, sockets that nobody closed drain away.
TEST(Networking, CleanupLetsOpenSocketsDrain) {
  auto listening = std::make_shared<TestSocket>();
  std::shared_ptr<TestSocket> connection;
  wEvent accepted;
  ASSERT_EQ(listening->startListening(0, [&] {
    connection = std::make_shared<TestSocket>();
    accepted.set();
    return connection;
  }), 0);
  TestStream client(hostPort(listening->localAddress()));
  ASSERT_TRUE(accepted.waitFor(kPatience));
  ASSERT_TRUE(connection->connected.waitFor(kPatience));
  auto datagram = std::make_shared<TestSocket>();
  ASSERT_EQ(datagram->bindDatagram(kLoopback, 0), 0);

  // Only their outstanding operations hold the three sockets now.
  listening.reset();
  connection.reset();
  datagram.reset();
  cleanupNetworking();
  EXPECT_TRUE(waitForLiveSockets());
  startNetworking();
}

}  // namespace
