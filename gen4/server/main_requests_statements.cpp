// The main server's SQL statement requests: a statement handle per client
// statement, prepared and executed on the server as a local query would.
#include "gen4/server/main_thread.h"

namespace varnok4 {

TServerThread::THandler TServerThread::RouteOfStatementRequest(uint16_t code) {
    switch (code) {
        default: return nullptr;
    }
}

}  // namespace varnok4
