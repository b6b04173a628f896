/*
 * IPv6 longest-prefix lookups (fib6_node_lookup) in the main table of the
 * initial namespace holding 10,000 routes of random prefixes and lengths
 * (16 to 64), beside a linear scan of the same prefixes sorted from the
 * longest length down, which stops at the first that covers the key. No
 * independent library does this job: the scan is the reference. Both
 * answer the same prefix length for every key before anything is
 * measured; the report also gives the tree nodes the routes needed. Each
 * iteration looks up one key of a scattered list, half of them inside some
 * route's prefix.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_report.h"
#include "support/core_boot.h"
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/utsname.h>
#include <zelvo/timer.h>
#include <zelvo/skbuff.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/fs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched/task.h>

#define ROUTES 10000
#define KEYS 4096

namespace {

struct prefix {
	struct in6_addr addr;
	int len;
};

struct fib6_table *table;
std::vector<prefix> sorted; // longest first
std::vector<struct in6_addr> keys;

void fail(const char *what)
{
	std::fprintf(stderr, "bench_ip6_fib: %s\n", what);
	abort();
}

struct in6_addr masked(struct in6_addr a, int len)
{
	for (int i = 0; i < 16; i++) {
		int bits = len - 8 * i;
		a.s6_addr[i] &= bits >= 8 ? 0xff : bits <= 0 ? 0 : (u8)(0xff << (8 - bits));
	}
	return a;
}

int reference_lookup(const struct in6_addr &key)
{
	for (const prefix &p : sorted)
		if (ipv6_addr_prefix_match(&p.addr, &key, (unsigned int)p.len))
			return p.len;
	return -1;
}

int tree_lookup(const struct in6_addr &key)
{
	struct fib6_node *fn = fib6_node_lookup(&table->root, &key, nullptr);
	return fn == &table->root ? -1 : fn->bit;
}

struct in6_addr random_addr(std::mt19937 &rng)
{
	struct in6_addr a;
	for (int i = 0; i < 4; i++)
		a.s6_addr32[i] = rng();
	// Inside 2000::/4, as global unicast routes are.
	a.s6_addr[0] = (u8)(0x20 | (a.s6_addr[0] & 0x0f));
	return a;
}

void boot()
{
	core_boot(vfs_caches_early_init);
	core_boot_running();
	timer_wheel_init();
	// The routing set-up puts its files in each namespace's /proc/net.
	process_caches_init();
	vfs_caches_setup();
	seq_file_init();
	proc_root_init_boot();
	nsproxy_cache_init();
	uts_ns_cache_init();
	net_ns_init();
	skb_init();
	// IPv6 start-up registers its IPsec settings under /proc/sys/net/ipv6.
	if (net_sysctl_init())
		fail("network settings start-up");
	if (fib_notifier_init() || ipv6_route_setup())
		fail("IPv6 routing start-up");
	table = init_net.ipv6.fib6_main_table;

	std::mt19937 rng(11);
	struct nl_info info = {};
	info.nl_net = &init_net;
	info.skip_notify = 1;
	info.skip_notify_kernel = 1;
	rtnl_lock();
	while (sorted.size() < ROUTES) {
		prefix p;
		p.len = 16 + (int)(rng() % 49);
		p.addr = masked(random_addr(rng), p.len);
		struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
		if (!rt)
			fail("route allocation");
		rt->table = table;
		rt->dst.addr = p.addr;
		rt->dst.plen = p.len;
		rt->metric = 1024;
		rt->type = RTN_UNREACHABLE;
		rt->flags = RTF_REJECT;
		int err = fib6_add(&table->root, rt, &info, nullptr);
		fib6_info_release(rt);
		if (err == -EEXIST)
			continue;
		if (err)
			fail("route insertion");
		sorted.push_back(p);
	}
	rtnl_unlock();
	std::stable_sort(sorted.begin(), sorted.end(), [](const prefix &x, const prefix &y) { return x.len > y.len; });
	for (int i = 0; i < KEYS; i++) {
		struct in6_addr k = random_addr(rng);
		if (i & 1) {
			// Inside a route: its prefix with random low bits.
			const prefix &p = sorted[rng() % sorted.size()];
			struct in6_addr ones;
			memset(&ones, 0xff, sizeof(ones));
			struct in6_addr m = masked(ones, p.len);
			for (int b = 0; b < 16; b++)
				k.s6_addr[b] = (u8)((p.addr.s6_addr[b] & m.s6_addr[b]) | (k.s6_addr[b] & ~m.s6_addr[b]));
		}
		keys.push_back(k);
	}
}

void BM_tree(benchmark::State &state)
{
	size_t i = 0;
	rcu_read_lock();
	for (auto _ : state) {
		benchmark::DoNotOptimize(tree_lookup(keys[i]));
		i = (i + 1) % KEYS;
	}
	rcu_read_unlock();
	state.SetItemsProcessed(state.iterations());
	state.counters["nodes"] = init_net.ipv6.rt6_stats->fib_nodes;
}

void BM_scan(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(reference_lookup(keys[i]));
		i = (i + 1) % KEYS;
	}
	state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	for (const struct in6_addr &key : keys) {
		int want = reference_lookup(key), got = tree_lookup(key);
		if (want != got) {
			std::fprintf(stderr, "lookup: tree answers /%d, the scan /%d\n", got, want);
			return 1;
		}
	}
	std::printf("bench_ip6_fib: %zu routes in %u tree nodes (%u with routes)\n", sorted.size(),
		    init_net.ipv6.rt6_stats->fib_nodes, init_net.ipv6.rt6_stats->fib_route_nodes);
	benchmark::RegisterBenchmark("ip6_fib_lookup_10000/kernel", BM_tree);
	benchmark::RegisterBenchmark("ip6_fib_lookup_10000/ref", BM_scan);
	bench_compare("IPv6 route lookup over 10,000 routes", "ip6_fib_lookup_10000/kernel",
		      "linear scan of prefixes sorted by length", "ip6_fib_lookup_10000/ref");
	return bench_main(argc, argv);
}
