/*
 * The reference of bench_timers: libuv's timers, a binary heap of timer
 * handles on one event loop, given the same arm, re-arm and cancel passes
 * over the same time-outs as the kernel's timers. Apart from the kernel's
 * headers: libuv's pull in the whole C library.
 */
#include <benchmark/benchmark.h>
#include <uv.h>
#include <vector>

#include "bench_timers.h"

static void timer_noop(uv_timer_t *) {}

static void BM_libuv_start_restart_stop(benchmark::State &state)
{
	static uv_loop_t loop;
	static std::vector<uv_timer_t> timers(BENCH_TIMERS);
	static bool ready;
	if (!ready) {
		uv_loop_init(&loop);
		for (auto &t : timers)
			uv_timer_init(&loop, &t);
		ready = true;
	}
	auto d = bench_timer_distances();
	for (auto _ : state) {
		for (unsigned int i = 0; i < BENCH_TIMERS; i++)
			uv_timer_start(&timers[i], timer_noop, d[i] * BENCH_TICK_MS, 0);
		for (unsigned int i = 0; i < BENCH_TIMERS; i++)
			uv_timer_start(&timers[i], timer_noop, (d[i] + 3) * BENCH_TICK_MS, 0);
		for (unsigned int i = 0; i < BENCH_TIMERS; i++)
			uv_timer_stop(&timers[i]);
	}
	state.SetItemsProcessed(state.iterations() * BENCH_TIMERS * 3);
}
BENCHMARK(BM_libuv_start_restart_stop);
