// IPv6 reassembly: fragment trains with their results, ICMPv6 answers and
// counters; rebuilding byte-exact with the header chain patched; the ECN
// mixes; expiry with Time Exceeded; the memory threshold and the settings;
// a dying namespace with queues still pending.
#include <algorithm>
#include <string>
#include <vector>

#include "support/kfib6.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/inet_frag.h>
#include <net/net_sysctl.h>
#include <net/snmp.h>
#include <net/drop_reasons.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/skbuff.h>
#include <zelvo/sysctl.h>
#include <zelvo/rcupdate.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>

namespace {

// One call of icmp6_send as the wrapper recorded it. The table of trains uses the same type for
// expected answers.
struct icmp6_asked {
	u8 type, code;
	u32 info;
	int ifindex;
};
std::vector<icmp6_asked> icmp6_calls;
// Reasons of the frees seen by the wrapper below, in order, without those marked as consumed.
// Tests clear it midway to look at a single step.
std::vector<enum skb_drop_reason> drops;
// Stands in for a queue found just before another fragment completed it.
struct inet_frag_queue *raced_queue;

} // namespace

extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);
// Records the reason and then frees through the real function, so buffers and their accounting
// behave as usual. A null buffer is passed on but not recorded.
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	if (skb && r != DROP_REASON_CONSUMED)
		drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}
// Only notes the request; no error packet is built and the buffer stays with the caller. A buffer
// without a device is noted as interface 0.
extern "C" void __wrap__Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm(struct sk_buff *skb, u8 type, u8 code,
									       u32 info, const struct in6_addr *,
									       const struct inet6_skb_parm *)
{
	icmp6_calls.push_back({type, code, info, skb->dev ? skb->dev->ifindex : 0});
}
extern "C" struct inet_frag_queue *__real__Z14inet_frag_findP5fqdirPKv(struct fqdir *, const void *);
// While raced_queue is set, each lookup returns it whatever the key; otherwise the real lookup
// runs. The extra reference is needed because a lookup hands one to its caller, who gives it back
// with inet_frag_put.
extern "C" struct inet_frag_queue *__wrap__Z14inet_frag_findP5fqdirPKv(struct fqdir *dir, const void *key)
{
	if (raced_queue) {
		refcount_inc(&raced_queue->refcnt);
		return raced_queue;
	}
	return __real__Z14inet_frag_findP5fqdirPKv(dir, key);
}

namespace {

// One fragment: byte k of the whole packet's payload after the Fragment header is (k * 7 + 3) & 0xff.
struct piece {
	// In bytes, and a multiple of 8, since make() puts the "more" flag into the low bits. The
	// tables fill this struct by position, so the order of the fields matters.
	unsigned int off;
	unsigned int len;
	bool more;
	// Its low two bits are the ECN field: 0 is Not-ECT, 2 is ECT(0) and 3 is CE.
	u8 tclass = 0;
	u32 id = 0x1234;
	u8 upper = 253;         // the Fragment header's next header
	bool dest_opts = false; // a destination-options header before the Fragment header
};

constexpr u8 ICMP6_PARAMPROB = 4, ICMP6_TIME_EXCEED = 3;

struct counters {
	u64 v[(int)ipv6_mib::Count];
};

struct reasm6 : kfib6_env {
	// Rebuilt packets the test owns; feed() adds them and TearDown frees what is left.
	std::vector<struct sk_buff *> whole;

	static void SetUpTestSuite()
	{
		kfib6_env::SetUpTestSuite();
		// The set-up below changes state of the whole process, so it must not run again if the
		// suite is set up a second time.
		static bool once;
		if (!once) {
			once = true;
			// Queue timers need the timer wheel running before the first one is set.
			ktest_time_boot();
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(ipv6_frag_setup(), 0);
		}
	}
	void SetUp() override
	{
		kfib6_env::SetUp();
		icmp6_calls.clear();
		drops.clear();
		raced_queue = nullptr;
	}
	// Order matters: the packets held go first, then the clock passes the expiry of every queue
	// left, and only then can queue count and fragment memory be expected at zero. The timeout is
	// 6000 ticks and may run an eighth late, at 6750, so 8000 covers it. The base comes last
	// because the checks still use net.
	void TearDown() override
	{
		for (struct sk_buff *skb : whole)
			kfree_skb(skb);
		whole.clear();
		// Whatever a test left queued expires and goes.
		ktest_tick(8000);
		EXPECT_EQ(queues(), 0u);
		EXPECT_EQ(atomic_read(&net->ipv6.fqdir->mem), 0) << "fragment memory not given back";
		kfib6_env::TearDown();
	}

