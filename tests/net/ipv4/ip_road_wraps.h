/*
 * What the IPv4 road's tests watch at link time (see test_ip_*.cmake):
 * the ICMP errors asked for, the drop reasons of freed packets, and a raw
 * socket listener that can be switched on. Include once per test program,
 * after the system headers.
 */
#pragma once

#include <vector>

#include <net/ip.h>
#include <net/drop_reasons.h>

struct icmp_asked {
	int type, code;
	u32 info;
};
static std::vector<icmp_asked> icmp_calls;
static std::vector<enum skb_drop_reason> drops;
static bool raw_listener;

extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);

extern "C" void __wrap__Z11__icmp_sendP7sk_buffiijPK10ip_options(struct sk_buff *, int type, int code,
								   __be32 info, const struct ip_options *)
{
	icmp_calls.push_back({type, code, ntohl(info)});
}

extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb,
									enum skb_drop_reason reason)
{
	if (skb && reason != DROP_REASON_CONSUMED)
		drops.push_back(reason);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, reason);
}

extern "C" int __wrap__Z12raw_v4_inputP13net_namespaceP7sk_buffPK11ipv4_headeri(struct net_namespace *,
										    struct sk_buff *,
										    const struct ipv4_header *, int)
{
	return raw_listener;
}

static void ip_road_watch_reset()
{
	icmp_calls.clear();
	drops.clear();
	raw_listener = false;
}
