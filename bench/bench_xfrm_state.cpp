/*
 * The SA database on the packet path: xfrm_state_lookup (the receive
 * path's SPI lookup) in a namespace of 10 and of 10,000 valid ESP SAs,
 * and xfrm_state_resolve (the output lookup's template resolution) for
 * 256 flows over 10,000 SAs of 100 request ids. No independent library
 * does this job: the numbers are the time per call.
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
	struct xfrm_policy *pol;
	std::vector<union xfrm_address> dst;
	std::vector<__be32> spi;
};

union xfrm_address ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
	union xfrm_address x = {};
	x.a4 = cpu_to_be32(a << 24 | b << 16 | c << 8 | d);
	return x;
}

fixture *setup(int count)
{
	static fixture *made[2];
	int slot = count == 10 ? 0 : 1;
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
	const union xfrm_address src = ip4(192, 0, 2, 1);
	for (int i = 0; i < count; i++) {
		struct xfrm_state *x = xfrm_state_alloc(f->net);
		if (!x)
			abort();
		x->id.daddr = ip4(10, (unsigned)i >> 16, ((unsigned)i >> 8) & 255, (unsigned)i & 255);
		// Scattered SPIs, as a random allocator hands them out.
		x->id.spi = cpu_to_be32(0x1000 + (u32)i * 2654435761u % 0x7fffffffu);
		x->id.proto = 50;
		x->props.saddr = src;
		x->props.family = 2;
		x->props.mode = 1;
		x->props.reqid = (u32)i % 100 + 1;
		x->km.state = XFRM_STATE_VALID;
		xfrm_state_insert(x);
		// Growth runs as it would between insertions.
		ktest_run_work();
		f->dst.push_back(x->id.daddr);
		f->spi.push_back(x->id.spi);
	}
	f->pol = xfrm_policy_alloc(f->net, GFP_KERNEL);
	made[slot] = f;
	return f;
}

void BM_xfrm_state_lookup(benchmark::State &state)
{
	fixture *f = setup((int)state.range(0));
	size_t n = f->dst.size(), i = 0;
	for (auto _ : state) {
		struct xfrm_state *x = xfrm_state_lookup(f->net, 0, &f->dst[i], f->spi[i], 50, 2);
		benchmark::DoNotOptimize(x);
		if (x)
			xfrm_state_ref_put(x);
		i = (i + 7919) % n;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_xfrm_state_lookup)->Arg(10)->Arg(10000);

void BM_xfrm_state_resolve(benchmark::State &state)
{
	fixture *f = setup((int)state.range(0));
	const union xfrm_address src = ip4(192, 0, 2, 1);
	size_t n = f->dst.size(), i = 0;
	for (auto _ : state) {
		struct xfrm_tmpl t = {};
		t.id.daddr = f->dst[i];
		t.id.proto = 50;
		t.encap_family = 2;
		t.mode = 1;
		t.reqid = (u32)i % 100 + 1;
		struct flowi fl = {};
		fl.u.ip4.saddr = src.a4;
		fl.u.ip4.daddr = f->dst[i].a4;
		int err;
		struct xfrm_state *x = xfrm_state_resolve(&f->dst[i], &src, &fl, &t, f->pol, &err, 2, 0);
		benchmark::DoNotOptimize(x);
		if (x)
			xfrm_state_ref_put(x);
		i = (i + 7919) % n;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_xfrm_state_resolve)->Arg(10)->Arg(10000);

} // namespace

int main(int argc, char **argv)
{
	return bench_main(argc, argv);
}