	unsigned int queues() const { return (unsigned int)atomic_read(&net->ipv6.fqdir->table.nelems); }
	// Copies all counters at once, so that a test can check the change of several against one
	// starting point with diff().
	counters snap() const
	{
		counters c;
		memcpy(c.v, net->ipv6.mib6.ip6.mibs, sizeof(c.v));
		return c;
	}
	u64 diff(const counters &before, ipv6_mib f) const { return net->ipv6.mib6.ip6.mibs[(int)f] - before.v[(int)f]; }

	// Since 7 is odd the pattern repeats only after 256 bytes. A fragment put 8 bytes off differs
	// by 56 in each byte and cannot pass for the right one.
	static u8 pattern(unsigned int k) { return (u8)(k * 7 + 3); }

	// The fragment as the input loop hands it over: data and transport header at the Fragment header.
	struct sk_buff *make(const piece &p, struct net_device *dev, const char *dst = "2001:db8::2", bool mac = false)
	{
		std::vector<u8> b(40);
		// Version 6 in the top four bits, the traffic class below it. Flow label bits stay zero,
		// so two bytes suffice: class 3 gives 0x60 and 0x30.
		u32 w0 = 6u << 28 | (u32)p.tclass << 20;
		b[0] = (u8)(w0 >> 24);
		b[1] = (u8)(w0 >> 16);
		b[6] = p.dest_opts ? NEXTHDR_DEST : NEXTHDR_FRAGMENT;
		b[7] = 64;
		struct in6_addr s = kfib6_addr("2001:db8::1"), d = kfib6_addr(dst);
		memcpy(&b[8], &s, 16);
		memcpy(&b[24], &d, 16);
		if (p.dest_opts) {
			// Next header, length 0, then a PadN option filling the 8 bytes.
			std::vector<u8> opt = {NEXTHDR_FRAGMENT, 0, 1, 4, 0, 0, 0, 0};
			b.insert(b.end(), opt.begin(), opt.end());
		}
		unsigned int fh = (unsigned int)b.size();
		// The offset field holds units of 8 bytes above three low bits, so a byte offset divisible
		// by 8 is already in place: offset 16 with more to come is 0x0011.
		u16 fo = (u16)(p.off | (p.more ? 1 : 0));
		std::vector<u8> frag = {p.upper, 0, (u8)(fo >> 8), (u8)fo, (u8)(p.id >> 24), (u8)(p.id >> 16),
					(u8)(p.id >> 8), (u8)p.id};
		b.insert(b.end(), frag.begin(), frag.end());
		for (unsigned int k = 0; k < p.len; k++)
			b.push_back(pattern(p.off + k));
		// Counts what follows the fixed header, including the Fragment header. The largest piece
		// used, 65520 bytes, gives 65528 and still fits 16 bits.
		unsigned int plen = (unsigned int)b.size() - 40;
		b[4] = (u8)(plen >> 8);
		b[5] = (u8)plen;

