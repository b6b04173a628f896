/*
 * What the bridge does with every received frame once its stations are
 * known: learn the source (an entry that exists, on the same port, in the
 * same tick: nothing is written) and look up the destination, over 4096
 * stations behind 4 ports. std::unordered_map over the same 8-byte keys
 * (address and VLAN id), doing the same check-and-refresh of the source
 * and the same lookup of the destination, is the independent reference.
 * Frames visit the stations in a scattered order.
 */
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/br_private.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>

#define STATIONS 4096
#define PORTS 4

extern "C++" unsigned int workqueue_run_pending(void);

namespace {

struct net_bridge *br;
struct net_bridge_port ports[PORTS];
std::vector<struct net_bridge_fdb_key> keys;
std::vector<int> order;

void port_setup(struct net_device *dev) { ether_setup(dev); }

void boot()
{
	bench_boot_memory(64UL << 20);
	// Learning announces each new station in a message buffer.
	skb_init();
	if (br_fdb_cache_init())
		abort();
	struct net_device *dev = alloc_netdev(sizeof(struct net_bridge), "br0", NAME_USER, br_device_setup);
	if (!dev)
		abort();
	br = (struct net_bridge *)netdev_priv(dev);
	if (br_fdb_table_init(br))
		abort();
	for (int i = 0; i < PORTS; i++) {
		ports[i].br = br;
		ports[i].dev = alloc_netdev(0, "p%d", NAME_ENUM, port_setup);
		if (!ports[i].dev)
			abort();
		ports[i].port_no = (u16)(i + 1);
	}
	for (int i = 0; i < STATIONS; i++) {
		struct net_bridge_fdb_key k = {{0x02, 0x10, 0x20, 0x30, (u8)(i >> 8), (u8)i}, 0};
		keys.push_back(k);
		order.push_back((i * 1237) % STATIONS);
	}
	rcu_read_lock();
	for (int i = 0; i < STATIONS; i++)
		br_fdb_learn(br, &ports[i % PORTS], keys[(size_t)i].addr, 0, 0);
	rcu_read_unlock();
	// The table grows in deferred work.
	while (workqueue_run_pending())
		;
}

void BM_br_fdb_learn_lookup(benchmark::State &state)
{
	for (auto _ : state) {
		rcu_read_lock();
		for (int n = 0; n < STATIONS; n++) {
			int src = order[(size_t)n], dst = order[(size_t)((n + 1) % STATIONS)];
			br_fdb_learn(br, &ports[src % PORTS], keys[(size_t)src].addr, 0, 0);
			struct net_bridge_fdb_entry *f = br_fdb_lookup_rcu(br, keys[(size_t)dst].addr, 0);
			if (!f || f->port != &ports[dst % PORTS])
				state.SkipWithError("wrong entry");
		}
		rcu_read_unlock();
	}
	state.SetItemsProcessed(state.iterations() * STATIONS);
}

struct ref_entry {
	struct net_bridge_port *port;
	unsigned long last_seen;
};

u64 key_word(const struct net_bridge_fdb_key &k)
{
	u64 w;
	memcpy(&w, &k, sizeof(w));
	return w;
}

// The library's hash of the key's 8 bytes: std::hash of a 64-bit integer keeps only its low
// 32 bits here: the first four address bytes, equal for every station.
struct key_hash {
	size_t operator()(u64 w) const { return std::hash<std::string_view>()(std::string_view((const char *)&w, 8)); }
};

void BM_ref_unordered_map(benchmark::State &state)
{
	std::unordered_map<u64, ref_entry, key_hash> map;
	for (int i = 0; i < STATIONS; i++)
		map[key_word(keys[(size_t)i])] = ref_entry{&ports[i % PORTS], jiffies};
	for (auto _ : state) {
		for (int n = 0; n < STATIONS; n++) {
			int src = order[(size_t)n], dst = order[(size_t)((n + 1) % STATIONS)];
			auto s = map.find(key_word(keys[(size_t)src]));
			if (s != map.end()) {
				unsigned long now = jiffies;
				if (s->second.last_seen != now)
					s->second.last_seen = now;
				if (s->second.port != &ports[src % PORTS])
					s->second.port = &ports[src % PORTS];
			}
			auto d = map.find(key_word(keys[(size_t)dst]));
			if (d == map.end() || d->second.port != &ports[dst % PORTS])
				state.SkipWithError("wrong entry");
		}
	}
	state.SetItemsProcessed(state.iterations() * STATIONS);
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	benchmark::RegisterBenchmark("br_fdb/learn_lookup_4096", BM_br_fdb_learn_lookup);
	benchmark::RegisterBenchmark("ref/unordered_map_4096", BM_ref_unordered_map);
	bench_compare("learn and look up per frame, 4096 stations", "br_fdb/learn_lookup_4096", "std::unordered_map",
		      "ref/unordered_map_4096");
	return bench_main(argc, argv);
}
