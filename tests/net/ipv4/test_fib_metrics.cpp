// Route metrics from a request's metrics attribute, and the protocol
// attribute of a route get request.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <net/tcp_cong.h>
#include <zelvo/netlink.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/socket_numbers.h>

namespace {

// Netlink attributes written byte by byte in host order, as a request carries them.
struct attrs {
	// Whole attributes laid end to end; a later append may move the storage, so take head() only
	// once the list is complete.
	std::vector<u8> buf;
	attrs &u32v(u16 type, u32 v) { return raw(type, &v, 4); }
	// The terminator counts as payload: "reno" gives a length of 9 in a 12-byte slot.
	attrs &str(u16 type, const char *s) { return raw(type, s, strlen(s) + 1); }
	// The length field covers the 4-byte header and the payload but not the padding. Two payload
	// bytes give length 6, yet the buffer grows by 8 so that the next attribute starts aligned.
	// The resize zero-fills the padding.
	attrs &raw(u16 type, const void *p, size_t n)
	{
		u16 len = (u16)(4 + n);
		size_t at = buf.size();
		buf.resize(at + ((len + 3) & ~3u));
		memcpy(&buf[at], &len, 2);
		memcpy(&buf[at + 2], &type, 2);
		memcpy(&buf[at + 4], p, n);
		return *this;
	}
	struct nlattr *head() { return (struct nlattr *)buf.data(); }
	int len() const { return (int)buf.size(); }
};

struct metrics : ::testing::Test {
	// Reno registers at TCP's start-up, which this suite does not run; route metrics name it.
	static void SetUpTestSuite()
	{
		ktest_boot();
		bool ecn;
		// A key of 0 means the name is not registered yet. Another suite in the same process may
		// have registered Reno already, so it is looked up first.
		if (!tcp_ca_get_key_by_name("reno", &ecn))
			ASSERT_EQ(tcp_register_congestion_control(&tcp_reno), 0);
	}
	struct netlink_ext_ack ack = {};

	// A block that is not an error pointer carries a reference, which the test must put.
	struct dst_metric_block *init(attrs &a) { return ip_fib_metrics_init(a.head(), a.len(), &ack); }
};

TEST_F(metrics, no_attribute_gives_the_shared_default_block)
{
	EXPECT_EQ(ip_fib_metrics_init(nullptr, 0, &ack), &dst_default_metrics);
	// Putting the default block never frees it.
	ip_fib_metrics_put((struct dst_metric_block *)&dst_default_metrics);
}

TEST_F(metrics, values_are_clamped_and_stored_by_type)
{
	bool ecn;
	attrs a;
	// The first three values lie above their limits and are cut down to them, while 0xf is stored
	// unchanged.
	a.u32v(RTAX_MTU, 70000).u32v(RTAX_ADVMSS, 65535).u32v(RTAX_HOPLIMIT, 300).u32v(RTAX_FEATURES, 0xf);
	// Type 0 is skipped without an error, and the repeated window shows which of two values is
	// kept.
	a.u32v(RTAX_WINDOW, 5).u32v(RTAX_WINDOW, 6).u32v(0, 99).str(RTAX_CC_ALGO, "reno");
	struct dst_metric_block *m = init(a);
	ASSERT_FALSE(IS_ERR(m));
	// Type 0 has no slot, so a type's value sits at index type - 1.
	EXPECT_EQ(m->metrics[RTAX_MTU - 1], 65520u);
	EXPECT_EQ(m->metrics[RTAX_ADVMSS - 1], 65495u);
	EXPECT_EQ(m->metrics[RTAX_HOPLIMIT - 1], 255u);
	EXPECT_EQ(m->metrics[RTAX_FEATURES - 1], 0xfu) << "reno needs no ECN: bit 31 stays clear";
	EXPECT_EQ(m->metrics[RTAX_WINDOW - 1], 6u) << "a later attribute of a type wins";
	// The algorithm is stored as its numeric key, not as text.
	EXPECT_EQ(m->metrics[RTAX_CC_ALGO - 1], tcp_ca_get_key_by_name("reno", &ecn));
	EXPECT_NE(m->metrics[RTAX_CC_ALGO - 1], 0u);
	EXPECT_EQ(refcount_read(&m->refcnt), 1);
	ip_fib_metrics_put(m);
}

TEST_F(metrics, a_long_unterminated_algorithm_name_is_cut_safely)
{
	// 20 bytes without a terminator: read as its first 15 characters, nothing beyond the attribute.
	attrs a;
	// The size of 19 leaves out the literal's own terminator. The first 15 characters,
	// "cubiccubiccubic", name no algorithm, hence the error.
	a.raw(RTAX_CC_ALGO, "cubiccubiccubiccubi", 19);
	struct dst_metric_block *m = init(a);
	ASSERT_TRUE(IS_ERR(m));
	EXPECT_STREQ(ack._msg, "Unknown tcp congestion algorithm");
}

TEST_F(metrics, refusals)
{
	struct {
		attrs a;
		const char *msg;
	} cases[] = {
		{attrs().u32v(RTAX_FEATURES, 0x10), "Unknown flag set in feature mask in metrics attribute"},
		{attrs().u32v(18, 1), "Invalid metric type"},
		{attrs().raw(RTAX_MTU, "\x01\x02", 2), "Invalid attribute in metrics"},
		{attrs().str(RTAX_CC_ALGO, "nosuch"), "Unknown tcp congestion algorithm"},
	};
	for (auto &c : cases) {
		// Cleared so that the message compared below comes from this case alone.
		ack = {};
		struct dst_metric_block *m = init(c.a);
		ASSERT_TRUE(IS_ERR(m)) << c.msg;
		EXPECT_EQ(PTR_ERR(m), -EINVAL);
		EXPECT_STREQ(ack._msg, c.msg);
	}
}

TEST_F(metrics, a_malformed_attribute_ends_the_walk)
{
	attrs a;
	a.u32v(RTAX_MTU, 1400);
	// Four bytes remain, enough for a header, but a length of 2 is smaller than the header itself.
	// The walk stops there without an error and keeps the MTU read before it.
	a.buf.insert(a.buf.end(), {0x02, 0x00, 0x02, 0x00}); // length 2: not an attribute
	struct dst_metric_block *m = init(a);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(m->metrics[RTAX_MTU - 1], 1400u);
	ip_fib_metrics_put(m);
}

TEST_F(metrics, route_get_protocol)
{
	// Protocol 1 is accepted for IPv4 only and 58 for IPv6 only, so each appears with both
	// families; 132 is refused.
	struct {
		u8 proto, family;
		int err;
	} cases[] = {
		{6, AF_INET, 0}, {17, AF_INET6, 0}, {1, AF_INET, 0}, {1, AF_INET6, -EOPNOTSUPP},
		{58, AF_INET6, 0}, {58, AF_INET, -EOPNOTSUPP}, {132, AF_INET, -EOPNOTSUPP},
	};
	for (auto &c : cases) {
		attrs a;
		a.raw(RTA_IP_PROTO, &c.proto, 1);
		// Starts at 0, which no case uses, so the check below proves that the byte was written
		// even when the call fails.
		u8 out = 0;
		ack = {};
		EXPECT_EQ(rtm_getroute_parse_ip_proto(a.head(), &out, c.family, &ack), c.err) << (int)c.proto;
		EXPECT_EQ(out, c.proto) << "the byte is returned in any case";
		if (c.err)
			EXPECT_STREQ(ack._msg, "Unsupported ip proto");
	}
}

} // namespace
