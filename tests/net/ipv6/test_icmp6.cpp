// ICMPv6: errors with their sending rules, the two rate limits, source
// choice and quoting; reception with checksum, echo answers, error
// hand-over to the quoted protocol and the error-number table; tunnel
// errors turned into ICMPv6.
#include "ip6_dgram_env.h"
#include <net/protocol.h>
#include <net/icmp.h>
#include <net/ip6_route.h>
#include <net/drop_reasons.h>
#include <zelvo/rcupdate.h>
#include <uapi/errno.h>

using namespace ip6t;

namespace {
// Reasons of the buffers freed as real drops, in order; ordinary consumption is left out by the
// wrapper below.
std::vector<enum skb_drop_reason> drops;
int ping_errs;
// Holds the latest call's value and is not reset by SetUp, so it means something only once
// ping_errs shows a call.
u32 ping_err_info;
} // namespace

// With the linker's symbol wrapping, calls to the mangled name land here instead. The name encodes
// the parameter types, so a changed signature needs a new name. The frame is copied into sent, the
// buffer is freed as real output would consume it, and 0 reports success.
extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	sent.push_back(take(skb));
	kfree_skb(skb);
	return 0;
}
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);
// Notes the reason and then always calls the real function, so buffers are still freed.
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	if (skb && r != DROP_REASON_CONSUMED)
		drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}
// Stands in for the real handler completely; it counts the call and keeps the reported MTU.
extern "C" void __wrap__Z8ping_errP7sk_buffij(struct sk_buff *, int, u32 info)
{
	ping_errs++;
	ping_err_info = info;
}

namespace {

// PEER shares a's /64 with LOCAL, while FAR_B lies in the /64 reached through b.
const char *const LOCAL = "2001:db8:1::1", *const PEER = "2001:db8:1::2", *const FAR_B = "2001:db8:2::9";

// Drives both directions: recv() feeds the receive path and error_about() the sending path, while
// the wrappers above collect the results in sent, drops and ping_errs.
struct icmp6_test : dgram_env {
	void SetUp() override
	{
		dgram_env::SetUp();
		// Cleared after the base set-up, so that nothing dropped there counts towards a test.
		drops.clear();
		ping_errs = 0;
	}
	// icmpv6_rcv takes over the buffer; a caller must not touch or free it afterwards.
	int recv(struct sk_buff *skb)
	{
		rcu_read_lock();
		int r = icmpv6_rcv(skb);
		rcu_read_unlock();
		return r;
	}
	/* icmp6_send about a received packet, which stays ours. */
	void error_about(const std::string &pkt, struct net_device *dev, u8 type, u8 code, u32 info = 0,
			 u8 pkt_type = PKT_TYPE_HOST, const struct in6_addr *force = nullptr)
	{
		struct sk_buff *skb = rx(pkt, dev, 40, pkt_type);
		rcu_read_lock();
		icmp6_send(skb, type, code, info, force, IP6CB(skb));
		rcu_read_unlock();
		kfree_skb(skb);
	}
	// The fixed IPv6 header takes 40 bytes, so the ICMPv6 type is at 40, the code at 41, the
	// checksum at 42 and the 32-bit rest of the header at 44.
	static u8 type_of(const frame &f) { return (u8)f.bytes[40]; }
	static u32 rest_of(const frame &f) { return get_unaligned_be32(f.bytes.data() + 44); }
	// In the IPv6 header the source fills bytes 8 to 23 and the destination bytes 24 to 39.
	static std::string src_of(const frame &f) { return f.bytes.substr(8, 16); }
	static std::string dst_of(const frame &f) { return f.bytes.substr(24, 16); }
};

TEST_F(icmp6_test, echo_reply_mirrors_identifier_sequence_and_data)
{
	// Multiplying by 13, an odd number, repeats only after 256 bytes, so a shifted or wrongly
	// joined copy of the data would show.
	std::string data(1000, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 13);
	// Counters are compared with a snapshot because they may not start at zero.
	unsigned long in_echo = in_type(128), out_reply = out_type(129), msgs = icmp6c(icmpv6_mib::OutMsgs);
	// The addresses are given twice because the ICMPv6 checksum covers them too; both calls must
	// name the same pair or the message fails its checksum.
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 128, 0, 0x12340007, data)), a));
	ASSERT_EQ(sent.size(), 1u);
	const frame &f = sent[0];
	ASSERT_EQ(f.bytes.size(), 40u + 1008u);
	EXPECT_EQ(f.ifindex, a->ifindex);
	EXPECT_EQ(type_of(f), 129);
	EXPECT_EQ(rest_of(f), 0x12340007u) << "identifier and sequence kept";
	EXPECT_EQ(f.bytes.substr(48), data);
	EXPECT_EQ(src_of(f), addr_bytes(LOCAL));
	EXPECT_EQ(dst_of(f), addr_bytes(PEER));
	EXPECT_EQ((u8)f.bytes[6], 58);
	// Payload length is written by local output, which the capture stands in for.
	std::string whole = f.bytes;
	put_unaligned_be16(1008, whole.data() + 4);
	EXPECT_TRUE(icmp6_sum_ok(whole));
	EXPECT_EQ(in_type(128), in_echo + 1);
	EXPECT_EQ(out_type(129), out_reply + 1);
	EXPECT_EQ(icmp6c(icmpv6_mib::OutMsgs), msgs + 1);
}