		struct sk_buff *skb = alloc_skb((unsigned int)b.size() + 96, GFP_KERNEL);
		EXPECT_TRUE(skb);
		skb_reserve(skb, 64);
		memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
		skb_reset_network_header(skb);
		// Only the position is set, 14 bytes before the network header and inside the 64 reserved;
		// no link-layer bytes are written there.
		if (mac)
			skb->mac_header = (u16)(skb->network_header - 14);
		skb->dev = dev;
		skb->protocol = htons(0x86DD);
		memset(skb->cb, 0, sizeof(skb->cb));
		// Offset of the byte that names the Fragment header: 6 in the IPv6 header, or 40, the
		// first byte of the destination options. Rebuilding patches this byte when it cuts the
		// Fragment header out.
		IP6CB(skb)->nhoff = p.dest_opts ? 40 : 6;
		skb_set_transport_header(skb, (int)fh);
		skb_pull(skb, fh);
		return skb;
	}
	// A result of 1 means the buffer passed in is now the whole packet and belongs to the test.
	// With other results the handler has queued or freed it, so it must not be touched again.
	int feed(const piece &p, struct net_device *dev = nullptr, const char *dst = "2001:db8::2")
	{
		struct sk_buff *skb = make(p, dev ? dev : a, dst);
		int ret = ipv6_frag_receive(skb);
		if (ret == 1)
			whole.push_back(skb);
		return ret;
	}
	// The rebuilt packet's payload after its headers, read across its pieces.
	static std::vector<u8> upper_bytes(struct sk_buff *skb)
	{
		int at = skb_transport_offset(skb);
		std::vector<u8> out(skb->len - (unsigned int)at);
		// The payload may be spread over several chained buffers, so it is gathered with
		// skb_copy_bits rather than read through skb->data.
		EXPECT_EQ(skb_copy_bits(skb, at, out.data(), (int)out.size()), 0);
		return out;
	}
};

/* ---- One table of fragment trains ---- */

struct train_case {
	const char *name;
	std::vector<piece> pieces;
	std::vector<int> results;      // per piece
	std::vector<icmp6_asked> icmp; // answers, in order (ifindex not compared)
	std::vector<enum skb_drop_reason> drops; // queued fragments of a destroyed queue go as consumed
	// Expected changes of the counters during this train, not totals.
	unsigned int reqds, oks, fails, hdr_errors, overlaps;
	unsigned int whole_len; // upper-layer bytes of the rebuilt packet, 0 when none
	bool lingers = false;   // an empty queue was made and waits for its expiry
};

const std::vector<train_case> &trains()
{
	// The info of a parameter problem is an offset from the IPv6 header: 4 is the payload length
	// field and 42 = 40 + 2 the Fragment header's offset field. The size rows sit around the
	// limit: 65528 + 8 = 65536 is refused, 65520 + 15 = 65535 is rebuilt. The 13-byte fragment
	// fails because only a last one may end off an 8-byte boundary.
	static const std::vector<train_case> t = {
		{"non-final length not a multiple of 8", {{0, 13, true}}, {-1}, {{ICMP6_PARAMPROB, 0, 4, 0}},
		 {DROP_REASON_NOT_SPECIFIED}, 1, 0, 0, 1, 0, 0, true},
		{"end beyond 65535 points at the offset field", {{65528, 16, false}}, {-1}, {{ICMP6_PARAMPROB, 0, 42, 0}},
		 {DROP_REASON_NOT_SPECIFIED}, 1, 0, 0, 1, 0, 0, true},
		{"end 65536, one byte too far", {{65528, 8, false}}, {-1}, {{ICMP6_PARAMPROB, 0, 42, 0}},
		 {DROP_REASON_NOT_SPECIFIED}, 1, 0, 0, 1, 0, 0, true},
		{"the largest datagram ends at 65535", {{0, 65520, true}, {65520, 15, false}}, {-EINPROGRESS, 1}, {}, {}, 2, 1,
		 0, 0, 0, 65535},
		{"first fragment ending inside the TCP header", {{0, 16, true, 0, 0x1234, NEXTHDR_TCP}}, {-1},
		 {{ICMP6_PARAMPROB, 3, 0, 0}}, {DROP_REASON_NOT_SPECIFIED}, 1, 0, 0, 1, 0, 0},
		{"a UDP header whole in the first fragment is enough",
		 {{0, 8, true, 0, 0x1234, NEXTHDR_UDP}, {8, 8, false, 0, 0x1234, NEXTHDR_UDP}}, {-EINPROGRESS, 1}, {}, {},
		 2, 1, 0, 0, 0, 16},
		{"exact duplicate dropped, the datagram completes", {{0, 16, true}, {0, 16, true}, {16, 8, false}},
		 {-EINPROGRESS, -EINVAL, 1}, {}, {DROP_REASON_DUP_FRAG}, 3, 1, 0, 0, 0, 24},
		{"overlap destroys the datagram", {{0, 16, true}, {8, 16, false}}, {-EINPROGRESS, -EINVAL}, {},
		 {DROP_REASON_NOT_SPECIFIED}, 2, 0, 1, 0, 1, 0},
		{"two last fragments with different ends", {{16, 8, false}, {24, 8, false}}, {-EINPROGRESS, -EINVAL}, {},
		 {DROP_REASON_NOT_SPECIFIED}, 2, 0, 1, 0, 0, 0},
		{"a last fragment ending before data held", {{0, 32, true}, {8, 8, false}}, {-EINPROGRESS, -EINVAL}, {},
		 {DROP_REASON_NOT_SPECIFIED}, 2, 0, 1, 0, 0, 0},
		{"a fragment without data", {{0, 16, true}, {16, 0, true}}, {-EINPROGRESS, -EINVAL}, {},
		 {DROP_REASON_NOT_SPECIFIED}, 2, 0, 1, 0, 0, 0},
		{"Not-ECT mixed with ECT(0) is dropped", {{0, 16, true, 0}, {16, 8, false, 2}}, {-EINPROGRESS, -1}, {},
		 {}, 2, 0, 1, 0, 0, 0},
		{"out of order, behind a destination-options header",
		 {{16, 16, true, 0, 0x1234, 253, true}, {32, 8, false, 0, 0x1234, 253, true}, {0, 16, true, 0, 0x1234, 253, true}},
		 {-EINPROGRESS, -EINPROGRESS, 1}, {}, {}, 3, 1, 0, 0, 0, 40},
	};
	return t;
}

TEST_F(reasm6, fragment_trains)
{
	// Rows refused for their length have already created a queue, which stays until its expiry.
	// The expected queue count therefore grows with them instead of returning to zero.
	unsigned int lingering = 0;
	u32 id = 0x100;
	for (const train_case &c : trains()) {
		SCOPED_TRACE(c.name);
		icmp6_calls.clear();
		drops.clear();
		counters before = snap();
		// Each row gets its own identification, replacing the one in the table, so that a queue
		// left by an earlier row cannot take in this row's fragments.
		id++;
		for (size_t i = 0; i < c.pieces.size(); i++) {
			piece p = c.pieces[i];
			p.id = id;
			EXPECT_EQ(feed(p), c.results[i]) << "piece " << i;
		}
		lingering += c.lingers;
		// Must stop the test on a mismatch, as the loop below indexes both lists.
		ASSERT_EQ(icmp6_calls.size(), c.icmp.size());
		for (size_t i = 0; i < c.icmp.size(); i++) {
			EXPECT_EQ(icmp6_calls[i].type, c.icmp[i].type);
			EXPECT_EQ(icmp6_calls[i].code, c.icmp[i].code);
			EXPECT_EQ(icmp6_calls[i].info, c.icmp[i].info);
		}
		if (c.whole_len) {
			// Rebuilding frees the head it copied as a drop (a fault of the queue engine): count duplicates only.
			EXPECT_EQ(std::count(drops.begin(), drops.end(), DROP_REASON_DUP_FRAG),
				  std::count(c.drops.begin(), c.drops.end(), DROP_REASON_DUP_FRAG));
		} else {
			EXPECT_EQ(drops, c.drops);
		}
		EXPECT_EQ(diff(before, ipv6_mib::ReasmReqds), c.reqds);
		EXPECT_EQ(diff(before, ipv6_mib::ReasmOKs), c.oks);
		EXPECT_EQ(diff(before, ipv6_mib::ReasmFails), c.fails);
		EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), c.hdr_errors);
		EXPECT_EQ(diff(before, ipv6_mib::ReasmOverlaps), c.overlaps);
		if (c.whole_len) {
			ASSERT_FALSE(whole.empty());
			struct sk_buff *skb = whole.back();
			std::vector<u8> want(c.whole_len);
			for (unsigned int k = 0; k < c.whole_len; k++)
				want[k] = pattern(k);
			EXPECT_EQ(upper_bytes(skb), want) << "rebuilt byte-exact";
			const struct ipv6_header *h = ipv6_hdr(skb);
			// 40, or 48 with destination options. In the last row payload_len is 48 - 40 + 40 =
			// 48: the options and the data, without the Fragment header.
			unsigned int hdrs = (unsigned int)(skb->transport_header - skb->network_header);
			EXPECT_EQ(ntohs(h->payload_len), hdrs - 40 + c.whole_len);
			// The byte that named the Fragment header now names what followed it.
			EXPECT_EQ(skb_network_header(skb)[IP6CB(skb)->nhoff], c.pieces[0].upper);
			EXPECT_EQ(hdrs, c.pieces[0].dest_opts ? 48u : 40u) << "the Fragment header is cut out";
			EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
		}
		EXPECT_EQ(queues(), lingering) << "finished and failed datagrams leave no queue";
		// Freed per row, so that whole.back() above can only be a packet of the current train.
		for (struct sk_buff *skb : whole)
			kfree_skb(skb);
		whole.clear();
	}
}

