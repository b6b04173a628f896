// Test image: ESP for real over loopback. The test ESP type is registered
// with the transform framework and behind it the ESP handler chains of
// IPv4 and IPv6; transport SAs and policies cover UDP port 7000 over
// 127.0.0.1 and ::1, a tunnel SA with outer endpoints 127.0.0.2 covers
// port 7001. /bin/ipsec_echo runs the echoes; reading /proc/ipsec_test
// prints the SAs' packet counts.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include "../../../net/xfrm/xfrm_test_esp.h"

namespace {

const u8 KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 SALT[4] = {0xca, 0xfe, 0xba, 0xbe};

// What an ESP module puts in the chains: the framework does the work.
int esp4_rcv(struct sk_buff *skb) { return xfrm4_rcv(skb); }
int esp6_rcv(struct sk_buff *skb) { return xfrm6_rcv(skb); }
int esp_cb(struct sk_buff *, int) { return 0; }
int esp4_err(struct sk_buff *, u32) { return 0; }
int esp6_err(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32) { return 0; }
struct xfrm4_protocol esp4 = {esp4_rcv, xfrm_input, esp_cb, esp4_err, nullptr, 0};
struct xfrm6_protocol esp6 = {esp6_rcv, xfrm_input, esp_cb, esp6_err, nullptr, 0};

// ipsec_test_start sets these once. show reads through them without a null check, which holds
// because the proc entry is created only after all three are known to be set.
struct xfrm_state *sa_v4, *sa_v6, *sa_tunnel;

void addr_of(union xfrm_address *a, u16 family, const char *which)
{
	memset(a, 0, sizeof(*a));
	if (family == 2)
		a->a4 = htonl(which[0] == '2' ? 0x7f000002 : 0x7f000001);
	else
		a->a6[3] = htonl(1);
}

// Source and destination are the same address, so one SA serves both the sending and the receiving
// side of loopback traffic. The caller passes spi in network byte order, and reqid must equal the
// one in the policy templates meant to use this SA. Returns null on failure.
struct xfrm_state *add_sa(u16 family, u8 mode, __be32 spi, const char *ends, u32 reqid)
{
	struct xfrm_state *x = xfrm_state_alloc(&init_net);

	if (!x)
		return nullptr;
	addr_of(&x->id.daddr, family, ends);
	addr_of(&x->props.saddr, family, ends);
	x->id.spi = spi;
	x->id.proto = IPPROTO_ESP;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->props.replay_window = 32;
	x->sel.family = family;
	x->lft.soft_byte_limit = x->lft.hard_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = x->lft.hard_packet_limit = XFRM_INF;
	x->aead = xfrm_test_esp_key(KEY, SALT);
	int err = x->aead ? xfrm_init_state(x) : -ENOMEM;
	if (!err)
		err = xfrm_state_add(x);
	if (err) {
		pr_err("ipsec: SA %x: %d\n", ntohl(spi), err);
		// The put below may drop the last reference, and an SA has to be marked dead before it is
		// destroyed.
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_ref_put(x);
		return nullptr;
	}
	return x;
}

// One policy per direction and side of the echo: the port as destination or as source.
int add_policy(u16 family, int dir, bool dport, u16 port, u8 mode, const char *ends, u32 reqid)
{
	struct xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	p->family = family;
	p->selector.family = family;
	p->selector.proto = IPPROTO_UDP;
	// Only one port is matched, under a full mask; the other stays a wildcard, since the kernel
	// picks the client's port.
	if (dport) {
		p->selector.dport = htons(port);
		p->selector.dport_mask = 0xffff;
	} else {
		p->selector.sport = htons(port);
		p->selector.sport_mask = 0xffff;
	}
	p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
	p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
	p->action = XFRM_POLICY_ALLOW;
	p->xfrm_nr = 1;
	struct xfrm_tmpl *t = &p->xfrm_vec[0];
	t->id.proto = IPPROTO_ESP;
	t->encap_family = family;
	t->mode = mode;
	t->reqid = reqid;
	t->aalgos = t->ealgos = t->calgos = ~0u;
	if (mode == XFRM_MODE_TUNNEL) {
		addr_of(&t->id.daddr, family, ends);
		addr_of(&t->saddr, family, ends);
	}
	int err = xfrm_policy_insert(dir, p, 0);
	if (err) {
		p->walk.dead = 1;
		xfrm_pol_put(p);
		return err;
	}
	// Gives up the allocation's reference; the inserted policy lives on by the one the policy
	// database took.
	xfrm_pol_put(p);
	return 0;
}

// Inserts four policies. For port 7000 that is in and out, each once with source port 7000 (d = 0,
// the replies) and once with destination port 7000 (d = 1, the requests). The first error stops
// further inserts and is returned; policies already inserted stay.
int add_policies(u16 family, u16 port, u8 mode, const char *ends, u32 reqid)
{
	int err = 0;

	for (int dir = XFRM_POLICY_IN; dir <= XFRM_POLICY_OUT; dir++)
		for (int d = 0; d < 2; d++)
			if (!err)
				err = add_policy(family, dir, d, port, mode, ends, reqid);
	return err;
}

int show(struct seq_file *m, void *)
{
	unsigned long long v4 = sa_v4->curlft.packets, v6 = sa_v6->curlft.packets, tun = sa_tunnel->curlft.packets;

	pr_info("ipsec: sa packets %llu (127.0.0.1) %llu (::1) %llu (tunnel)\n", v4, v6, tun);
	seq_printf(m, "%llu %llu %llu\n", v4, v6, tun);
	return 0;
}

// Returns 0 even when set-up fails, so a failure shows only in the log and in the absence of
// /proc/ipsec_test.
int ipsec_test_start(void)
{
	int err = xfrm_test_esp_register(false);

	if (!err)
		err = xfrm4_protocol_register(&esp4, IPPROTO_ESP);
	if (!err)
		err = xfrm6_protocol_register(&esp6, IPPROTO_ESP);
	if (err) {
		pr_err("ipsec: registration %d\n", err);
		return 0;
	}
	// The last argument of each add_sa is the reqid that the matching add_policies call repeats:
	// 1, 2 and 3.
	sa_v4 = add_sa(2, XFRM_MODE_TRANSPORT, htonl(0x1001), "1", 1);
	sa_v6 = add_sa(10, XFRM_MODE_TRANSPORT, htonl(0x1002), "1", 2);
	sa_tunnel = add_sa(2, XFRM_MODE_TUNNEL, htonl(0x1003), "2", 3);
	err = add_policies(2, 7000, XFRM_MODE_TRANSPORT, "1", 1);
	if (!err)
		err = add_policies(10, 7000, XFRM_MODE_TRANSPORT, "1", 2);
	if (!err)
		err = add_policies(2, 7001, XFRM_MODE_TUNNEL, "2", 3);
	// err covers only the policies here; a failed SA shows as a null pointer while err may be 0.
	if (err || !sa_v4 || !sa_v6 || !sa_tunnel) {
		pr_err("ipsec: set-up %d\n", err);
		return 0;
	}
	proc_create_single("ipsec_test", 0444, nullptr, show);
	pr_info("ipsec: test ESP type, SAs and policies in place\n");
	return 0;
}

} // namespace

late_initcall(ipsec_test_start);