TEST_F(icmp6_test, bad_checksum_is_counted_and_not_answered)
{
	unsigned long csum = icmp6c(icmpv6_mib::InCsumErrors), errs = icmp6c(icmpv6_mib::InErrors);
	// The final false asks for a wrong checksum; the rest is an ordinary echo request that would
	// be answered.
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 128, 0, 1, "abcd", false)), a));
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(icmp6c(icmpv6_mib::InCsumErrors), csum + 1);
	EXPECT_EQ(icmp6c(icmpv6_mib::InErrors), errs + 1);
	ASSERT_EQ(drops.size(), 1u);
	EXPECT_EQ(drops[0], DROP_REASON_ICMP_CSUM);
}

TEST_F(icmp6_test, echo_ignore_settings)
{
	const char *all_nodes = "ff02::1";
	net->ipv6.sysctl.icmpv6_echo_ignore_multicast = 1;
	recv(rx(packet(PEER, all_nodes, 58, icmp6(PEER, all_nodes, 128, 0, 1, "x")), a));
	EXPECT_TRUE(sent.empty()) << "multicast ping ignored";
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 128, 0, 1, "x")), a));
	EXPECT_EQ(sent.size(), 1u) << "unicast ping still answered";
	// Switching the setting off and repeating the ping shows that the silence came from the
	// setting and not from the group address.
	net->ipv6.sysctl.icmpv6_echo_ignore_multicast = 0;
	sent.clear();
	recv(rx(packet(PEER, all_nodes, 58, icmp6(PEER, all_nodes, 128, 0, 1, "x")), a));
	EXPECT_EQ(sent.size(), 1u);
	sent.clear();
	drops.clear();
	net->ipv6.sysctl.icmpv6_echo_ignore_all = 1;
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 128, 0, 1, "x")), a));
	EXPECT_TRUE(sent.empty());
	ASSERT_FALSE(drops.empty());
	EXPECT_EQ(drops.back(), DROP_REASON_NOT_SPECIFIED);
}

