// Received TCP options: what each kind stores in which segments, the
// length rules that stop the walk, Fast Open cookies and the MSS lookup of
// a SYN.
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/ktcp.h"
#include <net/tcp.h>
#include <zelvo/skbuff.h>
#include <zelvo/jiffies.h>

namespace {

using bytes = std::vector<unsigned char>;

// A TCP header with the given flags and option bytes (padded to whole words with EOL).
struct sk_buff *segment(u8 flags, const bytes &opts)
{
	bytes b(20, 0);
	b.insert(b.end(), opts.begin(), opts.end());
	while (b.size() % 4)
		b.push_back(0);
	b[12] = (u8)((b.size() / 4) << 4);
	b[13] = flags;
	struct sk_buff *skb = alloc_skb((unsigned int)b.size() + 16, GFP_KERNEL); // room for a payload
	memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
	skb_reset_transport_header(skb);
	return skb;
}

struct tcp_options : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	struct tcp_options_received rx = {};
	struct tcp_fo_cookie foc = {};
	void SetUp() override
	{
		memset(&rx, 0, sizeof(rx));
		rx.mss_clamp = 536;
		foc.len = -2;
		init_net.ipv4.sysctl_tcp_window_scaling = 1;
		init_net.ipv4.sysctl_tcp_sack = 1;
		init_net.ipv4.sysctl_tcp_timestamps = 1;
	}
	u8 parse(u8 flags, const bytes &opts, int estab, struct tcp_fo_cookie *fc = nullptr)
	{
		struct sk_buff *skb = segment(flags, opts);
		TCP_SKB_CB(skb)->sacked = 0;
		tcp_parse_options(&init_net, skb, &rx, estab, fc);
		u8 sack_at = TCP_SKB_CB(skb)->sacked;
		kfree_skb(skb);
		return sack_at;
	}
};

const u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK;

