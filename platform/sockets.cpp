// TCP sockets over the POSIX socket API (IPv4, blocking calls, poll for readiness).
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/exceptions.h"

namespace platform {

namespace {

// Kept per thread, so a procedure set on one thread leaves failures on the others alone.
thread_local TSocketErrorProc ThreadErrorProc;

const char* EventName(TSocketErrorEvent event) {
    switch (event) {
        case TSocketErrorEvent::Send: return "send";
        case TSocketErrorEvent::Receive: return "receive";
        case TSocketErrorEvent::Connect: return "connect";
        case TSocketErrorEvent::Disconnect: return "disconnect";
        case TSocketErrorEvent::Accept: return "accept";
        case TSocketErrorEvent::Listen: return "listen";
        case TSocketErrorEvent::Lookup: return "lookup";
        case TSocketErrorEvent::General: break;
    }
    return "socket";
}

// Hands a failure to the thread's procedure; without one, raises it.
void SocketFailed(int errorNumber, TSocketErrorEvent event) {
    // Works on a copy, so the routine may install another procedure while it runs.
    const TSocketErrorProc proc = ThreadErrorProc;
    if (proc.Routine) {
        proc.Routine(proc.Context, errorNumber, event);
        // Returning normally means that callers must still give their own failure result after
        // this call.
        return;
    }
    // Lookup failures carry getaddrinfo codes, which are numbered apart from errno and need their
    // own text function.
    const std::string reason = event == TSocketErrorEvent::Lookup ? gai_strerror(errorNumber)
                                                                   : std::strerror(errorNumber);
    throw ETransportError("Socket error " + std::to_string(errorNumber) + " (" + reason + ") on " +
                              EventName(event),
                          errorNumber);
}

void IgnoreRoutine(void*, int, TSocketErrorEvent) {}

// Sends small writes at once instead of gathering them (Nagle's algorithm). The result is ignored,
// as a connection works without the option.
void SetNoDelay(int descriptor) {
    const int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// When the peer cannot be told, the address stays empty and the port 0.
void PeerOf(int descriptor, std::string& address, int& port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    address.clear();
    port = 0;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) address = text;
    port = ntohs(peer.sin_port);
}

// Milliseconds left of a wait that started at `start`.
int Remaining(std::chrono::steady_clock::time_point start, uint32_t milliseconds) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const int64_t left = int64_t(milliseconds) - spent.count();
    // Never negative, because poll takes a negative time-out as a wait without end.
    return left > 0 ? int(left) : 0;
}

// Waits until the connect in progress on `descriptor` ends; its errno, 0 on success.
int FinishConnect(int descriptor) {
    pollfd ready{descriptor, POLLOUT, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR) return errno;
    // poll reports the socket ready whether the connect succeeded or failed; SO_ERROR holds the
    // outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace

TSocketErrorProc SetSocketErrorProc(TSocketErrorProc proc) {
    // The previous procedure is handed back so that the caller can restore it afterwards.
    const TSocketErrorProc previous = ThreadErrorProc;
    ThreadErrorProc = proc;
    return previous;
}

TSocketErrorProc GetSocketErrorProc() { return ThreadErrorProc; }

TSocketErrorProc IgnoreSocketErrorProc() { return {&IgnoreRoutine, nullptr}; }

// ---------------------------------------------------------------------------
// TSocketConnection

TSocketConnection::TSocketConnection(int descriptor) { Attach(descriptor); }

TSocketConnection::~TSocketConnection() { Close(); }

void TSocketConnection::Attach(int descriptor) {
    // Drops an earlier connection first, so its descriptor is not leaked.
    Close();
    SetNoDelay(descriptor);
    PeerOf(descriptor, PeerAddress, PeerPort);
    // A new descriptor has no receive time-out set yet.
    ReceiveTimeoutMs = -1;
    WasShutDown.store(false, std::memory_order_release);
    Descriptor.store(descriptor, std::memory_order_release);
    // Stored last, once the descriptor and the peer's details are in place.
    IsConnected.store(true, std::memory_order_release);
}

// Only marks the connection. The descriptor stays open until Close, so its number cannot be reused
// while another thread is still working with it. WasShutDown is left alone, which makes later
// receives answer -1.
void TSocketConnection::Lost() { IsConnected.store(false, std::memory_order_release); }

// A receive on a connection that is no longer connected: one this side shut
// down has ended (0), whether the reader was waiting already or came after the
// shutdown; one that failed or whose peer left before answers -1.
int64_t TSocketConnection::EndedHere() const { return WasShutDown.load(std::memory_order_acquire) ? 0 : -1; }

int64_t TSocketConnection::SendBuf(const void* data, size_t length) {
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    if (descriptor < 0 || !Connected()) return -1;
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would by
        // default end the process. Fewer bytes than asked may go out, and the count tells the
        // caller where to continue.
        const ssize_t sent = ::send(descriptor, data, length, MSG_NOSIGNAL);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        // Saved at once, before another call can change errno.
        const int error = errno;
        Lost();
        SocketFailed(error, TSocketErrorEvent::Send);
        return -1;
    }
}

int64_t TSocketConnection::ReceiveBuf(void* data, size_t length) { return Receive(data, length, 0); }

int64_t TSocketConnection::TryReceiveBuf(void* data, size_t length) { return Receive(data, length, MSG_DONTWAIT); }

int64_t TSocketConnection::ReceiveBufWithin(void* data, size_t length, uint32_t milliseconds) {
    // A zero SO_RCVTIMEO means no time-out at all, so a wait of zero has to be a non-blocking
    // read.
    if (milliseconds == 0) return Receive(data, length, MSG_DONTWAIT);
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    if (descriptor < 0) return -1;
    if (!Connected()) return EndedHere();
    // The time-out stays set on the socket, so repeated waits of the same length save the system
    // call.
    if (ReceiveTimeoutMs != int64_t(milliseconds)) {
        timeval limit{};
        limit.tv_sec = time_t(milliseconds / 1000);
        // 1500 ms becomes 1 second and 500000 microseconds.
        limit.tv_usec = suseconds_t(milliseconds % 1000) * 1000;
        if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            // Without the option the wait is a poll before the read.
            if (!WaitReadable(milliseconds)) return Connected() ? SocketWouldBlock : -1;
            return Receive(data, length, MSG_DONTWAIT);
        }
        ReceiveTimeoutMs = milliseconds;
    }
    // `timed` makes an expired wait come back as SocketWouldBlock instead of being retried.
    return Receive(data, length, 0, true);
}

