// What unit tests replace: the clocks and the random source. The host never calls the setters.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvra {

using MonoTime = std::chrono::steady_clock::time_point;

MonoTime monotonicNow();
timespec wallNow();

// Unit tests replace the clocks here; nullptr restores the real ones. The host never calls it.
using MonotonicClockFn = MonoTime (*)();
using WallClockFn = timespec (*)();
void setChunkingClocksForTesting(MonotonicClockFn monotonic, WallClockFn wall);

// Fills the buffer from the system's random source (getrandom).
void randomBytes(void* buffer, size_t size);
// That many random bytes as lower-case hex digits.
std::string randomHex(size_t bytes);
using RandomFn = void (*)(void*, size_t);
void setChunkingRandomForTesting(RandomFn random);

}  // namespace kelvra