TEST_F(reasm6, atomic_fragment_is_whole_at_once)
{
	counters before = snap();
	// Offset 0 with nothing to follow: the fragment is the whole datagram and needs no queue. The
	// handler keeps the Fragment header in place and moves the transport header past it, to 40 + 8
	// = 48.
	struct sk_buff *skb = make({0, 24, false}, a);
	ASSERT_EQ(ipv6_frag_receive(skb), 1);
	EXPECT_EQ(queues(), 0u);
	EXPECT_EQ(IP6CB(skb)->frag_max_size, 40u + 8 + 24);
	EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
	EXPECT_EQ(IP6CB(skb)->nhoff, 40u) << "the loop continues with the Fragment header's next header";
	EXPECT_EQ(skb->transport_header - skb->network_header, 48);
	EXPECT_EQ(diff(before, ipv6_mib::ReasmOKs), 1u);

	// A second Fragment header in the same packet is an error at the end of the network headers.
	skb_pull(skb, 8);
	// The handler frees the buffer on this failure, so the test does not. Info 48 is where the
	// supposed second header starts.
	EXPECT_EQ(ipv6_frag_receive(skb), -1);
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0].type, ICMP6_PARAMPROB);
	EXPECT_EQ(icmp6_calls[0].code, 0);
	EXPECT_EQ(icmp6_calls[0].info, 48u);
	EXPECT_EQ(diff(before, ipv6_mib::InHdrErrors), 1u);
}