// The quoted protocol's error handler sees what a UDP socket would report.
struct quoted_err {
	// What the handler below saw. It only adds to calls, so each case resets the whole struct
	// first.
	int calls, offset, err, fatal;
	u8 type, code;
} qerr;
int test_udp_rcv(struct sk_buff *skb)
{
	// A receive handler owns its buffer, so even this stub has to free it.
	kfree_skb(skb);
	return 0;
}
// Registered in place of UDP's error handler. The offset counts from the start of the quoted IPv6
// header, and the error number is converted the way a socket would get it.
int test_udp_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32)
{
	qerr.calls++;
	qerr.offset = offset;
	qerr.type = type;
	qerr.code = code;
	qerr.fatal = icmpv6_err_convert(type, code, &qerr.err);
	// The handler reads the quoted UDP header where it was told it is.
	EXPECT_EQ(get_unaligned_be16(skb->data + offset + 2), 7777);
	return 0;
}
const struct inet6_protocol test_udp_proto = {test_udp_rcv, test_udp_err, INET6_PROTO_FINAL};

TEST_F(icmp6_test, unreachable_port_reaches_the_quoted_protocol)
{
	// The slot for protocol 17 is emptied first so the test's handler can take it; the previous
	// owner is put back at the end.
	const struct inet6_protocol *was = inet6_protos[17];
	if (was)
		ASSERT_EQ(inet6_del_protocol(was, 17), 0);
	ASSERT_EQ(inet6_add_protocol(&test_udp_proto, 17), 0);
	qerr = {};
	// The quoted packet is one this host sent, so its source is LOCAL and its destination PEER,
	// the reverse of the message around it.
	std::string quoted = packet(LOCAL, PEER, 17, udp(20));
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 1, 4, 0, quoted)), a));
	EXPECT_EQ(qerr.calls, 1);
	// Exactly the fixed IPv6 header, with no extension header in between.
	EXPECT_EQ(qerr.offset, 40);
	EXPECT_EQ(qerr.err, ECONNREFUSED);
	EXPECT_EQ(qerr.fatal, 1);
	EXPECT_TRUE(drops.empty());

	// Behind a destination-options header the offset moves past it.
	qerr = {};
	// Byte 1 stays 0, which means a header of 8 bytes. The PadN option is 2 bytes of type and
	// length plus 4 of data, filling bytes 2 to 7, so UDP starts at 40 + 8 = 48.
	std::string dopt(8, '\0');
	dopt[0] = 17;
	dopt[2] = 1; // PadN over the rest
	dopt[3] = 4;
	quoted = packet(LOCAL, PEER, 60, dopt + udp(20));
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 1, 4, 0, quoted)), a));
	EXPECT_EQ(qerr.calls, 1);
	EXPECT_EQ(qerr.offset, 48);

	// A chain whose next header is missing is dropped and counted.
	qerr = {};
	drops.clear();
	unsigned long errs = icmp6c(icmpv6_mib::InErrors);
	// A hop-by-hop header at 40 to 47 that announces another header at 48, where the quoted packet
	// already ends.
	std::string bad(8, '\0');
	bad[0] = 60; // destination options follow, but the packet ends
	quoted = packet(LOCAL, PEER, 0, bad);
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 1, 4, 0, quoted)), a));
	EXPECT_EQ(qerr.calls, 0);
	EXPECT_EQ(icmp6c(icmpv6_mib::InErrors), errs + 1);
	ASSERT_EQ(drops.size(), 1u);
	EXPECT_EQ(drops[0], DROP_REASON_IPV6_BAD_EXTHDR);

	ASSERT_EQ(inet6_del_protocol(&test_udp_proto, 17), 0);
	if (was)
		ASSERT_EQ(inet6_add_protocol(was, 17), 0);
}

TEST_F(icmp6_test, too_big_about_an_echo_lowers_the_path_mtu_and_tells_ping)
{
	// The quoted packet is an echo request, so the error belongs to ping. It is 40 + 8 + 1400 =
	// 1448 bytes, larger than the reported 1300, and 1300 is above the IPv6 minimum of 1280.
	std::string quoted = packet(LOCAL, FAR_B, 58, icmp6(LOCAL, FAR_B, 128, 0, 0x00010001, std::string(1400, 'p')));
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 2, 0, 1300, quoted)), a));
	EXPECT_EQ(ping_errs, 1);
	EXPECT_EQ(ping_err_info, 1300u);
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr(FAR_B);
	fl6.saddr = kfib6_addr(LOCAL);
	// A fresh lookup for the same pair of addresses has to find the lowered MTU, not just the
	// route used while the error was handled. The reference it returns is released below.
	struct rt6_info *rt = ip6_route_output_flags(net, nullptr, &fl6, 0);
	EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1300u);
	dst_release(&rt->dst);
}

