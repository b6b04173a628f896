// Encapsulation attributes of segment-routing routes: byte 0 picks the
// route's family (bit 0: IPv4, else IPv6), the rest is the nested
// attribute's payload.
//
// Invariants: the answer is 0 or -EINVAL (or -ENOMEM); a built state dumps
// exactly the information it was given, at the size it announces, compares
// equal to itself, and is released without leaks.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <net/seg6.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	ktest_skb_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	fuzz::NoLeaks no_leaks;
	unsigned int family = (data[0] & 1) ? 2 : 10;
	std::string nest(4, '\0');
	nest.append((const char *)data + 1, size - 1);
	u16 len = (u16)nest.size();
	memcpy(&nest[0], &len, 2);
	nest.resize((nest.size() + 3) & ~3u, '\0');

	struct lwtunnel_state *ts = nullptr;
	struct netlink_ext_ack extack = {};
	int err = seg6_tunnel_build_state(&init_net, (struct nlattr *)nest.data(), family, nullptr, &ts, &extack);
	fuzz_check(err == 0 || err == -EINVAL || err == -ENOMEM, "error %d", err);
	if (err)
		return 0;
	struct seg6_encap_info *info = seg6_tunnel_info(ts);
	fuzz_check(family == 10 || info->mode != SEG6_MODE_INLINE, "inline on an IPv4 route");
	struct sk_buff *msg = alloc_skb(8192, GFP_KERNEL);
	fuzz_check(seg6_tunnel_fill_encap(msg, ts) == 0);
	fuzz_check((int)msg->len == seg6_tunnel_encap_size(ts), "dumped %u, announced %d", msg->len,
		   seg6_tunnel_encap_size(ts));
	fuzz_check(nla_len((struct nlattr *)msg->data) == (int)seg6_encap_info_bytes(info));
	fuzz_check(seg6_tunnel_cmp_encap(ts, ts) == 0);
	kfree_skb(msg);
	seg6_tunnel_destroy_state(ts);
	kfree(ts);
	return 0;
}