// Answers the number of bytes read, 0 when the stream has ended, SocketWouldBlock when nothing
// arrived in time, and -1 on failure. The three public receives differ only in the flags and in
// `timed`.
int64_t TSocketConnection::Receive(void* data, size_t length, int flags, bool timed) {
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    if (descriptor < 0) return -1;
    if (!Connected()) return EndedHere();
    for (;;) {
        const ssize_t received = ::recv(descriptor, data, length, flags);
        if (received > 0) return received;
        if (received < 0 && ((flags & MSG_DONTWAIT) || timed) && (errno == EAGAIN || errno == EWOULDBLOCK))
            return SocketWouldBlock;
        // A request for zero bytes also reads 0, so the connection counts as lost only when there
        // was room for data.
        if (received == 0) {
            // The peer closed (or this side shut down): nothing more will come.
            if (length > 0) Lost();
            return 0;
        }
        if (errno == EINTR) continue;
        // A plain receive on a socket that has a time-out set waits on.
        if (!timed && !(flags & MSG_DONTWAIT) && ReceiveTimeoutMs > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        const int error = errno;
        Lost();
        SocketFailed(error, TSocketErrorEvent::Receive);
        return -1;
    }
}

// Only tells whether a read would return at once; no data is taken and the connection's state is
// not changed.
bool TSocketConnection::WaitReadable(uint32_t milliseconds) {
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    if (descriptor < 0) return false;
    const auto start = std::chrono::steady_clock::now();
    pollfd ready{descriptor, POLLIN, 0};
    for (;;) {
        // The time left is worked out anew on each pass, so a signal does not lengthen the wait.
        const int result = poll(&ready, 1, Remaining(start, milliseconds));
        // A hang-up or an error counts as readable: the read that follows then reports it.
        if (result > 0) return (ready.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0;
        if (result == 0) return false;
        if (errno == EINTR) continue;
        SocketFailed(errno, TSocketErrorEvent::General);
        return false;
    }
}

void TSocketConnection::Shutdown() {
    // Shares the lock with Close, so the shutdown cannot reach a descriptor number that was closed
    // and given to something else.
    std::lock_guard<std::mutex> guard(CloseLock);
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    // Set before IsConnected falls, so a reader that finds the connection ended already sees that
    // this side ended it.
    WasShutDown.store(true, std::memory_order_release);
    IsConnected.store(false, std::memory_order_release);
    // Wakes a thread blocked in a receive, which then reads 0. The descriptor itself is left for
    // Close.
    if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
}

void TSocketConnection::Close() {
    std::lock_guard<std::mutex> guard(CloseLock);
    IsConnected.store(false, std::memory_order_release);
    // Taking the descriptor out in one step means that a second Close finds -1 and closes nothing.
    const int descriptor = Descriptor.exchange(-1, std::memory_order_acq_rel);
    if (descriptor < 0) return;
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
}

bool TSocketConnection::SetKeepAlive(bool on, int idleSeconds) {
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    if (descriptor < 0) return false;
    const int flag = on ? 1 : 0;
    if (setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &flag, sizeof flag) != 0) return false;
    // Without an idle time the system's own probe timing stays in force.
    if (!on || idleSeconds <= 0) return true;
    // A probe every few seconds after the idle time; a handful unanswered ends it.
    const int interval = 5;
    const int probes = 4;
    // With 60 idle seconds, four unanswered probes five seconds apart end a silent connection
    // after about 80 seconds.
    return setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool TSocketConnection::KeepAliveEnabled() const {
    const int descriptor = Descriptor.load(std::memory_order_acquire);
    if (descriptor < 0) return false;
    int flag = 0;
    socklen_t length = sizeof flag;
    return getsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &flag, &length) == 0 && flag != 0;
}

// ---------------------------------------------------------------------------
// TClientSocket

void TClientSocket::Open() {
    Close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Without a host name the address must be numeric, and no name lookup takes place.
    if (Host.empty()) hints.ai_flags = AI_NUMERICHOST;
    const std::string node = Host.empty() ? Address : Host;
    const std::string service = Service.empty() ? std::to_string(Port) : Service;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0 || !found) {
        if (found) freeaddrinfo(found);
        // EAI_SYSTEM means that the reason is in errno, so it is reported under an event whose
        // text comes from strerror.
        SocketFailed(lookup == EAI_SYSTEM ? errno : lookup,
                     lookup == EAI_SYSTEM ? TSocketErrorEvent::Connect : TSocketErrorEvent::Lookup);
        return;
    }
    int error = 0;
    // Addresses are tried in the order found and the first that connects is used. If none does,
    // the error of the last attempt is reported.
    for (addrinfo* at = found; at; at = at->ai_next) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            error = errno;
            // Having no descriptor has nothing to do with the address, so trying the next one
            // would not help.
            break;
        }
        int result = ::connect(descriptor, at->ai_addr, at->ai_addrlen);
        error = result == 0 ? 0 : errno;
        // An interrupted connect carries on in the background, so it is waited for rather than
        // called again.
        if (error == EINTR || error == EINPROGRESS) error = FinishConnect(descriptor);
        if (error == 0) {
            freeaddrinfo(found);
            Attach(descriptor);
            return;
        }
        ::close(descriptor);
    }
    freeaddrinfo(found);
    SocketFailed(error, TSocketErrorEvent::Connect);
}

