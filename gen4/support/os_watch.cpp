// Watches on the names of files held open (os.h, `TNameWatch`).
//
// One inotify instance per process serves every watched file. A watch on the
// file itself reports its attribute changes (the read-only attribute, its
// link count: a delete or a rename over its name) and its moves; a watch on
// each folder of its path reports the folder's own attribute changes (the
// right to pass through it) and its moves. A name can reach another file, or
// none, only through one of those, so while no such event has come since the
// name was last looked at, the look would answer as it did then.
//
// Events are only counted: any event on a watch some file relies on moves the
// epoch on, and every file looks at its name again once. A queue overflow, a
// watch the system dropped (its file or folder deleted, its file system
// unmounted) and a new process (a fork shares the instance with its parent,
// so the child makes its own) move the generation on as well: every file
// places its watches anew. Only local file systems are watched: a file
// system shared over a network reports nothing of what other machines do.
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gen4/support/os_names.h"
#include "gen4/support/os_watch.h"

namespace varnok4 {

namespace {

// File systems whose changes all pass through this machine's kernel.
constexpr long LocalFileSystems[] = {
    0xEF53,      // ext2, ext3, ext4
    0x01021994,  // tmpfs
    0x58465342,  // xfs
    0x9123683E,  // btrfs
};

constexpr uint32_t FileEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A folder given as a link is not watched (the link itself could be changed
// unseen): `IN_DONT_FOLLOW` with `IN_ONLYDIR` refuses it.
constexpr uint32_t FolderEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct TWatcher {
    std::mutex Section;
    int Instance = -1;        // the inotify descriptor; -1 when none
    uint32_t Process = 0;     // the process that made it
    bool Refused = false;     // the system gave this process no instance
    uint64_t InstanceNumber = 0;
    uint64_t Epoch = 1;       // moved on by every event that matters
    uint64_t Generation = 1;  // moved on when watches may have gone
    std::unordered_map<int, int> Users;  // watch id -> files relying on it
};

TWatcher& Watcher() {
    static TWatcher watcher;
    return watcher;
}

// The instance of this process, made at the first call; false when the
// system gives none (the process then watches nothing).
bool HaveInstance(TWatcher& w) {
    const uint32_t process = CurrentProcessId();
    if (w.Process == process && w.Instance >= 0) return true;
    if (w.Process != process) {
        // A forked child holds its parent's instance: reading it would take
        // the parent's events. The child closes its copy and starts afresh.
        if (w.Instance >= 0) close(w.Instance);
        w.Instance = -1;
        w.Users.clear();
        w.Process = process;
        w.Refused = false;
        ++w.Epoch;
        ++w.Generation;
    }
    if (w.Refused) return false;
    w.Instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.Instance < 0) {
        w.Refused = true;
        return false;
    }
    ++w.InstanceNumber;
    return true;
}

// Reads every pending event.
void Drain(TWatcher& w) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t count = read(w.Instance, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                ++w.Epoch;
                ++w.Generation;
                continue;
            }
            // A watch nobody relies on any more (removed with its last file),
            // and what a folder reports of its entries, tell nothing.
            const auto user = w.Users.find(event->wd);
            if (user == w.Users.end() || event->len > 0) continue;
            ++w.Epoch;
            if (event->mask & IN_IGNORED) {
                w.Users.erase(user);
                ++w.Generation;
            }
        }
    }
}

void Release(TWatcher& w, TNameWatch& watch) {
    if (watch.Instance == w.InstanceNumber && w.Process == CurrentProcessId() && w.Instance >= 0) {
        for (int id : watch.Watches) {
            const auto user = w.Users.find(id);
            if (user == w.Users.end() || --user->second > 0) continue;
            w.Users.erase(user);
            inotify_rm_watch(w.Instance, id);
        }
    }
    watch.Watches.clear();
    watch.Instance = 0;
    watch.Generation = 0;
}

bool AddWatch(TWatcher& w, TNameWatch& watch, const std::string& path, uint32_t events) {
    const int id = inotify_add_watch(w.Instance, path.c_str(), events);
    if (id < 0) return false;
    ++w.Users[id];
    watch.Watches.push_back(id);
    return true;
}

bool OnLocalFileSystem(TFileHandle handle) {
    struct statfs info {};
    if (fstatfs(handle, &info) != 0) return false;
    for (long type : LocalFileSystems)
        if (long(info.f_type) == type) return true;
    return false;
}

}  // namespace

uint64_t NameWatchEpoch() {
    TWatcher& w = Watcher();
    std::lock_guard<std::mutex> guard(w.Section);
    // Nothing watched (yet, or on this system): nothing to read.
    if (w.Users.empty() || w.Process != CurrentProcessId() || w.Instance < 0) return 0;
    const int saved = errno;
    Drain(w);
    errno = saved;
    return w.Epoch;
}

bool WatchName(const std::string& name, TFileHandle handle, TNameWatch& watch) {
    TWatcher& w = Watcher();
    std::lock_guard<std::mutex> guard(w.Section);
    const int saved = errno;
    const bool standing = watch.Instance == w.InstanceNumber && watch.Generation == w.Generation &&
                          w.Process == CurrentProcessId() && w.Instance >= 0;
    // Placed watches are never none (the file's and the root's at least): a
    // standing entry without any is a refusal, not tried again until the
    // watches change.
    if (standing) return !watch.Watches.empty();
    Release(w, watch);
    std::string path;
    bool placed = HaveInstance(w) && OsPathOfName(name, path) && path.size() > 1 && path[0] == '/' &&
                  OnLocalFileSystem(handle);
    // The file open on the handle is watched, whatever its name reaches now:
    // the caller's look at the name, after the watches are placed, ties the two.
    if (placed) {
        watch.Instance = w.InstanceNumber;
        watch.Generation = w.Generation;
        placed = AddWatch(w, watch, "/proc/self/fd/" + std::to_string(handle), FileEvents);
    }
    // Each folder from the file's own up to the root; a path with `.` or
    // `..` parts, or with empty ones, is not watched.
    for (size_t end = path.rfind('/'); placed; end = path.rfind('/', end - 1)) {
        const size_t next = path.find('/', end + 1);
        const std::string part = path.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
        if (part.empty() || part == "." || part == "..") placed = false;
        if (placed) placed = AddWatch(w, watch, end == 0 ? std::string("/") : path.substr(0, end), FolderEvents);
        if (end == 0) break;
    }
    if (!placed) {
        Release(w, watch);
        if (w.Instance >= 0) {
            watch.Instance = w.InstanceNumber;
            watch.Generation = w.Generation;
        }
    }
    errno = saved;
    return placed;
}

void ReleaseNameWatch(TNameWatch& watch) {
    if (watch.Watches.empty() && watch.Instance == 0) return;
    TWatcher& w = Watcher();
    std::lock_guard<std::mutex> guard(w.Section);
    const int saved = errno;
    Release(w, watch);
    errno = saved;
}

}  // namespace varnok4
