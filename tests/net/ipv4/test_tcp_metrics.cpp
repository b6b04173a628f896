// The TCP metrics cache: its size, chains that reuse their oldest entry,
// the storing and seeding rules, refresh from the route keeping Fast Open
// data, and the "tcp_metrics" family's get, dump and delete as bytes.
#include <map>
#include <set>
#include <vector>

#include "ktest.h"
#include "support/kcred.h"
#include "support/kgenl.h"
#include "support/ktcp.h"
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/request_sock.h>
#include <net/tcp_metrics.h>
#include <uapi/rtnetlink.h>
#include <uapi/tcp_metrics.h>
#include <zelvo/jiffies.h>

namespace {

__be32 ip(u32 host) { return htonl(host); }

// Each test works on init_net's shared hash table, so entries outlive the sockets that made them
// and TearDown has to flush. conn() gives a socket over the fake route, store() pushes made-up
// measurements through tcp_metrics_store, entry() reads the chains directly, and nl() with ask()
// reach the same entries through generic netlink.
struct tcp_metrics_test : ::testing::Test {
	static void SetUpTestSuite()
	{
		kgenl_boot();
		ktcp_boot();
	}
	struct net_device dev = {};
	struct dst_ops ops = {};
	struct dst_entry route = {};
	// Indexed by the RTAX number minus one. The route reads this very array, so a test can change
	// a metric after SetUp and the next entry made or reloaded from the route sees it.
	u32 metrics[RTAX_MAX] = {};
	std::vector<struct sock *> socks;
	std::vector<struct socket *> nls;

	void SetUp() override
	{
		dev.nd_net = &init_net;
		route.dev = &dev;
		route.ops = &ops;
		dst_init_metrics(&route, metrics, true);
		host_user_reset();
	}
	void TearDown() override
	{
		for (auto *sk : socks) {
			// conn() lends the fixture's route without taking a reference, so the cached pointer
			// is cleared before the close, which would otherwise release a reference nobody took.
			sk->sk_dst_cache = nullptr;
			tcp_close(sk, 0);
		}
		for (auto *s : nls)
			sock_release(s);
		// The table is emptied after the last socket is closed, and the RCU grace period ends
		// after that, so anything the flush defers is finished before the next test.
		flush();
		rcu_test_end_grace_period();
	}
	static void flush() { tcp_metrics_flush_net(&init_net); }
	// A connection from 10.0.0.1 to dst over the test route.
	struct sock *conn(__be32 dst)
	{
		struct sock *sk = ktcp_sock();
		sk->skc_rcv_saddr = ip(0x0a000001);
		sk->skc_daddr = dst;
		sk->sk_dst_cache = &route;
		socks.push_back(sk);
		return sk;
	}
	// Walks the chain itself instead of calling a lookup, so a check can neither create nor
	// refresh an entry. Comparing the destination is enough because conn() gives all its sockets
	// the same source. Returns null when the destination has no entry.
	static struct tcp_metrics_entry *entry(__be32 dst)
	{
		struct tcp_metrics_addr d = {};
		d.family = AF_INET;
		d.a4 = dst;
		for (struct tcp_metrics_entry *tm = tcp_metrics_hash[tcp_metrics_bucket(&d, &init_net)]; tm; tm = tm->next)
			if (tm->daddr.a4 == dst)
				return tm;
		return nullptr;
	}
	static unsigned int chain_len(unsigned int bucket)
	{
		unsigned int n = 0;
		for (struct tcp_metrics_entry *tm = tcp_metrics_hash[bucket]; tm; tm = tm->next)
			n++;
		return n;
	}
	// A finished connection that measured srtt (stored unit) with the given window state.
	void store(__be32 dst, u32 srtt, u32 cwnd, u32 ssthresh, u8 ca_state = TCP_CA_Open, u32 mdev = 0)
	{
		struct sock *sk = conn(dst);
		// The smoothed RTT is kept as eight times its value in microseconds, so a stored 8000
		// stands for 1 ms.
		tcp_sk(sk)->srtt_us = srtt;
		tcp_sk(sk)->mdev_us = mdev;
		tcp_sk(sk)->snd_cwnd = cwnd;
		tcp_sk(sk)->snd_ssthresh = ssthresh;
		inet_csk(sk)->icsk_ca_state = ca_state;
		tcp_metrics_store(sk);
	}

