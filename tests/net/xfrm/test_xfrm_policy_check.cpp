// The inbound policy check and the flow decoders: packets with and
// without a security path against main and socket policies, template
// matching with nested tunnels and reject handling, ports of fragments
// and reversed flows, socket policies installed, looked up and cloned,
// and the per-socket policy option.
#include "xfrm_fixture.h"
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <arch/uaccess.h>

namespace {

// Both are held in network byte order, so they can be copied into a header with memcpy and
// compared with a decoded flow without conversion.
const __be32 SRC = xt_ip4(192, 0, 2, 1), DST = xt_ip4(192, 0, 2, 2);

// An IPv4 UDP packet from SRC:1000 to DST:53, network header at data.
std::vector<u8> udp4(u16 frag = 0, u8 proto = 17)
{
	// 20 bytes of IPv4 header (0x45: version 4, five 32-bit words) and 8 of UDP. The frag argument
	// is the raw flags and offset field: 0x2000 is more-fragments, 0x4000 is don't-fragment, and
	// the low 13 bits count 8-byte units. The checksum and the UDP length stay zero.
	std::vector<u8> p(28, 0);
	p[0] = 0x45;
	p[1] = 0xb8;
	p[3] = 28;
	p[6] = (u8)(frag >> 8);
	p[7] = (u8)frag;
	p[8] = 64;
	p[9] = proto;
	memcpy(&p[12], &SRC, 4);
	memcpy(&p[16], &DST, 4);
	p[20] = 0x03, p[21] = 0xe8; // 1000
	p[22] = 0x00, p[23] = 0x35; // 53
	return p;
}

// Reserving must come before skb_put, while the buffer is empty, and the network header is
// recorded last because it takes the current data position. Of the 64 spare bytes, 32 end up in
// front of the packet and 32 behind it.
struct sk_buff *packet(const std::vector<u8> &bytes)
{
	struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + 64, GFP_KERNEL);
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
	skb_reset_network_header(skb);
	return skb;
}

// Global because the reject callback gets no pointer to the fixture. SetUp zeroes it, so the
// totals the tests expect start afresh in each one.
int rejects;
int count_reject(struct xfrm_state *, struct sk_buff *, const struct flowi *)
{
	rejects++;
	return 0;
}
void no_destructor(struct xfrm_state *) {}
// The initialisers are positional: a change in the member order of struct xfrm_type has to be
// followed here, or count_reject lands in another slot. Every state from push() shares this
// object.
const struct xfrm_type reject_type = {nullptr, 50, 0, nullptr, no_destructor, nullptr, nullptr, count_reject};

