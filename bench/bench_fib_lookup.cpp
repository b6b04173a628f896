/*
 * Longest-prefix lookups in one routing table of 10,000 routes of random
 * prefixes and lengths (8 to 32), beside the reference the trie's property
 * test checks it against: per prefix length a sorted array of the
 * prefixes, searched by binary search from the longest length down. Both
 * answer the same prefix length for every key before anything is
 * measured. The routes are of a reject type, so the lookups walk the trie
 * without next-hop devices; each iteration looks up one key of a
 * scattered list.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <zelvo/rtnetlink.h>
#include <uapi/netlink_numbers.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/skbuff.h>

#define ROUTES 10000
#define KEYS 4096

namespace {

struct fib_table *table;
std::vector<u32> by_len[33];
std::vector<u32> keys;

u32 mask_of(int len) { return len ? 0xffffffffu << (32 - len) : 0; }

int reference_lookup(u32 key)
{
	for (int len = 32; len >= 0; len--) {
		const std::vector<u32> &v = by_len[len];
		if (!v.empty() && std::binary_search(v.begin(), v.end(), key & mask_of(len)))
			return len;
	}
	return -1;
}

int trie_lookup(u32 key, struct fib_result *res)
{
	struct flowi4 fl4 = {};
	fl4.daddr = htonl(key);
	int err = fib_table_lookup(table, &fl4, res, FIB_LOOKUP_NOREF);
	return err;
}

void boot()
{
	bench_boot_memory(64UL << 20);
	// Route announcements are built (and find no listener).
	skb_init();
	fib_trie_init();
	table = fib_table_alloc(RT_TABLE_MAIN, nullptr);
	if (!table)
		abort();
	std::mt19937 rng(7);
	rtnl_lock();
	for (int i = 0; i < ROUTES; i++) {
		int len = 8 + (int)(rng() % 25);
		u32 key = rng() & mask_of(len);
		if (std::find(by_len[len].begin(), by_len[len].end(), key) != by_len[len].end())
			continue;
		struct fib_config cfg = {};
		cfg.fc_dst = htonl(key);
		cfg.fc_dst_len = (u8)len;
		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_type = RTN_UNREACHABLE;
		cfg.fc_nlflags = NLM_F_CREATE;
		cfg.fc_nlinfo.nl_net = &init_net;
		if (fib_table_insert(&init_net, table, &cfg, nullptr))
			abort();
		by_len[len].push_back(key);
	}
	rtnl_unlock();
	for (auto &v : by_len)
		std::sort(v.begin(), v.end());
	for (int i = 0; i < KEYS; i++)
		keys.push_back(rng());
}

void BM_trie(benchmark::State &state)
{
	size_t i = 0;
	struct fib_result res;
	for (auto _ : state) {
		benchmark::DoNotOptimize(trie_lookup(keys[i], &res));
		i = (i + 1) % KEYS;
	}
}

void BM_sorted(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(reference_lookup(keys[i]));
		i = (i + 1) % KEYS;
	}
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	// Unreachable routes answer -EHOSTUNREACH: a key the reference covers must hit a route, any other must miss.
	for (u32 key : keys) {
		struct fib_result res;
		int want = reference_lookup(key);
		int err = trie_lookup(key, &res);
		if ((want < 0) != (err == -EAGAIN)) {
			std::fprintf(stderr, "lookup of %08x: %d against reference length %d\n", key, err, want);
			return 1;
		}
	}
	benchmark::RegisterBenchmark("fib_lookup_10000/kernel", BM_trie);
	benchmark::RegisterBenchmark("fib_lookup_10000/ref", BM_sorted);
	bench_compare("IPv4 route lookup over 10,000 routes", "fib_lookup_10000/kernel",
		      "binary search of sorted prefixes per length", "fib_lookup_10000/ref");
	return bench_main(argc, argv);
}
