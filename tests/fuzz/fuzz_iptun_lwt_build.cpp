// Route encapsulation attributes of the "IP" (type 2) and "IPv6" (type 4)
// kinds turned into tunnel state: the first byte picks the kind, the rest
// is the attribute stream inside the encapsulation attribute.
//
// Invariants: the result is 0, -EINVAL, -ERANGE or -ENOMEM; a built state
// has the kind's type and mode, at most 255 option bytes and only one kind
// of option; what fill writes is exactly the size the kind reports, and it
// builds again into a state that compares equal; nothing is leaked.
#include <vector>

#include "fuzz.h"
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <uapi/socket_numbers.h>

namespace {

// The stream wrapped in a nested attribute of type 1, as a route request carries it.
std::vector<u8> wrap(const u8 *p, size_t n)
{
	std::vector<u8> w(4 + n);
	u16 len = (u16)(4 + n), type = 1 | NLA_F_NESTED;
	memcpy(&w[0], &len, 2);
	memcpy(&w[2], &type, 2);
	if (n)
		memcpy(&w[4], p, n);
	return w;
}

int build(u16 kind, const u8 *p, size_t n, struct lwtunnel_state **st)
{
	std::vector<u8> w = wrap(p, n);
	struct netlink_ext_ack extack = {};
	rtnl_lock();
	int err = lwtunnel_build_state(&init_net, kind, (struct nlattr *)w.data(),
				       kind == LWTUNNEL_ENCAP_IP ? AF_INET : AF_INET6, nullptr, st, &extack);
	rtnl_unlock();
	return err;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	ktest_skb_boot();
	iptun_lwt_register();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size || size > 4000)
		return 0;
	fuzz::Bytes in(data + 1, size - 1);
	fuzz::NoLeaks no_leaks;
	u16 kind = (data[0] & 1) ? LWTUNNEL_ENCAP_IP6 : LWTUNNEL_ENCAP_IP;
	struct lwtunnel_state *st = nullptr;
	int err = build(kind, in.data(), size - 1, &st);
	fuzz_check(err == 0 || err == -EINVAL || err == -ERANGE || err == -ENOMEM, "error %d", err);
	if (!err) {
		fuzz_check(st && st->type == kind);
		auto *info = (const struct ip_tunnel_info *)st->data;
		u8 mode = kind == LWTUNNEL_ENCAP_IP ? IP_TUNNEL_INFO_TX : (IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
		fuzz_check(info->mode == mode, "mode %u", info->mode);
		u16 kinds = info->key.tun_flags & TUNNEL_OPTIONS_PRESENT;
		fuzz_check(!(kinds & (kinds - 1)), "option kinds %x", kinds);
		fuzz_check(!info->options_len == !kinds, "options %u, kinds %x", info->options_len, kinds);

		const struct lwtunnel_encap_ops *ops = kind == LWTUNNEL_ENCAP_IP ? &iptun_lwt_ops : &iptun6_lwt_ops;
		struct sk_buff *skb = alloc_skb(2048, GFP_KERNEL);
		fuzz_check(skb);
		fuzz_check(ops->fill_encap(skb, st) == 0, "fill");
		int size_said = ops->get_encap_size(st);
		fuzz_check((int)skb->len == size_said, "fill wrote %u, size says %d", skb->len, size_said);

		// What was written is what a dump hands back: it must build the same state
		// (the nest of options is written without its flag; a request sets it).
		std::vector<u8> again(skb->data, skb->data + skb->len);
		for (size_t off = 0; off + 4 <= again.size();) {
			u16 len, type;
			memcpy(&len, &again[off], 2);
			memcpy(&type, &again[off + 2], 2);
			if (type == LWTUNNEL_IP_OPTS) {
				type |= NLA_F_NESTED;
				memcpy(&again[off + 2], &type, 2);
			}
			off += (len + 3u) & ~3u;
		}
		kfree_skb(skb);
		struct lwtunnel_state *st2 = nullptr;
		int err2 = build(kind, again.data(), again.size(), &st2);
		fuzz_check(err2 == 0, "rebuild %d", err2);
		fuzz_check(lwtunnel_cmp_encap(st, st2) == 0, "rebuilt state differs");
		lwtstate_free(st2);
		lwtstate_free(st);
	}
	rcu_test_end_grace_period();
	return 0;
}