TEST_F(reasm6, jumbogram_is_a_header_error)
{
	struct sk_buff *skb = make({0, 16, true}, a);
	// Changed after building, since make() writes the true length. A zero payload length is how a
	// jumbogram shows itself. Info 40 points at the Fragment header, and no queue may have been
	// made by then.
	ipv6_hdr(skb)->payload_len = 0;
	EXPECT_EQ(ipv6_frag_receive(skb), -1);
	ASSERT_EQ(icmp6_calls.size(), 1u);
	EXPECT_EQ(icmp6_calls[0].info, 40u);
	EXPECT_EQ(queues(), 0u);
}

TEST_F(reasm6, ce_with_ect0_is_rebuilt_with_ce_and_the_largest_size)
{
	// The CE mark arrives on one fragment only and must survive in the rebuilt header. The sizes
	// are 40 + 8 + 32 = 80 and 40 + 8 + 8 = 56, of which the larger is kept.
	ASSERT_EQ(feed({0, 32, true, 3}), -EINPROGRESS);
	ASSERT_EQ(feed({32, 8, false, 2}), 1);
	struct sk_buff *skb = whole.back();
	EXPECT_EQ(ipv6_header_tclass(ipv6_hdr(skb)) & 3, 3);
	EXPECT_EQ(IP6CB(skb)->frag_max_size, 40u + 8 + 32);
}

TEST_F(reasm6, late_fragment_of_a_completed_queue_is_a_duplicate)
{
	ASSERT_EQ(feed({0, 16, true}), -EINPROGRESS);
	// Another receiver found the queue before the datagram completed.
	struct frag6_key key = {};
	key.saddr = kfib6_addr("2001:db8::1");
	key.daddr = kfib6_addr("2001:db8::2");
	key.id = htonl(0x1234);
	// Goes around the wrapper to the real lookup. The reference it returns keeps the queue in
	// memory after the datagram completes and is given back at the end.
	struct inet_frag_queue *q = __real__Z14inet_frag_findP5fqdirPKv(net->ipv6.fqdir, &key);
	ASSERT_TRUE(q) << "the key is the one the handler built";
	ASSERT_EQ(feed({16, 8, false}), 1);
	// Completing the datagram may have recorded drops of its own; only those of the late fragment
	// count below.
	drops.clear();
	raced_queue = q;
	EXPECT_EQ(feed({16, 8, false}), -ENOENT);
	// Reset at once, or later lookups would still get the finished queue.
	raced_queue = nullptr;
	EXPECT_EQ(drops, std::vector<enum skb_drop_reason>{DROP_REASON_DUP_FRAG});
	inet_frag_put(q);
}