	struct socket *nl()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s, 0), 0);
		nls.push_back(s);
		EXPECT_EQ(nl_bind(s, 0, 0), 0);
		return s;
	}
	// Sends one request of the family and reads every answer.
	std::vector<std::string> ask(struct socket *s, u8 cmd, u16 flags, const std::string &attrs)
	{
		std::string payload = genl_hdr(cmd) + attrs;
		EXPECT_GT(nl_send(s, nl_msg((u16)tcp_metrics_nl_family.id, NLM_F_IS_REQUEST | flags, 9, payload), true), 0);
		std::vector<std::string> all;
		// Reading stops at the first receive that brings nothing, so the answers have to be queued
		// by the time the send returns. One receive may hold several messages, hence the split.
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s))
			for (auto &m : nl_split(r.data))
				all.push_back(m);
		return all;
	}
	// The code sits right after the 16-byte netlink header. A plain ACK is also an error message,
	// with code 0, so 0 means accepted and a negative value refused. The result 1 is apart from
	// both and says that no such message came.
	static int error_of(const std::vector<std::string> &msgs)
	{
		for (auto &m : msgs)
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
				return nl_s32(m, 16);
		return 1;
	}
	// Skips the netlink header and the generic netlink header, so the message must be a reply of
	// the family; an error message has a different body.
	static std::map<int, std::string> reply_attrs(const std::string &m)
	{
		return nl_attr_map(m.substr(NLMSG_HDRLEN + GENL_HEADER_LEN));
	}
	static std::string a_dst4(u32 host) { return nl_attr(TCPM_A_DST4, nl_u32(ip(host))); }
	static std::string a_src4(u32 host) { return nl_attr(TCPM_A_SRC4, nl_u32(ip(host))); }
};

// A slot count other than 0 decides alone and is rounded up to a power of two: 1000 becomes 1024,
// log 10. With 0 the page count decides; 131,072 pages of 4 KiB are 512 MiB.
TEST(tcp_metrics_size, the_switch_and_the_memory_size_the_table)
{
	struct {
		unsigned long slots, pages;
		unsigned int log;
	} cases[] = {
		{1000, 0, 10},	  // 1024 chains
		{1, 0, 0},	  // one chain
		{1024, 0, 10},	  // already a power of two
		{0, 131072, 14},  // 512 MiB and more: 16384
		{0, 131071, 13},  // less: 8192
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_metrics_size_log(c.slots, c.pages), c.log) << c.slots << " " << c.pages;
}

TEST_F(tcp_metrics_test, a_seventh_destination_on_a_chain_of_six_reuses_the_oldest)
{
	// Destinations that share one chain.
	std::vector<__be32> same;
	struct tcp_metrics_addr d = {};
	d.family = AF_INET;
	unsigned int bucket = 0;
	// The hash and the table size are not assumed. The first address fixes the bucket, and
	// addresses are tried upwards until six more fall into it.
	for (u32 h = 0x0a010000; same.size() < 7; h++) {
		d.a4 = ip(h);
		unsigned int b = tcp_metrics_bucket(&d, &init_net);
		if (same.empty())
			bucket = b;
		if (b == bucket)
			same.push_back(d.a4);
	}
	for (int i = 0; i < 6; i++) {
		store(same[i], 8000, 10, TCP_INFINITE_SSTHRESH);
		// The stores may all happen in one tick, so the ages are set by hand: 1000 ticks for
		// same[0] down to 995 for same[5]. That makes same[0] the one oldest entry.
		entry(same[i])->stamp = jiffies - 1000 + (unsigned long)i;
	}
	ASSERT_EQ(chain_len(bucket), 6u);
	// Fast Open data of the oldest does not pass to its successor.
	entry(same[0])->fo_mss = 1400;
	store(same[6], 8000, 10, TCP_INFINITE_SSTHRESH);
	EXPECT_EQ(chain_len(bucket), 6u);
	EXPECT_EQ(entry(same[0]), nullptr) << "the oldest was reused";
	ASSERT_NE(entry(same[6]), nullptr);
	// The entry's memory is taken over from same[0], which held 1400, so a zero here shows that
	// the Fast Open part was wiped as well.
	EXPECT_EQ(entry(same[6])->fo_mss, 0);
	EXPECT_NE(entry(same[1]), nullptr);
}