// ---------------------------------------------------------------------------
// TServerSocket

void TServerClientThread::CloseConnection() {
    // A thread no listener made serves no connection.
    if (Owner == nullptr) return;
    // The listener's lock keeps the connection from being freed meanwhile.
    std::lock_guard<std::mutex> guard(Owner->Lock);
    // Client is null between connections. It is only shut down here; the worker thread frees it
    // when ClientExecute returns.
    if (Client) Client->Shutdown();
}

// One cached or running thread of the listener. Pending, Idle and Finished change under the
// listener's Lock: a connection is placed in Pending, taken by Serve, and after it the worker
// becomes either Idle or Finished. With none of them set, it is serving.
struct TServerSocket::TWorker {
    std::unique_ptr<TServerClientThread> Thread;
    std::thread Runner;
    int Pending = -1;       // a connection handed over, not yet taken
    bool Idle = false;      // waiting in the cache
    bool Finished = false;  // the thread has left its loop
};

TServerSocket::TServerSocket() = default;
TServerSocket::~TServerSocket() { Close(); }

void TServerSocket::Open(const std::string& address, int port, int threadCacheSize, TThreadFactory factory) {
    Close();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty address keeps INADDR_ANY and listens on every interface.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        SocketFailed(EINVAL, TSocketErrorEvent::Listen);
        return;
    }
    // The cast to 16 bits above would turn 65536 into 0, which asks the system for a port of its
    // choice.
    if (port < 0 || port > 65535) {
        SocketFailed(EINVAL, TSocketErrorEvent::Listen);
        return;
    }
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        SocketFailed(errno, TSocketErrorEvent::Listen);
        return;
    }
    const int on = 1;
    // Allows binding again while connections of an earlier listener on the port still linger in
    // TIME_WAIT.
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(descriptor, SOMAXCONN) != 0 ||
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        pipe2(WakePipe, O_CLOEXEC) != 0) {
        // Read before the close, which may change errno.
        const int error = errno;
        ::close(descriptor);
        // The pipe is the last step of the chain, so a failure here leaves no pipe ends to close.
        WakePipe[0] = WakePipe[1] = -1;
        SocketFailed(error, TSocketErrorEvent::Listen);
        return;
    }
    // Set only once everything has succeeded: Close takes a negative Listener to mean that nothing
    // is open.
    Listener = descriptor;
    // Read back from the socket, as port 0 lets the system choose one.
    BoundPort = ntohs(bound.sin_port);
    CacheSize = threadCacheSize > 0 ? size_t(threadCacheSize) : 0;
    Factory = std::move(factory);
    Closing = false;
    Acceptor = std::thread([this] { AcceptLoop(); });
}

