/*
 * The established lookup of a received segment's socket among 65,536
 * connected TCP sockets (one local address and port, 256 peers with 256
 * ports each) in an established table of 65,536 buckets, beside a host
 * hash map from the four-tuple to the socket. Both find the same socket
 * for every key before anything is measured; each iteration looks up one
 * key of a scattered list and drops the reference the lookup took.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_report.h"
#include "bench_memory.h"
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zelvo/byteorder.h>
#include <zelvo/rcupdate.h>

#define SOCKETS 65536
#define BUCKETS 65536
#define KEYS 8192

namespace {

const __be32 local_addr = htonl(0x0a000001);
const u16 local_port = 443;

struct key {
	__be32 peer;
	__be16 port;
};
std::vector<key> keys;
std::unordered_map<u64, struct sock *> ref;
struct inet_hashinfo table;

u64 tuple(__be32 peer, __be16 port) { return (u64)peer << 16 | port; }

// A connected socket placed in the established table as hashing places it
// (without the socket layer, which the benchmark does not boot).
struct sock *connected_sock(__be32 peer, __be16 port)
{
	auto *sk = (struct sock *)calloc(1, sizeof(struct tcp_sock));
	sk->skc_net = &init_net;
	sk->skc_family = AF_INET;
	sk->skc_state = SK_ST_ESTABLISHED;
	sk->skc_rcv_saddr = local_addr;
	sk->skc_num = local_port;
	sk->skc_daddr = peer;
	sk->skc_dport = port;
	refcount_set(&sk->skc_refcnt, 1);
	sk->skc_hash = inet_ehashfn(&init_net, local_addr, local_port, peer, port);
	hlist_nulls_add_head_rcu(&sk->skc_node, &table.ehash[sk->skc_hash & table.ehash_mask].chain);
	return sk;
}

void boot()
{
	bench_boot_memory(64UL << 20);
	table.ehash = (struct inet_ehash_bucket *)calloc(BUCKETS, sizeof(struct inet_ehash_bucket));
	table.ehash_mask = BUCKETS - 1;
	for (unsigned int i = 0; i < BUCKETS; i++)
		INIT_HLIST_NULLS_HEAD(&table.ehash[i].chain, i);
	for (int i = 0; i < SOCKETS; i++) {
		__be32 peer = htonl(0xc0a80000 + (u32)(i / 256));
		__be16 port = htons((u16)(30000 + i % 256));
		ref[tuple(peer, port)] = connected_sock(peer, port);
	}
	std::mt19937 rng(7);
	for (int i = 0; i < KEYS; i++) {
		int s = (int)(rng() % SOCKETS);
		keys.push_back({htonl(0xc0a80000 + (u32)(s / 256)), htons((u16)(30000 + s % 256))});
	}
}

struct sock *kernel_lookup(const key &k)
{
	rcu_read_lock();
	struct sock *sk = __inet_lookup_established(&init_net, &table, k.peer, k.port, local_addr, local_port, 1, 0);
	rcu_read_unlock();
	return sk;
}

void BM_kernel(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		struct sock *sk = kernel_lookup(keys[i]);
		benchmark::DoNotOptimize(sk);
		// The lookup's reference; never the last (the table holds one).
		refcount_dec(&sk->skc_refcnt);
		i = (i + 1) % KEYS;
	}
}

void BM_map(benchmark::State &state)
{
	size_t i = 0;
	for (auto _ : state) {
		auto it = ref.find(tuple(keys[i].peer, keys[i].port));
		benchmark::DoNotOptimize(it->second);
		i = (i + 1) % KEYS;
	}
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	for (const key &k : keys) {
		struct sock *sk = kernel_lookup(k);
		if (sk != ref[tuple(k.peer, k.port)]) {
			std::fprintf(stderr, "lookup of %08x:%u differs from the map\n", ntohl(k.peer), ntohs(k.port));
			return 1;
		}
		refcount_dec(&sk->skc_refcnt);
	}
	benchmark::RegisterBenchmark("inet_lookup_65536/kernel", BM_kernel);
	benchmark::RegisterBenchmark("inet_lookup_65536/ref", BM_map);
	bench_compare("TCP established lookup among 65,536 sockets", "inet_lookup_65536/kernel",
		      "std::unordered_map of the four-tuple", "inet_lookup_65536/ref");
	return bench_main(argc, argv);
}
