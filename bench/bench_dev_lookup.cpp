/*
 * Device lookups over 1000 devices listed in one namespace: by name
 * through the 256-bucket name hash (names "eth0" to "eth999") and by
 * interface index through the 256-bucket index hash (indexes 1 to 1000).
 * std::unordered_map keyed by std::string and by int, holding the same
 * devices, is the independent reference. Every key is looked up once per
 * iteration, in a scattered order.
 */
#include <benchmark/benchmark.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

#define DEVICES 1000

static struct net_namespace bench_net;
static std::vector<struct net_device *> devices;
static std::vector<std::string> names;
static std::vector<int> order;

static void plain_setup(struct net_device *dev) { dev->tx_queue_len = 1; }

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_boot_memory(64UL << 20);
	if (netdev_ns_init(&bench_net))
		abort();
	rtnl_lock();
	for (int i = 0; i < DEVICES; i++) {
		std::string name = "eth" + std::to_string(i);
		struct net_device *dev = alloc_netdev(0, name.c_str(), NAME_USER, plain_setup);
		if (!dev || netdev_name_entry_alloc(dev))
			abort();
		dev->nd_net = &bench_net;
		dev->ifindex = i + 1;
		list_netdevice(dev);
		devices.push_back(dev);
		names.push_back(name);
	}
	rtnl_unlock();
	for (int i = 0; i < DEVICES; i++)
		order.push_back((i * 617) % DEVICES);
}

static void BM_dev_get_by_name(benchmark::State &state)
{
	boot();
	for (auto _ : state)
		for (int i : order)
			if (__dev_get_by_name(&bench_net, names[i].c_str()) != devices[i])
				state.SkipWithError("wrong device");
	state.SetItemsProcessed(state.iterations() * DEVICES);
}
BENCHMARK(BM_dev_get_by_name);

static void BM_dev_get_by_index(benchmark::State &state)
{
	boot();
	for (auto _ : state)
		for (int i : order)
			if (__dev_get_by_index(&bench_net, i + 1) != devices[i])
				state.SkipWithError("wrong device");
	state.SetItemsProcessed(state.iterations() * DEVICES);
}
BENCHMARK(BM_dev_get_by_index);

static void BM_ref_map_by_name(benchmark::State &state)
{
	boot();
	std::unordered_map<std::string, struct net_device *> map;
	for (int i = 0; i < DEVICES; i++)
		map[names[i]] = devices[i];
	for (auto _ : state)
		for (int i : order) {
			// The C string a caller holds becomes the key, as the kernel lookup takes one.
			auto it = map.find(names[i].c_str());
			if (it == map.end() || it->second != devices[i])
				state.SkipWithError("wrong device");
		}
	state.SetItemsProcessed(state.iterations() * DEVICES);
}
BENCHMARK(BM_ref_map_by_name);

static void BM_ref_map_by_index(benchmark::State &state)
{
	boot();
	std::unordered_map<int, struct net_device *> map;
	for (int i = 0; i < DEVICES; i++)
		map[i + 1] = devices[i];
	for (auto _ : state)
		for (int i : order) {
			auto it = map.find(i + 1);
			if (it == map.end() || it->second != devices[i])
				state.SkipWithError("wrong device");
		}
	state.SetItemsProcessed(state.iterations() * DEVICES);
}
BENCHMARK(BM_ref_map_by_index);

int main(int argc, char **argv)
{
	bench_compare("1000 name lookups", "BM_dev_get_by_name", "std::unordered_map", "BM_ref_map_by_name");
	bench_compare("1000 index lookups", "BM_dev_get_by_index", "std::unordered_map", "BM_ref_map_by_index");
	return bench_main(argc, argv);
}