class check_test : public xfrm_test {
protected:
	void SetUp() override
	{
		xfrm_test::SetUp();
		dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
		dev->nd_net = net;
		dev->ifindex = 7;
		rejects = 0;
	}
	// Drops the reference that push() kept in the vector. These states were not linked into the
	// database, so no deletion has marked them dead, and that is done by hand before the reference
	// goes. The base class comes last because the device and the states refer to its namespace.
	void TearDown() override
	{
		for (auto *x : states) {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_ref_put(x);
		}
		kfree(dev);
		xfrm_test::TearDown();
	}
	struct sk_buff *pkt(const std::vector<u8> &bytes = udp4())
	{
		struct sk_buff *skb = packet(bytes);
		skb->dev = dev;
		return skb;
	}
	// An SA of the given mode (not linked) on the packet's security path.
	struct xfrm_state *push(struct sk_buff *skb, u8 mode, u32 reqid = 1)
	{
		// The first call for a packet creates the path and sets its counters by hand; later calls
		// append. Index 0 is therefore the first SA pushed, which stands for the outermost one.
		// The default reqid of 1 is the number policy() gives its first template.
		struct sec_path *sp = skb_sec_path(skb);
		if (!sp) {
			sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
			sp->len = 0;
			sp->olen = 0;
			sp->verified_cnt = 0;
		}
		struct xfrm_state *x = xfrm_state_alloc(net);
		x->id.proto = 50;
		x->props.mode = mode;
		x->props.reqid = reqid;
		x->props.family = 2;
		x->props.saddr.a4 = SRC;
		x->type = &reject_type;
		// Two owners need two references: the allocation's stays with the vector until TearDown,
		// and this one belongs to the security path and goes with the packet.
		xfrm_state_ref_get(x);
		states.push_back(x);
		sp->xvec[sp->len++] = x;
		return x;
	}
	// An inbound policy for the packet's flow with templates of the given modes.
	struct xfrm_policy *policy(std::vector<u8> modes, int dir = XFRM_POLICY_IN, bool optional = false)
	{
		// The returned pointer stays usable after the put because the database holds its own
		// reference, and the tests edit the installed policy through it. A second call for the
		// same direction brings the same selector and priority, so it replaces the earlier policy,
		// whose pointer must not be used from then on.
		xt_pol d;
		d.priority = 1;
		struct xfrm_policy *p = xt_make(net, d);
		p->xfrm_nr = (u8)modes.size();
		// Template i asks for reqid i + 1, so {TUNNEL, TUNNEL} gives 1 and 2. With allalgs set the
		// algorithm mask is not consulted, and the source address left at zero accepts any tunnel
		// source. Tests that need other values overwrite them after the insert.
		for (size_t i = 0; i < modes.size(); i++) {
			struct xfrm_tmpl &t = p->xfrm_vec[i];
			t.id.proto = 50;
			t.mode = modes[i];
			t.reqid = (u32)(i + 1);
			t.encap_family = 2;
			t.allalgs = 1;
			t.optional = optional;
		}
		EXPECT_EQ(xfrm_policy_insert(dir, p, 0), 0);
		xfrm_pol_put(p);
		return p;
	}
	int check(struct sk_buff *skb, int dir = 0) { return __xfrm_policy_check(nullptr, dir, skb, 2); }
	struct net_device *dev = nullptr;
	std::vector<struct xfrm_state *> states;
};

} // namespace

TEST_F(check_test, without_a_policy_the_default_and_the_security_path_decide)
{
	struct sk_buff *skb = pkt();
	EXPECT_EQ(check(skb), 1);
	// With neither a policy nor a security path, the direction's default is the whole verdict, so
	// switching it flips the result for the very same packet.
	net->xfrm.policy_default[XFRM_POLICY_IN] = XFRM_USERPOLICY_BLOCK;
	EXPECT_EQ(check(skb), 0);
	EXPECT_EQ(check(skb, XFRM_POLICY_FWD), 1) << "forwarding has its own default";
	net->xfrm.policy_default[XFRM_POLICY_IN] = XFRM_USERPOLICY_ACCEPT;
	push(skb, XFRM_MODE_TRANSPORT);
	EXPECT_EQ(check(skb), 1) << "a transport-only path";
	push(skb, XFRM_MODE_TUNNEL);
	EXPECT_EQ(check(skb), 0) << "a tunnel SA no policy asked for";
	EXPECT_EQ(rejects, 1);
	kfree_skb(skb);
	// The first SA of the path counts as much.
	skb = pkt();
	// The tunnel SA sits at index 0 here, not 1 as above, so a search result of index 0 must not
	// be taken for "none found".
	push(skb, XFRM_MODE_TUNNEL);
	EXPECT_EQ(check(skb), 0) << "a lone tunnel SA";
	EXPECT_EQ(rejects, 2);
	kfree_skb(skb);
}

TEST_F(check_test, received_sas_must_match_the_flow)
{
	struct sk_buff *skb = pkt();
	struct xfrm_state *x = push(skb, XFRM_MODE_TRANSPORT);
	// No policy is installed, so the refusal can come only from the SA's own selector. Its
	// addresses and ports are left as wildcards and the protocol alone decides: 6 against the
	// packet's 17 fails, 17 passes.
	x->sel.family = 2;
	x->sel.proto = 6;
	EXPECT_EQ(check(skb), 0);
	x->sel.proto = 17;
	EXPECT_EQ(check(skb), 1);
	kfree_skb(skb);
}

