// The network core's small utilities: address text with end positions,
// addresses with ports and scopes, the unspecified-address test, the
// lenient dotted quad, and the network messages' rate limit.
#include <random>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/inet.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/ratelimit.h>
#include <zelvo/jiffies.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// A len of -1 takes the text up to its terminator, and a delim of -1 names no delimiter. Failing
// cases leave bytes empty, but end is checked for them too.
struct pton_case {
	const char *text;
	int len;
	int delim;
	bool ok;
	// Where parsing stopped.
	int end;
	std::vector<u8> bytes;
};

std::string show(const pton_case &c) { return std::string("'") + c.text + "' delim " + std::to_string(c.delim); }

// Each case through the parser: its verdict, where it stopped, and the bytes (none written on failure).
void check_pton(const pton_case *cases, size_t n, size_t width, int (*pton)(const char *, int, u8 *, int, const char **))
{
	for (size_t i = 0; i < n; i++) {
		const pton_case &c = cases[i];
		// The fill makes a stray write visible: after a failure the whole buffer must still read
		// 0xee.
		std::vector<u8> out(width, 0xee);
		const char *end = nullptr;
		EXPECT_EQ(pton(c.text, c.len, out.data(), c.delim, &end), c.ok ? 1 : 0) << show(c);
		// The end position is reported on failure as well, as an offset from the start of the
		// text.
		EXPECT_EQ(end - c.text, c.end) << show(c);
		if (c.ok)
			EXPECT_EQ(out, c.bytes) << show(c);
		else
			EXPECT_EQ(out, std::vector<u8>(width, 0xee)) << "nothing written: " << show(c);
	}
}

} // namespace

TEST(inet_utils, in4_pton_accepts_and_refuses)
{
	const pton_case cases[] = {
		{"192.168.001.010", -1, -1, true, 15, {192, 168, 1, 10}},
		{"0.0.0.0", -1, -1, true, 7, {0, 0, 0, 0}},
		{"255.255.255.255", -1, -1, true, 15, {255, 255, 255, 255}},
		{"1.2.3", -1, -1, false, 5, {}},
		{"1.2.3.4.5", -1, -1, false, 7, {}},
		{"256.1.1.1", -1, -1, false, 2, {}},
		{"1..2.3", -1, -1, false, 2, {}},
		{"1.2.3.a", -1, -1, false, 6, {}},
		{"", -1, -1, false, 0, {}},
		// With delimiter -1 a character that cannot continue the address ends it.
		{"10.0.0.1 rest", -1, -1, true, 8, {10, 0, 0, 1}},
		{"10.0.0.1g", -1, -1, true, 8, {10, 0, 0, 1}},
		{"10.0.0.1:80", -1, '\n', true, 8, {10, 0, 0, 1}},
		{"10.0.0.1\n", -1, '\n', true, 8, {10, 0, 0, 1}},
		{"10.0.0.1x", -1, '\n', false, 8, {}},
		// The length cuts the text.
		{"1.2.3.45", 7, -1, true, 7, {1, 2, 3, 4}},
		{"1.2.3.4", 5, -1, false, 5, {}},
	};
	check_pton(cases, sizeof(cases) / sizeof(cases[0]), 4, in4_pton);
	u8 out[4];
	EXPECT_EQ(in4_pton("1.2.3.4", -1, out, -1, nullptr), 1) << "no end asked for";
}