TEST_F(icmp6_test, unassigned_informational_type_is_counted_and_released)
{
	// Types from 128 up are informational, so an unknown one is let go without an answer and
	// without a recorded drop reason.
	unsigned long t200 = in_type(200), msgs = icmp6c(icmpv6_mib::InMsgs);
	recv(rx(packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 200, 0, 0, "zz")), a));
	EXPECT_EQ(in_type(200), t200 + 1);
	EXPECT_EQ(icmp6c(icmpv6_mib::InMsgs), msgs + 1);
	EXPECT_TRUE(drops.empty());
	EXPECT_TRUE(sent.empty());
}

TEST(icmp6_convert, error_numbers_over_all_types_and_codes)
{
	// The second number is the return value, 1 for an error that is fatal to a connection. Code 7
	// lies past the known unreachable codes and gives a fatal EPROTO, while types 0 and 128, which
	// are not errors, give EPROTO with 0.
	struct row {
		u8 type, code;
		int err, fatal;
	} rows[] = {
		{1, 0, ENETUNREACH, 0}, {1, 1, EACCES, 1},	{1, 2, EHOSTUNREACH, 0}, {1, 3, EHOSTUNREACH, 0},
		{1, 4, ECONNREFUSED, 1}, {1, 5, EACCES, 1},	{1, 6, EACCES, 1},	 {1, 7, EPROTO, 1},
		{2, 0, EMSGSIZE, 0},	 {3, 0, EHOSTUNREACH, 0}, {3, 1, EHOSTUNREACH, 0}, {4, 2, EPROTO, 1},
		{128, 0, EPROTO, 0},	 {0, 0, EPROTO, 0},
	};
	for (const row &r : rows) {
		// No row expects 0, so a conversion that left err unwritten would fail.
		int err = 0;
		EXPECT_EQ(icmpv6_err_convert(r.type, r.code, &err), r.fatal) << (int)r.type << "/" << (int)r.code;
		EXPECT_EQ(err, r.err) << (int)r.type << "/" << (int)r.code;
	}
}

/* ---- Sending ---- */

TEST_F(icmp6_test, multicast_destinations_get_only_too_big_and_unknown_option_errors)
{
	// Protocol 253 keeps the packet from being ICMPv6, so the rule against errors about errors
	// plays no part here.
	std::string mc = packet(PEER, "ff02::1", 253, std::string(16, 'm'));
	// 6 is the offset of the next-header field in the IPv6 header.
	error_about(mc, a, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, 6);
	EXPECT_TRUE(sent.empty());
	// Allowed for a group address because path MTU discovery has to work for multicast too.
	error_about(mc, a, ICMPV6_PKT_TOOBIG, 0, 1280);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(type_of(sent[0]), 2);
	EXPECT_EQ(src_of(sent[0]), addr_bytes(LOCAL)) << "never from the group address";
	// An unknown option answers multicast only when its type's top bits are 10.
	for (u8 opt : {0x80, 0x00}) {
		sent.clear();
		// An 8-byte hop-by-hop header with nothing after it (59), holding one option with 4 bytes
		// of data.
		std::string hbh(8, '\0');
		hbh[0] = 59;
		hbh[2] = (char)opt;
		hbh[3] = 4;
		// 42 points at the option's type: 40 bytes of IPv6 header and 2 into the extension header.
		// 0x80 has the top bits 10 and is answered; 0x00 asks for the option to be skipped and is
		// not.
		error_about(packet(PEER, "ff02::1", 0, hbh), a, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, 42);
		EXPECT_EQ(sent.size(), opt == 0x80 ? 1u : 0u) << (int)opt;
	}
	// Nor is anything sent about a frame for another host.
	sent.clear();
	error_about(packet(PEER, LOCAL, 253, "x"), a, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, 6, PKT_TYPE_OTHERHOST);
	EXPECT_TRUE(sent.empty());
}

