// Generated programs for the memory-safety invariant of the verifier: what
// it accepts runs, in the reference executor and in the interpreter, on
// inputs flush against inaccessible pages, touching nothing outside the
// objects its pointers designate and agreeing on R0.
#pragma once

#include <random>
#include <string>

#include "support/kbpf.h"

namespace invariant {

// A program from the grammar: context scalars, bounds checks, spills and
// fills, map-value and packet accesses, pointer arithmetic, atomics.
kbpf::prog generate(std::mt19937_64 &rng);

// The objects programs reach: binds the map its programs load (index 0).
void setup();
void teardown();

// Runs an accepted program on n inputs drawn from seed in both executors:
// "" or what went wrong.
std::string check(const kbpf::prog &p, bool perfmon, u64 seed, int n);

std::string dump(const kbpf::prog &p);

} // namespace invariant
