// TCP sockets: the only code that calls the operating system's socket API.
//
// Three things stand in for the socket components the design assumes:
// - `TSocketConnection`: one connected, blocking stream socket (IPv4) with chunked
//   send and receive, a readiness wait and a shutdown that any thread may call to
//   wake a reader blocked in another;
// - `TClientSocket`: a connection opened to a host or address and a service or port;
// - `TServerSocket`: a thread-blocking listener. Each accepted connection is
//   served to its end by one `TServerClientThread` in a thread of its own; threads
//   whose connection ended wait in the listener's thread cache for the next one.
//
// Errors: a failed socket call calls the calling thread's socket-error procedure
// (`SetSocketErrorProc`). With none installed it raises `ETransportError`; a
// procedure may raise an exception of its own, or return, and then the call
// reports the failure by its result (a server's connection threads work that way).
//
// Every socket is made close-on-exec; sends never raise SIGPIPE (MSG_NOSIGNAL);
// listeners reuse their address at once (SO_REUSEADDR); connections send small
// messages at once (TCP_NODELAY).
//
// Threads: a connection is used by one thread at a time, except `Shutdown` and
// `Connected`, which any thread may call. A listener's
// `Open` and `Close` belong to its owner; `Close` shuts every connection down and
// joins every connection thread before it returns, so nothing it started
// outlives it (and so it may not be called from one of those threads).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// The socket call that failed.
enum class TSocketErrorEvent : uint8_t { General, Send, Receive, Connect, Disconnect, Accept, Listen, Lookup };

// A thread's socket-error procedure: called with the errno of a failed call (a
// lookup failure passes its own negative code).
using TSocketErrorRoutine = void (*)(void* context, int errorNumber, TSocketErrorEvent event);
struct TSocketErrorProc {
    TSocketErrorRoutine Routine = nullptr;
    void* Context = nullptr;
};

// Installs the calling thread's procedure and returns the one it replaces.
TSocketErrorProc SetSocketErrorProc(TSocketErrorProc proc);
TSocketErrorProc GetSocketErrorProc();
// A procedure that does nothing: failures come back as failed results.
TSocketErrorProc IgnoreSocketErrorProc();

// Installs a procedure for the length of a scope and puts the previous one back.
class TSocketErrorScope {
public:
    explicit TSocketErrorScope(TSocketErrorProc proc) : Previous(SetSocketErrorProc(proc)) {}
    ~TSocketErrorScope() { SetSocketErrorProc(Previous); }
    TSocketErrorScope(const TSocketErrorScope&) = delete;
    TSocketErrorScope& operator=(const TSocketErrorScope&) = delete;

private:
    TSocketErrorProc Previous;
};

// Largest number of bytes one send or receive call moves.
constexpr size_t SocketChunkSize = 65536;
// What a receive that may not wait returns when no data is waiting.
constexpr int64_t SocketWouldBlock = -2;

// One connected stream socket.
class TSocketConnection {
public:
    TSocketConnection() = default;
    // Takes over a connected descriptor.
    explicit TSocketConnection(int descriptor);
    virtual ~TSocketConnection();
    TSocketConnection(const TSocketConnection&) = delete;
    TSocketConnection& operator=(const TSocketConnection&) = delete;

    // True from connecting until the peer closed, a send or receive failed,
    // `Shutdown` or `Close`.
    bool Connected() const { return IsConnected.load(std::memory_order_acquire); }
    // Sends what the socket accepts of the bytes in one call: the number sent, or
    // -1 after a failure (the socket is then no longer connected).
    int64_t SendBuf(const void* data, size_t length);
    // Receives at most `length` bytes; the number received, 0 when the peer closed,
    // -1 after a failure. Both end the connected state.
    int64_t ReceiveBuf(void* data, size_t length);
    // As ReceiveBuf, but returns `SocketWouldBlock` at once when nothing waits.
    int64_t TryReceiveBuf(void* data, size_t length);
    // True when data (or the peer's close) can be read within `milliseconds`.
    bool WaitReadable(uint32_t milliseconds);
    // As ReceiveBuf, waiting at most `milliseconds` (the socket's own receive
    // time-out, so a wait and its read are one call): `SocketWouldBlock` when
    // nothing came in time. 0 waits not at all.
    int64_t ReceiveBufWithin(void* data, size_t length, uint32_t milliseconds);
    // Ends both directions at once and wakes a thread blocked in a receive or a
    // wait; the descriptor stays until `Close`. Any thread may call it.
    void Shutdown();
    // Shuts down and releases the descriptor.
    void Close();
    // Turns TCP keep-alive probes on or off, so that a peer whose host vanished
    // ends a wait that would otherwise last as long as the connection. With
    // `idleSeconds` above 0 the first probe follows that much silence, and a few
    // unanswered probes a few seconds apart end the connection. False when the
    // socket is not open or refuses the option.
    bool SetKeepAlive(bool on, int idleSeconds = 0);
    // True when keep-alive probes are on.
    bool KeepAliveEnabled() const;
    // The peer's IPv4 address (dotted decimal) and port of the last connection.
    const std::string& RemoteAddress() const { return PeerAddress; }
    int RemotePort() const { return PeerPort; }

protected:
    void Attach(int descriptor);

private:
    void Lost();
    int64_t EndedHere() const;
    // `timed`: the socket's receive time-out may end the wait (`SocketWouldBlock`).
    int64_t Receive(void* data, size_t length, int flags, bool timed = false);

