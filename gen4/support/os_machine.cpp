// Machine facts: directories, names, ids, version, clocks and GUIDs.
#include <pthread.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>

#include "gen4/support/os.h"

namespace varnok4 {

namespace {

// Texts that cross this layer are short strings.
constexpr size_t MaxShortText = 255;

std::string CutToShortText(std::string text) {
    if (text.size() > MaxShortText) text.resize(MaxShortText);
    return text;
}

// Day number of 1970-01-01 counted from 1899-12-30.
constexpr int64_t UnixEpochDay = 25569;

}  // namespace

std::string CurrentDirectory() {
    char buffer[PATH_MAX + 1] = {};
    if (getcwd(buffer, sizeof buffer) == nullptr) return {};
    return CutToShortText(EnginePathFromOsPath(buffer));
}

std::string TempDirectory() {
    const char* configured = std::getenv("TMPDIR");
    std::string folder = configured != nullptr && *configured != '\0' ? configured : "/tmp";
    if (folder.back() != '/') folder += '/';
    return CutToShortText(EnginePathFromOsPath(folder));
}

std::string LocalComputerName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    // The machine's own name, without the domain it may be qualified with.
    std::string name(buffer);
    name = name.substr(0, name.find('.'));
    if (name.size() > 15) name.resize(15);
    return name;
}

namespace {

// The process id, asked of the system once: every table read lock draws its
// offset with it, and a system call per lock for a fact that cannot change is
// waste. A forked child is another process: it forgets the id and asks anew.
std::atomic<uint32_t> gProcessId{0};

void ForgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t CurrentProcessId() {
    uint32_t id = gProcessId.load(std::memory_order_relaxed);
    if (id == 0) {
        // Registered before the id is kept, so no fork can copy a kept id into a
        // child that would not forget it.
        [[maybe_unused]] static const int forgetInChild = pthread_atfork(nullptr, nullptr, ForgetProcessId);
        id = uint32_t(getpid());
        gProcessId.store(id, std::memory_order_relaxed);
    }
    return id;
}

uint32_t CurrentThreadId() { return uint32_t(gettid()); }

TCurrency OsVersionFromRelease(std::string_view release) {
    // major "." minor read back as a number with four decimals.
    size_t pos = 0;
    int64_t major = 0;
    size_t majorStart = pos;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' && pos - majorStart < 9)
        major = major * 10 + (release[pos++] - '0');
    if (pos == majorStart) return 0;
    int64_t fraction = 0;  // ten-thousandths
    if (pos < release.size() && release[pos] == '.') {
        ++pos;
        int64_t scale = 1000;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
            int digit = release[pos++] - '0';
            if (scale > 0) {
                fraction += digit * scale;
                scale /= 10;
            } else {
                if (digit >= 5) ++fraction;  // round at the fifth decimal
                break;
            }
        }
    }
    return major * 10000 + fraction;
}

TCurrency OsVersionNumber() {
    struct utsname names;
    if (uname(&names) != 0) return 0;
    return OsVersionFromRelease(names.release);
}

uint32_t OsPlatformId() { return OsPlatformCurrentFamily; }

uint32_t TickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return uint32_t(ms);
}

uint32_t TicksElapsed(uint32_t earlier, uint32_t later) { return later - earlier; }

TDateTime UtcNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    int64_t days = ms / MSecsPerDay;
    int64_t msOfDay = ms % MSecsPerDay;
    if (msOfDay < 0) {  // before 1970
        msOfDay += MSecsPerDay;
        --days;
    }
    return double(UnixEpochDay + days) + double(msOfDay) / MSecsPerDay;
}

std::string NewGuidText() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += size_t(n);
        } else if (n == -1 && errno != EINTR) {
            // No kernel source of randomness: the library's device serves instead.
            std::random_device device;
            for (; filled < sizeof bytes; ++filled) bytes[filled] = static_cast<unsigned char>(device());
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // standard variant
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "{";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    text += '}';
    return text;
}

}  // namespace varnok4
