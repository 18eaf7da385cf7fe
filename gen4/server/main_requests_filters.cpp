// The main server's filter requests: expression and callback filters on a
// client's cursor, evaluated on the server.
#include "gen4/server/main_thread.h"

namespace varnok4 {

TServerThread::THandler TServerThread::RouteOfFilterRequest(uint16_t code) {
    switch (code) {
        default: return RouteOfProcedureRequest(code);
    }
}

}  // namespace varnok4
