// The main server's table requests that work on a closed table (create, alter,
// verify and repair, upgrade, delete, rename, optimize) and the full-text
// parameters of a table.
#include "gen4/server/main_thread.h"

namespace varnok4 {

TServerThread::THandler TServerThread::RouteOfTableRequest(uint16_t code) {
    switch (code) {
        default: return RouteOfTransferRequest(code);
    }
}

}  // namespace varnok4