// Stops the listener in order: the acceptor first, then the workers. It may be called repeatedly,
// but not from a worker's own thread, since it joins every worker.
void TServerSocket::Close() {
    if (Listener < 0) return;
    const char wake = 1;
    // A byte in the pipe ends the poll in AcceptLoop, which would otherwise wait without limit.
    while (::write(WakePipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    // Joined before the descriptors are closed and the workers visited: from here on nothing polls
    // those descriptors or adds a worker.
    if (Acceptor.joinable()) Acceptor.join();
    ::close(Listener);
    ::close(WakePipe[0]);
    ::close(WakePipe[1]);
    Listener = WakePipe[0] = WakePipe[1] = -1;
    {
        std::lock_guard<std::mutex> guard(Lock);
        Closing = true;
        for (auto& worker : Workers) {
            worker->Thread->IsTerminated.store(true, std::memory_order_release);
            // Wakes a worker that is blocked reading from its client.
            if (worker->Thread->Client) worker->Thread->Client->Shutdown();
        }
    }
    Handed.notify_all();
    // Joined without the Lock, because Serve needs it to finish. The list no longer changes, as
    // only the acceptor added to it or removed from it.
    for (auto& worker : Workers)
        if (worker->Runner.joinable()) worker->Runner.join();
    Workers.clear();
    Factory = nullptr;
}

size_t TServerSocket::ActiveThreadCount() const {
    std::lock_guard<std::mutex> guard(Lock);
    size_t count = 0;
    // A worker that was handed a connection but has not woken yet counts as active, since its Idle
    // flag is already cleared.
    for (const auto& worker : Workers) count += !worker->Idle && !worker->Finished;
    return count;
}

size_t TServerSocket::IdleThreadCount() const {
    std::lock_guard<std::mutex> guard(Lock);
    size_t count = 0;
    for (const auto& worker : Workers) count += worker->Idle;
    return count;
}

void TServerSocket::AcceptLoop() {
    // Failures here have no caller to raise to: they are retried or ignored.
    TSocketErrorScope quiet(IgnoreSocketErrorProc());
    pollfd ready[2] = {{Listener, POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
    for (;;) {
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so closing goes ahead of connections still waiting to be
        // accepted.
        if (ready[1].revents != 0) return;
        if ((ready[0].revents & POLLIN) == 0) continue;
        const int descriptor = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            // Out of descriptors or memory: give the system a moment.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        HandOver(descriptor);
    }
}

void TServerSocket::HandOver(int descriptor) {
    // Finished workers are moved out under the Lock but joined and destroyed after it is released,
    // so the others are not held up.
    std::vector<std::unique_ptr<TWorker>> finished;
    {
        std::lock_guard<std::mutex> guard(Lock);
        for (auto at = Workers.begin(); at != Workers.end();) {
            if ((*at)->Finished) {
                finished.push_back(std::move(*at));
                at = Workers.erase(at);
            } else {
                ++at;
            }
        }
        for (auto& worker : Workers) {
            if (worker->Idle && worker->Pending < 0) {
                worker->Pending = descriptor;
                // Cleared here and not by the worker on waking, so the next connection cannot be
                // given to the same worker.
                worker->Idle = false;
                // Marks the connection as handed over; otherwise a new worker is made for it
                // below.
                descriptor = -1;
                break;
            }
        }
    }
    for (auto& worker : finished) worker->Runner.join();
    if (descriptor < 0) {
        // All workers wait on one condition, so all are woken; waking a single one might pick a
        // worker with nothing pending and leave the connection waiting.
        Handed.notify_all();
        return;
    }
    auto worker = std::make_unique<TWorker>();
    try {
        worker->Thread = Factory();
    } catch (...) {
        // No thread for this connection: the client sees it closed.
    }
    if (!worker->Thread) {
        ::close(descriptor);
        return;
    }
    worker->Thread->Owner = this;
    // Set before the thread starts, so its first wait in Serve passes at once.
    worker->Pending = descriptor;
    // Stays valid after the move, because the list holds pointers and the worker itself does not
    // change place.
    TWorker& added = *worker;
    {
        std::lock_guard<std::mutex> guard(Lock);
        Workers.push_back(std::move(worker));
    }
    added.Runner = std::thread([this, &added] { Serve(added); });
}

void TServerSocket::Serve(TWorker& worker) {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(Lock);
            Handed.wait(guard, [&] { return worker.Pending >= 0 || Closing; });
            if (Closing) {
                // A connection handed over but not yet taken has no owner that would close it, so
                // it is closed here.
                if (worker.Pending >= 0) ::close(worker.Pending);
                worker.Pending = -1;
                worker.Idle = false;
                worker.Finished = true;
                return;
            }
            // Made under the Lock, because Close and CloseConnection reach the client from other
            // threads.
            worker.Thread->Client = std::make_unique<TSocketConnection>(worker.Pending);
            worker.Pending = -1;
        }
        try {
            worker.Thread->ClientExecute();
        } catch (...) {
            // A connection's failure ends that connection, never the server.
        }
        std::lock_guard<std::mutex> guard(Lock);
        // Frees and closes the connection, under the Lock for the same reason.
        worker.Thread->Client.reset();
        size_t idle = 0;
        // This worker's own flag is false here, so only the others are counted. With a cache of 2
        // and two already idle it ends; with a cache of 0 each worker ends after one connection.
        for (const auto& other : Workers) idle += other->Idle;
        if (Closing || idle >= CacheSize) {
            // A thread cannot join itself, so the flag leaves that to the next HandOver or to
            // Close.
            worker.Finished = true;
            return;
        }
        worker.Idle = true;
    }
}

}  // namespace platform
