// Read-only views of a file's first bytes, shared with the OS's cache of the
// file, so that a look at a header that nobody rewrote costs no system call.
//
// A view outlives nothing it maps: it is made and dropped by the one owner of
// the descriptor. What the view cannot promise is that the file still covers
// its bytes: a file shortened to nothing under it makes the first touch of
// the page a bus error. A copy out of a view therefore runs under a guard:
// the process's bus-error handler, installed once, jumps back out of a copy
// that the calling thread marked, and hands every other bus error to the
// handler that was there before it (or to the default action).
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "gen4/support/os.h"

namespace varnok4 {

namespace {

// The copy the thread is making out of a view; nil outside one.
thread_local sigjmp_buf* ViewCopyGuard = nullptr;
struct sigaction PreviousBusAction {};

void OnBusError(int signal, siginfo_t* info, void* context) {
    if (sigjmp_buf* guard = ViewCopyGuard) {
        ViewCopyGuard = nullptr;
        siglongjmp(*guard, 1);
    }
    if (PreviousBusAction.sa_flags & SA_SIGINFO) {
        if (PreviousBusAction.sa_sigaction != nullptr) {
            PreviousBusAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (PreviousBusAction.sa_handler != SIG_DFL && PreviousBusAction.sa_handler != SIG_IGN) {
        PreviousBusAction.sa_handler(signal);
        return;
    }
    // Nobody else wants it: the fault happens again on return and, with the
    // default action back, ends the process as it would have without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

bool InstallBusGuard() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = &OnBusError;
        // Not blocked while it runs: the jump leaves the handler, and the
        // signal must be deliverable again at the next copy.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGBUS, &action, &PreviousBusAction) == 0;
    });
    return installed;
}

}  // namespace

int32_t FileViewSize() {
    static const int32_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? int32_t(page) : int32_t(4096);
    }();
    return size;
}

const uint8_t* MapFileHead(TFileHandle handle) {
    if (handle == INVALID_FILE_HANDLE || !InstallBusGuard()) return nullptr;
    void* view = mmap(nullptr, size_t(FileViewSize()), PROT_READ, MAP_SHARED, handle, 0);
    if (view == MAP_FAILED) {
        SetLastOsError(errno);
        return nullptr;
    }
    return static_cast<const uint8_t*>(view);
}

void UnmapFileHead(const uint8_t* view) {
    if (view != nullptr) munmap(const_cast<uint8_t*>(view), size_t(FileViewSize()));
}

bool CopyFromFileHead(const uint8_t* view, int32_t offset, void* buffer, int32_t count) {
    if (view == nullptr || offset < 0 || count < 0 || count > FileViewSize() - offset) return false;
    sigjmp_buf guard;
    // The signal mask is left alone (no system call): the handler blocks
    // nothing it jumps out of.
    if (sigsetjmp(guard, 0) != 0) return false;
    ViewCopyGuard = &guard;
    std::memcpy(buffer, view + offset, size_t(count));
    ViewCopyGuard = nullptr;
    return true;
}

}  // namespace varnok4
