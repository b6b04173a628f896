// IPv4 options: the compiler over received and user bytes (one table of
// byte vectors with the result, the faulty byte and the rewritten bytes),
// the parameter problem a received packet's failure sends, user options
// with padding, build, echo, undo, fragment reduction, forwarding and
// source routes on receive.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kipv4.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

namespace {

// One call per icmp_send request, with info already turned to host order so tests compare it with
// plain shifts such as 22 << 24. The opt pointer is kept as given, with no copy of its bytes, so
// it serves for identity checks rather than for reading options later.
struct icmp_call {
	int type, code;
	u32 info;
	const struct ip_options *opt;
};
std::vector<icmp_call> icmp_sent;

} // namespace

// ICMP sends nothing yet; the test sees what the IP layer asked of it.
extern "C" void __wrap__Z11__icmp_sendP7sk_buffiijPK10ip_options(struct sk_buff *skb, int type, int code, __be32 info,
								   const struct ip_options *opt)
{
	icmp_sent.push_back({type, code, ntohl(info), opt});
}

namespace {

using bytes = std::vector<u8>;

// The octets are joined in host order, then swapped once by htonl, so in memory the first octet
// comes first on either endianness.
constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
const __be32 SADDR = addr(198, 51, 100, 7);
const __be32 DADDR = addr(192, 0, 2, 9);

// Reads the address straight from memory. As the value is in network order, the four bytes come
// out as they lie in an option slot.
bytes addr_bytes(__be32 a)
{
	const u8 *p = (const u8 *)&a;
	return bytes(p, p + 4);
}

// Tests share this fixture's clock, its two routes and its list of packets. A packet made by
// packet() is owned by skbs and freed in TearDown, while the routes are plain members and so
// outlive the packets that point to them.
struct options_test : ::testing::Test {
	std::vector<struct sk_buff *> skbs;
	struct ipv4_route local_rt = {};
	struct ipv4_route output_rt = {};

	static void SetUpTestSuite()
	{
		// Keeps the allocator set-up and the creation of the local table to one run if the suite
		// is set up again in the same process. The clock below is set again on each set-up.
		static bool booted;
		// Credentials for the capability cases, then the namespaces.
		ktest_process_boot();
		ktest_namespace_boot();
		if (!booted) {
			skb_init();
			// The local table, as start-up leaves it: empty, so no address is one of ours.
			fib_trie_init();
			ASSERT_TRUE(fib_new_table(&init_net, RT_TABLE_LOCAL));
		}
		booted = true;
		// A day and a second and a half into the epoch: written times are never 0.
		struct timespec64 ts = {86400 + 1, 500000000};
		ASSERT_EQ(do_settimeofday64(&ts), 0);
	}
	void SetUp() override
	{
		// The list is global to the process, so calls left by an earlier test would upset the
		// counts here.
		icmp_sent.clear();
		// The two routes decide which address is recorded as ours: with this local input route the
		// expected bytes hold DADDR, and with output_rt, whose rt_is_input stays 0, they hold
		// SADDR.
		local_rt.rt_flags = IPV4_RT_LOCAL;
		local_rt.rt_type = RTN_LOCAL;
		local_rt.rt_is_input = 1;
		output_rt.rt_type = RTN_UNICAST;
	}
	void TearDown() override
	{
		for (auto *skb : skbs)
			kfree_skb(skb);
	}

