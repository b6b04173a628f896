// Fast Open: key sets of a namespace and a listener, the server cookie
// against libsodium's SipHash-2-4, the client's cookie check and deferred
// connect, and the blackhole pause with its doubling, its end and the
// checks that start and clear it.
#include <sodium.h>
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktcp.h"
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <uapi/if.h>
#include <uapi/rtnetlink.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

namespace {

// The bytes count up from 1, so read as little-endian words the key is 0x0807060504030201 and
// 0x100f0e0d0c0b0a09. It shares no byte with key_b, so a set stored in the wrong order cannot
// compare equal.
const u8 key_a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 key_b[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Calls the Fast Open functions directly on sockets that borrow one route held here, so a test
// changes what they see by writing the device flags, the metrics or the settings of init_net. That
// namespace outlives each test: SetUp turns pauses off and zeroes their count, and TearDown puts
// back the settings and drops the keys and cached cookies.
struct tcp_fastopen_test : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	struct net_device dev = {};
	struct dst_ops ops = {};
	struct dst_entry route = {};
	// The route goes on reading this array after dst_init_metrics, so a later write takes effect
	// at once. The metric numbered N sits at index N - 1.
	u32 metrics[RTAX_MAX] = {};
	std::vector<struct sock *> socks;

	void SetUp() override
	{
		dev.nd_net = &init_net;
		route.dev = &dev;
		route.ops = &ops;
		dst_init_metrics(&route, metrics, true);
		init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
	}
	void TearDown() override
	{
		for (auto *sk : socks) {
			// conn() stored the route without taking a reference, so it is removed before
			// tcp_close could release one that was never held.
			sk->sk_dst_cache = nullptr;
			tcp_close(sk, 0);
		}
		tcp_fo_net_keys_drop(&init_net);
		// Cookies are cached by address and conn() gives each socket the same pair, so one left
		// behind would break the next test that expects an empty cache.
		tcp_metrics_flush_net(&init_net);
		init_net.ipv4.sysctl_tcp_fastopen = 1;
		init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
		rcu_test_end_grace_period();
	}
	struct sock *conn()
	{
		struct sock *sk = ktcp_sock();
		sk->skc_rcv_saddr = htonl(0x0a000001);
		sk->skc_daddr = htonl(0x0a000002);
		sk->sk_dst_cache = &route;
		socks.push_back(sk);
		return sk;
	}
	// The reference value: libsodium writes exactly 8 bytes, which is why the vector is sized
	// before the call.
	static std::vector<u8> sodium(const u8 *data, size_t len, const u8 key[16])
	{
		std::vector<u8> out(8);
		crypto_shorthash_siphash24(out.data(), data, len, key);
		return out;
	}
};

TEST_F(tcp_fastopen_test, key_sets_of_the_namespace_and_a_listener)
{
	// Room for two keys of 16 bytes, the most the test installs. The call returns the number of
	// keys, not of bytes, and the second key starts at got[2].
	u64 got[4] = {};
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, got), 0);
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, key_a, key_b), 0);
	ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, got), 2);
	EXPECT_EQ(memcmp(got, key_a, 16), 0);
	EXPECT_EQ(memcmp((u8 *)got + 16, key_b, 16), 0);
	// Replaced whole: one key now.
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, key_b, nullptr), 0);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, got), 1);
	EXPECT_EQ(memcmp(got, key_b, 16), 0);

	// A listener's own set stands beside the namespace's.
	struct sock *l = conn();
	// The result is 0 although the namespace holds key_b at this point: asking for a listener's
	// keys does not fall back to the namespace's.
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, l, got), 0);
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, l, key_a, nullptr), 0);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, l, got), 1);
	EXPECT_EQ(memcmp(got, key_a, 16), 0);
	tcp_fo_listener_keys_drop(l);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, l, got), 0);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, got), 1);

	// A namespace without keys gets a random one, and keeps a set it has.
	tcp_fo_net_keys_drop(&init_net);
	tcp_fo_key_init(&init_net);
	EXPECT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, got), 1);
	// Copied out because the next read overwrites got. The second tcp_fo_key_init must find the
	// set and leave it, or cookies already handed out would stop matching.
	u64 first[2] = {got[0], got[1]};
	tcp_fo_key_init(&init_net);
	tcp_fastopen_get_cipher(&init_net, nullptr, got);
	EXPECT_TRUE(got[0] == first[0] && got[1] == first[1]);
}