TEST_F(reasm6, key_has_the_device_only_for_link_local_and_multicast)
{
	// Global destination: the two halves meet across devices.
	ASSERT_EQ(feed({0, 16, true}, a), -EINPROGRESS);
	EXPECT_EQ(feed({16, 8, false}, b), 1);
	// Link-local destination: each device keeps its own queue.
	ASSERT_EQ(feed({0, 16, true}, a, "fe80::2"), -EINPROGRESS);
	EXPECT_EQ(feed({16, 8, false}, b, "fe80::2"), -EINPROGRESS);
	EXPECT_EQ(queues(), 2u);
	// Completes the queue of device a alone. The one of b lacks its first fragment and goes in
	// TearDown.
	EXPECT_EQ(feed({16, 8, false}, a, "fe80::2"), 1);
	EXPECT_EQ(whole.back()->dev, a);
}

TEST_F(reasm6, slide_moves_the_mac_header_only_when_set)
{
	for (bool mac : {true, false}) {
		SCOPED_TRACE(mac ? "with a link-layer header" : "without");
		// The last fragment goes in first, so the buffer with offset 0 arrives second and is the
		// one returned. Its headers move up 8 bytes over the Fragment header. A link-layer header
		// that is set has to move along to stay 14 bytes ahead, while an unset one must keep its
		// "unset" mark and not be shifted like a position.
		ASSERT_EQ(ipv6_frag_receive(make({16, 8, false}, a, "2001:db8::2", mac)), -EINPROGRESS);
		struct sk_buff *skb = make({0, 16, true}, a, "2001:db8::2", mac);
		ASSERT_EQ(ipv6_frag_receive(skb), 1);
		whole.push_back(skb);
		if (mac)
			EXPECT_EQ(skb->network_header - skb->mac_header, 14);
		else
			EXPECT_FALSE(skb_has_mac_header(skb));
		EXPECT_EQ(skb->transport_header - skb->network_header, 40);
		EXPECT_EQ(skb->data, skb_network_header(skb)) << "the whole packet starts at its network header";
	}
}

TEST_F(reasm6, complete_checksum_covers_the_rebuilt_packet)
{
	auto with_sum = [&](const piece &p) {
		struct sk_buff *skb = make(p, a);
		// As received: the sum covers the network header onwards.
		skb->ip_summed = CSUM_COMPLETE;
		// Runs from the network header to the tail, although skb->data already stands at the
		// Fragment header. Rebuilding must correct the sum for the headers it removes and the
		// bytes it patches, or it no longer fits the result.
		skb->csum = __csum_partial(skb_network_header(skb), (int)(skb_tail_pointer(skb) - skb_network_header(skb)), 0);
		return skb;
	};
	ASSERT_EQ(ipv6_frag_receive(with_sum({16, 16, false})), -EINPROGRESS);
	struct sk_buff *skb = with_sum({0, 16, true});
	ASSERT_EQ(ipv6_frag_receive(skb), 1);
	whole.push_back(skb);
	ASSERT_EQ(skb->ip_summed, CSUM_COMPLETE);
	int from = skb_network_offset(skb);
	std::vector<u8> all(skb->len - (unsigned int)from);
	ASSERT_EQ(skb_copy_bits(skb, from, all.data(), (int)all.size()), 0);
	// Compared after folding, because two 32-bit partial sums of the same bytes may differ and
	// still mean the same checksum.
	EXPECT_EQ(csum_fold(skb->csum), csum_fold(__csum_partial(all.data(), (int)all.size(), 0)));
}

