#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void LowerThreadPriority() {
    // On Linux a nice value belongs to the thread, named by its thread id.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, thread, current + 1);
}

}  // namespace platform