TEST_F(tcp_fastopen_test, server_cookie_is_siphash_of_the_addresses_least_significant_first)
{
	// Loading the halves as little-endian gives the words SipHash itself derives from the 16 key
	// bytes, so both sides use one key whatever the byte order of the host.
	u64 k[2] = {get_unaligned_le64(key_a), get_unaligned_le64(key_a + 8)};
	// Source and destination are adjacent in both headers and are hashed as one run: bytes 12 to
	// 19 for IPv4, bytes 8 to 39 for IPv6.
	struct {
		unsigned int hdr_len, addr_off, addr_len;
		u8 version;
	} families[] = {{20, 12, 8, 4}, {40, 8, 32, 6}};
	for (auto &f : families) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		u8 *h = (u8 *)skb_put(skb, f.hdr_len);
		// Steps of 7 give each byte of the header a different value, so hashing from a wrong
		// offset changes the cookie. The version nibble is then set, making the first byte 0x41 or
		// 0x61.
		for (unsigned int i = 0; i < f.hdr_len; i++)
			h[i] = (u8)(i * 7 + 1);
		h[0] = (u8)(f.version << 4 | (h[0] & 15));
		skb_reset_network_header(skb);
		struct tcp_fo_cookie c = {};
		tcp_fo_cookie_make(k, skb, &c);
		EXPECT_EQ(c.len, 8);
		EXPECT_EQ(std::vector<u8>(c.val, c.val + 8), sodium(h + f.addr_off, f.addr_len, key_a)) << (int)f.version;
		kfree_skb(skb);
	}
}

TEST_F(tcp_fastopen_test, client_cookie_check)
{
	struct sock *sk = conn();
	struct tcp_fo_cookie c = {};
	u16 mss = 0;

	// Nothing cached: no cookie, and the failure says why.
	EXPECT_FALSE(tcp_fo_client_cookie(sk, &mss, &c));
	EXPECT_EQ(tcp_sk(sk)->fastopen_client_fail, 1);

	struct tcp_fo_cookie cached = {8, {9, 8, 7, 6, 5, 4, 3, 2}, false};
	tcp_fo_cache_write(sk, 1360, &cached, false, 0);
	c = {};
	EXPECT_TRUE(tcp_fo_client_cookie(sk, &mss, &c));
	EXPECT_EQ(c.len, 8);
	EXPECT_EQ(mss, 1360);

	// No cookie needed: by the setting, the socket bit or the route.
	struct sock *fresh = conn();
	fresh->skc_daddr = htonl(0x0a000063);
	init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE;
	EXPECT_TRUE(tcp_fo_client_cookie(fresh, &mss, &c));
	// The length has to be read with the result: true with -1 means data may go without a cookie,
	// while false with -1, as in the pause below, means Fast Open is not used.
	EXPECT_EQ(c.len, -1);
	init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
	metrics[RTAX_FASTOPEN_NO_COOKIE - 1] = 1;
	EXPECT_TRUE(tcp_fo_client_cookie(fresh, &mss, &c));
	metrics[RTAX_FASTOPEN_NO_COOKIE - 1] = 0;

	// While active Fast Open is paused, even a cached cookie is not used.
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 10;
	// The setting must be non-zero before this call, because a pause is not counted while it is 0.
	tcp_fo_pause(sk);
	c = {};
	EXPECT_FALSE(tcp_fo_client_cookie(sk, &mss, &c));
	EXPECT_EQ(c.len, -1);
}

TEST_F(tcp_fastopen_test, a_connect_is_deferred_only_with_a_usable_cookie)
{
	struct sock *sk = conn();
	int err = 0;
	EXPECT_FALSE(tcp_fastopen_defer_connect(sk, &err)) << "not asked for";
	EXPECT_EQ(tcp_sk(sk)->fastopen_req, nullptr);

	tcp_sk(sk)->fastopen_connect = 1;
	EXPECT_FALSE(tcp_fastopen_defer_connect(sk, &err));
	ASSERT_NE(tcp_sk(sk)->fastopen_req, nullptr) << "the SYN asks for a cookie";
	EXPECT_EQ(tcp_sk(sk)->fastopen_req->cookie.len, 0);
	EXPECT_EQ(err, 0);
	EXPECT_FALSE(test_bit(INET_FLAGS_DEFER_CONNECT, &inet_sk(sk)->inet_flags));
	// Freed so that the null check at the end speaks for the second call and not for this request.
	tcp_fastopen_req_free(sk);

	struct tcp_fo_cookie cached = {8, {1, 1, 2, 3, 5, 8, 13, 21}, false};
	tcp_fo_cache_write(sk, 0, &cached, false, 0);
	// With a cookie at hand the SYN is put off until there is data to carry, so the call sets the
	// flag and allocates no request yet.
	EXPECT_TRUE(tcp_fastopen_defer_connect(sk, &err));
	EXPECT_TRUE(test_bit(INET_FLAGS_DEFER_CONNECT, &inet_sk(sk)->inet_flags));
	EXPECT_EQ(tcp_sk(sk)->fastopen_req, nullptr);
}