TEST_F(tcp_options, syn_options_are_stored_and_only_on_a_syn_of_a_new_connection)
{
	struct {
		const char *name;
		u8 flags;
		int estab;
		bytes opts;
		u16 mss_clamp;
		int wscale_ok, snd_wscale, sack_ok;
	} cases[] = {
		{"all on a SYN", SYN, 0, {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 4, 2, 0, 0}, 1460, 1, 7, 1},
		{"MSS without SYN ignored", ACK, 0, {2, 4, 0x05, 0xb4}, 536, 0, 0, 0},
		{"MSS on an established connection ignored", SYN, 1, {2, 4, 0x05, 0xb4}, 536, 0, 0, 0},
		{"MSS value 0 ignored", SYN, 0, {2, 4, 0, 0}, 536, 0, 0, 0},
		{"MSS with a wrong length ignored", SYN, 0, {2, 5, 0x05, 0xb4, 0, 1, 1, 1}, 536, 0, 0, 0},
		{"window scale without SYN ignored", ACK, 0, {1, 3, 3, 7}, 536, 0, 0, 0},
		{"SACK permitted with a wrong length ignored", SYN, 0, {4, 3, 0, 1}, 536, 0, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		parse(c.flags, c.opts, c.estab);
		EXPECT_EQ(rx.mss_clamp, c.mss_clamp);
		EXPECT_EQ(rx.wscale_ok, c.wscale_ok);
		EXPECT_EQ(rx.snd_wscale, c.snd_wscale);
		EXPECT_EQ(rx.sack_ok, c.sack_ok);
	}

	// The user's MSS caps the peer's.
	SetUp();
	rx.user_mss = 1000;
	parse(SYN, {2, 4, 0x05, 0xb4}, 0);
	EXPECT_EQ(rx.mss_clamp, 1000);

	// The settings switch the options off.
	SetUp();
	init_net.ipv4.sysctl_tcp_window_scaling = 0;
	init_net.ipv4.sysctl_tcp_sack = 0;
	parse(SYN, {1, 3, 3, 7, 4, 2}, 0);
	EXPECT_EQ(rx.wscale_ok, 0);
	EXPECT_EQ(rx.sack_ok, 0);
	SetUp();
}

TEST_F(tcp_options, window_scale_above_14_is_cut_to_14_and_reported_within_the_rate_limit)
{
	KlogCapture log;
	parse(SYN, {1, 3, 3, 15}, 0);
	EXPECT_EQ(rx.wscale_ok, 1);
	EXPECT_EQ(rx.snd_wscale, 14);
	EXPECT_TRUE(log.contains("TCP: tcp_parse_options: Illegal window scaling value 15 > 14 received")) << log.joined();

	// A burst beyond the limiter's allowance is not all logged.
	log.clear();
	for (int i = 0; i < 50; i++)
		parse(SYN, {1, 3, 3, 15}, 0);
	size_t n = 0;
	for (auto &t : log.texts())
		n += t.find("Illegal window scaling") != std::string::npos;
	EXPECT_LT(n, 50u);
}

TEST_F(tcp_options, sack_blocks_are_located_only_when_negotiated_and_whole)
{
	bytes two_blocks = {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
	bytes bad_length = {1, 1, 5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};

	rx.sack_ok = 1;
	EXPECT_EQ(parse(ACK, two_blocks, 1), 22); // the kind byte's offset from the header
	EXPECT_EQ(parse(ACK, bad_length, 1), 0);
	rx.sack_ok = 0;
	EXPECT_EQ(parse(ACK, two_blocks, 1), 0);
}

TEST_F(tcp_options, timestamps_need_negotiation_once_established)
{
	bytes ts = {1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};

	parse(ACK, ts, 1);
	EXPECT_EQ(rx.saw_tstamp, 0);
	rx.tstamp_ok = 1;
	parse(ACK, ts, 1);
	EXPECT_EQ(rx.saw_tstamp, 1);
	EXPECT_EQ(rx.rcv_tsval, 0x11223344u);
	EXPECT_EQ(rx.rcv_tsecr, 0xaabbccddu);
	// A later segment without them clears the mark.
	parse(ACK, {}, 1);
	EXPECT_EQ(rx.saw_tstamp, 0);
	// Before the handshake the setting decides.
	rx.tstamp_ok = 0;
	init_net.ipv4.sysctl_tcp_timestamps = 0;
	parse(SYN, ts, 0);
	EXPECT_EQ(rx.saw_tstamp, 0);
	init_net.ipv4.sysctl_tcp_timestamps = 1;
	parse(SYN, ts, 0);
	EXPECT_EQ(rx.saw_tstamp, 1);
}

TEST_F(tcp_options, a_malformed_tail_stops_the_walk_keeping_what_was_parsed)
{
	struct {
		const char *name;
		bytes opts;
	} cases[] = {
		// MSS, then a last byte that is neither EOL nor NOP.
		{"lone kind byte", {2, 4, 0x05, 0xb4, 1, 1, 1, 3}},
		// MSS, then an option longer than what is left (a window scale hides inside).
		{"over-long option", {2, 4, 0x05, 0xb4, 3, 9, 1, 3, 3, 5, 0, 0}},
		// MSS, then a length below 2; a window scale follows that must not be reached.
		{"silly length", {2, 4, 0x05, 0xb4, 3, 1, 7, 0, 1, 3, 3, 5}},
		// MSS, then a timestamp of 10 bytes with only 6 left in the header.
		{"timestamp past the header", {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0, 1}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		parse(SYN, c.opts, 0);
		EXPECT_EQ(rx.mss_clamp, 1460);
		EXPECT_EQ(rx.wscale_ok, 0);
		EXPECT_EQ(rx.saw_tstamp, 0);
	}
	// A timestamp that ends exactly at the header's end is read.
	SetUp();
	parse(SYN, {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 0);
	EXPECT_EQ(rx.saw_tstamp, 1);
	EXPECT_EQ(rx.rcv_tsval, 1u);
	// The MSS lookup obeys the same rules.
	struct sk_buff *skb = segment(SYN, {1, 3, 9, 7, 2, 4, 0x05, 0xb4});
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 0), 0);
	kfree_skb(skb);
	// An MSS whose value would lie in the payload, past the header's end.
	skb = segment(SYN, {1, 1, 1, 1, 1, 1, 2, 4});
	skb_put_data(skb, "\x05\xb4", 2);
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 0), 0);
	kfree_skb(skb);
}