// The expected values follow from the route's 20 and 8. Averaging gives (20 + 40) / 2 = 30, with
// the larger of 40 / 2 and 12 as threshold. Recovery gives (20 + 12) / 2 = 16 and keeps the larger
// threshold, 12. In initial slow start a window of 16 is below 20 and its half is not above 8, so
// both values stay.
TEST_F(tcp_metrics_test, storing_rules)
{
	const u32 inf = TCP_INFINITE_SSTHRESH;
	struct {
		const char *name;
		u32 locks; // route locks (RTAX bits)
		u32 cwnd, ssthresh;
		u8 ca_state;
		u32 want_cwnd, want_ssthresh;
	} cases[] = {
		// Stored before each case: window 20, threshold 8.
		{"initial slow start takes the larger window and half of it", 0, 30, inf, TCP_CA_Open, 30, 15},
		{"initial slow start keeps a larger stored window", 0, 16, inf, TCP_CA_Open, 20, 8},
		{"open, out of slow start: averages the window", 0, 40, 12, TCP_CA_Open, 30, 20},
		{"open but below the threshold: the other states' rule", 0, 10, 12, TCP_CA_Open, 16, 12},
		{"recovery: window towards the threshold", 0, 40, 12, TCP_CA_Recovery, 16, 12},
		{"locked window and threshold stay", (1u << RTAX_CWND) | (1u << RTAX_SSTHRESH), 40, 12, TCP_CA_Open, 20, 8},
	};
	__be32 dst = ip(0x0a000002);
	// The threshold is learned only when the namespace allows it (off by default).
	init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 0;
	for (auto &c : cases) {
		flush();
		// The lock metric is a bit mask using the RTAX number itself as the bit, whereas the array
		// index is that number minus one.
		metrics[RTAX_LOCK - 1] = c.locks;
		metrics[RTAX_CWND - 1] = 20;
		metrics[RTAX_SSTHRESH - 1] = 8;
		// The first store makes the entry from the route (20, 8); a backed-off one changes nothing else.
		struct sock *first = conn(dst);
		inet_csk(first)->icsk_backoff = 1;
		tcp_sk(first)->srtt_us = 1;
		tcp_metrics_store(first);
		ASSERT_EQ(entry(dst), nullptr) << "a backed-off end creates no entry";
		// No entry exists at this point, so this store first copies 20 and 8 from the route into a
		// new one and then applies the rule under test.
		store(dst, 8000, c.cwnd, c.ssthresh, c.ca_state);
		struct tcp_metrics_entry *tm = entry(dst);
		ASSERT_NE(tm, nullptr) << c.name;
		EXPECT_EQ(tm->vals[TCP_METRIC_CWND], c.want_cwnd) << c.name;
		EXPECT_EQ(tm->vals[TCP_METRIC_SSTHRESH], c.want_ssthresh) << c.name;
	}
	metrics[RTAX_LOCK - 1] = 0;
	init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 1;
	flush();
	store(dst, 8000, 30, inf);
	// The 8 is the route's own value, copied when the entry was made. With saving allowed, 30 / 2
	// = 15 would have replaced it, as in the first case.
	EXPECT_EQ(entry(dst)->vals[TCP_METRIC_SSTHRESH], 8u) << "the default stores no threshold";
	EXPECT_EQ(entry(dst)->vals[TCP_METRIC_CWND], 30u);
	// With tcp_no_metrics_save nothing is stored at all.
	init_net.ipv4.sysctl_tcp_no_metrics_save = 1;
	flush();
	store(dst, 8000, 30, inf);
	EXPECT_EQ(entry(dst), nullptr);
	// The fixture does not reset namespace settings, so a test that changes one has to put it back
	// or later tests would store nothing.
	init_net.ipv4.sysctl_tcp_no_metrics_save = 0;
}