TEST_F(tcp_fastopen_test, pauses_double_up_to_64_times_the_setting)
{
	struct sock *sk = conn();
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 2;
	struct {
		int times;
		unsigned long lasts; // jiffies
	} cases[] = {{1, 200}, {2, 400}, {4, 1600}, {7, 12800}, {9, 12800}};
	for (auto &c : cases) {
		atomic_set(&init_net.ipv4.tfo_active_disable_times, c.times);
		// One jiffy short of the wait is still paused, and the full wait is not. The mark is
		// cleared first so that the check below proves this call set it.
		init_net.ipv4.tfo_active_disable_stamp = jiffies - (c.lasts - 1);
		tcp_sk(sk)->syn_fastopen_ch = 0;
		EXPECT_TRUE(tcp_fo_paused(sk)) << c.times;
		init_net.ipv4.tfo_active_disable_stamp = jiffies - c.lasts;
		EXPECT_FALSE(tcp_fo_paused(sk)) << c.times;
		EXPECT_EQ(tcp_sk(sk)->syn_fastopen_ch, 1) << "marked for the success check";
	}
	// A setting of 0 never pauses, and pausing counts only with the setting on.
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
	EXPECT_FALSE(tcp_fo_paused(sk));
	unsigned long before = ktcp_mib("TCPFastOpenBlackhole");
	atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
	tcp_fo_pause(sk);
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 2;
	tcp_fo_pause(sk);
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 1);
	EXPECT_EQ(ktcp_mib("TCPFastOpenBlackhole"), before + 1);
}

TEST_F(tcp_fastopen_test, out_of_order_fin_pauses_and_data_after_a_pause_clears)
{
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 2;
	struct sock *sk = conn();
	struct tcp_sock *tp = tcp_sk(sk);
	tp->syn_fastopen = 1;
	struct sk_buff *fin = alloc_skb(64, GFP_KERNEL);
	TCP_SKB_CB(fin)->tcp_flags = TCPHDR_FIN;
	// The node must be linked at the root before the tree is rebalanced around it. It is the sole
	// entry, which is what makes the check see a lone FIN.
	rb_link_node(&fin->rbnode, nullptr, &tp->out_of_order_queue.node);
	rb_insert_color(&fin->rbnode, &tp->out_of_order_queue);
	tcp_fo_ofo_check(sk);
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 1) << "only a FIN came, out of order";

	// Data received after a pause: the count goes back to 0, unless the route is loopback.
	tp->data_segs_in = 3;
	tp->syn_fastopen_ch = 1;
	dev.flags = IFFLAG_LOOPBACK;
	tcp_fo_ofo_check(sk);
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 1);
	dev.flags = 0;
	tcp_fo_ofo_check(sk);
	EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
}

TEST_F(tcp_fastopen_test, syn_timeouts_pause_at_two_retransmissions_or_when_given_up)
{
	init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 2;
	struct sock *sk = conn();
	struct {
		u8 retrans;
		bool expired, used, pauses;
	} cases[] = {
		{2, false, true, true}, {1, true, true, true}, {1, false, true, false},
		{3, true, true, false}, {2, false, false, false},
	};
	// A pause comes at exactly two retransmissions, or earlier if the connect is given up. With
	// three and expired there is none, since the second has already caused it, and without Fast
	// Open on the SYN none is due.
	for (auto &c : cases) {
		atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
		tcp_sk(sk)->syn_fastopen = c.used;
		inet_csk(sk)->icsk_retransmits = c.retrans;
		unsigned long fails = ktcp_mib("TCPFastOpenActiveFail");
		tcp_fo_timeout_check(sk, c.expired);
		EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), c.pauses ? 1 : 0) << (int)c.retrans;
		EXPECT_EQ(ktcp_mib("TCPFastOpenActiveFail"), fails + (c.pauses ? 1 : 0)) << (int)c.retrans;
	}
	inet_csk(sk)->icsk_retransmits = 0;
}

} // namespace