	// A received packet from saddr to DADDR whose header carries opts (a multiple of 4), with rt attached.
	struct sk_buff *packet(const bytes &opts, struct ipv4_route *rt = nullptr, __be32 saddr = SADDR)
	{
		// The size must be a multiple of 4 because the header length counts 4-byte words; callers
		// pad with no-op bytes of value 1.
		struct sk_buff *skb = ktest_ipv4_packet(opts.data(), (unsigned int)opts.size(), saddr, DADDR, rt);
		EXPECT_NE(skb, nullptr);
		skbs.push_back(skb);
		return skb;
	}
	// Takes the length from the control block rather than from the header, and starts after the
	// fixed 20 bytes. Index 0 of the result is therefore header offset 20.
	static bytes header_options(const struct sk_buff *skb)
	{
		const u8 *p = skb_network_header(skb) + sizeof(struct ipv4_header);
		return bytes(p, p + ip_cb(skb)->opt.optlen);
	}
};

// The current time in wire order, to be spliced into expected bytes where a timestamp slot has
// been filled.
bytes timestamp_now() { return addr_bytes(inet_current_timestamp()); }

// A source-route option of the hops given, with its length and pointer.
bytes route_option(u8 len, u8 ptr, std::initializer_list<__be32> hops)
{
	// Length and pointer are taken as given and not worked out from the hops, so a caller can
	// describe a partly or fully used route. Two hops make 3 + 2 * 4 = 11 bytes; pointer 4 is then
	// a fresh route, 8 has one hop used and 12 lies past the end.
	bytes opt = {IP_OPT_LOOSE_ROUTE, len, ptr};
	for (__be32 a : hops)
		for (u8 b : addr_bytes(a))
			opt.push_back(b);
	return opt;
}

// Where compiled options found each kind.
struct positions {
	// Offsets count from the start of the IP header, so the first option byte is 20, and 0 can
	// stand for an option that was not found.
	u8 srr, rr, ts, router_alert, cipso;
};

// The table fills this by position, so the order of the fields matters. Fields left out mean
// success without flags, positions or changed bytes.
struct compile_case {
	const char *what;
	// Chooses the entry point: a bare buffer through __ip_options_compile, or a received packet
	// through ip_options_compile.
	bool from_user;
	bool privileged;
	// Read just for received packets; the user path has no packet to attach a route to.
	bool with_route;
	bytes opts;
	// 0 for success, else the offset of the faulty byte from the header start.
	int faulty;
	// The bytes afterwards (empty: unchanged); 4 bytes at time_at are the current time.
	bytes after = {};
	// An index into the option bytes, not a header offset; -1 means that no time is written.
	int time_at = -1;
	u8 flags = 0;
	positions pos = {};
};

const u8 NEEDS_ADDR = IP_OPTS_RR_NEEDS_ADDR, CHANGED = IP_OPTS_CHANGED;
const u8 TS_TIME = IP_OPTS_TS_NEEDS_TIME, TS_ADDR = IP_OPTS_TS_NEEDS_ADDR;

} // namespace

TEST_F(options_test, timestamps_count_milliseconds_of_the_day)
{
	// The clock was set to 86401.5 seconds. Taking off one whole day of 86400 leaves 1.5 seconds,
	// which is 1500 milliseconds.
	EXPECT_EQ(ntohl(inet_current_timestamp()), 1500u);
}