TEST(inet_utils, in6_pton_accepts_and_refuses)
{
	// Builds the expected bytes as a double colon does: head at the front, tail against the end
	// and zeros between. With head fe 80 and tail 1 the last of the 16 bytes is 1.
	auto v6 = [](std::initializer_list<u8> head, std::initializer_list<u8> tail) {
		std::vector<u8> b(16, 0);
		std::copy(head.begin(), head.end(), b.begin());
		std::copy(tail.begin(), tail.end(), b.end() - (long)tail.size());
		return b;
	};
	// 12345:: stops at offset 4, the fifth digit of a word. Seven words without a double colon are
	// too few, and so are five words with a dotted quad, which make 14 bytes and not 16. The last
	// case is cut to 7 characters and so reads as fe80::1.
	const pton_case cases[] = {
		{"::", -1, -1, true, 2, v6({}, {})},
		{"::1", -1, -1, true, 3, v6({}, {1})},
		{"fe80::1", -1, -1, true, 7, v6({0xfe, 0x80}, {1})},
		{"1:2:3:4:5:6:7:8", -1, -1, true, 15, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
		{"::ffff:1.2.3.4", -1, -1, true, 14, v6({}, {0xff, 0xff, 1, 2, 3, 4})},
		{"1:2:3:4:5:6:1.2.3.4", -1, -1, true, 19, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
		{"2001:DB8::", -1, -1, true, 10, v6({0x20, 0x01, 0x0d, 0xb8}, {})},
		{"1::2::3", -1, -1, false, 5, {}},
		{"12345::", -1, -1, false, 4, {}},
		{"1:2:3:4:5:6:7:8:9", -1, -1, false, 16, {}},
		{"1:2:3:4:5:6:7", -1, -1, false, 13, {}},
		{":1::", -1, -1, false, 1, {}},
		{"1:", -1, -1, false, 2, {}},
		{"1:2:3:4:5:1.2.3.4", -1, -1, false, 11, {}},
		{"::1.2.3", -1, -1, false, 7, {}},
		{"fe80::1%eth0", -1, '%', true, 7, v6({0xfe, 0x80}, {1})},
		{"fe80::1 x", -1, -1, true, 7, v6({0xfe, 0x80}, {1})},
		{"fe80::1 x", -1, '%', false, 7, {}},
		{"fe80::12", 7, -1, true, 7, v6({0xfe, 0x80}, {1})},
	};
	check_pton(cases, sizeof(cases) / sizeof(cases[0]), 16, in6_pton);
}

TEST(inet_utils, in_aton_is_lenient)
{
	// A part above 255 keeps its low byte: 300 - 256 = 44, which is 0x2c. Parts that are missing
	// count as zero at the end, so 10.1 becomes 10.1.0.0.
	struct {
		const char *text;
		u32 want;
	} cases[] = {{"1.2.3.4", 0x01020304}, {"1.2.3.4\n", 0x01020304}, {"300.1.1.1", 0x2c010101},
		     {"10.1", 0x0a010000},    {"", 0}};
	for (auto &c : cases)
		EXPECT_EQ(ntohl(in_aton(c.text)), c.want) << c.text;
}

namespace {

// The device is built by hand and lives inside the fixture, in a namespace made for the test. It
// must be off that namespace's lists before the fixture goes away.
struct scope_test : ::testing::Test {
	struct net_namespace *net = nullptr;
	struct net_device eth0 = {};

	void SetUp() override
	{
		ktest_netdev_boot();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(net));
		strscpy(eth0.name, "eth0", sizeof(eth0.name));
		ASSERT_EQ(netdev_name_entry_alloc(&eth0), 0);
		// Index and namespace, like the name above, are set before list_netdevice, which files the
		// device under them.
		eth0.ifindex = 3;
		eth0.nd_net = net;
		// The count starts at exactly one, so TearDown can tell whether a scope lookup kept a
		// reference.
		refcount_set(&eth0.refcnt, 1);
		rtnl_lock();
		list_netdevice(&eth0);
		rtnl_unlock();
	}
	void TearDown() override
	{
		// Undoes SetUp in reverse: the device leaves the lists, then its name entry is freed, and
		// the namespace goes last. Work queued by the release is run here and not left for a later
		// test.
		rtnl_lock();
		unlist_netdevice(&eth0);
		rtnl_unlock();
		netdev_name_entry_free(&eth0);
		EXPECT_EQ(refcount_read(&eth0.refcnt), 1u) << "the lookup's reference was dropped";
		net_release(net);
		ktest_run_work();
	}
	int parse(unsigned short af, const char *text, const char *port, struct sockaddr_storage *ss)
	{
		// Filling the whole structure first lets the refused cases prove that the family field was
		// not touched.
		memset(ss, 0xee, sizeof(*ss));
		return inet_pton_with_scope(net, af, text, port, ss);
	}
};

} // namespace

TEST_F(scope_test, addresses_with_ports_and_scopes)
{
	struct sockaddr_storage ss;
	auto *sin6 = (struct sockaddr_in6 *)&ss;
	auto *sin = (struct sockaddr_in *)&ss;

	ASSERT_EQ(parse(AF_UNSPEC, "fe80::1%eth0", nullptr, &ss), 0);
	EXPECT_EQ(sin6->sin6_family, AF_INET6);
	EXPECT_EQ(sin6->sin6_scope_id, 3u) << "the device's index";
	EXPECT_EQ(sin6->sin6_port, 0);
	EXPECT_EQ(sin6->sin6_flowinfo, 0u);
	EXPECT_EQ(sin6->sin6_addr.s6_addr[0], 0xfe);

	// No device bears the name 7, so the text is read as a number, and no device with that index
	// has to exist.
	ASSERT_EQ(parse(AF_INET6, "fe80::1%7", "443", &ss), 0);
	EXPECT_EQ(sin6->sin6_scope_id, 7u) << "no device named 7: the number";
	EXPECT_EQ(sin6->sin6_port, htons(443));
	ASSERT_EQ(parse(AF_UNSPEC, "2001:db8::1%eth0", nullptr, &ss), 0);
	EXPECT_EQ(sin6->sin6_scope_id, 0u) << "not link-local: the scope is ignored";

	// The port may be written in hexadecimal: 0x50 is 5 * 16 = 80.
	ASSERT_EQ(parse(AF_UNSPEC, "10.0.0.1", "0x50", &ss), 0);
	EXPECT_EQ(sin->sin_family, AF_INET);
	EXPECT_EQ(sin->sin_port, htons(80)) << "any base";
	EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x0a000001u);
	ASSERT_EQ(parse(AF_INET, "10.0.0.1\n", "65535", &ss), 0);
	EXPECT_EQ(sin->sin_port, htons(65535));

	// The ports fail for being one above 65535, not a number, or empty. An explicit family refuses
	// text of the other family, and a scope must be present after the percent sign and name
	// something that can be resolved.
	struct {
		unsigned short af;
		const char *text;
		const char *port;
	} refused[] = {
		{AF_UNSPEC, "10.0.0.1", "65536"},
		{AF_UNSPEC, "10.0.0.1", "http"},
		{AF_UNSPEC, "10.0.0.1", ""},
		{AF_INET, "fe80::1", nullptr},
		{AF_INET6, "10.0.0.1", nullptr},
		{AF_UNSPEC, "fe80::1%nosuch", nullptr},
		{AF_UNSPEC, "fe80::1%0123456789abcdef", nullptr},
		{AF_UNSPEC, "fe80::1%", nullptr},
		{AF_UNSPEC, "1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:", nullptr},
		{AF_INET, "010.000.000.001x", nullptr},
		{AF_UNSPEC, "", nullptr},
	};
	for (auto &r : refused) {
		EXPECT_EQ(parse(r.af, r.text, r.port, &ss), -EINVAL) << r.text << " port " << (r.port ? r.port : "-");
		EXPECT_EQ(ss.ss_family, 0xeeee) << "nothing written: " << r.text;
	}
	KlogCapture log;
	// A family that is neither IPv4, IPv6 nor unspecified is refused with a message in the log as
	// well.
	EXPECT_EQ(parse(7, "10.0.0.1", nullptr, &ss), -EINVAL);
	EXPECT_TRUE(log.contains("unexpected address family 7")) << log.joined();
}