TEST_F(check_test, a_matched_tunnel_template_records_how_far_the_path_was_verified)
{
	struct sk_buff *skb = pkt();
	push(skb, XFRM_MODE_TUNNEL, 1);
	struct xfrm_state *inner = push(skb, XFRM_MODE_TUNNEL, 2);
	// The single template takes SA 0 (reqid 1). SA 1 is then a tunnel left over beyond the matched
	// part, which blocks the packet and calls the reject handler once.
	struct xfrm_policy *p = policy({XFRM_MODE_TUNNEL});
	p->xfrm_vec[0].reqid = 1;
	EXPECT_EQ(check(skb), 0) << "the second tunnel SA is not asked for";
	EXPECT_EQ(rejects, 1);
	// One tunnel template per SA: both verified.
	// Templates run outermost last: the last one meets the first SA undone.
	struct xfrm_policy *p2 = policy({XFRM_MODE_TUNNEL, XFRM_MODE_TUNNEL});
	// policy() numbered these templates 1 and 2. Matching begins at the last template and at SA 0,
	// whose reqid is 1, so the numbers are swapped: vec[1] meets SA 0, then vec[0] meets SA 1, and
	// the verified count becomes 2.
	p2->xfrm_vec[0].reqid = 2;
	p2->xfrm_vec[1].reqid = 1;
	EXPECT_EQ(check(skb), 1);
	EXPECT_EQ(skb_sec_path(skb)->verified_cnt, 2);
	(void)inner;
	kfree_skb(skb);
}

TEST_F(check_test, a_nested_check_starts_where_the_last_one_stopped)
{
	struct sk_buff *skb = pkt();
	push(skb, XFRM_MODE_TUNNEL, 1);
	push(skb, XFRM_MODE_TUNNEL, 7);
	// Stands for an earlier check that accepted SA 0. The template wants reqid 7, which SA 0
	// (reqid 1) does not have. Normally a mismatching tunnel SA ends the search, but one below
	// verified_cnt is skipped, so SA 1 is reached and the count moves to 2.
	skb_sec_path(skb)->verified_cnt = 1;
	struct xfrm_policy *p = policy({XFRM_MODE_TUNNEL});
	p->xfrm_vec[0].reqid = 7;
	EXPECT_EQ(check(skb), 1) << "the verified outer SA is passed over";
	EXPECT_EQ(skb_sec_path(skb)->verified_cnt, 2);
	skb_sec_path(skb)->verified_cnt = 0;
	EXPECT_EQ(check(skb), 0) << "unverified, the outer tunnel SA blocks";
	EXPECT_EQ(rejects, 1);
	kfree_skb(skb);
}

TEST_F(check_test, optional_and_mandatory_templates)
{
	struct sk_buff *skb = pkt();
	struct xfrm_policy *p = policy({XFRM_MODE_TRANSPORT}, XFRM_POLICY_IN, true);
	EXPECT_EQ(check(skb), 1) << "an optional transport template needs no SA";
	p->xfrm_vec[0].optional = 0;
	EXPECT_EQ(check(skb), 0) << "a mandatory one does";
	EXPECT_EQ(rejects, 0) << "nothing to reject";
	// Reqid 9 differs from the template's 1 while both are in tunnel mode, so the reqid alone
	// causes the mismatch. Setting it to 1 below is enough to pass.
	struct xfrm_state *x = push(skb, XFRM_MODE_TUNNEL, 9);
	p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
	EXPECT_EQ(check(skb), 0);
	EXPECT_EQ(rejects, 1) << "the mismatching tunnel SA at 0";
	x->props.reqid = 1;
	EXPECT_EQ(check(skb), 1);
	// Algorithms: the SA's authentication algorithm must be allowed.
	p->xfrm_vec[0].allalgs = 0;
	x->props.aalgo = 3;
	// The mask has one bit per algorithm number, so algorithm 3 needs 1 << 3 = 8. The neighbouring
	// bit, 1 << 2 = 4, must be refused.
	p->xfrm_vec[0].aalgos = 1u << 2;
	EXPECT_EQ(check(skb), 0);
	p->xfrm_vec[0].aalgos = 1u << 3;
	EXPECT_EQ(check(skb), 1);
	// A blocking policy, and one of six templates, drop without reject handling.
	int before = rejects;
	p->action = XFRM_POLICY_BLOCK;
	// A stale value the clock will not return, so equality with the current second shows that the
	// check itself stamped the policy.
	p->curlft.use_time = 12345;
	EXPECT_EQ(check(skb), 0);
	EXPECT_EQ(p->curlft.use_time, (u64)ktime_get_real_seconds()) << "used, though blocking";
	p->action = XFRM_POLICY_ALLOW;
	p->xfrm_nr = 6;
	EXPECT_EQ(check(skb), 0);
	EXPECT_EQ(rejects, before);
	kfree_skb(skb);
}