TEST_F(options_test, compile_checks_each_kind_byte_by_byte)
{
	// Faulty offsets are 20 plus the index of the byte, so a second timestamp after an 8-byte one
	// fails at 28. Pointers inside options count from 1: pointer 4 of a record route names index
	// 3, the first slot. In a timestamp's fourth byte the high half counts overflows and the low
	// half is the flag, so 0xE0 is 14 overflows with times only, and one more makes 0xF0.
	const compile_case cases[] = {
		{"record route, length 3 pointer 4: full, accepted unchanged", false, true, true, {7, 3, 4, 1}, 0, {}, -1,
		 0, {.rr = 20}},
		{"record route, length 6 pointer 4: its pointer byte", false, true, true, {7, 6, 4, 0, 0, 0, 1, 1}, 22},
		{"record route with room: the receiving address, pointer on", false, true, true, {7, 7, 4, 0, 0, 0, 0, 1},
		 0, {7, 7, 8, 192, 0, 2, 9, 1}, -1, NEEDS_ADDR | CHANGED, {.rr = 20}},
		{"record route without a route: only the pointer moves", false, true, false, {7, 7, 4, 0, 0, 0, 0, 1}, 0,
		 {7, 7, 8, 0, 0, 0, 0, 1}, -1, NEEDS_ADDR, {.rr = 20}},
		{"second timestamp: its type byte", false, true, false,
		 {68, 8, 5, 0, 0, 0, 0, 0, 68, 8, 5, 0, 0, 0, 0, 0}, 28},
		{"full timestamp, overflow 15: its fourth byte", false, true, false, {68, 8, 9, 0xF0, 1, 2, 3, 4}, 23},
		{"full timestamp, overflow 14 counts up to 15", false, true, false, {68, 8, 9, 0xE0, 1, 2, 3, 4}, 0,
		 {68, 8, 9, 0xF0, 1, 2, 3, 4}, -1, CHANGED, {.ts = 20}},
		{"full timestamp from a user: no count", true, true, false, {68, 8, 9, 0xE0, 1, 2, 3, 4}, 0, {}, -1, 0,
		 {.ts = 20}},
		{"times only: the time in the slot", false, true, false, {68, 8, 5, 0, 0xAA, 0xAA, 0xAA, 0xAA}, 0,
		 {68, 8, 9, 0, 0, 0, 0, 0}, 4, TS_TIME | CHANGED, {.ts = 20}},
		{"address and time with a route", false, true, true, {68, 12, 5, 1, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}, 0,
		 {68, 12, 13, 1, 192, 0, 2, 9, 0, 0, 0, 0}, 8, TS_ADDR | TS_TIME | CHANGED, {.ts = 20}},
		{"address and time without room for both: the pointer byte", false, true, true,
		 {68, 8, 5, 1, 0, 0, 0, 0}, 22},
		{"prespecified, another host's address: untouched", false, true, true,
		 {68, 12, 5, 3, 10, 0, 0, 1, 0xAA, 0xAA, 0xAA, 0xAA}, 0, {}, -1, 0, {.ts = 20}},
		{"prespecified, not a unicast address: the time after it", false, true, true,
		 {68, 12, 5, 3, 255, 255, 255, 255, 0xAA, 0xAA, 0xAA, 0xAA}, 0,
		 {68, 12, 13, 3, 255, 255, 255, 255, 0, 0, 0, 0}, 8, TS_TIME | CHANGED, {.ts = 20}},
		{"unknown timestamp flag from the wire: accepted", false, true, false, {68, 8, 5, 2, 0, 0, 0, 0}, 0, {},
		 -1, 0, {.ts = 20}},
		{"unknown timestamp flag from an unprivileged user: its flag byte", true, false, false,
		 {68, 8, 5, 2, 0, 0, 0, 0}, 23},
		{"user source route with pointer 5: its length byte", true, true, false, {131, 7, 5, 10, 0, 0, 1, 1}, 21},
		{"user source route: the first hop taken out", true, true, false,
		 {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 1}, 0, {131, 11, 4, 10, 0, 0, 2, 10, 0, 0, 2, 1}, -1, 0,
		 {.srr = 20}},
		{"strict route from the wire", false, true, false, {137, 7, 4, 10, 0, 0, 1, 1}, 0, {}, -1,
		 IP_OPTS_STRICT_ROUTE, {.srr = 20}},
		{"second source route: its type byte", false, true, false,
		 {131, 7, 4, 10, 0, 0, 1, 137, 7, 4, 10, 0, 0, 2, 1, 1}, 27},
		{"end of list: the non-zero bytes after it cleared", false, true, false, {0, 1, 7, 9}, 0, {0, 0, 0, 0}, -1,
		 CHANGED},
		{"an option longer than what remains: its type byte", false, true, false, {1, 1, 7, 9}, 22},
		{"one byte left for an option: its type byte", false, true, false, {1, 1, 1, 7}, 23},
		// The walk's own limits at their last accepted values.
		{"two bytes left: an option of length 2 fits", false, true, false, {1, 1, 0x99, 2}, 0},
		{"a record route filling exactly what remains", false, true, true, {1, 7, 3, 4}, 0, {}, -1, 0, {.rr = 21}},
		{"source route of length 3 from the wire: no hops", false, true, false, {131, 3, 4, 1}, 0, {}, -1, 0,
		 {.srr = 20}},
		{"source route of length 2: its length byte", false, true, false, {131, 2, 4, 1}, 21},
		{"user source route of one hop: the first hop taken out", true, true, false, {131, 7, 4, 10, 0, 0, 1, 1}, 0,
		 {}, -1, 0, {.srr = 20}},
		{"router alert of value 0", false, true, false, {148, 4, 0, 0}, 0, {}, -1, 0, {.router_alert = 20}},
		{"router alert of another value: not recorded", false, true, false, {148, 4, 0, 1}, 0},
		{"CIPSO from an unprivileged user: its type byte", true, false, false, {134, 8, 0, 0, 0, 1, 5, 2}, 20},
		{"CIPSO with domain 0: byte 2", false, true, false, {134, 8, 0, 0, 0, 0, 5, 2}, 22},
		{"CIPSO tag of length 0: the tag's length byte", false, true, false, {134, 8, 0, 0, 0, 1, 5, 0}, 27},
		{"CIPSO tag starting at the last byte", false, true, false, {134, 9, 0, 0, 0, 1, 5, 2, 7, 1, 1, 1}, 28},
		{"CIPSO of sound form", false, true, false, {134, 8, 0, 0, 0, 1, 5, 2}, 0, {}, -1, 0, {.cipso = 20}},
		{"unknown kind from the wire: accepted", false, true, false, {0x99, 4, 0, 0}, 0},
		{"unknown kind from a privileged user: accepted", true, true, false, {0x99, 4, 0, 0}, 0},
		{"unknown kind from an unprivileged user: its type byte", true, false, false, {0x99, 4, 0, 0}, 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The user is root in all cases; what varies is CAP_NET_RAW alone. This shows that the
		// compiler's privilege check follows the capability and not the uid.
		as_user who(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, c.privileged ? cap(CAP_NET_RAW) : 0);
		icmp_sent.clear();
		struct ip_options_buf ob = {};
		// Points at the local buffer for user cases and is moved to the packet's control block for
		// received ones, so the checks at the end serve both.
		struct ip_options *opt = &ob.opt;
		bytes got;
		int ret;
		__be32 info = 0;

		if (c.from_user) {
			// With no packet to read from, the compiler works on the bytes stored behind the
			// options struct, and optlen must be set before the call to tell it how many there
			// are.
			memcpy(ob.bytes, c.opts.data(), c.opts.size());
			opt->optlen = (u8)c.opts.size();
			// Without a packet, a failure is reported through info alone, so no ICMP message may
			// appear.
			ret = __ip_options_compile(&init_net, opt, nullptr, &info);
			got.assign(ob.bytes, ob.bytes + c.opts.size());
			EXPECT_TRUE(icmp_sent.empty());
		} else {
			struct sk_buff *skb = packet(c.opts, c.with_route ? &local_rt : nullptr);
			opt = &ip_cb(skb)->opt;
			// This entry point has no info argument. On failure the faulty offset can be seen just
			// in the ICMP request, which is why it is fetched from the captured call below.
			ret = ip_options_compile(&init_net, opt, skb);
			got = header_options(skb);
			if (ret) {
				ASSERT_EQ(icmp_sent.size(), 1u) << "a parameter problem answers the packet";
				EXPECT_EQ(icmp_sent[0].type, 12);
				EXPECT_EQ(icmp_sent[0].code, 0);
				// Put back into network order, since the shared check below swaps info again for
				// both paths.
				info = htonl(icmp_sent[0].info);
				EXPECT_EQ(icmp_sent[0].opt, opt) << "quoting the packet's own options";
			} else {
				EXPECT_TRUE(icmp_sent.empty());
			}
		}
		// Offset 22, for example, must arrive as 22 << 24, or 0x16000000. Bytes and positions are
		// not compared after a refusal, as the walk may have stopped halfway.
		if (c.faulty) {
			EXPECT_EQ(ret, -EINVAL);
			EXPECT_EQ(ntohl(info), (u32)c.faulty << 24) << "the pointer in the top byte";
			continue;
		}
		ASSERT_EQ(ret, 0);
		// An empty list stands for unchanged bytes, which saves repeating the input in the table.
		bytes want = c.after.empty() ? c.opts : c.after;
		if (c.time_at >= 0) {
			bytes now = timestamp_now();
			// The table holds zeros where a time belongs; they are replaced here, after the
			// compile has written its own.
			std::copy(now.begin(), now.end(), want.begin() + c.time_at);
		}
		EXPECT_EQ(got, want);
		// Flags are compared whole, so an extra flag fails as much as a missing one.
		EXPECT_EQ(opt->flags, c.flags);
		EXPECT_EQ(opt->srr, c.pos.srr);
		EXPECT_EQ(opt->rr, c.pos.rr);
		EXPECT_EQ(opt->ts, c.pos.ts);
		EXPECT_EQ(opt->router_alert, c.pos.router_alert);
		EXPECT_EQ(opt->cipso, c.pos.cipso);
	}
}

// One record pointer is carried through all calls: successes replace what it points to, failures
// must leave it alone, and the caller frees the last one.
TEST_F(options_test, user_options_are_padded_compiled_and_replace_the_old_record)
{
	struct ip_options_record *rec = nullptr;
	u8 rr3[] = {7, 3, 4};

	ASSERT_EQ(ip_options_get(&init_net, &rec, ukptr_kernel(rr3), 3), 0);
	ASSERT_NE(rec, nullptr);
	// Three bytes are rounded up to 4 and the gap is filled with 0, the end-of-list option, so the
	// record route itself keeps its length of 3.
	EXPECT_EQ(rec->opt.optlen, 4) << "padded to a multiple of 4";
	EXPECT_EQ(bytes(rec->opt.data, rec->opt.data + 4), (bytes{7, 3, 4, 0}));
	EXPECT_EQ(rec->opt.rr, 20);

	struct ip_options_record *kept = rec;
	// A source route set by a user must start at pointer 4. Pointer 5 makes the compiler refuse
	// it, after the bytes have already been copied in.
	u8 bad[] = {131, 7, 5, 10, 0, 0, 1};
	EXPECT_EQ(ip_options_get(&init_net, &rec, ukptr_kernel(bad), 7), -EINVAL);
	// One byte over the limit. The zero bytes would compile as an empty list, so the refusal can
	// come from the length alone.
	u8 big[IP_OPTIONS_MAX_LEN + 1] = {};
	EXPECT_EQ(ip_options_get(&init_net, &rec, ukptr_kernel(big), sizeof(big)), -EINVAL)
		<< "more than a header can carry";
	EXPECT_EQ(ip_options_get(&init_net, &rec, ukptr_kernel(big), -1), -EINVAL);
	host_user_reset();
	// The same bytes were accepted through ukptr_kernel above; what fails here is the claim that
	// their address belongs to user space.
	EXPECT_EQ(ip_options_get(&init_net, &rec, ukptr_user((void __user *)rr3), 3), -EFAULT)
		<< "a kernel address is no user buffer";
	EXPECT_EQ(rec, kept) << "failures keep the old record";

	// The good counterpart: the bytes are first placed in real user memory, then read back through
	// the user pointer.
	auto *ubuf = (u8 __user *)HOST_USER_START;
	ASSERT_EQ(_copy_to_user(ubuf, rr3, 3), 0u);
	ASSERT_EQ(ip_options_get(&init_net, &rec, ukptr_user(ubuf), 3), 0);
	EXPECT_EQ(rec->opt.optlen, 4);

	// A null pointer is fine here because there is nothing to copy. The result is still a record,
	// not a null pointer.
	ASSERT_EQ(ip_options_get(&init_net, &rec, ukptr_kernel(nullptr), 0), 0);
	EXPECT_EQ(rec->opt.optlen, 0) << "length 0: an empty record";
	kfree(rec);
}

// What a user sets comes back as it was set, and builds into a header with
// the destination last in the route and this host's address recorded.
TEST_F(options_test, user_options_undo_and_build)
{
	// The options take 11 + 7 + 12 = 30 bytes, so two end bytes pad them to 32.
	const bytes user = {131, 11, 4,  10, 0, 0, 1, 10, 0, 0, 2, // loose route via 10.0.0.1, 10.0.0.2
			    7,   7,  4,  0,  0, 0, 0,		      // record route, one slot
			    68,  12, 5,  0,  0, 0, 0, 0,  0, 0, 0, 0}; // timestamps, two slots
	struct ip_options_record *rec = nullptr;
	ASSERT_EQ(ip_options_get(&init_net, &rec, ukptr_kernel((void *)user.data()), (int)user.size()), 0);
	struct ip_options *opt = &rec->opt;
	ASSERT_EQ(opt->optlen, 32);
	// The compiler moves the first hop out of the option into first_hop, where routing finds it,
	// and shifts the rest forward. That frees the last slot for the final destination.
	EXPECT_EQ(opt->first_hop, addr(10, 0, 0, 1));
	EXPECT_EQ(opt->flags, NEEDS_ADDR | TS_TIME);
	// The record route starts at index 11 of the data and its pointer is its third byte. It has
	// moved from 4 to 8, although the address itself is not filled in until the build.
	EXPECT_EQ(opt->data[2 + 11], 8) << "record-route pointer past the slot this host fills";

	// The header is filled with no-ops so that whatever differs afterwards was written by the
	// build.
	struct sk_buff *skb = packet(bytes(32, 1), &output_rt);
	ip_options_build(skb, opt, DADDR, &output_rt);
	bytes hdr = header_options(skb);
	EXPECT_EQ(bytes(hdr.begin(), hdr.begin() + 11), (bytes{131, 11, 4, 10, 0, 0, 2, 192, 0, 2, 9}))
		<< "the destination takes the route's last slot";
	// The record route's first slot follows its three leading bytes: 11 + 3 = 14.
	EXPECT_EQ(bytes(hdr.begin() + 14, hdr.begin() + 18), addr_bytes(SADDR)) << "an output route's source";
	// The timestamp option starts at 18 and has four leading bytes, so its first time lies at 22
	// to 25.
	EXPECT_EQ(bytes(hdr.begin() + 22, hdr.begin() + 26), timestamp_now());
	EXPECT_EQ(ip_cb(skb)->opt.rr, opt->rr);

	// Works on the record after it was used for a build, so the build must leave it in a state
	// that can still be turned back.
	ip_options_undo(opt);
	bytes padded = user;
	padded.resize(32, 0);
	EXPECT_EQ(bytes(opt->data, opt->data + 32), padded) << "the user's form restored";
	kfree(rec);
}

TEST_F(options_test, echo_reverses_the_route_and_keeps_room_for_our_address)
{
	const __be32 first = addr(10, 0, 0, 1), second = addr(10, 0, 0, 2);
	// A loose route fully used: the sender, then 10.0.0.2.
	bytes route = route_option(11, 12, {first, second});
	// A no-op pads the 11-byte route to 12.
	route.push_back(1);

	struct {
		const char *what;
		__be32 sender;
		// Length of the echoed route option: 3 bytes plus 4 for each address it keeps.
		u8 len;
	} cases[] = {
		{"first hop is the sender: one address fewer", first, 7},
		{"another sender: the passed hop reversed", addr(203, 0, 113, 5), 11},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct sk_buff *skb = packet(route, nullptr, c.sender);
		// The echo reads the positions found by the compiler, so the compile has to come first.
		ASSERT_EQ(ip_options_compile(&init_net, &ip_cb(skb)->opt, skb), 0);
		// Left without initial values on purpose of the checks below: what they read must have
		// been written by the echo.
		struct ip_options_buf reply;
		ASSERT_EQ(ip_options_echo(&init_net, &reply.opt, skb, &ip_cb(skb)->opt), 0);
		EXPECT_EQ(reply.opt.first_hop, second) << "the last hop passed is the first back";
		EXPECT_EQ(reply.opt.srr, 20);
		EXPECT_EQ(bytes(reply.bytes, reply.bytes + 3), (bytes{131, c.len, 4}));
		// Rounded up to whole words: a route of 7 bytes gives 8, and one of 11 gives 12.
		EXPECT_EQ(reply.opt.optlen, (c.len + 3) & ~3);

		struct sk_buff *out = packet(bytes(reply.opt.optlen, 1), &output_rt);
		ip_options_build(out, &reply.opt, c.sender, &output_rt);
		bytes hdr = header_options(out);
		// The last slot is the final four bytes of the option: 3 to 6 in the short route, 7 to 10
		// in the long one.
		EXPECT_EQ(bytes(hdr.begin() + c.len - 4, hdr.begin() + c.len), addr_bytes(c.sender))
			<< "the reply's destination last";
		if (c.len == 11)
			EXPECT_EQ(bytes(hdr.begin() + 3, hdr.begin() + 7), addr_bytes(first));
	}

	// Router alert stays behind; record route and timestamp keep the slots the reply's sender fills.
	bytes opts = {148, 4, 0, 0, 7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 68, 20, 5, 1};
	// Completes the 20-byte timestamp option that starts at index 15; the no-op after it brings 35
	// bytes to 36.
	opts.resize(opts.size() + 16, 0);
	opts.push_back(1);
	ASSERT_EQ(opts.size(), 36u);
	struct sk_buff *skb = packet(opts, &local_rt);
	// Compiling with the local route fills one slot in both options, moving the record-route
	// pointer from 4 to 8 and the timestamp pointer from 5 to 13. The echo then moves them on to
	// 12 and 21.
	ASSERT_EQ(ip_options_compile(&init_net, &ip_cb(skb)->opt, skb), 0);
	struct ip_options_buf reply;
	ASSERT_EQ(ip_options_echo(&init_net, &reply.opt, skb, &ip_cb(skb)->opt), 0);
	EXPECT_EQ(reply.opt.router_alert, 0);
	EXPECT_EQ(reply.opt.rr, 20) << "positions in the reply's own header";
	// With the router alert gone, the 11-byte record route starts at 20 and the timestamp at 31.
	// Together they take 31 bytes, padded to 32.
	EXPECT_EQ(reply.opt.ts, 31);
	EXPECT_EQ(reply.opt.optlen, 32);
	EXPECT_EQ(reply.bytes[2], 12) << "record route: the reply's slot after ours";
	EXPECT_EQ(reply.bytes[11 + 2], 21) << "timestamp: address and time after ours";
	// The received packet also had IP_OPTS_CHANGED set by its rewrite; the exact match shows that
	// the reply does not inherit it.
	EXPECT_EQ(reply.opt.flags, NEEDS_ADDR | TS_ADDR | TS_TIME);
	EXPECT_EQ(reply.bytes[31], 0) << "padded with end bytes";

	struct ip_options_buf none;
	struct sk_buff *plain = packet({});
	EXPECT_EQ(ip_options_echo(&init_net, &none.opt, plain, &ip_cb(plain)->opt), 0);
	EXPECT_EQ(none.opt.optlen, 0);
}

// Options that are not copied must be overwritten with no-ops in place, not removed, so that the
// header length and the offsets of the copied ones stay valid.
TEST_F(options_test, fragments_keep_only_copied_options)
{
	const bytes opts = {7,   7, 4, 0,  0, 0, 0,	       // record route: not copied
			    131, 7, 4, 10, 0, 0, 1,	       // loose route: copied
			    68,  8, 5, 0,  0, 0, 0, 0,	       // timestamp: not copied
			    148, 4, 0, 0,			       // router alert: copied
			    0,   7, 9, 9,  9, 9};		       // end, then a tail the compiler clears
	struct sk_buff *skb = packet(opts, &local_rt);
	struct ip_options *opt = &ip_cb(skb)->opt;
	ASSERT_EQ(__ip_options_compile(&init_net, opt, skb, nullptr), 0);
	// Without these two checks the zero positions expected later would prove nothing.
	ASSERT_NE(opt->rr, 0);
	ASSERT_NE(opt->ts, 0);
	// Taken after the compile, which has itself written addresses and a time and cleared the tail.
	bytes before = header_options(skb);

	ip_options_fragment(skb);
	bytes want = before;
	std::fill(want.begin(), want.begin() + 7, 1);
	// The timestamp follows two 7-byte options, so it covers indexes 14 to 21.
	std::fill(want.begin() + 14, want.begin() + 22, 1);
	EXPECT_EQ(header_options(skb), want);
	EXPECT_EQ(opt->rr, 0);
	EXPECT_EQ(opt->ts, 0);
	EXPECT_EQ(opt->srr, 27) << "the copied route stays where it was";
	EXPECT_EQ(opt->flags & (NEEDS_ADDR | TS_ADDR | TS_TIME), 0);

	// A record route that ends the options exactly goes too.
	const bytes last = {1, 148, 4, 0, 0, 7, 7, 4, 0, 0, 0, 0};
	struct sk_buff *skb2 = packet(last, &local_rt);
	ASSERT_EQ(__ip_options_compile(&init_net, &ip_cb(skb2)->opt, skb2, nullptr), 0);
	ip_options_fragment(skb2);
	bytes got2 = header_options(skb2);
	// The record route starts at index 5 and its 7 bytes reach the end at 12, a boundary where a
	// loop could stop one option early.
	EXPECT_EQ(bytes(got2.begin() + 5, got2.end()), bytes(7, 1));
	EXPECT_EQ(bytes(got2.begin(), got2.begin() + 5), bytes(last.begin(), last.begin() + 5));
}

TEST_F(options_test, forwarding_follows_the_source_route)
{
	const __be32 hop1 = addr(10, 0, 0, 1), hop2 = addr(10, 0, 0, 2);
	// Pointer 8 marks the first hop as passed and hop2, at index 7, as the next one.
	bytes opts = route_option(11, 8, {hop1, hop2});
	for (u8 b : {7, 7, 8, 0, 0, 0, 0, 1, 1})
		opts.push_back(b);
	ASSERT_EQ(opts.size(), 20u);

	// The chosen hop is in the route: it becomes the destination and its slot our address.
	struct sk_buff *skb = packet(opts, &output_rt);
	struct ip_options *opt = &ip_cb(skb)->opt;
	// The state is set by hand in place of the compile and the receive step, which would otherwise
	// find the positions, choose next_hop and set the hit flag. The record route follows the
	// 11-byte source route, so it sits at 31.
	opt->srr = 20;
	opt->rr = 31;
	opt->flags = IP_OPTS_SRR_HIT | NEEDS_ADDR;
	opt->next_hop = hop2;
	ip_forward_options(skb);
	bytes got = header_options(skb);
	EXPECT_EQ(ipv4_hdr(skb)->daddr, hop2);
	EXPECT_EQ(got[2], 12);
	EXPECT_EQ(bytes(got.begin() + 7, got.begin() + 11), addr_bytes(SADDR));
	// The record-route pointer is 8 beforehand, already past the slot reserved for us. Going back
	// 4 gives index 3 of the option, or 11 + 3 = 14 here.
	EXPECT_EQ(bytes(got.begin() + 14, got.begin() + 18), addr_bytes(SADDR)) << "record route at pointer - 4";
	// Summing a header together with its own correct checksum gives 0.
	EXPECT_EQ(ip_fast_csum(ipv4_hdr(skb), ipv4_hdr(skb)->ihl), 0) << "the checksum redone";
	EXPECT_FALSE(opt->flags & CHANGED);

	// The hop is nowhere in the route.
	KlogCapture log;
	skb = packet(opts, &output_rt);
	opt = &ip_cb(skb)->opt;
	opt->srr = 20;
	// No rr is set this time, so nothing but the source route could alter the bytes, and they can
	// be compared whole.
	opt->flags = IP_OPTS_SRR_HIT;
	opt->next_hop = addr(10, 9, 9, 9);
	ip_forward_options(skb);
	EXPECT_EQ(ipv4_hdr(skb)->daddr, DADDR);
	EXPECT_EQ(header_options(skb), opts);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, 2) << "critical";
	EXPECT_EQ(lines[0].text, "IPv4: ip_forward_options(): Argh! Destination lost!");
}

