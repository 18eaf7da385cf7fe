/*
 * Draws pseudo-random numbers from one generator shared by all threads, with a mutex held around
 * each seeding and each draw.
 */
#include "platform/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace platform {

namespace {

std::mutex GeneratorLock;
std::mt19937_64 Generator{0x5eed5eedULL};

}  // namespace

void Randomize() {
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    // Taking the lock here as well would deadlock, since the mutex is not recursive.
    SetRandomSeed(static_cast<uint64_t>(ticks));
}

void SetRandomSeed(uint64_t seed) {
    std::lock_guard<std::mutex> guard(GeneratorLock);
    Generator.seed(seed);
}

double Random() {
    std::lock_guard<std::mutex> guard(GeneratorLock);
    // The top 53 bits make a double in [0, 1) with every value equally likely.
    return static_cast<double>(Generator() >> 11) * 0x1.0p-53;
}

int32_t Random(int32_t range) {
    if (range <= 0) return 0;
    std::lock_guard<std::mutex> guard(GeneratorLock);
    // Both bounds are inclusive, hence range - 1.
    std::uniform_int_distribution<int32_t> draw(0, range - 1);
    return draw(Generator);
}

}  // namespace platform