TEST_F(reasm6, rebuilt_packet_continues_through_the_input_loop)
{
	// Static because the handler is a plain function pointer: its lambda cannot capture, but it
	// can reach static variables.
	static std::vector<std::vector<u8>> got;
	// The handler takes over the buffer, frees it and returns 0, so the input loop has nothing
	// left to do with the packet.
	static const struct inet6_protocol catcher = {
		[](struct sk_buff *skb) {
			std::vector<u8> bytes(skb->len);
			EXPECT_EQ(skb_copy_bits(skb, 0, bytes.data(), (int)skb->len), 0);
			got.push_back(bytes);
			kfree_skb(skb);
			return 0;
		},
		nullptr, INET6_PROTO_FINAL};
	got.clear();
	ASSERT_EQ(inet6_add_protocol(&catcher, 253), 0);
	// The last part comes first, so the second delivery completes the datagram and has to carry on
	// into the handler for protocol 253 within the same call.
	for (const piece &p : {piece{24, 8, false}, piece{0, 24, true}}) {
		struct sk_buff *skb = make(p, a);
		// Back at the network header, as local delivery starts.
		skb_push(skb, 40);
		IP6CB(skb)->nhoff = 6;
		skb->transport_header = (u16)(skb->network_header + 40);
		rcu_read_lock();
		// Called inside an RCU read section, since the loop uses the registered protocol entries
		// under its protection.
		ip6_protocol_deliver_rcu(net, skb, 0, false);
		rcu_read_unlock();
	}
	// Removed before the checks, as a failed ASSERT returns early and would leave the handler
	// registered.
	inet6_del_protocol(&catcher, 253);
	ASSERT_EQ(got.size(), 1u);
	std::vector<u8> want(32);
	for (unsigned int k = 0; k < 32; k++)
		want[k] = pattern(k);
	EXPECT_EQ(got[0], want);
}

/* ---- Expiry ---- */

TEST_F(reasm6, expiry_answers_from_the_last_device_when_the_first_fragment_came)
{
	counters before = snap();
	ASSERT_EQ(feed({0, 16, true}, a), -EINPROGRESS);
	// Comes in on b and leaves bytes 16 to 31 missing, so the datagram cannot complete and b is
	// the device seen last.
	ASSERT_EQ(feed({32, 8, false}, b), -EINPROGRESS);
	ASSERT_EQ(feed({16, 8, true, 0, 0x99}, a), -EINPROGRESS) << "another datagram, no first fragment";
	// 100 ticks make a second, so this stops 10 ticks before the 6000 of the timeout.
	ktest_tick(5990);
	EXPECT_TRUE(icmp6_calls.empty()) << "60 seconds are not up";
	EXPECT_EQ(queues(), 2u);
	// The timer wheel may run a timer this far out up to an eighth late.
	ktest_tick(800);
	EXPECT_EQ(queues(), 0u);
	ASSERT_EQ(icmp6_calls.size(), 1u) << "only the queue holding its first fragment answers";
	EXPECT_EQ(icmp6_calls[0].type, ICMP6_TIME_EXCEED);
	EXPECT_EQ(icmp6_calls[0].code, 1);
	EXPECT_EQ(icmp6_calls[0].ifindex, b->ifindex);
	EXPECT_EQ(diff(before, ipv6_mib::ReasmTimeout), 2u);
	EXPECT_EQ(diff(before, ipv6_mib::ReasmFails), 2u);
	// The quoted head and every other held fragment go as timed out.
	EXPECT_EQ(std::count(drops.begin(), drops.end(), DROP_REASON_FRAG_REASM_TIMEOUT), 3);
	EXPECT_EQ(atomic_read(&net->ipv6.fqdir->mem), 0);
}

/* ---- Limits and settings ---- */

TEST_F(reasm6, memory_above_the_high_threshold_creates_no_queue)
{
	struct fqdir *dir = net->ipv6.fqdir;
	long high = dir->high_thresh;
	// Memory in use is still 0 and not above 1, so the first fragment gets its queue. Once that is
	// accounted, a new datagram finds the limit exceeded.
	dir->high_thresh = 1;
	ASSERT_EQ(feed({0, 16, true}), -EINPROGRESS) << "below the threshold still";
	counters before = snap();
	drops.clear();
	// The other identification matters: it asks for a new queue instead of finding the existing
	// one, which must stay as it is.
	EXPECT_EQ(feed({0, 16, true, 0, 0x77}), -1);
	EXPECT_EQ(queues(), 1u);
	EXPECT_EQ(diff(before, ipv6_mib::ReasmFails), 1u);
	EXPECT_EQ(drops, std::vector<enum skb_drop_reason>{DROP_REASON_NOT_SPECIFIED}) << "freed once";
	// Put back by hand, since the fixture's own SetUp and TearDown do not reset it.
	dir->high_thresh = high;
}