    std::mutex CloseLock;  // a shutdown never meets a descriptor being closed
    std::atomic<int> Descriptor{-1};
    std::atomic<bool> IsConnected{false};
    // Set by `Shutdown`: a receive that starts afterwards reports the end of
    // the connection (0), as one that was waiting when it came does.
    std::atomic<bool> WasShutDown{false};
    // The receive time-out last set on the descriptor (ms); none yet: -1.
    int64_t ReceiveTimeoutMs = -1;
    std::string PeerAddress;
    int PeerPort = 0;
};

// A connection that the program opens.
class TClientSocket : public TSocketConnection {
public:
    // The host name when given, else the address (dotted IPv4); the service name
    // when given, else the port.
    std::string Host;
    std::string Address = "127.0.0.1";
    std::string Service;
    int Port = 0;

    // Connects (closing an earlier connection first). A failure calls the
    // thread's socket-error procedure and leaves the socket unconnected.
    void Open();
};

class TServerSocket;

// Serves the connections a listener hands it, one after another. A listener makes
// one through its thread factory whenever a connection finds no idle thread in
// the cache.
class TServerClientThread {
public:
    virtual ~TServerClientThread() = default;
    TServerClientThread(const TServerClientThread&) = delete;
    TServerClientThread& operator=(const TServerClientThread&) = delete;

    // The connection being served inside `ClientExecute`; an unconnected one
    // otherwise, so that a thread no listener serves (a driver that runs its
    // requests in process) finds its sends failing and its peer gone.
    TSocketConnection& ClientSocket() { return Client ? *Client : Unconnected; }
    // Set when the listener closes; a serving loop ends when it sees it.
    bool Terminated() const { return IsTerminated.load(std::memory_order_acquire); }
    // Shuts the connection being served down, so that its reader wakes at once;
    // any thread may call it, also while the connection ends.
    void CloseConnection();

protected:
    TServerClientThread() = default;
    // Serves one connection; the listener closes it afterwards.
    virtual void ClientExecute() = 0;

private:
    friend class TServerSocket;
    TServerSocket* Owner = nullptr;  // the listener that made the thread
    std::unique_ptr<TSocketConnection> Client;
    TSocketConnection Unconnected;  // never connected
    std::atomic<bool> IsTerminated{false};
};

// A thread-blocking listener with a thread cache.
class TServerSocket {
public:
    using TThreadFactory = std::function<std::unique_ptr<TServerClientThread>()>;

    TServerSocket();
    ~TServerSocket();
    TServerSocket(const TServerSocket&) = delete;
    TServerSocket& operator=(const TServerSocket&) = delete;

    // Listens on the address (dotted IPv4, empty for every address) and port
    // (0 takes a free one, see `LocalPort`), and accepts in a thread of its own.
    // Idle threads beyond `threadCacheSize` end. A failure calls the thread's
    // socket-error procedure and leaves the listener closed.
    void Open(const std::string& address, int port, int threadCacheSize, TThreadFactory factory);
    // Stops accepting, shuts every connection down and joins every thread.
    void Close();
    bool Active() const { return Listener >= 0; }
    // The port the listener is bound to.
    int LocalPort() const { return BoundPort; }
    // Threads serving a connection now, and idle ones in the cache.
    size_t ActiveThreadCount() const;
    size_t IdleThreadCount() const;

private:
    friend class TServerClientThread;
    struct TWorker;
    void AcceptLoop();
    void Serve(TWorker& worker);
    void HandOver(int descriptor);

    int Listener = -1;
    int WakePipe[2] = {-1, -1};
    int BoundPort = 0;
    size_t CacheSize = 0;
    TThreadFactory Factory;
    std::thread Acceptor;
    mutable std::mutex Lock;            // guards the worker list and each worker's hand-over
    std::condition_variable Handed;     // a connection was handed to an idle worker
    std::list<std::unique_ptr<TWorker>> Workers;
    bool Closing = false;
};

}  // namespace platform
