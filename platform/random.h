// The process-wide pseudo-random generator of the run time.
//
// One generator serves the whole process (expression RAND, random lock bytes);
// draws are serialised, so any thread may draw. The sequence is not fixed:
// `Randomize` seeds the generator from the clock, `SetRandomSeed` from a
// caller's value (tests). Until either is called the generator starts from a
// fixed seed.
#pragma once

#include <cstdint>

namespace platform {

// Seeds the generator from the clock.
void Randomize();
// Seeds the generator with `seed`; equal seeds give equal sequences.
void SetRandomSeed(uint64_t seed);
// A float drawn uniformly from [0, 1).
double Random();
// An integer drawn uniformly from 0 .. range - 1; 0 when range is 0 or negative.
int32_t Random(int32_t range);

}  // namespace platform
