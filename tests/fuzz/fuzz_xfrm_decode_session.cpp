// IPv4 and IPv6 packets from the input through the IPsec flow decoders,
// both ways, and through the inbound policy check against fixture
// policies, with SAs of chosen modes on the security path.
//
// Input: a settings byte (bit 0: IPv6; bits 1-2: SAs on the security path,
// bit 3 and up their modes, tunnel when set; bit 6: forward direction;
// bit 7: reversed check), then the packet from its network header on.
// Invariants: decoding depends on nothing past the packet's end (two runs
// with different bytes behind it agree), the check answers 0 or 1, the
// verified count never exceeds the path, the packet keeps its length, and
// nothing leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

static struct net_device *fuzz_dev;
static struct xfrm_state *fuzz_sa[2][3];

static struct xfrm_policy *fuzz_policy(u16 family, u8 dir, u8 proto, u8 nr, u8 action, u32 prio)
{
	struct xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
	p->family = family;
	p->selector.family = family;
	p->selector.proto = proto;
	p->priority = prio;
	p->action = action;
	p->xfrm_nr = nr;
	for (u8 i = 0; i < nr; i++) {
		p->xfrm_vec[i].id.proto = 50;
		p->xfrm_vec[i].mode = i ? XFRM_MODE_TRANSPORT : XFRM_MODE_TUNNEL;
		p->xfrm_vec[i].optional = i == 1;
		p->xfrm_vec[i].encap_family = family;
		p->xfrm_vec[i].allalgs = 1;
	}
	if (xfrm_policy_insert(dir, p, 0))
		abort();
	xfrm_pol_put(p);
	return p;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_netdev_boot();
	ktest_skb_boot();
	(void)net_sysctl_init();
	xfrm_init();
	fuzz_dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
	fuzz_dev->nd_net = &init_net;
	for (u16 f : {2, 10}) {
		fuzz_policy(f, XFRM_POLICY_IN, 6, 2, XFRM_POLICY_ALLOW, 1);
		fuzz_policy(f, XFRM_POLICY_IN, 47, 0, XFRM_POLICY_BLOCK, 2);
		fuzz_policy(f, XFRM_POLICY_FWD, 0, 1, XFRM_POLICY_ALLOW, 3);
	}
	for (int m = 0; m < 2; m++) {
		for (int i = 0; i < 3; i++) {
			struct xfrm_state *x = xfrm_state_alloc(&init_net);
			x->id.proto = 50;
			x->props.mode = m ? XFRM_MODE_TUNNEL : XFRM_MODE_TRANSPORT;
			x->props.family = 2;
			x->km.state = XFRM_STATE_VALID;
			fuzz_sa[m][i] = x;
		}
	}
	return 0;
}

static struct sk_buff *fuzz_packet(const uint8_t *data, size_t size, u8 tail)
{
	struct sk_buff *skb = alloc_skb((unsigned int)size + 128, GFP_KERNEL);
	skb_reserve(skb, 32);
	memset(skb_tail_pointer(skb), tail, skb_tailroom(skb));
	memcpy(skb_put(skb, (unsigned int)size), data, size);
	skb_reset_network_header(skb);
	skb->dev = fuzz_dev;
	return skb;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1500)
		return 0;
	u8 settings = data[0];
	unsigned short family = (settings & 1) ? 10 : 2;
	int nsa = (settings >> 1) & 3;
	int dir = (settings & 0x40) ? XFRM_POLICY_FWD : XFRM_POLICY_IN;
	bool reverse = settings & 0x80;
	data++;
	size--;
	// The decoders read the fixed header the caller already checked.
	if (size < (family == 2 ? 20u : 40u))
		return 0;
	fuzz::NoLeaks no_leaks;

	for (int rev = 0; rev < 2; rev++) {
		struct flowi a, b;
		struct sk_buff *s1 = fuzz_packet(data, size, 0x00), *s2 = fuzz_packet(data, size, 0xff);
		memset(&a, 0x5a, sizeof(a));
		memset(&b, 0xa5, sizeof(b));
		fuzz_check(__xfrm_decode_session(s1, &a, family, rev) == 0);
		fuzz_check(__xfrm_decode_session(s2, &b, family, rev) == 0);
		size_t n = family == 2 ? sizeof(a.u.ip4) : sizeof(a.u.ip6);
		fuzz_check(!memcmp(&a, &b, n), "the flow depends on bytes past the packet");
		fuzz_check(s1->len == size && s2->len == size);
		kfree_skb(s1);
		kfree_skb(s2);
	}

	struct sk_buff *skb = fuzz_packet(data, size, 0);
	if (nsa) {
		auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
		sp->len = 0;
		sp->olen = 0;
		sp->verified_cnt = 0;
		for (int i = 0; i < nsa; i++) {
			struct xfrm_state *x = fuzz_sa[(settings >> (3 + i)) & 1][i];
			x->props.family = family;
			xfrm_state_ref_get(x);
			sp->xvec[sp->len++] = x;
		}
	}
	int r = __xfrm_policy_check(nullptr, dir | (reverse ? 4 : 0), skb, family);
	fuzz_check(r == 0 || r == 1);
	const struct sec_path *sp = skb_sec_path(skb);
	if (sp)
		fuzz_check(sp->verified_cnt >= 0 && sp->verified_cnt <= sp->len);
	fuzz_check(skb->len == size);
	kfree_skb(skb);
	return 0;
}