TEST_F(check_test, forwarding_meets_the_forward_policy)
{
	struct sk_buff *skb = pkt();
	// No templates, so the action alone gives the verdict. The inbound check of the same packet
	// finds no policy of its own direction and falls back to the accepting default.
	struct xfrm_policy *p = policy({}, XFRM_POLICY_FWD);
	p->action = XFRM_POLICY_BLOCK;
	EXPECT_EQ(check(skb, XFRM_POLICY_FWD), 0);
	EXPECT_EQ(check(skb, XFRM_POLICY_IN), 1);
	kfree_skb(skb);
}

TEST_F(check_test, decoding_ipv4_ports_tos_and_fragments)
{
	struct flowi fl;
	struct sk_buff *skb = pkt();
	skb->mark = 0x44;
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 0), 0);
	EXPECT_EQ(fl.u.ip4.saddr, SRC);
	EXPECT_EQ(fl.u.ip4.daddr, DST);
	EXPECT_EQ(fl.u.ip4.fl4_sport, cpu_to_be16(1000));
	EXPECT_EQ(fl.u.ip4.fl4_dport, cpu_to_be16(53));
	EXPECT_EQ(fl.u.ip4.flowi4_tos, 0xb8);
	EXPECT_EQ(fl.u.ip4.flowi4_mark, 0x44u);
	EXPECT_EQ(fl.u.ip4.flowi4_proto, 17);
	// In a reversed flow the interface the packet arrived on becomes the outgoing one, along with
	// the swapped addresses and ports.
	skb->skb_iif = 5;
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 1), 0);
	EXPECT_EQ(fl.u.ip4.saddr, DST) << "reversed";
	EXPECT_EQ(fl.u.ip4.fl4_sport, cpu_to_be16(53));
	EXPECT_EQ(fl.u.ip4.fl4_dport, cpu_to_be16(1000));
	EXPECT_EQ(fl.u.ip4.flowi4_oif, 5);
	EXPECT_EQ(__xfrm_decode_session(skb, &fl, 7, 0), -EAFNOSUPPORT);
	kfree_skb(skb);

	// 0x2000 is a first fragment, which still carries the UDP header, and 0x0001 is a later one at
	// byte offset 8. Both must decode with zero ports, so that every fragment of a datagram gives
	// the same flow.
	for (u16 frag : {0x2000, 0x0001}) {
		skb = pkt(udp4(frag));
		ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 0), 0);
		EXPECT_EQ(fl.u.ip4.fl4_sport, 0) << frag;
		EXPECT_EQ(fl.u.ip4.fl4_dport, 0) << frag;
		EXPECT_EQ(fl.u.ip4.flowi4_proto, 17);
		kfree_skb(skb);
	}
	// DF alone is no fragment.
	skb = pkt(udp4(0x4000));
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 0), 0);
	EXPECT_EQ(fl.u.ip4.fl4_dport, cpu_to_be16(53));
	kfree_skb(skb);
	// A cut UDP header leaves the ports zero.
	std::vector<u8> cut = udp4();
	// 22 bytes keep the source port at 20 and 21 but cut off the destination port at 22, so the
	// header is only partly there.
	cut.resize(22);
	skb = pkt(cut);
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 0), 0);
	EXPECT_EQ(fl.u.ip4.fl4_dport, 0);
	kfree_skb(skb);
	// ICMP type and code; GRE keys behind a checksum or not.
	std::vector<u8> icmp = udp4(0, 1);
	icmp[20] = 3, icmp[21] = 4;
	skb = pkt(icmp);
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 0), 0);
	EXPECT_EQ(fl.u.ip4.uli.icmpt.type, 3);
	EXPECT_EQ(fl.u.ip4.uli.icmpt.code, 4);
	kfree_skb(skb);
	// Flag 0x20 announces a key and 0x80 a checksum. The basic GRE header is 4 bytes, so the key
	// starts at 20 + 4 = 24, or at 28 behind the 4 bytes of checksum and reserved field. The
	// packet is grown to 32 bytes so that the later position fits.
	for (bool csum : {false, true}) {
		std::vector<u8> gre = udp4(0, 47);
		gre.resize(32);
		gre[20] = (u8)(0x20 | (csum ? 0x80 : 0));
		const u8 key[4] = {0x00, 0x01, 0x00, 0x02};
		memcpy(&gre[csum ? 28 : 24], key, 4);
		skb = pkt(gre);
		ASSERT_EQ(__xfrm_decode_session(skb, &fl, 2, 0), 0);
		EXPECT_EQ(be32_to_cpu(fl.u.ip4.uli.gre_key), 0x10002u) << csum;
		kfree_skb(skb);
	}
}

