// The main server's cursor and record requests.
#include "gen4/engine/core/request_codes.h"
#include "gen4/server/main_thread.h"

namespace varnok4 {

TServerThread::THandler TServerThread::RouteOfCursorRequest(uint16_t code) {
    switch (code) {
        default: return nullptr;
    }
}

}  // namespace varnok4