TEST_F(tcp_metrics_test, rtt_is_smoothed_and_a_backed_off_end_forgets_it)
{
	__be32 dst = ip(0x0a000003);
	// The new entry's RTT is 0, so 8000 counts as a rise and replaces it, and the deviation
	// becomes 8000 / 2 = 4000. The second store is 7200 lower: the RTT falls by 7200 / 8 = 900 to
	// 7100, and the deviation moves a quarter of the way from 4000 to 3600, giving 3900. The
	// measured 500 is smaller than either half difference and shows in neither result.
	store(dst, 8000, 10, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 500);
	struct tcp_metrics_entry *tm = entry(dst);
	ASSERT_NE(tm, nullptr);
	EXPECT_EQ(tm->vals[TCP_METRIC_RTT], 8000u) << "a rising RTT is taken at once";
	EXPECT_EQ(tm->vals[TCP_METRIC_RTTVAR], 4000u) << "half the difference";
	store(dst, 800, 10, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 500);
	EXPECT_EQ(tm->vals[TCP_METRIC_RTT], 8000u - 7200u / 8) << "a falling one by an eighth";
	EXPECT_EQ(tm->vals[TCP_METRIC_RTTVAR], 4000u - (4000u - 3600u) / 4);

	// A request from that peer is known while the RTT is kept.
	struct request_sock req = {};
	req.__req_common.skc_family = AF_INET;
	req.__req_common.skc_rcv_saddr = ip(0x0a000001);
	req.__req_common.skc_daddr = dst;
	EXPECT_TRUE(tcp_metrics_peer_known(&req, &route));
	EXPECT_FALSE(tcp_metrics_peer_known(&req, nullptr)) << "no route";

	struct sock *sk = conn(dst);
	tcp_sk(sk)->srtt_us = 8000;
	inet_csk(sk)->icsk_backoff = 2;
	tcp_metrics_store(sk);
	// The entry stays in the table, so tm is still valid; the zeroed RTT alone makes the peer
	// unknown again.
	EXPECT_EQ(tm->vals[TCP_METRIC_RTT], 0u);
	EXPECT_FALSE(tcp_metrics_peer_known(&req, &route));
}