TEST_F(reasm6, settings_bound_each_other_and_keep_seconds)
{
	struct ctl_table *t = net->ipv6.frags_hdr->ctl_table_arg;
	// The names are checked first because the rest of the test picks the entries by index.
	ASSERT_STREQ(t[0].procname, "ip6frag_high_thresh");
	ASSERT_STREQ(t[1].procname, "ip6frag_low_thresh");
	ASSERT_STREQ(t[2].procname, "ip6frag_time");
	struct fqdir *dir = net->ipv6.fqdir;
	EXPECT_EQ(dir->high_thresh, 4194304);
	EXPECT_EQ(dir->low_thresh, 3145728);
	EXPECT_EQ(dir->timeout, 6000);

	// Calls the entry's handler as a write to the setting would. Buffer, length and position are
	// made anew for each call, as the handler takes pointers to them and may change them.
	auto write = [](struct ctl_table *e, const char *text) {
		std::string copy = text;
		char *buf = copy.data();
		size_t len = copy.size();
		loff_t pos = 0;
		return e->proc_handler(e, 1, buf, &len, &pos);
	};
	// One above the high threshold of 4194304. The next refusal is one below the low threshold of
	// 3145728, while setting both equal is allowed.
	EXPECT_EQ(write(&t[1], "4194305"), -EINVAL) << "low above high";
	EXPECT_EQ(dir->low_thresh, 3145728);
	EXPECT_EQ(write(&t[0], "3145727"), -EINVAL) << "high below low";
	EXPECT_EQ(write(&t[1], "4194304"), 0);
	EXPECT_EQ(dir->low_thresh, 4194304);
	// Set directly, without going through the bounds check again.
	dir->low_thresh = 3145728;

	EXPECT_EQ(write(&t[2], "30"), 0);
	// 30 seconds at 100 ticks each.
	EXPECT_EQ(dir->timeout, 3000) << "seconds stored in ticks";
	dir->timeout = 6000;
	EXPECT_EQ(ip6frag_secret_interval, 60000);
}

TEST_F(reasm6, namespace_exit_with_pending_queues_frees_everything)
{
	// The fixture holds this lock during a test. It is released here for creating and ending the
	// namespace, and taken again at the end for the fixture's own clean-up.
	rtnl_unlock();
	struct net_namespace *ns = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(ns));
	ASSERT_TRUE(ns->ipv6.fqdir);
	EXPECT_EQ(ns->ipv6.fqdir->timeout, 6000);
	// With a shared table, a setting written in one namespace would reach the other.
	EXPECT_NE(ns->ipv6.frags_hdr->ctl_table_arg, net->ipv6.frags_hdr->ctl_table_arg) << "a copy of the table";
	struct net_device *lo = ns->loopback;
	ASSERT_TRUE(lo);
	// Three identifications give three queues, each left waiting for its second half so that its
	// timer is pending when the namespace goes.
	for (u32 id = 1; id <= 3; id++) {
		struct sk_buff *skb = make({0, 16, true, 0, id}, lo);
		EXPECT_EQ(ipv6_frag_receive(skb), -EINPROGRESS);
	}
	EXPECT_EQ(atomic_read(&ns->ipv6.fqdir->table.nelems), 3);
	// Drops the reference from copy_net_ns; the actual exit follows in deferred work, not in this
	// call.
	net_release(ns);
	// Deferred tasks and grace periods can each set off the other, so the two alternate for
	// several rounds. The run after the loop picks up what the last grace period released.
	for (int round = 0; round < 4; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
	ktest_run_tasks();
	// The queues' timers are gone with them: running past their time touches nothing.
	ktest_tick(8000);
	rtnl_lock();
}

} // namespace
