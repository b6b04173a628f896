/*
 * The IPsec decisions every packet meets: the output lookup (xfrm_lookup)
 * after an IPv4 route lookup, and the inbound policy check
 * (__xfrm_policy_check) of a received UDP packet, in the initial namespace
 * with no policy (argument 0) and with one outbound and one inbound policy
 * that match no flow (argument 1). No independent library does this job:
 * each is reported as a ratio to the plain IPv4 route lookup alone.
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "ktest.h"
#include "support/kboot.h"
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include "support/ipv4_fixture.h"

namespace {

ipv4_fixture fx;
struct xfrm_policy *far[2];
const __be32 DST = ipv4_fx_addr(10, 2, 0, 5);

void boot()
{
	if (ipv4_fixture_setup(&fx))
		abort();
}

// Adds or removes the non-matching policies so that n of each direction exist.
void policies(int n)
{
	static const int dirs[2] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
	for (int i = 0; i < 2; i++) {
		if (n && !far[i]) {
			struct xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
			p->family = 2;
			p->selector.family = 2;
			p->selector.daddr.a4 = ipv4_fx_addr(203, 0, 113, 0);
			p->selector.prefixlen_d = 24;
			if (xfrm_policy_insert(dirs[i], p, 0))
				abort();
			far[i] = p;
		} else if (!n && far[i]) {
			if (xfrm_policy_delete(far[i], dirs[i]))
				abort();
			xfrm_pol_put(far[i]);
			far[i] = nullptr;
		}
	}
	ktest_run_work();
}

struct flowi4 flow()
{
	struct flowi4 fl4 = {};
	fl4.daddr = DST;
	fl4.flowi4_proto = 17;
	fl4.uli.ports.sport = htons(1000);
	fl4.uli.ports.dport = htons(53);
	return fl4;
}

void BM_route(benchmark::State &state)
{
	policies((int)state.range(0));
	for (auto _ : state) {
		struct flowi4 fl4 = flow();
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		if (IS_ERR(rt)) {
			state.SkipWithError("no route");
			break;
		}
		dst_release(&rt->dst);
	}
}

void BM_lookup(benchmark::State &state)
{
	policies((int)state.range(0));
	for (auto _ : state) {
		struct flowi4 fl4 = flow();
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		struct dst_entry *dst = xfrm_lookup(&init_net, &rt->dst, (const struct flowi *)&fl4, nullptr, 0);
		if (IS_ERR(dst) || dst != &rt->dst) {
			state.SkipWithError("the flow did not pass");
			break;
		}
		dst_release(dst);
	}
}

void BM_check(benchmark::State &state)
{
	policies((int)state.range(0));
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, 28);
	memset(p, 0, 28);
	p[0] = 0x45, p[3] = 28, p[8] = 64, p[9] = 17;
	__be32 src = ipv4_fx_addr(10, 1, 0, 2), dst = ipv4_fx_addr(10, 1, 0, 1);
	memcpy(p + 12, &src, 4);
	memcpy(p + 16, &dst, 4);
	p[20] = 0x03, p[21] = 0xe8, p[23] = 0x35;
	skb_reset_network_header(skb);
	skb->dev = fx.a;
	for (auto _ : state) {
		if (__xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2) != 1) {
			state.SkipWithError("the packet was refused");
			break;
		}
	}
	kfree_skb(skb);
}

} // namespace

int main(int argc, char **argv)
{
	boot();
	benchmark::RegisterBenchmark("ref/ip_route_output_key", BM_route)->Arg(0)->Arg(1);
	benchmark::RegisterBenchmark("xfrm/lookup", BM_lookup)->Arg(0)->Arg(1);
	benchmark::RegisterBenchmark("xfrm/policy_check", BM_check)->Arg(0)->Arg(1);
	bench_compare("route lookup then xfrm_lookup, policies", "xfrm/lookup", "route lookup alone",
		      "ref/ip_route_output_key");
	bench_compare("__xfrm_policy_check, policies", "xfrm/policy_check", "route lookup alone",
		      "ref/ip_route_output_key");
	return bench_main(argc, argv);
}