TEST_F(tcp_metrics_test, seeding_takes_threshold_clamp_reordering_and_rto)
{
	__be32 dst = ip(0x0a000004);
	metrics[RTAX_LOCK - 1] = 1u << RTAX_CWND;
	metrics[RTAX_CWND - 1] = 6;
	metrics[RTAX_SSTHRESH - 1] = 9;
	metrics[RTAX_REORDERING - 1] = 5;
	// 200 ms as the route gives it (ms x 1000 in the stored unit).
	metrics[RTAX_RTT - 1] = 1600;
	struct sock *maker = conn(dst);
	// With no MSS, no cookie and no loss this write has nothing to store. It is made because it
	// creates the entry, which takes over the route metrics set above.
	tcp_fo_cache_write(maker, 0, nullptr, false, 0);
	ASSERT_NE(entry(dst), nullptr);

	struct sock *sk = conn(dst);
	tcp_metrics_seed(sk);
	EXPECT_EQ(tcp_sk(sk)->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH) << "the default uses no stored threshold";
	init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 0;
	// A new socket, since the first seeding already changed the state of the other one.
	sk = conn(dst);
	tcp_metrics_seed(sk);
	init_net.ipv4.sysctl_tcp_no_ssthresh_metrics_save = 1;
	EXPECT_EQ(tcp_sk(sk)->snd_cwnd_clamp, 6u) << "a locked window clamps";
	EXPECT_EQ(tcp_sk(sk)->snd_ssthresh, 6u) << "the stored threshold, at most the clamp";
	EXPECT_EQ(tcp_sk(sk)->reordering, 5u);
	// 1,600,000 / 80,000 = 20 ticks, plus twice that (above the 20-tick floor).
	EXPECT_EQ(inet_csk(sk)->icsk_rto, 60u);

	// Nothing known and nothing measured: 3 s.
	struct sock *fresh = conn(ip(0x0a0000fe));
	tcp_metrics_seed(fresh);
	EXPECT_EQ(tcp_sk(fresh)->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
	EXPECT_EQ(inet_csk(fresh)->icsk_rto, 300u);
	EXPECT_EQ(tcp_sk(fresh)->mdev_us, 3000000u);
	metrics[RTAX_LOCK - 1] = 0;
}

TEST_F(tcp_metrics_test, an_hour_old_entry_reloads_from_the_route_keeping_fast_open_data)
{
	__be32 dst = ip(0x0a000005);
	struct sock *sk = conn(dst);
	struct tcp_fo_cookie cookie = {8, {1, 2, 3, 4, 5, 6, 7, 8}, false};
	tcp_fo_cache_write(sk, 1400, &cookie, true, 0);
	struct tcp_metrics_entry *tm = entry(dst);
	ASSERT_NE(tm, nullptr);
	EXPECT_EQ(tcp_metrics_fo_losses(tm), 1);
	// 77 differs from the route's 12, so the value read later tells whether a reload took place.
	tm->vals[TCP_METRIC_CWND] = 77;
	metrics[RTAX_CWND - 1] = 12;

	// An age equal to the lifetime still counts as fresh; one tick more triggers the reload. The
	// read is what checks the age, so nothing changes until an entry is looked up.
	tm->stamp = jiffies - TCP_METRICS_TIMEOUT;
	u16 mss = 0;
	struct tcp_fo_cookie got = {};
	tcp_fo_cache_read(sk, &mss, &got);
	EXPECT_EQ(tm->vals[TCP_METRIC_CWND], 77u) << "not older than the lifetime yet";

	tm->stamp = jiffies - TCP_METRICS_TIMEOUT - 1;
	tcp_fo_cache_read(sk, &mss, &got);
	EXPECT_EQ(tm->vals[TCP_METRIC_CWND], 12u) << "reloaded from the route";
	EXPECT_EQ(mss, 1400);
	ASSERT_EQ(got.len, 8);
	EXPECT_EQ(got.val[7], 8);
	EXPECT_EQ(tcp_metrics_fo_losses(tm), 1) << "Fast Open data kept";

	// A SYN that was not lost clears the count.
	struct tcp_fo_cookie none = {-1, {}, false};
	tcp_fo_cache_write(sk, 0, &none, false, 0);
	EXPECT_EQ(tcp_metrics_fo_losses(tm), 0);
	EXPECT_EQ(tm->fo_mss, 1400) << "an MSS of 0 keeps the stored one";
	metrics[RTAX_CWND - 1] = 0;
}

TEST_F(tcp_metrics_test, get_answers_as_bytes_and_refuses_bad_addresses)
{
	__be32 dst = ip(0x0a000006);
	store(dst, 16000, 10, TCP_INFINITE_SSTHRESH, TCP_CA_Open, 100);
	struct socket *s = nl();

	auto msgs = ask(s, TCPM_CMD_GET, NLM_F_WANT_ACK, a_dst4(0x0a000006));
	ASSERT_GE(msgs.size(), 1u);
	ASSERT_EQ(nl_hdr(msgs[0]).nlmsg_type, (u16)tcp_metrics_nl_family.id);
	auto attrs = reply_attrs(msgs[0]);
	EXPECT_EQ(attrs[TCPM_A_DST4], nl_u32(dst));
	EXPECT_EQ(attrs[TCPM_A_SRC4], nl_u32(ip(0x0a000001)));
	// The age depends on the clock, so its 64-bit size is checked and not its value.
	EXPECT_EQ(attrs[TCPM_A_AGE].size(), 8u);
	auto vals = nl_attr_map(attrs[TCPM_A_VALUES]);
	EXPECT_EQ(vals[TCPM_V_RTT], nl_u32(16000));
	EXPECT_EQ(vals[TCPM_V_RTT_MS], nl_u32(16)) << "the stored value / 1000";
	EXPECT_EQ(vals[TCPM_V_RTTVAR], nl_u32(8000));
	EXPECT_EQ(vals[TCPM_V_RTTVAR_MS], nl_u32(8));
	EXPECT_EQ(vals[TCPM_V_CWND], nl_u32(10));
	// The route gives no threshold and the default setting does not save one, so the stored value
	// is 0.
	EXPECT_EQ(vals.count(TCPM_V_SSTHRESH), 0u) << "zero values are left out";
	EXPECT_EQ(attrs.count(TCPM_A_FO_MSS), 0u);

	struct {
		const char *name;
		std::string attrs;
		int err;
	} refusals[] = {
		{"15-byte IPv6 destination", nl_attr(TCPM_A_DST6, std::string(15, '\1')), -EINVAL},
		{"no destination", a_src4(0x0a000001), -EAFNOSUPPORT},
		{"a miss", a_dst4(0x0a0000ff), -ESRCH},
		{"another source", a_dst4(0x0a000006) + a_src4(0x0a000009), -ESRCH},
	};
	for (auto &r : refusals)
		EXPECT_EQ(error_of(ask(s, TCPM_CMD_GET, NLM_F_WANT_ACK, r.attrs)), r.err) << r.name;
	// A source that does not parse is no source.
	msgs = ask(s, TCPM_CMD_GET, 0, a_dst4(0x0a000006) + nl_attr(TCPM_A_SRC6, std::string(3, '\0')));
	ASSERT_GE(msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_type, (u16)tcp_metrics_nl_family.id);
}

TEST_F(tcp_metrics_test, a_dump_across_buffers_lists_every_entry_once)
{
	for (u32 i = 0; i < 120; i++)
		store(ip(0x0a100000 + i), 8000, 10, TCP_INFINITE_SSTHRESH);
	struct socket *s = nl();
	std::string payload = genl_hdr(TCPM_CMD_GET);
	ASSERT_GT(nl_send(s, nl_msg((u16)tcp_metrics_nl_family.id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 3, payload), true),
		  0);
	// A multiset keeps duplicates. Its size of 120 together with 120 distinct values proves that
	// no entry was skipped or repeated where the dump resumes in a new buffer.
	std::multiset<std::string> seen;
	int buffers = 0;
	bool done = false;
	for (nl_received r = nl_recv(s, 4096); r.ret > 0 && !done; r = nl_recv(s, 4096)) {
		buffers++;
		for (auto &m : nl_split(r.data)) {
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE) {
				done = true;
				// This leaves the message loop; the outer loop's step still receives once more
				// before done ends it.
				break;
			}
			EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG);
			seen.insert(reply_attrs(m)[TCPM_A_DST4]);
		}
	}
	EXPECT_TRUE(done);
	EXPECT_GE(buffers, 2);
	EXPECT_EQ(seen.size(), 120u);
	EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u) << "none twice";
}

