/*
 * The RTC class's calendar conversions beside the C library's: seconds to
 * broken-down time (rtc_time64_to_tm against gmtime_r) and back
 * (rtc_tm_to_time64 against timegm), over the same spread of times from
 * 1970 to 2106, whose results must agree before anything is measured. The
 * run ends with the ratios (reference time / kernel time, so above 1.0 the
 * kernel is faster). A benchmark reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>
#include "bench_report.h"
#include "libc_time.h"
#include <zelvo/rtc.h>

namespace {

std::vector<long long> times;
std::vector<struct rtc_time> rtc_tms;
std::vector<struct libc_tm> libc_tms;

void BM_to_tm_kernel(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		struct rtc_time tm;
		rtc_time64_to_tm(times[i++ & 1023], &tm);
		benchmark::DoNotOptimize(tm);
	}
}

void BM_to_tm_ref(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		struct libc_tm tm;
		benchmark::DoNotOptimize(libc_gmtime(times[i++ & 1023], &tm));
		benchmark::DoNotOptimize(tm);
	}
}

void BM_to_secs_kernel(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(rtc_tm_to_time64(&rtc_tms[i++ & 1023]));
}

void BM_to_secs_ref(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(libc_timegm(&libc_tms[i++ & 1023]));
}

} // namespace

int main(int argc, char **argv)
{
	std::mt19937_64 rng(1);
	std::uniform_int_distribution<long long> secs(0, 0xffffffffLL);
	for (int i = 0; i < 1024; i++) {
		long long t = secs(rng);
		struct rtc_time tm;
		struct libc_tm ref;
		rtc_time64_to_tm(t, &tm);
		if (!libc_gmtime(t, &ref) || tm.tm_year != ref.year || tm.tm_mon != ref.mon || tm.tm_mday != ref.mday ||
		    tm.tm_hour != ref.hour || tm.tm_min != ref.min || tm.tm_sec != ref.sec ||
		    rtc_tm_to_time64(&tm) != libc_timegm(&ref)) {
			std::fprintf(stderr, "conversions of %lld disagree\n", t);
			return 1;
		}
		times.push_back(t);
		rtc_tms.push_back(tm);
		libc_tms.push_back(ref);
	}
	benchmark::RegisterBenchmark("rtc_time64_to_tm/kernel", BM_to_tm_kernel);
	benchmark::RegisterBenchmark("rtc_time64_to_tm/ref", BM_to_tm_ref);
	benchmark::RegisterBenchmark("rtc_tm_to_time64/kernel", BM_to_secs_kernel);
	benchmark::RegisterBenchmark("rtc_tm_to_time64/ref", BM_to_secs_ref);
	bench_compare("seconds to calendar time", "rtc_time64_to_tm/kernel", "glibc gmtime_r", "rtc_time64_to_tm/ref");
	bench_compare("calendar time to seconds", "rtc_tm_to_time64/kernel", "glibc timegm", "rtc_tm_to_time64/ref");
	return bench_main(argc, argv);
}
