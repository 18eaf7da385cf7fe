// TCP sockets on 127.0.0.1: a listener with its thread cache, a client, readiness
// waits, peers that close, shutdowns that wake readers, and socket-error procedures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/sockets.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

// Echoes what it receives until the peer closes or the listener stops.
class EchoThread : public TServerClientThread {
protected:
    void ClientExecute() override {
        // With this procedure installed a socket failure comes back as a result of -1 instead of
        // an exception, so the loop below can simply end. The scope covers this thread only.
        TSocketErrorScope quiet(IgnoreSocketErrorProc());
        char buffer[4096];
        while (!Terminated() && ClientSocket().Connected()) {
            const int64_t n = ClientSocket().ReceiveBuf(buffer, sizeof buffer);
            // 0 means the peer closed, a negative result means a failure; both end the echo.
            if (n <= 0) break;
            // After a short send the rest of the buffer would be missing from the echo, so the
            // loop stops instead of going on with a gap.
            if (ClientSocket().SendBuf(buffer, size_t(n)) != n) break;
        }
    }
};

// Waits in a receive until the connection ends, then reports how it ended.
class WaitingThread : public TServerClientThread {
public:
    // The promise is borrowed, so it must outlive the thread; null means nobody wants the result.
    explicit WaitingThread(std::promise<int64_t>* ended) : Ended(ended) {}

protected:
    void ClientExecute() override {
        TSocketErrorScope quiet(IgnoreSocketErrorProc());
        char byte;
        const int64_t n = ClientSocket().ReceiveBuf(&byte, 1);
        // A promise takes one value and throws on a second, so each one can serve a single
        // connection.
        if (Ended) Ended->set_value(n);
    }

private:
    std::promise<int64_t>* Ended;
};

// A waiting thread that tells which thread object serves the connection.
class WatchedThread : public WaitingThread {
public:
    WatchedThread(std::promise<int64_t>* ended, std::atomic<TServerClientThread*>* serving)
        : WaitingThread(ended), Serving(serving) {}

protected:
    // The pointer is stored before the receive starts. A test that sees it non-null knows that the
    // connection is being served, but not that the thread is already blocked in its receive.
    void ClientExecute() override {
        *Serving = this;
        WaitingThread::ClientExecute();
    }

private:
    std::atomic<TServerClientThread*>* Serving;
};

// A watched thread that starts its receive only when told to, so that the
// connection can be shut down before the receive begins.
class GatedThread : public WaitingThread {
public:
    GatedThread(std::promise<int64_t>* ended, std::atomic<TServerClientThread*>* serving,
                std::shared_future<void> go)
        : WaitingThread(ended), Serving(serving), Go(std::move(go)) {}

protected:
    // Stores itself first and only then waits for the signal, so the test can get hold of the
    // thread object while it is still held before its receive.
    void ClientExecute() override {
        *Serving = this;
        Go.wait();
        WaitingThread::ClientExecute();
    }

private:
    std::atomic<TServerClientThread*>* Serving;
    std::shared_future<void> Go;
};

// Port 0 lets the system choose a free port, which LocalPort then tells, so tests need no fixed
// numbers. The listener is opened in the constructor's body, when Made is already initialised and
// can be counted up from the factory.
struct EchoServer {
    explicit EchoServer(int cacheSize = 1) {
        Listener.Open("127.0.0.1", 0, cacheSize, [this] {
            // Counts thread objects made, not connections: a connection served by a cached thread
            // leaves it unchanged.
            ++Made;
            return std::make_unique<EchoThread>();
        });
    }
    TServerSocket Listener;
    std::atomic<int> Made{0};
};

// With no error procedure installed a failed connect raises ETransportError, so callers get either
// an open client or a failed test.
void OpenTo(TClientSocket& client, int port) {
    client.Address = "127.0.0.1";
    client.Port = port;
    client.Open();
}