TEST_F(tcp_metrics_test, delete_needs_rights_and_a_source_alone_flushes)
{
	for (u32 i = 0; i < 3; i++)
		store(ip(0x0a200000 + i), 8000, 10, TCP_INFINITE_SSTHRESH);
	struct socket *s = nl();
	{
		// The socket was opened before the switch of user, so the refusal comes from the sender's
		// rights at the time of the request. They return when the block closes.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(error_of(ask(s, TCPM_CMD_DEL, NLM_F_WANT_ACK, a_dst4(0x0a200000))), -EPERM);
	}
	EXPECT_NE(entry(ip(0x0a200000)), nullptr);
	EXPECT_EQ(error_of(ask(s, TCPM_CMD_DEL, NLM_F_WANT_ACK, a_dst4(0x0a200000))), 0);
	EXPECT_EQ(entry(ip(0x0a200000)), nullptr);
	EXPECT_EQ(error_of(ask(s, TCPM_CMD_DEL, NLM_F_WANT_ACK, a_dst4(0x0a200000))), -ESRCH);
	// Without a destination the source selects the entries, so one request removes both that are
	// left.
	EXPECT_EQ(error_of(ask(s, TCPM_CMD_DEL, NLM_F_WANT_ACK, a_src4(0x0a000001))), 0);
	EXPECT_EQ(entry(ip(0x0a200001)), nullptr);
	EXPECT_EQ(entry(ip(0x0a200002)), nullptr);
}

} // namespace
