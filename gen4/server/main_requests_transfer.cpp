// The main server's requests on an open table that move many records: empty,
// copy, import and export of delimited text, table streams, and index changes.
#include "gen4/server/main_thread.h"

namespace varnok4 {

TServerThread::THandler TServerThread::RouteOfTransferRequest(uint16_t code) {
    switch (code) {
        default: return RouteOfFilterRequest(code);
    }
}

}  // namespace varnok4
