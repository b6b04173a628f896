/*
 * UBI eraseblock association on a RAM NOR master of 64 eraseblocks of
 * 64 KiB, attached empty: a whole LEB of the layout volume read
 * ("leb_read/kernel"), changed atomically with its old PEB erased
 * ("leb_write/kernel"), and a free PEB taken and given back with its
 * erasure ("get_peb/kernel"); beside "memcpy/ref", a plain copy of the
 * same LEB's bytes, the floor any read or write of them pays. A benchmark
 * reports; it asserts nothing.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <vector>

#include "bench_report.h"
#include "drivers/mtd/ubi/ubi_test.h"

using namespace ubitest;

namespace {

device_under_test *attached()
{
	static device_under_test *d;
	if (!d) {
		ktest_boot();
		device_model_init();
		d = new device_under_test(mtd_ram::NOR, {.size = 64 * 0x10000, .erasesize = 0x10000});
		if (d->attach()) {
			delete d;
			d = nullptr;
		}
	}
	return d;
}

struct ubi_volume *layout(device_under_test *d) { return d->ubi->volumes[vol_id2idx(d->ubi, UBI_LAYOUT_VOLUME_ID)]; }

void leb_read(benchmark::State &state)
{
	device_under_test *d = attached();
	if (!d) {
		state.SkipWithError("attach failed");
		return;
	}
	std::vector<u8> buf((size_t)d->ubi->leb_size);
	for (auto _ : state)
		benchmark::DoNotOptimize(ubi_eba_read_leb(d->ubi, layout(d), 0, buf.data(), 0, d->ubi->leb_size, 0));
	state.SetBytesProcessed((int64_t)state.iterations() * d->ubi->leb_size);
}

void leb_write(benchmark::State &state)
{
	device_under_test *d = attached();
	if (!d) {
		state.SkipWithError("attach failed");
		return;
	}
	std::vector<u8> buf((size_t)d->ubi->leb_size, 0x5A);
	for (auto _ : state) {
		benchmark::DoNotOptimize(eba_atomic_leb_change(d->ubi, layout(d), 1, buf.data(), d->ubi->leb_size));
		benchmark::DoNotOptimize(d->settle());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * d->ubi->leb_size);
}

void get_peb(benchmark::State &state)
{
	device_under_test *d = attached();
	if (!d) {
		state.SkipWithError("attach failed");
		return;
	}
	for (auto _ : state) {
		int pnum = ubi_wl_get_peb(d->ubi);
		up_read(&d->ubi->fm_eba_sem);
		if (pnum >= 0)
			ubi_wl_put_peb(d->ubi, 0, 0, pnum, 0);
		benchmark::DoNotOptimize(d->settle());
	}
}

void plain_copy(benchmark::State &state)
{
	std::vector<u8> from(0x10000 - 128, 0x5A), to(from.size());
	for (auto _ : state) {
		memcpy(to.data(), from.data(), from.size());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)from.size());
}

} // namespace

int main(int argc, char **argv)
{
	auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
	benchmark::RegisterBenchmark("leb_read/kernel", leb_read)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("leb_write/kernel", leb_write)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("get_peb/kernel", get_peb)->ComputeStatistics("min", min);
	benchmark::RegisterBenchmark("memcpy/ref", plain_copy)->ComputeStatistics("min", min);
	bench_compare("UBI LEB read (64 KiB NOR PEB)", "leb_read/kernel", "memcpy", "memcpy/ref");
	bench_compare("UBI LEB atomic change and erase", "leb_write/kernel", "memcpy", "memcpy/ref");
	bench_compare("UBI free PEB taken and given back", "get_peb/kernel", "memcpy", "memcpy/ref");
	return bench_main(argc, argv);
}
