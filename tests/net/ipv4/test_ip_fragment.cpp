// Cutting IPv4 packets to their path: the copying path's sizes, offsets
// and flags, options in later fragments, the fragment-list fast path and
// its fallback, and the counters.
#include <vector>

#include "support/kfib.h"
#include "support/ksockproto.h"
#include <net/route.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <zelvo/err.h>

int blackhole_netdev_init(void);

namespace {

std::vector<struct sk_buff *> sent;
int fail_after = -1;

int collect(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	if (fail_after == 0) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	if (fail_after > 0)
		fail_after--;
	sent.push_back(skb);
	return 0;
}

struct frag_out : kfib_env {
	struct ipv4_route *rt = nullptr;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		a->mtu = 1500;
		rt = rt_dst_alloc(a, 0, RTN_UNICAST, false);
		ASSERT_TRUE(rt);
		sent.clear();
		fail_after = -1;
	}
	void TearDown() override
	{
		for (auto *skb : sent)
			kfree_skb(skb);
		sent.clear();
		dst_release(&rt->dst);
		kfib_env::TearDown();
	}

	// A datagram of total bytes with options opt (a multiple of 4) and payload bytes i & 0xff.
	struct sk_buff *datagram(unsigned int total, std::vector<u8> opt = {}, u16 frag_off = 0,
				 unsigned int linear = 0)
	{
		unsigned int hlen = 20 + (unsigned int)opt.size();
		unsigned int head = linear ? linear : total;
		struct sk_buff *skb = alloc_skb(head + 128, GFP_KERNEL);
		skb_reserve(skb, 128);
		u8 *p = (u8 *)skb_put(skb, head);
		auto *iph = (struct ipv4_header *)p;
		memset(iph, 0, hlen);
		iph->version = 4;
		iph->ihl = (u8)(hlen / 4);
		iph->tot_len = htons((u16)total);
		iph->id = htons(0x1234);
		iph->frag_off = htons(frag_off);
		iph->ttl = 64;
		iph->protocol = 17;
		iph->saddr = kfib_addr(10, 1, 0, 2);
		iph->daddr = kfib_addr(10, 9, 0, 9);
		memcpy(p + 20, opt.data(), opt.size());
		for (unsigned int i = hlen; i < head; i++)
			p[i] = (u8)(i - hlen);
		ip_send_check(iph);
		skb_reset_network_header(skb);
		skb->protocol = htons(0x0800);
		skb->dev = a;
		EXPECT_TRUE(dst_hold_live(&rt->dst));
		skb_dst_set(skb, &rt->dst);
		ip_cb(skb)->opt.optlen = (u8)opt.size();
		return skb;
	}
	static const struct ipv4_header *hdr(const struct sk_buff *skb) { return ipv4_hdr(skb); }
	static unsigned int data_len(const struct sk_buff *skb) { return ntohs(hdr(skb)->tot_len) - hdr(skb)->ihl * 4u; }
	static unsigned int offset8(const struct sk_buff *skb) { return ntohs(hdr(skb)->frag_off) & IP_FRAG_OFFSET; }
	static bool mf(const struct sk_buff *skb) { return ntohs(hdr(skb)->frag_off) & IP_FRAG_MF; }
	static bool df(const struct sk_buff *skb) { return ntohs(hdr(skb)->frag_off) & IP_FRAG_DF; }
	static u64 stat(ip_mib f) { return ip_stats_read(&init_net, f); }
};

TEST_F(frag_out, copying_path_sizes_offsets_and_flags)
{
	u64 oks = stat(ip_mib::FragOKs), creates = stat(ip_mib::FragCreates);
	struct sk_buff *skb = datagram(4000);
	skb->tstamp = 777;
	ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(sent.size(), 3u);
	const unsigned int sizes[] = {1480, 1480, 1020}, offs[] = {0, 185, 370};
	unsigned int next = 0;
	for (size_t i = 0; i < 3; i++) {
		const struct sk_buff *f = sent[i];
		EXPECT_EQ(data_len(f), sizes[i]) << i;
		EXPECT_EQ(offset8(f), offs[i]) << i;
		EXPECT_EQ(mf(f), i < 2) << i;
		EXPECT_FALSE(df(f));
		EXPECT_EQ(hdr(f)->id, htons(0x1234)) << "the id never changes";
		EXPECT_EQ(ip_fast_csum(hdr(f), hdr(f)->ihl), 0) << i;
		EXPECT_EQ(f->tstamp, 777);
		const u8 *payload = skb_network_header(f) + 20;
		for (unsigned int k = 0; k < sizes[i]; k++, next++)
			ASSERT_EQ(payload[k], (u8)(next + 0)) << "fragment " << i << " byte " << k;
	}
	EXPECT_EQ(stat(ip_mib::FragOKs), oks + 1);
	EXPECT_EQ(stat(ip_mib::FragCreates), creates + 3);
}

// Record route (not copied) and a copied router alert, 12 bytes.
const std::vector<u8> RR_AND_RA = {7, 7, 4, 0, 0, 0, 0, 0x94, 4, 0, 0, 1};