TEST(inet_utils, unspecified_addresses)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	EXPECT_TRUE(inet_addr_is_any((struct sockaddr *)&sin));
	sin.sin_addr.s_addr = htonl(0x01020304);
	EXPECT_FALSE(inet_addr_is_any((struct sockaddr *)&sin));
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	EXPECT_TRUE(inet_addr_is_any((struct sockaddr *)&sin6));
	// Setting the very last byte shows that the test for zero reaches the end of the 16 bytes.
	sin6.sin6_addr.s6_addr[15] = 1;
	EXPECT_FALSE(inet_addr_is_any((struct sockaddr *)&sin6));
	KlogCapture log;
	struct sockaddr other = {};
	other.sa_family = AF_UNIX;
	// A family it does not know gives false and a log line, so false here does not mean that an
	// address was looked at.
	EXPECT_FALSE(inet_addr_is_any(&other));
	EXPECT_TRUE(log.contains("unexpected address family 1")) << log.joined();
}

TEST(inet_utils, the_eleventh_message_in_five_seconds_is_suppressed_then_reported)
{
	// Earlier messages may have used up part of a window, so the shared state is cleared by hand.
	net_ratelimit_state.begin = 0;
	net_ratelimit_state.printed = net_ratelimit_state.missed = 0;
	EXPECT_EQ(net_ratelimit_state.interval, 500);
	EXPECT_EQ(net_ratelimit_state.burst, 10);
	// The first call opens a window of 500 jiffies at 20000. 20499 is still inside it and the ten
	// messages are spent, while 20501 lies 501 after the start and opens the next.
	jiffies = 20000;
	int passed = 0;
	for (int i = 0; i < 10; i++)
		passed += net_ratelimit() ? 1 : 0;
	EXPECT_EQ(passed, 10);
	jiffies = 20499;
	EXPECT_EQ(net_ratelimit(), 0) << "the eleventh";
	// Capture starts after the suppressed call, because the count of 1 is printed when the next
	// window opens.
	KlogCapture log;
	jiffies = 20501;
	EXPECT_NE(net_ratelimit(), 0) << "a new window";
	EXPECT_TRUE(log.contains("net_ratelimit: 1 callbacks suppressed")) << log.joined();
}