// TCP carries a stream without message borders, so the reply may come in pieces and is collected
// until its length matches. On a timeout or a close the shorter text is returned, and the caller's
// comparison shows what was missing. The whole text is sent before anything is read, which suits
// short texts only.
std::string Echo(TClientSocket& client, const std::string& text) {
    EXPECT_EQ(client.SendBuf(text.data(), text.size()), int64_t(text.size()));
    std::string back(text.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
        // The five seconds apply to each piece, not to the whole reply.
        if (!client.WaitReadable(5000)) break;
        const int64_t n = client.ReceiveBuf(back.data() + got, back.size() - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    back.resize(got);
    return back;
}

// Waits up to five seconds for a condition another thread makes true.
template <typename TCondition>
bool Eventually(TCondition condition) {
    // The condition is tried before the clock is read, so one that already holds returns at once.
    // It is called again about every two milliseconds and must therefore be cheap and able to run
    // beside the other thread.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A port nobody listens on: bound once, then released.
int FreePort() {
    TServerSocket probe;
    // The factory is never needed, as nobody connects; port 0 makes the system pick the number,
    // which is read while the listener is still open.
    probe.Open("127.0.0.1", 0, 0, [] { return std::make_unique<EchoThread>(); });
    const int port = probe.LocalPort();
    probe.Close();
    return port;
}

TEST(Sockets, ClientAndListenerExchangeBytesOnAFreePort) {
    EchoServer server;
    ASSERT_TRUE(server.Listener.Active());
    ASSERT_GT(server.Listener.LocalPort(), 0);
    TClientSocket client;
    OpenTo(client, server.Listener.LocalPort());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(client.RemotePort(), server.Listener.LocalPort());
    EXPECT_EQ(Echo(client, "hello"), "hello");
    // A message larger than one chunk of the socket's buffers.
    std::string large(300000, 'x');
    // A running alphabet instead of one repeated letter, so that most lost or swapped pieces
    // change the text and not just its length.
    for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 26);
    std::string back;
    // Sending needs its own thread because the server echoes while it reads. If the client sent
    // all 300000 bytes before reading any, the buffers in both directions could fill up and leave
    // both sides blocked in their sends.
    std::thread sender([&] {
        size_t sent = 0;
        while (sent < large.size()) {
            const int64_t n = client.SendBuf(large.data() + sent, std::min(SocketChunkSize, large.size() - sent));
            // A failed ASSERT returns from this lambda only; the thread ends and can still be
            // joined.
            ASSERT_GT(n, 0);
            sent += size_t(n);
        }
    });
    std::vector<char> buffer(SocketChunkSize);
    while (back.size() < large.size() && client.WaitReadable(5000)) {
        const int64_t n = client.ReceiveBuf(buffer.data(), buffer.size());
        if (n <= 0) break;
        back.append(buffer.data(), size_t(n));
    }
    // The thread uses large and client by reference, and a std::thread destroyed without a join
    // ends the program.
    sender.join();
    EXPECT_EQ(back, large);
}

TEST(Sockets, HostAndServiceNamesAreResolved) {
    EchoServer server;
    TClientSocket client;
    client.Host = "localhost";
    // This text is no IP address, so a successful connect shows that Host was used instead.
    client.Address = "not used when a host is given";
    client.Port = server.Listener.LocalPort();
    client.Open();
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(Echo(client, "by name"), "by name");
}

TEST(Sockets, IdleThreadsWaitInTheCacheUpToItsSize) {
    EchoServer cached(1);
    for (int round = 0; round < 3; ++round) {
        TClientSocket client;
        OpenTo(client, cached.Listener.LocalPort());
        EXPECT_EQ(Echo(client, "round"), "round");
        client.Close();
        // The thread goes back to the cache some time after the client closes. Without this wait
        // the next round could connect too early, a second thread would be made and the count
        // below would be 2.
        ASSERT_TRUE(Eventually([&] { return cached.Listener.IdleThreadCount() == 1; }));
    }
    EXPECT_EQ(cached.Made, 1) << "the cached thread serves every later connection";

    // With a cache size of 0 no thread is kept, so two connections one after the other make two
    // threads.
    EchoServer uncached(0);
    for (int round = 0; round < 2; ++round) {
        TClientSocket client;
        OpenTo(client, uncached.Listener.LocalPort());
        EXPECT_EQ(Echo(client, "round"), "round");
        client.Close();
        ASSERT_TRUE(Eventually([&] { return uncached.Listener.ActiveThreadCount() == 0; }));
        EXPECT_EQ(uncached.Listener.IdleThreadCount(), 0u);
    }
    EXPECT_EQ(uncached.Made, 2);

    // Two connections at once need two threads; one stays cached afterwards.
    TClientSocket first, second;
    OpenTo(first, cached.Listener.LocalPort());
    OpenTo(second, cached.Listener.LocalPort());
    EXPECT_EQ(Echo(first, "1"), "1");
    EXPECT_EQ(Echo(second, "2"), "2");
    // The echoes above must come first: a client can be connected while its connection still waits
    // to be accepted, and only a reply proves that a thread serves it.
    EXPECT_EQ(cached.Listener.ActiveThreadCount(), 2u);
    first.Close();
    second.Close();
    ASSERT_TRUE(Eventually([&] { return cached.Listener.ActiveThreadCount() == 0; }));
    // Both threads finish, but the cache holds one, so the other is let go.
    EXPECT_EQ(cached.Listener.IdleThreadCount(), 1u);
}

TEST(Sockets, ReadinessWaitTimesOutOrSeesDataAndCloses) {
    EchoServer server;
    TClientSocket client;
    OpenTo(client, server.Listener.LocalPort());
    auto start = Clock::now();
    EXPECT_FALSE(client.WaitReadable(150));
    const auto waited = Clock::now() - start;
    // Ten milliseconds of slack below the 150 asked for allow for timer rounding; the wide upper
    // bound allows for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_FALSE(client.WaitReadable(0));
    char byte = 0;
    // An empty but open connection has its own result, distinct from the 0 that means closed, so
    // the client stays connected.
    EXPECT_EQ(client.TryReceiveBuf(&byte, 1), SocketWouldBlock);
    EXPECT_TRUE(client.Connected());

    ASSERT_EQ(client.SendBuf("xy", 2), 2);
    EXPECT_TRUE(client.WaitReadable(5000));
    // Takes one of the two echoed bytes and leaves 'y' queued for the call that does not wait.
    EXPECT_EQ(client.ReceiveBuf(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(client.TryReceiveBuf(&byte, 1), 1) << "what waits is taken without waiting";
    EXPECT_EQ(byte, 'y');
}

TEST(Sockets, APeerThatClosesEndsTheConnection) {
    // Declared before the listener and so destroyed after it, since the listener's thread writes
    // to it.
    std::promise<int64_t> ended;
    TServerSocket listener;
    listener.Open("127.0.0.1", 0, 0, [&] { return std::make_unique<WaitingThread>(&ended); });
    TClientSocket client;
    OpenTo(client, listener.LocalPort());
    ASSERT_TRUE(client.Connected());
    client.Close();
    EXPECT_FALSE(client.Connected());
    auto result = ended.get_future();
    // Waiting with a limit first keeps a missing result from blocking get() forever.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0) << "the server's reader sees the close as no bytes";

    // The client side: the server's connection ends, the client's read sees it.
    TServerSocket closer;
    closer.Open("127.0.0.1", 0, 0, [] {
        struct Closer : TServerClientThread {
            // The connection ends when ClientExecute returns, so an empty body closes it as soon
            // as it is served.
            void ClientExecute() override {}
        };
        return std::make_unique<Closer>();
    });
    TClientSocket other;
    OpenTo(other, closer.LocalPort());
    ASSERT_TRUE(other.WaitReadable(5000)) << "a close is readable";
    char byte;
    // End of stream: the receive gives 0, and from then on the client counts as not connected
    // although it never called Close.
    EXPECT_EQ(other.ReceiveBuf(&byte, 1), 0);
    EXPECT_FALSE(other.Connected());
    // Sending to the closed peer raises no signal and fails in the end.
    TSocketErrorScope quiet(IgnoreSocketErrorProc());
    EXPECT_EQ(other.SendBuf("x", 1), -1) << "no sends after the connection ended";
}

TEST(Sockets, ShutdownWakesAReaderBlockedInAnotherThread) {
    EchoServer server;
    TClientSocket client;
    OpenTo(client, server.Listener.LocalPort());
    std::promise<int64_t> read;
    std::thread reader([&] {
        char byte;
        read.set_value(client.ReceiveBuf(&byte, 1));
    });
    // Nothing signals that the reader has entered its receive, so the pause only makes it likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    client.Shutdown();
    // The result is kept in the promise's shared state, so it makes no difference if the reader
    // has set it before the future is taken.
    auto result = read.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The reader uses client and read by reference and must have ended before they go out of
    // scope.
    reader.join();
    EXPECT_EQ(result.get(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(client.Connected());
}

TEST(Sockets, ClosingTheListenerWakesAndJoinsItsConnectionThreads) {
    std::promise<int64_t> ended;
    std::atomic<TServerClientThread*> serving{nullptr};
    auto listener = std::make_unique<TServerSocket>();
    listener->Open("127.0.0.1", 0, 4, [&] { return std::make_unique<WatchedThread>(&ended, &serving); });
    const int port = listener->LocalPort();
    TClientSocket client;
    OpenTo(client, port);
    // Without this wait Close could come before the connection is accepted; then no thread would
    // be made and the promise would never get its value.
    ASSERT_TRUE(Eventually([&] { return serving.load() != nullptr; }));
    const auto start = Clock::now();
    listener->Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    auto result = ended.get_future();
    // A wait of zero seconds only looks: the result is there only if the thread got past its
    // receive before Close returned.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "joined before Close returned";
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(listener->ActiveThreadCount() + listener->IdleThreadCount(), 0u);
    // The port is free again at once (SO_REUSEADDR), also with the old connection in TIME_WAIT.
    listener->Open("127.0.0.1", port, 0, [] { return std::make_unique<EchoThread>(); });
    EXPECT_TRUE(listener->Active());
    EXPECT_EQ(listener->LocalPort(), port);
}

// The served thread may be waiting in its receive when another thread shuts
// the connection down, or may reach the receive only afterwards: both see the
// connection end (0).
TEST(Sockets, AnotherThreadClosesAServedConnection) {
    for (const bool receiveFirst : {true, false}) {
        SCOPED_TRACE(receiveFirst ? "receiving when closed" : "closed before the receive");
        std::promise<int64_t> ended;
        std::promise<void> go;
        std::atomic<TServerClientThread*> serving{nullptr};
        TServerSocket listener;
        listener.Open("127.0.0.1", 0, 1, [&] {
            // get_future may be called only once on a promise, so this factory can make a single
            // thread; each pass of the loop opens one connection and has its own promises.
            return std::make_unique<GatedThread>(&ended, &serving, go.get_future().share());
        });
        TClientSocket client;
        OpenTo(client, listener.LocalPort());
        // Both branches call through this pointer, so it must be set first.
        ASSERT_TRUE(Eventually([&] { return serving.load() != nullptr; }));
        auto result = ended.get_future();
        if (receiveFirst) {
            go.set_value();
            // Nothing tells when the thread sits in its receive: a moment's pause
            // makes that the likely order, and either order must end alike.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            serving.load()->CloseConnection();
        } else {
            // The thread is still held at its gate here, so its receive is certain to start after
            // the connection was shut down.
            serving.load()->CloseConnection();
            go.set_value();
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        char byte;
        ASSERT_TRUE(client.WaitReadable(5000));
        EXPECT_EQ(client.ReceiveBuf(&byte, 1), 0) << "the client sees the close";
    }
}

// Records the failures that reach a procedure.
struct SeenErrors {
    std::vector<int> Numbers;
    std::vector<TSocketErrorEvent> Events;
    // Static so that it can be installed as a plain function pointer; the context carries the
    // object. The vectors need no lock because a procedure is called only for failures of the
    // thread that installed it.
    static void Record(void* context, int number, TSocketErrorEvent event) {
        auto* seen = static_cast<SeenErrors*>(context);
        seen->Numbers.push_back(number);
        seen->Events.push_back(event);
    }
};

TEST(Sockets, FailuresGoToTheThreadsErrorProcedure) {
    const int port = FreePort();
    TClientSocket client;
    client.Address = "127.0.0.1";
    client.Port = port;
    // None installed: the transport error.
    try {
        client.Open();
        // Records the failure and goes on, where FAIL would leave the test.
        ADD_FAILURE() << "a refused connect raised nothing";
    } catch (const ETransportError& e) {
        EXPECT_EQ(e.ErrorNumber, ECONNREFUSED);
    }
    EXPECT_FALSE(client.Connected());

    // Must outlive the scope below, whose installed procedure holds its address.
    SeenErrors seen;
    {
        TSocketErrorScope scope({&SeenErrors::Record, &seen});
        // With a procedure installed a failed Open returns normally, so Connected is what tells
        // the caller that it failed.
        client.Open();
        EXPECT_FALSE(client.Connected());
        // The procedure is this thread's only: another thread still raises.
        std::thread other([&] {
            TClientSocket elsewhere;
            elsewhere.Address = "127.0.0.1";
            elsewhere.Port = port;
            EXPECT_THROW(elsewhere.Open(), ETransportError);
        });
        other.join();
        // Host is empty, so the address is used; it cannot be resolved, and the failure is
        // reported as Lookup, before any connect is tried.
        client.Address = "no address";
        client.Open();
        TServerSocket listener;
        // Ports end at 65535, so this one cannot be opened and gives the Listen event.
        listener.Open("127.0.0.1", 70000, 0, [] { return std::make_unique<EchoThread>(); });
        EXPECT_FALSE(listener.Active());
    }
    // The refused connect, the lookup and the listen make three; the other thread's failure was
    // raised there and is not among them. The indexing below relies on this size.
    ASSERT_EQ(seen.Numbers.size(), 3u);
    EXPECT_EQ(seen.Numbers[0], ECONNREFUSED);
    EXPECT_EQ(seen.Events[0], TSocketErrorEvent::Connect);
    EXPECT_EQ(seen.Events[1], TSocketErrorEvent::Lookup);
    EXPECT_EQ(seen.Events[2], TSocketErrorEvent::Listen);
    EXPECT_EQ(GetSocketErrorProc().Routine, nullptr) << "the scope put the old procedure back";

    // A port in use cannot be taken by a second listener.
    EchoServer server;
    TServerSocket second;
    EXPECT_THROW(second.Open("127.0.0.1", server.Listener.LocalPort(), 0, [] { return std::make_unique<EchoThread>(); }),
                 ETransportError);
    EXPECT_FALSE(second.Active());
}

TEST(Sockets, EverySocketIsCloseOnExecAndSendsAtOnce) {
    EchoServer server;
    TClientSocket client;
    OpenTo(client, server.Listener.LocalPort());
    // The round trip makes sure that the served connection has been accepted, so its descriptor is
    // there to be found.
    ASSERT_EQ(Echo(client, "x"), "x");
    int sockets = 0, streams = 0;
    // Linux lists each open descriptor here as a link whose target starts with "socket:" when it
    // is a socket. This also finds the served connection, whose descriptor the test has no other
    // way to reach.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // A descriptor may be gone by the time its link is read; the error code overload then
        // reports it without throwing. Calling rfind from position 0 tests for a prefix.
        if (error || target.rfind("socket:", 0) != 0) continue;
        const int descriptor = std::stoi(entry.path().filename().string());
        ++sockets;
        EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << target;
        int listening = 0;
        socklen_t length = sizeof listening;
        getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        // A listener sends nothing itself, so it is checked for address reuse and left out of the
        // no-delay check.
        if (listening) {
            int reuse = 0;
            length = sizeof reuse;
            getsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
            EXPECT_NE(reuse, 0);
            continue;
        }
        int noDelay = 0;
        length = sizeof noDelay;
        // The call fails for sockets that are not TCP, which are therefore not counted as streams.
        if (getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0) {
            ++streams;
            EXPECT_NE(noDelay, 0) << target;
        }
    }
    // Lower bounds only, as the process may hold sockets of its own besides these three.
    EXPECT_GE(sockets, 3) << "listener, client and served connection";
    EXPECT_GE(streams, 2);
}

TEST(Sockets, KeepAliveOnAClientSocket) {
    EchoServer server;
    TClientSocket client;
    EXPECT_FALSE(client.SetKeepAlive(true, 30));  // not open yet
    OpenTo(client, server.Listener.LocalPort());
    EXPECT_FALSE(client.KeepAliveEnabled());
    // The same call was refused before Open, so keep-alive has to be set once the client is
    // connected.
    EXPECT_TRUE(client.SetKeepAlive(true, 30));
    EXPECT_TRUE(client.KeepAliveEnabled());
    // The connection still carries data after the option was changed.
    EXPECT_EQ(Echo(client, "x"), "x");
    EXPECT_TRUE(client.SetKeepAlive(false));
    EXPECT_FALSE(client.KeepAliveEnabled());
}

}  // namespace
