/*
 * The lookup of a received datagram's socket among 10,000 bound UDP
 * sockets (16 addresses, 625 ports each), beside a host hash map from
 * (address, port) to socket. Both find the same socket for every key
 * before anything is measured; each iteration looks up one key of a
 * scattered list.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp.h>
#include <zelvo/byteorder.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>

#define SOCKETS 10000
#define KEYS 4096

namespace {

struct key {
	__be32 addr;
	u16 port;
};
std::vector<key> keys;
std::unordered_map<u64, struct sock *> ref;

u64 tuple(__be32 addr, u16 port) { return (u64)addr << 16 | port; }

// A bound socket placed in both tables as binding places it (without the
// socket layer, which the benchmark does not boot).
struct sock *bound_sock(__be32 addr, u16 port)
{
	auto *sk = (struct sock *)calloc(1, sizeof(struct udp_sock));
	sk->skc_net = &init_net;
	sk->skc_family = AF_INET;
	sk->skc_prot = &udp_prot;
	sk->skc_state = SK_ST_CLOSE;
	sk->skc_rcv_saddr = addr;
	sk->skc_num = port;
	sk->skc_incoming_cpu = -1;
	u16 hash2 = (u16)ipv4_portaddr_hash(&init_net, addr, port);
	udp_sk_set_hashes(sk, port, hash2);
	struct udp_hslot *hslot = udp_hashslot(&udp_table, &init_net, port);
	hlist_add_head_rcu(&sk->skc_node, &hslot->head);
	hslot->count++;
	struct udp_hslot *hslot2 = udp_hashslot2(&udp_table, hash2);
	hlist_add_head_rcu(&sk->skc_bind_node, &hslot2->head);
	hslot2->count++;
	return sk;
}

void boot()
{
	bench_boot_memory(64UL << 20);
	udp_table_init(&udp_table, "UDP");
	init_net.ipv4.inet.udp_table = &udp_table;
	for (int i = 0; i < SOCKETS; i++) {
		__be32 addr = htonl(0x0a000001 + (u32)(i % 16));
		u16 port = (u16)(20000 + i / 16);
		ref[tuple(addr, port)] = bound_sock(addr, port);
	}
	std::mt19937 rng(11);
	for (int i = 0; i < KEYS; i++)
		keys.push_back({htonl(0x0a000001 + rng() % 16), (u16)(20000 + rng() % (SOCKETS / 16))});
}

struct sock *kernel_lookup(const key &k)
{
	rcu_read_lock();
	struct sock *sk = __udp4_lib_lookup(&init_net, htonl(0xc0000201), htons(5353), k.addr, htons(k.port), 1, 0,
					    &udp_table, nullptr);
	rcu_read_unlock();
	return sk;
}

void BM_kernel(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(kernel_lookup(keys[i]));
		i = (i + 1) % KEYS;
	}
}

void BM_map(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		auto it = ref.find(tuple(keys[i].addr, keys[i].port));
		benchmark::DoNotOptimize(it->second);
		i = (i + 1) % KEYS;
	}
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	for (const key &k : keys) {
		if (kernel_lookup(k) != ref[tuple(k.addr, k.port)]) {
			std::fprintf(stderr, "lookup of %08x:%u differs from the map\n", ntohl(k.addr), k.port);
			return 1;
		}
	}
	benchmark::RegisterBenchmark("udp_lookup_10000/kernel", BM_kernel);
	benchmark::RegisterBenchmark("udp_lookup_10000/ref", BM_map);
	bench_compare("UDP socket lookup among 10,000 bound sockets", "udp_lookup_10000/kernel",
		      "std::unordered_map of (address, port)", "udp_lookup_10000/ref");
	return bench_main(argc, argv);
}
