// Server procedures the server program answers, and the small requests that
// report the server's name, description and clock.
#include "gen4/server/main_thread.h"

namespace varnok4 {

TServerThread::THandler TServerThread::RouteOfProcedureRequest(uint16_t code) {
    switch (code) {
        default: return RouteOfStatementRequest(code);
    }
}

}  // namespace varnok4