TEST_F(check_test, decoding_ipv6_extension_chains)
{
	// IPv6 header, hop-by-hop (8 bytes), fragment (8 bytes), UDP.
	std::vector<u8> p(40 + 8 + 8 + 8, 0);
	p[0] = 0x60;
	p[6] = 0;
	p[8 + 15] = 1;
	p[24 + 15] = 2;
	p[40] = 44;
	p[48] = 17;
	p[56] = 0x03, p[57] = 0xe8, p[58] = 0, p[59] = 53;
	struct sk_buff *skb = pkt(p);
	struct flowi fl;
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 10, 0), 0);
	EXPECT_EQ(fl.u.ip6.common.proto, 17);
	EXPECT_EQ(fl.u.ip6.dport, 0) << "behind a fragment header";
	EXPECT_EQ(fl.u.ip6.sport, 0);
	EXPECT_EQ(fl.u.ip6.daddr.s6_addr[15], 2);
	kfree_skb(skb);
	// Without the fragment header the ports are read; destination options skipped by length.
	p[40] = 60;
	p[41] = 0;
	skb = pkt(p);
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 10, 0), 0);
	EXPECT_EQ(fl.u.ip6.common.proto, 17);
	EXPECT_EQ(fl.u.ip6.dport, cpu_to_be16(53));
	EXPECT_EQ(fl.u.ip6.sport, cpu_to_be16(1000));
	kfree_skb(skb);
	// A chain cut inside an extension header ends with protocol 0.
	p.resize(49);
	skb = pkt(p);
	ASSERT_EQ(__xfrm_decode_session(skb, &fl, 10, 0), 0);
	EXPECT_EQ(fl.u.ip6.common.proto, 0);
	kfree_skb(skb);
}

namespace {
int compile_dir = 1;
int compiled_len;
struct net_namespace *compile_net;
// Plays a key manager for xfrm_user_policy: the first byte, 0xb1, decides between a policy and a
// refusal, which is a null result with a negative error in dir. The blocking action makes a match
// visible in a check, and mark mask 1 with value 0 matches sockets whose mark is even.
struct xfrm_policy *compile(struct sock *, int, u8 *data, int len, int *dir)
{
	compiled_len = len;
	if (data[0] != 0xb1) {
		*dir = -EINVAL;
		return nullptr;
	}
	struct xfrm_policy *p = xfrm_policy_alloc(compile_net, GFP_KERNEL);
	p->family = 2;
	p->action = XFRM_POLICY_BLOCK;
	p->mark.m = 1;
	*dir = compile_dir;
	return p;
}
int no_acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *) { return -EINVAL; }
struct xfrm_mgr compiling_km = {LIST_HEAD_INIT(compiling_km.list), nullptr, no_acquire, compile, nullptr,
				nullptr, nullptr, nullptr, nullptr};
} // namespace

