/*
 * The IPsec flow lookup (xfrm_policy_lookup) of one namespace holding N
 * exact outbound policies (N = 0, 16, 1024: /32 to /32 selectors) and 64
 * inexact ones (/24 destinations). No independent library does this job;
 * the reference is a linear scan over the same policies with the same
 * match test, keeping the smallest priority. Each iteration looks up 256
 * flows, half of them matching an exact policy, a quarter an inexact one.
 */
#include <benchmark/benchmark.h>
#include <vector>

#include "bench_report.h"
#include "ktest.h"
#include "support/kboot.h"
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <zelvo/byteorder.h>
#include <zelvo/user_namespace.h>

namespace {

struct fixture {
	struct net_namespace *net;
	std::vector<struct xfrm_policy *> policies;
	std::vector<struct flowi> flows;
};

__be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

struct xfrm_policy *make(struct net_namespace *net, __be32 d, u8 pd, __be32 s, u8 ps, u32 prio)
{
	struct xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
	if (!p)
		abort();
	p->family = 2;
	p->selector.family = 2;
	p->selector.daddr.a4 = d;
	p->selector.prefixlen_d = pd;
	p->selector.saddr.a4 = s;
	p->selector.prefixlen_s = ps;
	p->priority = prio;
	if (xfrm_policy_insert(XFRM_POLICY_OUT, p, 0))
		abort();
	// Each growth doubles the table once: let it run as insertions go.
	ktest_run_work();
	return p;
}

fixture *setup(int exact)
{
	static fixture *made[3];
	int slot = exact == 0 ? 0 : exact == 16 ? 1 : 2;
	if (made[slot])
		return made[slot];
	static bool booted;
	if (!booted) {
		booted = true;
		ktest_netdev_boot();
		ktest_skb_boot();
		(void)net_sysctl_init();
		xfrm_init();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	}
	auto *f = new fixture;
	f->net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	if (IS_ERR(f->net))
		abort();
	const __be32 src = ip4(192, 0, 2, 1);
	for (int i = 0; i < exact; i++)
		f->policies.push_back(make(f->net, ip4(10, 0, (unsigned)i >> 8, (unsigned)i & 255), 32, src, 32, 10));
	for (int i = 0; i < 64; i++)
		f->policies.push_back(make(f->net, ip4(172, 16, (unsigned)i, 0), 24, 0, 0, 20));
	ktest_run_work();
	for (unsigned i = 0; i < 256; i++) {
		struct flowi fl = {};
		fl.u.ip4.saddr = src;
		if (i % 4 < 2)
			fl.u.ip4.daddr = ip4(10, 0, (i * 37 % 1024) >> 8, i * 37 % 256);
		else if (i % 4 == 2)
			fl.u.ip4.daddr = ip4(172, 16, i % 64, 9);
		else
			fl.u.ip4.daddr = ip4(203, 0, 113, i % 256);
		f->flows.push_back(fl);
	}
	made[slot] = f;
	return f;
}

void BM_xfrm_policy_lookup(benchmark::State &state)
{
	fixture *f = setup((int)state.range(0));
	for (auto _ : state) {
		for (const auto &fl : f->flows) {
			struct xfrm_policy *p = xfrm_policy_lookup(f->net, &fl, 2, XFRM_POLICY_OUT, 0);
			benchmark::DoNotOptimize(p);
			if (p)
				xfrm_pol_put(p);
		}
	}
	state.SetItemsProcessed(state.iterations() * (long)f->flows.size());
}
BENCHMARK(BM_xfrm_policy_lookup)->Arg(0)->Arg(16)->Arg(1024);

void BM_linear_scan(benchmark::State &state)
{
	fixture *f = setup((int)state.range(0));
	for (auto _ : state) {
		for (const auto &fl : f->flows) {
			struct xfrm_policy *best = nullptr;
			for (auto *p : f->policies)
				if ((!best || p->priority < best->priority) && xfrm_policy_match_flow(p, &fl, 2, 0))
					best = p;
			benchmark::DoNotOptimize(best);
		}
	}
	state.SetItemsProcessed(state.iterations() * (long)f->flows.size());
}
BENCHMARK(BM_linear_scan)->Arg(0)->Arg(16)->Arg(1024);

} // namespace

int main(int argc, char **argv)
{
	bench_compare("256 flow lookups", "BM_xfrm_policy_lookup", "linear scan", "BM_linear_scan");
	return bench_main(argc, argv);
}