TEST_F(options_test, source_route_on_receive)
{
	struct ipv4_route unicast_rt = {}, broadcast_rt = {};
	unicast_rt.rt_type = RTN_UNICAST;
	unicast_rt.rt_is_input = 1;
	broadcast_rt.rt_type = RTN_BROADCAST;
	const bytes loose = {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 1};
	const bytes strict = {137, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 1};
	// The pointer is within the length of 9, but a slot at byte 8 would need bytes up to 11.
	const bytes short_slot = {131, 9, 8, 10, 0, 0, 1, 10, 0, 0, 1, 1};
	const bytes used_up = {131, 7, 8, 10, 0, 0, 1, 1};

	// opts is a reference, so the vectors above must live as long as this table. An icmp_info of 0
	// means that no message is expected.
	struct {
		const char *what;
		const bytes &opts;
		struct ipv4_route *rt;
		u8 pkt_type;
		int ret;
		u32 icmp_info;
	} cases[] = {
		{"no route yet", loose, nullptr, PKT_TYPE_HOST, 0, 0},
		{"not addressed to this host", loose, &local_rt, PKT_TYPE_BROADCAST, -EINVAL, 0},
		{"loose route through us", loose, &unicast_rt, PKT_TYPE_HOST, 0, 0},
		{"strict route through us: the destination field", strict, &unicast_rt, PKT_TYPE_HOST, -EINVAL, 16u << 24},
		{"a broadcast route", loose, &broadcast_rt, PKT_TYPE_HOST, -EINVAL, 0},
		{"a partial slot: the pointer byte", short_slot, &local_rt, PKT_TYPE_HOST, -EINVAL, 22u << 24},
		{"the next hop has no route", loose, &local_rt, PKT_TYPE_HOST, -EINVAL, 0},
		{"every hop used: nothing to do", used_up, &local_rt, PKT_TYPE_HOST, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		icmp_sent.clear();
		struct sk_buff *skb = packet(c.opts, c.rt);
		skb->pkt_type = c.pkt_type;
		// All these routes pass the compiler; the refusals below come from the receive step.
		ASSERT_EQ(ip_options_compile(&init_net, &ip_cb(skb)->opt, skb), 0);
		EXPECT_EQ(ip_options_rcv_srr(skb, nullptr), c.ret);
		EXPECT_EQ(skb_ipv4_route(skb), c.rt) << "a failed hop lookup puts the old route back";
		// None of the cases gets as far as accepting a next hop, so the flag must stay clear even
		// where the call returns 0.
		EXPECT_FALSE(ip_cb(skb)->opt.flags & IP_OPTS_SRR_HIT);
		if (c.icmp_info) {
			ASSERT_EQ(icmp_sent.size(), 1u);
			EXPECT_EQ(icmp_sent[0].type, 12);
			EXPECT_EQ(icmp_sent[0].info, c.icmp_info);
		} else {
			EXPECT_TRUE(icmp_sent.empty());
		}
	}
}