#include <zelvo/skbuff.h>

namespace {

// The test's own ones'-complement arithmetic over native 16-bit words.
u32 sum_words(const void *p, size_t len)
{
	// The carries gather in the upper half and are folded later. The length must be even, as two
	// bytes are read at a time, and memcpy allows for any alignment.
	u32 s = 0;
	for (size_t i = 0; i < len; i += 2) {
		u16 w;
		memcpy(&w, (const u8 *)p + i, 2);
		s += w;
	}
	return s;
}
u16 fold(u32 s)
{
	// One pass may not be enough: 0x1ffff becomes 0xffff + 1 = 0x10000, which still has a carry,
	// and then 1.
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}
// Equal as ones'-complement values: 0 and 0xffff are both zero.
bool same(u32 a, u32 b) { return fold(a) % 0xffff == fold(b) % 0xffff; }

// A transport segment under a pseudo-header: the checksum field at byte 6
// of the segment, the changed address either outside the summed data (IPv4)
// or at its start (IPv6, whose summed data begins at the network header).
struct segment {
	// The 24 bytes of the segment follow 16 bytes kept for an IPv6 address. In the IPv4 kinds the
	// segment starts at byte 0 and the last 16 bytes are not summed.
	alignas(4) u8 data[16 + 24];
	// These words stand for the part of the pseudo-header that no replacement changes.
	u32 pseudo_rest[2];
	bool address_inside;
	u8 *l4() { return address_inside ? data + 16 : data; }
	size_t l4_len() { return 24; }
	__sum16 *field() { return (__sum16 *)(l4() + 6); }
	// The address words the pseudo-header holds.
	u8 address[16];
	size_t addr_len;

	u32 pseudo_sum() { return sum_words(address, addr_len) + sum_words(pseudo_rest, sizeof(pseudo_rest)); }
	u32 l4_sum_without_field()
	{
		// The field must count as zero while its own checksum is worked out, so it is saved and
		// put back afterwards.
		__sum16 saved = *field();
		*field() = 0;
		u32 s = sum_words(l4(), l4_len());
		*field() = saved;
		return s;
	}
	u16 full_field() { return (u16)~fold(pseudo_sum() + l4_sum_without_field()); }
	// This is what a complete sum held by the buffer covers: the segment, and for IPv6 the address
	// ahead of it. The pseudo-header is not part of it.
	u32 covered_sum() { return sum_words(address_inside ? data : l4(), address_inside ? sizeof(data) : l4_len()); }
	void set_address(const u8 *a)
	{
		// The pseudo-header's copy and the one inside the data must change together, or the sums
		// made afresh would disagree with each other.
		memcpy(address, a, addr_len);
		if (address_inside)
			memcpy(data, a, addr_len);
	}
};

} // namespace