TEST_F(frag_out, options_and_refragmenting_a_fragment)
{
	struct sk_buff *skb = datagram(1500, RR_AND_RA);
	a->mtu = 600;
	ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
	ASSERT_GE(sent.size(), 3u);
	for (size_t i = 0; i < sent.size(); i++) {
		const u8 *opt = skb_network_header(sent[i]) + 20;
		ASSERT_EQ(hdr(sent[i])->ihl, 8) << i;
		if (i == 0)
			EXPECT_EQ(memcmp(opt, RR_AND_RA.data(), 12), 0) << "the first fragment keeps them all";
		else
			EXPECT_EQ(std::vector<u8>(opt, opt + 12),
				  (std::vector<u8>{1, 1, 1, 1, 1, 1, 1, 0x94, 4, 0, 0, 1}))
				<< "fragment " << i << ": record route became no-ops, the alert stays";
		EXPECT_EQ(ip_fast_csum(hdr(sent[i]), 8), 0);
	}
	for (auto *s : sent)
		kfree_skb(s);
	sent.clear();

	// A non-last fragment at offset 800 keeps MF on its last piece and its options whole.
	a->mtu = 1500;
	skb = datagram(2032, RR_AND_RA, IP_FRAG_MF | 100);
	ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(offset8(sent[0]), 100u);
	EXPECT_EQ(offset8(sent[1]), 100u + data_len(sent[0]) / 8);
	EXPECT_TRUE(mf(sent[0]));
	EXPECT_TRUE(mf(sent[1])) << "the piece ends where the fragment did, not the datagram";
	EXPECT_EQ(memcmp(skb_network_header(sent[1]) + 20, RR_AND_RA.data(), 12), 0)
		<< "not the datagram's first fragment: nothing reduced";
}

TEST_F(frag_out, df_only_on_the_copying_path_with_frag_pmtu)
{
	struct sk_buff *skb = datagram(3000);
	ip_cb(skb)->flags |= IP_CB_FRAG_PMTU;
	ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(sent.size(), 3u);
	for (auto *f : sent)
		EXPECT_TRUE(df(f));
}

TEST_F(frag_out, frag_max_size_bounds_the_pieces)
{
	struct sk_buff *skb = datagram(3000);
	ip_cb(skb)->frag_max_size = 1000;
	ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(sent.size(), 4u);
	EXPECT_EQ(data_len(sent[0]), 976u);
}

TEST_F(frag_out, an_output_error_stops_and_counts_a_failure)
{
	u64 fails = stat(ip_mib::FragFails), creates = stat(ip_mib::FragCreates);
	fail_after = 1;
	EXPECT_EQ(ip_do_fragment(&init_net, nullptr, datagram(4000), collect), -ENOBUFS);
	EXPECT_EQ(sent.size(), 1u);
	EXPECT_EQ(stat(ip_mib::FragFails), fails + 1);
	EXPECT_EQ(stat(ip_mib::FragCreates), creates + 1);
}

// A head of 20 + 1480 bytes and members of the given sizes, each with room in front.
struct sk_buff *with_list(frag_out &t, struct sock *sk, std::vector<unsigned int> members)
{
	unsigned int total = 1500;
	for (unsigned int m : members)
		total += m;
	struct sk_buff *skb = t.datagram(total, {}, 0, 1500);
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
	for (unsigned int m : members) {
		struct sk_buff *f = alloc_skb(m + 128, GFP_KERNEL);
		skb_reserve(f, 128);
		memset(skb_put(f, m), 0x5a, m);
		skb->len += m;
		skb->data_len += m;
		skb->truesize += f->truesize;
		*tail = f;
		tail = &f->next;
	}
	if (sk)
		skb_set_owner_w(skb, sk);
	return skb;
}

TEST_F(frag_out, fast_path_sends_the_list_members_as_they_are)
{
	struct sk_buff *skb = with_list(*this, nullptr, {1480, 700});
	struct sk_buff *first_member = skb_shinfo(skb)->frag_list;
	ip_cb(skb)->flags |= IP_CB_FRAG_PMTU;
	ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0], skb);
	EXPECT_EQ(sent[1], first_member) << "no copies";
	const unsigned int sizes[] = {1480, 1480, 700}, offs[] = {0, 185, 370};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(data_len(sent[i]), sizes[i]) << i;
		EXPECT_EQ(offset8(sent[i]), offs[i]) << i;
		EXPECT_EQ(mf(sent[i]), i < 2) << i;
		EXPECT_FALSE(df(sent[i])) << "fast-path fragments never carry DF";
		EXPECT_EQ(hdr(sent[i])->id, htons(0x1234));
		EXPECT_EQ(ip_fast_csum(hdr(sent[i]), 5), 0) << i;
	}
}

TEST_F(frag_out, an_odd_member_falls_back_with_the_charges_undone)
{
	// Fragmenting reads the sender's IP settings: the sock is an inet sock.
	ktest_proto_opts inet = {};
	inet.obj_size = sizeof(struct inet_sock);
	ktest_proto p("KFRAG", inet);
	ASSERT_EQ(p.reg(), 0);
	struct sock *sk = ksock_new(&p);
	ASSERT_TRUE(sk);
	struct sk_buff *skb = with_list(*this, sk, {1480, 701, 200});
	unsigned int truesize = skb->truesize;
	int wmem = sk_wmem_alloc_get(sk);
	// The check stops at the odd member; what it charged before comes back.
	struct sk_buff *m1 = skb_shinfo(skb)->frag_list;
	skb_get(skb);
	ASSERT_EQ(ip_do_fragment(&init_net, sk, skb, collect), 0);
	EXPECT_EQ(sent.size(), 3u) << "copied into fresh fragments of the path's size";
	EXPECT_NE(sent[1], m1);
	EXPECT_EQ(skb->truesize, truesize);
	EXPECT_EQ(m1->sk, nullptr);
	EXPECT_EQ(m1->destructor, nullptr);
	EXPECT_EQ(data_len(sent[0]), 1480u);
	EXPECT_EQ(data_len(sent[2]), 901u);
	kfree_skb(skb);
	for (auto *f : sent)
		kfree_skb(f);
	sent.clear();
	EXPECT_EQ(sk_wmem_alloc_get(sk), wmem - (int)truesize) << "every charge given back";
	sock_put(sk);
}

} // namespace