TEST_F(check_test, the_socket_option_installs_what_a_manager_compiles)
{
	auto *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	sk->skc_net = net;
	// One byte more than the largest accepted length of 4096. The 0 and -1 cases show that a
	// non-null pointer needs a positive length, while null with 0 is a request to clear and
	// succeeds even without a manager.
	std::vector<u8> data(4097, 0xb1);
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), 8), -EINVAL) << "no manager";
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(nullptr), 0), 0);
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), 4097), -EMSGSIZE);
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), 0), -EMSGSIZE);
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), -1), -EMSGSIZE);
	host_user_reset();
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_user((void __user *)HOST_USER_START), 8), -EFAULT)
		<< "an absent user page";
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_RW);

	compile_net = net;
	xfrm_register_km(&compiling_km);
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), 4096), 0);
	EXPECT_EQ(compiled_len, 4096);
	struct xfrm_policy *out = sk->sk_policy[1];
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(sk->sk_policy[0], nullptr);
	// Socket policies use the directions 3 + dir, so an outbound one (1) is filed and counted
	// under 4 and an inbound one under 3.
	EXPECT_EQ(xfrm_policy_id2dir(out->index), 4);
	EXPECT_EQ(net->xfrm.policy_count[4], 1u);
	EXPECT_EQ(refcount_read(&out->refcnt), 1u) << "the database's";
	data[0] = 0;
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), 8), -EINVAL) << "refused by the manager";

	// The clone keeps the index and counts as a socket policy.
	auto *clone = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
	clone->skc_net = net;
	EXPECT_EQ(xfrm_sk_clone_policy(clone, sk), 0);
	ASSERT_NE(clone->sk_policy[1], nullptr);
	EXPECT_NE(clone->sk_policy[1], out);
	EXPECT_EQ(clone->sk_policy[1]->index, out->index);
	EXPECT_EQ(clone->sk_policy[1]->action, XFRM_POLICY_BLOCK);
	EXPECT_EQ(net->xfrm.policy_count[4], 2u);

	// An inbound one too, then a flush leaves them all.
	compile_dir = 0;
	data[0] = 0xb1;
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(data.data()), 8), 0);
	EXPECT_EQ(net->xfrm.policy_count[3], 1u);
	compile_dir = 1;
	// The flush finds nothing because the main directions hold no policy, and socket policies are
	// not among those it removes.
	EXPECT_EQ(xfrm_policy_flush(net, 0, true), -ESRCH);

	// The inbound socket policy blocks what it matches.
	struct sk_buff *skb = pkt();
	EXPECT_EQ(__xfrm_policy_check(sk, 0, skb, 2), 0);
	EXPECT_EQ(__xfrm_policy_check(clone, 0, skb, 2), 1) << "the clone has no inbound one";
	// The policy wants mark & 1 == 0. With the socket's mark at 1 it no longer matches, and the
	// main lookup, which has no policies, accepts by default.
	sk->sk_mark = 1;
	EXPECT_EQ(__xfrm_policy_check(sk, 0, skb, 2), 1) << "another mark: the main lookup decides";
	kfree_skb(skb);

	// Clearing drops both of this socket's policies, so the count for direction 4 falls from 2 to
	// the clone's 1. The clone's is removed separately below, before kfree, which releases only
	// the socket's memory.
	EXPECT_EQ(xfrm_user_policy(sk, 17, ukptr_kernel(nullptr), 0), 0);
	EXPECT_EQ(sk->sk_policy[0], nullptr);
	EXPECT_EQ(sk->sk_policy[1], nullptr);
	EXPECT_EQ(net->xfrm.policy_count[4], 1u);
	xfrm_sk_policy_insert(clone, 1, nullptr);
	EXPECT_EQ(net->xfrm.policy_count[4], 0u);
	xfrm_unregister_km(&compiling_km);
	kfree(clone);
	kfree(sk);
}

