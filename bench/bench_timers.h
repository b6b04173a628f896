/* What the kernel's and the reference's timer workloads share. */
#pragma once

#include <random>
#include <vector>

constexpr unsigned int BENCH_TIMERS = 10000;
// One tick of the timer wheel, in the reference's milliseconds.
constexpr unsigned long BENCH_TICK_MS = 10;

// Distances in ticks like those of network, watchdog and write-back
// time-outs: most within a second or two, some minutes away.
inline std::vector<unsigned long> bench_timer_distances()
{
	std::mt19937 rng(1);
	std::vector<unsigned long> d(BENCH_TIMERS);
	for (auto &x : d)
		x = rng() % 8 ? 1 + rng() % 300 : 1 + rng() % 30000;
	return d;
}
