// The remote client: the `TRemoteSession` of a remote session, which keeps its
// connection to the database server, logs in, pings, reconnects and runs the
// session's requests in the wire format.
//
// Life of a connection: not connected; connected during the handshake (connect
// or reconnect parameters, never enciphered); connected; logged in. A failed send
// or receive disconnects; the next request (or the ping) reconnects, and the
// server re-attaches the session it kept, so no login follows a reconnect.
//
// Nesting: while a reply is awaited, the password and procedure-progress hooks,
// and the cursor callbacks a cursor's reply loop runs through `AnswerCallback`,
// may run requests of their own on the same session (the request lock is
// re-entrant). Each such level has its own request, callback answer and reply, so
// the outer request is still intact, for reading or for sending again, when the
// hook returns.
//
// Hooks that run while an exchange is under way (callbacks, progress, trace,
// time-out) count as a nesting level too.
//
// Threads: every exchange runs under the session's request lock; the ping thread
// takes it too, and holds the socket while it pings, so that a disconnect from
// another thread waits for it. The ping timer only signals the ping thread.
#pragma once

#include <cstdint>
#include <memory>

namespace varnok4 {

class TDataSession;
class TRemoteSession;

// The remote side of `session` (the factory `RegisterRemoteClient` installs).
std::unique_ptr<TRemoteSession> CreateRemoteClient(TDataSession& session);

// Installs `CreateRemoteClient` as the remote-session factory unless a factory is
// installed already (a program or a test may bring its own).
void RegisterRemoteClient();

// The client id every connect and reconnect of this program sends: random, non-zero,
// chosen once per process, so that re-attaching someone else's server session takes
// more than guessing a process id.
uint32_t ClientThreadId();

}  // namespace varnok4
