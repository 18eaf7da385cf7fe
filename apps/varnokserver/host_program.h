// The server program's run, shared by varnokserver and programs that embed the
// same server with event handlers of their own (the server soak's answers
// server procedures).
#pragma once

#include <functional>

namespace varnok4 {
class TVARNOKEngine;
}  // namespace varnok4

namespace varnokserver {

// Runs the server program on its command line (`--config FILE`) until SIGTERM
// or SIGINT and answers its exit status. `prepare`, when given, sees the
// engine component before it is activated.
int RunServerProgram(int argc, char** argv, const std::function<void(varnok4::TVARNOKEngine&)>& prepare = {});

}  // namespace varnokserver
