/*
 * CUBIC's integer cube root (a table lookup and one Newton step) beside the
 * C library's cbrt of the same values; and CUBIC's congestion-avoidance
 * step per ACK beside Reno's on the same window, once with the clock still
 * (the divisor is kept within a jiffy) and once with a jiffy per ACK (the
 * cubic curve is evaluated every time). The run ends with the ratios
 * (reference time / kernel time). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include "bench_report.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_cubic.h>
#include <zelvo/jiffies.h>

namespace {

uint64_t values[256];

void BM_root_kernel(benchmark::State &state)
{
	unsigned int i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(cubic_root(values[i++ & 255]));
}

void BM_root_ref(benchmark::State &state)
{
	unsigned int i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize((uint32_t)std::cbrt((double)values[i++ & 255]));
}

// A connection in congestion avoidance after its first loss at 1000 packets.
struct tcp_sock conn;

void avoid(benchmark::State &state, const struct tcp_congestion_ops *ca, bool tick)
{
	struct sock *sk = static_cast<struct sock *>(&conn);
	inet_csk(sk)->icsk_ca_ops = ca;
	if (ca->init)
		ca->init(sk);
	conn.snd_cwnd_clamp = ~0u;
	conn.is_cwnd_limited = 1;
	tcp_snd_cwnd_set(&conn, 1000);
	if (ca->ssthresh)
		conn.snd_ssthresh = ca->ssthresh(sk);
	for (auto _ : state) {
		if (tick) {
			jiffies_64 = jiffies_64 + 1;
			jiffies = jiffies + 1;
		}
		// Keep the window in a band so every ACK meets the same kind of state.
		if (tcp_snd_cwnd(&conn) > 1400)
			tcp_snd_cwnd_set(&conn, 700);
		ca->cong_avoid(sk, 0, 1);
	}
}

} // namespace

int main(int argc, char **argv)
{
	for (unsigned int i = 0; i < 256; i++)
		values[i] = (uint64_t)(i + 1) * 0x9E3779B97F4A7C15ULL >> (i % 40);
	if (tcp_cubic_register())
		return 1;
	benchmark::RegisterBenchmark("cube_root/kernel", BM_root_kernel);
	benchmark::RegisterBenchmark("cube_root/ref", BM_root_ref);
	benchmark::RegisterBenchmark("cong_avoid_still/kernel", avoid, &tcp_cubic_ops, false);
	benchmark::RegisterBenchmark("cong_avoid_still/ref", avoid, &tcp_reno, false);
	benchmark::RegisterBenchmark("cong_avoid_tick/kernel", avoid, &tcp_cubic_ops, true);
	benchmark::RegisterBenchmark("cong_avoid_tick/ref", avoid, &tcp_reno, true);
	bench_compare("CUBIC cube root", "cube_root/kernel", "C library cbrt", "cube_root/ref");
	bench_compare("CUBIC per ACK, clock still", "cong_avoid_still/kernel", "Reno per ACK", "cong_avoid_still/ref");
	bench_compare("CUBIC per ACK, a jiffy each", "cong_avoid_tick/kernel", "Reno per ACK", "cong_avoid_tick/ref");
	return bench_main(argc, argv);
}