TEST_F(check_test, an_sa_used_as_a_tunnel_satisfies_an_optional_template)
{
	struct sk_buff *skb = pkt();
	struct xfrm_state *t = push(skb, XFRM_MODE_TUNNEL, 9);
	// A nonzero user count marks the SA as one used by others as a tunnel. It then satisfies an
	// optional template by its source address alone: its reqid 9 is not held against the
	// template's 1.
	atomic_set(&t->tunnel_users, 1);
	struct xfrm_policy *p = policy({XFRM_MODE_TUNNEL}, XFRM_POLICY_IN, true);
	EXPECT_EQ(check(skb), 1);
	EXPECT_EQ(skb_sec_path(skb)->verified_cnt, 1);
	p->xfrm_vec[0].saddr.a4 = DST;
	EXPECT_EQ(check(skb), 0) << "another tunnel source";
	p->xfrm_vec[0].saddr.a4 = SRC;
	EXPECT_EQ(check(skb), 1);
	p->xfrm_vec[0].encap_family = 7;
	EXPECT_EQ(check(skb), 0) << "an encapsulation family of neither IP";
	p->xfrm_vec[0].encap_family = 2;
	p->xfrm_vec[0].optional = 0;
	EXPECT_EQ(check(skb), 0) << "mandatory";
	atomic_set(&t->tunnel_users, 0);
	kfree_skb(skb);
}

TEST_F(check_test, the_tunnel_source_counts_for_tunnel_sas_only)
{
	struct sk_buff *skb = pkt();
	push(skb, XFRM_MODE_TUNNEL, 1);
	struct xfrm_policy *p = policy({XFRM_MODE_TUNNEL});
	p->xfrm_vec[0].saddr.a4 = DST;
	EXPECT_EQ(check(skb), 0) << "the SA's source is SRC";
	p->xfrm_vec[0].saddr.a4 = SRC;
	EXPECT_EQ(check(skb), 1);
	kfree_skb(skb);

	skb = pkt();
	push(skb, XFRM_MODE_TRANSPORT, 1);
	// Replaces the policy above, since selector, priority and direction are the same. The
	// template's source is again the wrong address, DST, but now it must make no difference.
	struct xfrm_policy *q = policy({XFRM_MODE_TRANSPORT});
	q->xfrm_vec[0].saddr.a4 = DST;
	EXPECT_EQ(check(skb), 1) << "transport SAs have no tunnel source to compare";
	kfree_skb(skb);
}

TEST_F(check_test, an_ipv6_tunnel_sa_meets_its_template_by_source_in_ipv6)
{
	// An IPv6 UDP packet 2001:db8::1 -> 2001:db8::2 that came through an IPv6 tunnel SA.
	std::vector<u8> p(48, 0);
	p[0] = 0x60;
	p[5] = 8;
	p[6] = 17;
	p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
	p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
	struct sk_buff *skb = pkt(p);
	struct xfrm_state *x = push(skb, XFRM_MODE_TUNNEL, 1);
	x->props.family = AF_INET6;
	memset(&x->props.saddr, 0, sizeof(x->props.saddr));
	x->props.saddr.a6[0] = cpu_to_be32(0x20010db8);
	x->props.saddr.a6[3] = cpu_to_be32(9);
	// Built by hand because policy() makes IPv4 policies with IPv4 templates. The SA's source is
	// 2001:db8::9, and the cases change one 32-bit word of the template's source at a time, so a
	// comparison of just the first or just the last word would fail.
	xt_pol d;
	d.family = AF_INET6;
	d.priority = 1;
	struct xfrm_policy *pol = xt_make(net, d);
	pol->xfrm_nr = 1;
	struct xfrm_tmpl &t = pol->xfrm_vec[0];
	t.id.proto = 50;
	t.mode = XFRM_MODE_TUNNEL;
	t.reqid = 1;
	t.encap_family = AF_INET6;
	t.allalgs = 1;
	ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0);
	xfrm_pol_put(pol);
	const struct {
		u32 last_word; // of the template's source; 0 with the rest 0 is any
		u32 first_word;
		int result;
	} cases[] = {
		{0, 0, 1},			// any source
		{9, 0x20010db8, 1},		// the SA's source
		{8, 0x20010db8, 0},		// differs in its last word only
		{9, 0x20010db9, 0},		// differs in its first word only
	};
	for (const auto &c : cases) {
		memset(&t.saddr, 0, sizeof(t.saddr));
		t.saddr.a6[0] = cpu_to_be32(c.first_word);
		t.saddr.a6[3] = cpu_to_be32(c.last_word);
		// A passing case leaves the count at 1, which would let the SA be skipped as verified and
		// would make the expectation below true without any new match.
		skb_sec_path(skb)->verified_cnt = 0;
		EXPECT_EQ(__xfrm_policy_check(nullptr, 0, skb, AF_INET6), c.result) << c.first_word << ":" << c.last_word;
		if (c.result)
			EXPECT_EQ(skb_sec_path(skb)->verified_cnt, 1);
	}
	kfree_skb(skb);
}