TEST(inet_utils, checksum_replacement_matches_a_sum_made_afresh)
{
	// The fixed seed gives the same packets in every run, so a failure can be repeated.
	std::mt19937 rng(1148);
	auto random_bytes = [&](u8 *p, size_t n) {
		for (size_t i = 0; i < n; i++)
			p[i] = (u8)rng();
	};
	struct sk_buff skb = {};
	for (int round = 0; round < 200; round++)
		for (int state : {CSUM_NONE, CSUM_COMPLETE, CSUM_PARTIAL})
			for (int kind = 0; kind < 4; kind++) {
				// 0: IPv4 address by 4 bytes, 1: ports inside the segment, 2: IPv6 address by 16,
				// 3: an IPv4 address by its difference.
				segment s;
				random_bytes(s.data, sizeof(s.data));
				random_bytes((u8 *)s.pseudo_rest, sizeof(s.pseudo_rest));
				s.address_inside = kind == 2;
				s.addr_len = kind == 2 ? 16 : 4;
				u8 old_addr[16], new_addr[16];
				random_bytes(old_addr, sizeof(old_addr));
				random_bytes(new_addr, sizeof(new_addr));
				s.set_address(old_addr);
				// With a partial checksum the field starts as the folded pseudo-header sum, not
				// complemented. In the other states it holds the finished checksum over
				// pseudo-header and segment.
				skb.ip_summed = (u8)state;
				*s.field() = state == CSUM_PARTIAL ? (__sum16)fold(s.pseudo_sum()) : s.full_field();
				skb.csum = s.covered_sum();
				u16 partial_before = *s.field();
				std::string what = "state " + std::to_string(state) + " kind " + std::to_string(kind);

				// Ports are not in the pseudo-header, hence the false argument. A partial field
				// holds the pseudo-header sum alone and so must not change here. The new ports are
				// written into the segment first, since the replacement is given just the field
				// and the two values.
				if (kind == 1) {
					__be32 from, to;
					memcpy(&from, s.l4(), 4);
					random_bytes((u8 *)&to, 4);
					memcpy(s.l4(), &to, 4);
					inet_proto_csum_replace4(s.field(), &skb, from, to, false);
					if (state == CSUM_PARTIAL)
						EXPECT_EQ(*s.field(), partial_before) << what << ": left to the device";
					else
						EXPECT_TRUE(same(*s.field(), s.full_field())) << what;
					if (state == CSUM_COMPLETE)
						EXPECT_TRUE(same(skb.csum, s.covered_sum())) << what;
					continue;
				}
				// Kind 3 passes a difference instead of two addresses: in ones'-complement
				// arithmetic the complement of the old value plus the new one is new minus old.
				__be32 from4, to4;
				memcpy(&from4, old_addr, 4);
				memcpy(&to4, new_addr, 4);
				s.set_address(new_addr);
				if (kind == 0)
					inet_proto_csum_replace4(s.field(), &skb, from4, to4, true);
				else if (kind == 2)
					inet_proto_csum_replace16(s.field(), &skb, (const __be32 *)old_addr, (const __be32 *)new_addr,
								  true);
				else
					inet_proto_csum_replace_by_diff(s.field(), &skb, fold(~from4) + fold(to4), true, false);
				// An address is part of the pseudo-header, so here even a partial field has to
				// follow the change, unlike with the ports.
				if (state == CSUM_PARTIAL)
					EXPECT_TRUE(same(*s.field(), fold(s.pseudo_sum()))) << what << ": the pseudo-header sum";
				else
					EXPECT_TRUE(same(*s.field(), s.full_field())) << what;
				// For an IPv4 address just the field changes inside the covered bytes, so the
				// buffer's sum must move with it. For IPv6 the address is covered too, and its
				// change and the field's cancel out.
				if (state == CSUM_COMPLETE)
					EXPECT_TRUE(same(skb.csum, s.covered_sum())) << what << ": the buffer's own sum";
			}
}

TEST(inet_utils, checksum_by_difference_for_ipv6_leaves_the_complete_sum)
{
	struct sk_buff skb = {};
	skb.ip_summed = CSUM_COMPLETE;
	skb.csum = 0x12345678;
	__sum16 field = 0x4321;
	// The last argument marks IPv6: the address lies inside the covered bytes, so the field
	// changes but the buffer's sum must stay.
	inet_proto_csum_replace_by_diff(&field, &skb, 0x00010002, true, true);
	EXPECT_EQ(skb.csum, 0x12345678u);
	EXPECT_NE(field, 0x4321);
	skb.ip_summed = CSUM_PARTIAL;
	// The call above changed the field, so it is set again before the partial case.
	field = 0x4321;
	inet_proto_csum_replace_by_diff(&field, &skb, 0x00010002, false, false);
	EXPECT_EQ(field, 0x4321) << "partial without the pseudo-header: nothing to change";
}