TEST_F(tcp_options, fast_open_cookies)
{
	bytes cookie8 = {1, 2, 3, 4, 5, 6, 7, 8};
	struct {
		const char *name;
		u8 flags;
		bytes opts;
		int len; // -2: untouched
		bool exp;
	} cases[] = {
		{"8-byte cookie", SYN, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 8, false},
		{"experimental form", SYN, {254, 12, 0xf9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8}, 8, true},
		{"empty option asks for a cookie", SYN, {34, 2}, 0, false},
		{"odd length ignored", SYN, {34, 7, 1, 2, 3, 4, 5}, -2, false},
		{"17 bytes too long", SYN, {254, 21, 0xf9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, -2, false},
		{"18 bytes too long", SYN, {34, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, -1, false},
		{"2 bytes too short", SYN, {34, 4, 1, 2}, -1, false},
		{"not on a SYN", ACK, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, -2, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		parse(c.flags, c.opts, 0, &foc);
		EXPECT_EQ(foc.len, c.len);
		if (c.len == 8) {
			EXPECT_EQ(bytes(foc.val, foc.val + 8), cookie8);
			EXPECT_EQ(foc.exp, c.exp);
		}
	}
	// The helper itself: 17 bytes (an odd length) is ignored; an even 16 is kept.
	struct tcp_fo_cookie f = {};
	f.len = 5;
	unsigned char v[18] = {};
	tcp_parse_fastopen_option(17, v, true, &f, false);
	EXPECT_EQ(f.len, 5);
	tcp_parse_fastopen_option(16, v, true, &f, false);
	EXPECT_EQ(f.len, 16);
	tcp_parse_fastopen_option(-2, v, true, &f, false);
	EXPECT_EQ(f.len, 16);
	// Without a cookie record nothing is written.
	parse(SYN, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 0, nullptr);
}

TEST_F(tcp_options, options_not_interpreted_here_are_flagged)
{
	struct {
		const char *name;
		bytes opts;
		int unknown;
	} cases[] = {
		{"experimental without the magic", {254, 6, 0x12, 0x34, 0, 0}, 1},
		{"MD5 signature", {19, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
		{"multipath", {30, 4, 0, 0}, 1},
		{"only known options", {2, 4, 0x05, 0xb4}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		rx.saw_unknown = 1;
		parse(SYN, c.opts, 0, &foc);
		EXPECT_EQ(rx.saw_unknown, c.unknown);
	}
}

TEST_F(tcp_options, mss_option_of_a_syn)
{
	struct sk_buff *skb = segment(SYN, {1, 1, 4, 2, 2, 4, 0x05, 0xb4});
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 0), 1460);
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 1000), 1000);
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 2000), 1460);
	kfree_skb(skb);
	skb = segment(SYN, {2, 4, 0, 0});
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 0), 0);
	kfree_skb(skb);
	skb = segment(SYN, {});
	EXPECT_EQ(tcp_parse_mss_option(tcp_hdr(skb), 1000), 0);
	kfree_skb(skb);
}

TEST_F(tcp_options, syncookie_mss_only_when_a_cookie_would_be_sent)
{
	static struct tcp_request_sock_ops ops = {};
	ops.mss_clamp = 536;
	struct sock *lsk = ktcp_sock();
	ASSERT_NE(lsk, nullptr);
	lsk->sk_max_ack_backlog = 2;
	struct sk_buff *with_mss = segment(SYN, {2, 4, 0x05, 0x78});
	struct sk_buff *without = segment(SYN, {});
	int saved = init_net.ipv4.sysctl_tcp_syncookies;
	unsigned long overflows = ktcp_mib("ListenOverflows");

	init_net.ipv4.sysctl_tcp_syncookies = 2;
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(with_mss)), 1400);
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(without)), 536);
	tcp_sk(lsk)->rx_opt.user_mss = 1000;
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(with_mss)), 1000);
	// Cookies only under a full request queue.
	init_net.ipv4.sysctl_tcp_syncookies = 1;
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(with_mss)), 0);
	atomic_set(&inet_csk(lsk)->icsk_accept_queue.qlen, 3);
	unsigned long do_cookies = ktcp_mib("TCPReqQFullDoCookies"), drops = ktcp_mib("TCPReqQFullDrop");
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(with_mss)), 1000);
	EXPECT_EQ(ktcp_mib("TCPReqQFullDoCookies"), do_cookies + 1) << "through the flood decision";
	init_net.ipv4.sysctl_tcp_syncookies = 0;
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(with_mss)), 0);
	EXPECT_EQ(ktcp_mib("TCPReqQFullDrop"), drops + 1) << "the flood decision drops";
	// A full accept queue refuses and counts.
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	lsk->sk_ack_backlog = 3;
	EXPECT_EQ(tcp_get_syncookie_mss(nullptr, &ops, lsk, tcp_hdr(with_mss)), 0);
	EXPECT_EQ(ktcp_mib("ListenOverflows"), overflows + 1);

	lsk->sk_ack_backlog = 0;
	atomic_set(&inet_csk(lsk)->icsk_accept_queue.qlen, 0);
	init_net.ipv4.sysctl_tcp_syncookies = saved;
	kfree_skb(with_mss);
	kfree_skb(without);
	tcp_close(lsk, 0);
}

TEST_F(tcp_options, clear_options_forgets_what_was_negotiated)
{
	rx.tstamp_ok = rx.sack_ok = rx.wscale_ok = 1;
	rx.snd_wscale = 7;
	rx.rcv_wscale = 5;
	rx.mss_clamp = 1400;
	tcp_clear_options(&rx);
	EXPECT_EQ(rx.tstamp_ok + rx.sack_ok + rx.wscale_ok + rx.snd_wscale, 0);
	EXPECT_EQ(rx.rcv_wscale, 5);
	EXPECT_EQ(rx.mss_clamp, 1400);
}

} // namespace
