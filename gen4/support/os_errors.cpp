#include <cerrno>

#include "gen4/support/os.h"

namespace varnok4 {

namespace {
// Each thread keeps its own: a failure in one thread must never be reported by
// another that happens to ask next.
thread_local int tLastOsError = 0;
}  // namespace

int LastOsError() { return tLastOsError; }

void SetLastOsError(int osError) { tLastOsError = osError; }

int MapOsErrorNumber(int osError) {
    switch (osError) {
        case ENOENT:
        case ENOTDIR:
            return VARNOK_OSENOENT;
        case EMFILE:
        case ENFILE:
            return VARNOK_OSEMFILE;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case EEXIST:
        case EWOULDBLOCK:
            return VARNOK_OSEACCES;
        case EBADF:
            return VARNOK_OSEBADF;
        case ENOMEM:
            return VARNOK_OSENOMEM;
        case ENODEV:
        case ENXIO:
            return VARNOK_OSENODEV;
        case EXDEV:
            return VARNOK_OSENOTSAM;
        default:
            return VARNOK_OSUNKNOWN;
    }
}

int MapOsError() { return MapOsErrorNumber(tLastOsError); }

}  // namespace varnok4