TEST_F(check_test, a_template_names_the_authentication_algorithms_of_ipsec_protocols_only)
{
	const struct {
		u8 proto;
		u32 aalgos;
		int result;
	} cases[] = {
		{50, 0, 0}, {50, 1u << 3, 1}, {51, 0, 0}, {108, 0, 0}, {108, 1u << 3, 1},
		{43, 0, 1}, // not an IPsec protocol: no algorithm to ask for
	};
	// Protocols 50, 51 and 108 need the SA's algorithm bit in the template's mask, so a zero mask
	// refuses them. The policy is deleted in each round, which also shows that it was the one
	// installed.
	for (const auto &c : cases) {
		struct sk_buff *skb = pkt();
		struct xfrm_state *x = push(skb, XFRM_MODE_TRANSPORT);
		x->id.proto = c.proto;
		x->props.aalgo = 3;
		struct xfrm_policy *p = policy({XFRM_MODE_TRANSPORT});
		p->xfrm_vec[0].id.proto = c.proto;
		p->xfrm_vec[0].allalgs = 0;
		p->xfrm_vec[0].aalgos = c.aalgos;
		EXPECT_EQ(check(skb), c.result) << (int)c.proto << " " << c.aalgos;
		EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_IN), 0);
		kfree_skb(skb);
	}
}

TEST_F(check_test, the_receive_paths_short_cut_yields_to_policies)
{
	struct sk_buff *skb = pkt();
	EXPECT_TRUE(ip_xfrm_policy_check(nullptr, 0, skb)) << "nothing configured";
	struct xfrm_policy *p = policy({});
	p->action = XFRM_POLICY_BLOCK;
	EXPECT_FALSE(ip_xfrm_policy_check(nullptr, 0, skb)) << "an inbound policy sees plain packets too";
	// The flag sits in the packet's control block, so it lifts the check for this packet alone;
	// the blocking policy stays installed, and clearing the flag brings it back into effect.
	ip_cb(skb)->flags |= IP_CB_NOPOLICY;
	EXPECT_TRUE(ip_xfrm_policy_check(nullptr, 0, skb)) << "the protocol asked for no policy";
	ip_cb(skb)->flags &= ~IP_CB_NOPOLICY;
	EXPECT_TRUE(ip_xfrm_policy_check(nullptr, 2, skb)) << "no forward policy";
	EXPECT_EQ(xfrm_policy_delete(p, 0), 0);
	// With the last policy gone, the policy count no longer forces the full check. The blocking
	// default must do so by itself, or plain packets would slip through the short cut.
	net->xfrm.policy_default[0] = XFRM_USERPOLICY_BLOCK;
	EXPECT_FALSE(ip_xfrm_policy_check(nullptr, 0, skb)) << "the default blocks";
	net->xfrm.policy_default[0] = XFRM_USERPOLICY_ACCEPT;
	kfree_skb(skb);
}