TEST_F(icmp6_test, never_an_error_about_an_error_nor_to_unusable_sources)
{
	// Type 1 is below 128 and so an error itself; the echo reply further down is type 129 and may
	// be reported on.
	std::string unreach = packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 1, 0, 0, std::string(48, 'q')));
	error_about(unreach, a, ICMPV6_TIME_EXCEED, 0);
	EXPECT_TRUE(sent.empty());
	std::string reply = packet(PEER, LOCAL, 58, icmp6(PEER, LOCAL, 129, 0, 0, std::string(48, 'q')));
	error_about(reply, a, ICMPV6_PKT_TOOBIG, 0, 1280);
	EXPECT_EQ(sent.size(), 1u) << "informational messages may be answered";
	sent.clear();
	// Neither the unspecified address nor a group can be the destination of an error.
	for (const char *src : {"::", "ff02::5"}) {
		error_about(packet(src, LOCAL, 253, "x"), a, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, 6);
		EXPECT_TRUE(sent.empty()) << src;
	}
}

TEST_F(icmp6_test, quote_stops_at_a_minimum_mtu_message)
{
	// 40 bytes of IPv6 header, 8 of UDP and 1452 of data make 1500.
	std::string big = packet(PEER, LOCAL, 17, udp(1452));
	ASSERT_EQ(big.size(), 1500u);
	error_about(big, a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	ASSERT_EQ(sent.size(), 1u);
	// The minimum MTU of 1280 less 40 for the IPv6 header and 8 for the ICMPv6 header leaves 1232
	// bytes of quote.
	ASSERT_EQ(sent[0].bytes.size(), 1280u);
	EXPECT_EQ(sent[0].bytes.substr(48), big.substr(0, 1232));
	EXPECT_EQ(dst_of(sent[0]), addr_bytes(PEER));
	EXPECT_EQ(src_of(sent[0]), addr_bytes(LOCAL)) << "the packet's own destination, an address of ours";
}

TEST_F(icmp6_test, source_is_chosen_on_the_arrival_interface_unless_the_route_names_one)
{
	// Not addressed to us: the source is the arrival interface's, not the outgoing route's.
	error_about(packet("2001:db8:2::5", "2001:db8:9::9", 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(src_of(sent[0]), addr_bytes(LOCAL));
	// The error leaves through b, the way back to 2001:db8:2::5, although its source belongs to a.
	EXPECT_EQ(sent[0].ifindex, b->ifindex);

	// A route with a preferred source gives that one instead.
	sent.clear();
	struct fib6_route_request cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = 1024;
	cfg.dst = kfib6_addr("2001:db8:7::");
	cfg.dst_len = 64;
	cfg.ifindex = b->ifindex;
	cfg.flags = RTF_UP;
	// LOCAL is a's address, and the packet below arrives on b. Choosing by arrival interface would
	// give 2001:db8:2::1, so LOCAL can only come from the route.
	cfg.prefsrc = kfib6_addr(LOCAL);
	cfg.request_info.nl_net = net;
	ASSERT_EQ(ip6_route_add(&cfg, GFP_KERNEL, &ack), 0);
	error_about(packet("2001:db8:7::5", "2001:db8:9::9", 17, udp(4)), b, ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(src_of(sent[0]), addr_bytes(LOCAL));
	// Without it the arrival interface's own address is used.
	sent.clear();
	error_about(packet("2001:db8:2::5", "2001:db8:9::9", 17, udp(4)), b, ICMPV6_DEST_UNREACH, ICMPV6_NOROUTE);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(src_of(sent[0]), addr_bytes("2001:db8:2::1"));
}

TEST_F(icmp6_test, per_destination_limit_costs_by_prefix_length)
{
	ratemask(true);
	net->ipv6.sysctl.icmpv6_time = 100;
	// With its own /128 route this host is charged the full 100 jiffies for each error; its
	// neighbour ::78 is still covered by the /64 and is charged 100 / 4 = 25.
	ASSERT_EQ(add_route_to("2001:db8:1::77", 128), 0);
	const char *host = "2001:db8:1::77", *subnet = "2001:db8:1::78";
	unsigned long limited = icmp6c(icmpv6_mib::OutRateLimitHost);
	for (const char *src : {host, subnet})
		for (int i = 0; i < 10; i++)
			error_about(packet(src, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	EXPECT_EQ(sent.size(), 12u) << "a burst of six to each destination";
	// Ten attempts to each of two destinations, with six let through each time, leave 2 * 4 = 8
	// refused.
	EXPECT_EQ(icmp6c(icmpv6_mib::OutRateLimitHost), limited + 8);

	// The /64 costs a quarter: 25 jiffies buy the next one there, not on the /128; 24 do not.
	sent.clear();
	ktest_tick(24);
	for (const char *src : {host, subnet})
		error_about(packet(src, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	EXPECT_TRUE(sent.empty()) << "held back one jiffy before the /64's next token";
	ktest_tick(1);
	for (const char *src : {host, subnet})
		error_about(packet(src, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(dst_of(sent[0]), addr_bytes(subnet));
	sent.clear();
	ktest_tick(100);
	// The /128 has gathered 25 + 100 = 125 jiffies of credit since its burst. One error costs 100,
	// so the first passes and the 25 left over do not pay for a second.
	for (int i = 0; i < 3; i++)
		error_about(packet(host, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	EXPECT_EQ(sent.size(), 1u) << "one per second on the /128";

	// Packet too big is outside the mask: never limited.
	sent.clear();
	for (int i = 0; i < 10; i++)
		error_about(packet(host, LOCAL, 17, udp(4)), a, ICMPV6_PKT_TOOBIG, 0, 1280);
	EXPECT_EQ(sent.size(), 10u);
}

TEST_F(icmp6_test, global_bucket_limits_and_loopback_skips_it)
{
	ratemask(true);
	// Asking does not spend a token, so each round also consumes one, until the bucket is empty
	// and the next error is refused by it.
	while (icmp_global_allow())
		icmp_global_consume();
	// The refusal of an ICMPv6 error is read from the IPv4 ICMP counters.
	unsigned long global = snmp_read(&net->ipv4.mib.icmp[(int)icmp_mib::OutRateLimitGlobal]);
	error_about(packet(PEER, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(snmp_read(&net->ipv4.mib.icmp[(int)icmp_mib::OutRateLimitGlobal]), global + 1);
	// What arrives through the loopback device is this host talking to itself.
	for (int i = 0; i < 10; i++)
		error_about(packet(PEER, LOCAL, 17, udp(4)), net->loopback, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	// The test does not advance the clock after the drain, so these passed without a refilled
	// bucket.
	EXPECT_EQ(sent.size(), 10u);
}

TEST_F(icmp6_test, anycast_destinations_need_the_setting)
{
	// The subnet-router anycast address of the /64 is the prefix route's own key.
	const char *anycast = "2001:db8:1::";
	// The anycast address is the packet's source, which makes it the destination of the error.
	error_about(packet(anycast, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	EXPECT_TRUE(sent.empty());
	net->ipv6.sysctl.icmpv6_error_anycast_as_unicast = 1;
	error_about(packet(anycast, LOCAL, 17, udp(4)), a, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH);
	EXPECT_EQ(sent.size(), 1u);
}

TEST_F(icmp6_test, echo_ignore_anycast_silences_pings_to_an_anycast_address)
{
	const char *anycast = "2001:db8:1::";
	// The round with 0 comes first and shows that such a ping is answered when the setting is off.
	for (u8 ignore : {0, 1}) {
		net->ipv6.sysctl.icmpv6_echo_ignore_anycast = ignore;
		sent.clear();
		struct sk_buff *skb = rx(packet(PEER, anycast, 58, icmp6(PEER, anycast, 128, 0, 1, "x")), a);
		// Routed as received: the prefix route names the destination as its own key.
		ip6_route_input(skb);
		// The anycast check rests on the attached route; without one, the round with the setting
		// on would prove nothing.
		ASSERT_TRUE(skb_dst(skb));
		recv(skb);
		EXPECT_EQ(sent.size(), ignore ? 0u : 1u) << (int)ignore;
	}
	net->ipv6.sysctl.icmpv6_echo_ignore_anycast = 0;
}

TEST_F(icmp6_test, tunnel_errors_carry_the_extension_length_only_when_well_formed)
{
	// A usable length is at least 128 and a multiple of 8. 100 is neither and yields 0; 136 is
	// carried as 136 / 8 = 17 in the top byte of the header's last word.
	for (unsigned int data_len : {100u, 136u}) {
		sent.clear();
		std::string inner = packet(FAR_B, "2001:db8:5::5", 17, udp(200));
		// A bare IPv4 header: 0x45 is version 4 with five words, or 20 bytes, protocol 41 is IPv6
		// inside IPv4, and the source address sits at byte 12.
		std::string outer(20, '\0');
		outer[0] = 0x45;
		outer[9] = 41;
		const u8 v4src[4] = {192, 0, 2, 7};
		memcpy(outer.data() + 12, v4src, 4);
		struct sk_buff *skb = rx(outer + inner, a, 0);
		rcu_read_lock();
		// 20 is the outer header to step over and 3 the IPv4 type for destination unreachable. The
		// buffer stays the caller's and is freed below.
		EXPECT_EQ(ip6_err_gen_icmpv6_unreach(skb, 20, 3, data_len), 0);
		rcu_read_unlock();
		kfree_skb(skb);
		ASSERT_EQ(sent.size(), 1u) << data_len;
		EXPECT_EQ(type_of(sent[0]), ICMPV6_DEST_UNREACH);
		EXPECT_EQ((u8)sent[0].bytes[41], ICMPV6_ADDR_UNREACH);
		EXPECT_EQ(rest_of(sent[0]), data_len == 136 ? 17u << 24 : 0u) << data_len;
		EXPECT_EQ(src_of(sent[0]), addr_bytes("::ffff:c000:207"));
		EXPECT_EQ(dst_of(sent[0]), addr_bytes(FAR_B));
		// The inner packet is quoted from its own header on.
		EXPECT_EQ(sent[0].bytes.substr(48, 40), inner.substr(0, 40));
	}
}

TEST_F(icmp6_test, flow_init_fills_only_the_message_fields)
{
	struct flowi6 fl6;
	// Filled with a pattern so that the zero mark and flow label checked below prove that the call
	// clears what it is not given.
	memset(&fl6, 0xa5, sizeof(fl6));
	struct in6_addr s = kfib6_addr(LOCAL), d = kfib6_addr(PEER);
	icmpv6_flow_init(nullptr, &fl6, 135, &s, &d, 7);
	EXPECT_TRUE(ipv6_addr_same(&fl6.saddr, &s));
	EXPECT_TRUE(ipv6_addr_same(&fl6.daddr, &d));
	EXPECT_EQ(fl6.common.proto, 58);
	EXPECT_EQ(fl6.common.oif, 7);
	EXPECT_EQ(fl6_icmp_type(&fl6), 135);
	EXPECT_EQ(fl6.common.mark, 0u);
	EXPECT_EQ(fl6.flowlabel, 0u);
}

} // namespace
