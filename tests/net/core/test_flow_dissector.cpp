// The flow dissector and the flow hash: the frame table (shared with the
// test image), header access across the linear part and page fragments,
// the namespace program hook and its attach check, the descriptions, the
// payload offset, and the hash against libsodium's SipHash-2-4.
#include <sodium.h>
#include <string>
#include "ktest.h"
#include "skb_env.h"
#include "flow_vectors.h"

#include <net/flow.h>
#include <net/dst_metadata.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/bpf.h>
#include <zelvo/errno.h>

// Runs the dissector over hand-built frames and compares key records, offsets and hashes with
// expected values. The suites share one base fixture, whose setup must come first because it boots
// the packet environment, then fills the built-in descriptions, then starts libsodium. Dissections
// take either a packet or a plain byte array with explicit protocol, offset and length. The
// program tests put a native function behind a run array in a namespace and talk to it through the
// globals seen, prog_edit and prog_verdict, reset before each test. The hash tests rely on the
// hash call ordering the keys in place.
int flow_dissector_descriptions_init(void);

namespace {

// Both aliases below name this one class and flow_prog_test derives from it, so googletest runs
// the suite setup once per suite name, and the boot and description calls must stand being
// repeated in one process.
struct flow_test : testing::Test {
	static void SetUpTestSuite()
	{
		skb_test_boot();
		flow_dissector_descriptions_init();
		// sodium_init returns 0 the first time, 1 when the library is already started and -1 on
		// failure, so a later suite in the same process passes with 1.
		ASSERT_GE(sodium_init(), 0);
	}
};

using flow_dissector_test = flow_test;
using flow_hash_test = flow_test;

TEST_F(flow_dissector_test, frame_table)
{
	for (const struct flow_vector &v : flow_vectors) {
		// The runner returns null when the vector passes and a reason string otherwise. The table
		// is shared with the test image, so a vector added there is run here without further code.
		const char *why = flow_vector_run(&v);
		EXPECT_TRUE(why == nullptr) << v.name << ": " << (why ? why : "");
	}
}

TEST_F(flow_dissector_test, built_in_descriptions)
{
	// used_keys holds one bit per key id, and 1ULL keeps the shift 64 bits wide to match the
	// field.
	const u64 control_basic = 1ULL << FLOW_DISSECTOR_KEY_CONTROL | 1ULL << FLOW_DISSECTOR_KEY_BASIC;
	const u64 addrs = 1ULL << FLOW_DISSECTOR_KEY_IPV4_ADDRS | 1ULL << FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	EXPECT_EQ(flow_keys_basic_dissector.used_keys, control_basic);
	EXPECT_EQ(flow_keys_dissector_symmetric.used_keys, control_basic | addrs | 1ULL << FLOW_DISSECTOR_KEY_PORTS);
	EXPECT_EQ(flow_keys_dissector.used_keys,
		  control_basic | addrs | 1ULL << FLOW_DISSECTOR_KEY_TIPC | 1ULL << FLOW_DISSECTOR_KEY_PORTS |
			  1ULL << FLOW_DISSECTOR_KEY_VLAN | 1ULL << FLOW_DISSECTOR_KEY_FLOW_LABEL |
			  1ULL << FLOW_DISSECTOR_KEY_GRE_KEYID);
	// The offsets are places inside struct flow_keys. The three address kinds share offset 44
	// because they overlay one another, and control sits in bytes 0 to 7, ahead of the point where
	// the hash starts reading. Moving a field changes both this table and the hashed byte counts
	// further down.
	const struct {
		enum flow_dissector_key_id id;
		u16 offset;
	} offsets[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 8},
		       {FLOW_DISSECTOR_KEY_IPV4_ADDRS, 44}, {FLOW_DISSECTOR_KEY_IPV6_ADDRS, 44},
		       {FLOW_DISSECTOR_KEY_TIPC, 44}, {FLOW_DISSECTOR_KEY_PORTS, 36},
		       {FLOW_DISSECTOR_KEY_VLAN, 16}, {FLOW_DISSECTOR_KEY_FLOW_LABEL, 12},
		       {FLOW_DISSECTOR_KEY_GRE_KEYID, 32}};
	for (auto o : offsets)
		EXPECT_EQ(flow_keys_dissector.offset[o.id], o.offset) << "key " << o.id;
}

TEST_F(flow_dissector_test, faulty_descriptions_stop_the_system)
{
	// One target serves all five calls: each death test runs its statement in a child process, so
	// the BUG ends that child and this process goes on to the accepted description at the end.
	struct flow_dissector d;
	const struct flow_dissector_key repeated[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 8},
						      {FLOW_DISSECTOR_KEY_BASIC, 12}};
	// Offsets are stored in 16 bits. 0x10000 is the first value that does not fit and would be cut
	// to 0, which would lay this key over the control record.
	const struct flow_dissector_key too_far[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 0x10000}};
	// The control and basic keys are mandatory in a description. This one lacks basic, the next
	// lacks control.
	const struct flow_dissector_key no_basic[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_PORTS, 8}};
	const struct flow_dissector_key no_control[] = {{FLOW_DISSECTOR_KEY_BASIC, 0}};
	EXPECT_DEATH(skb_flow_dissector_init(&d, repeated, 3), "BUG");
	EXPECT_DEATH(skb_flow_dissector_init(&d, too_far, 2), "BUG");
	EXPECT_DEATH(skb_flow_dissector_init(&d, no_basic, 2), "BUG");
	EXPECT_DEATH(skb_flow_dissector_init(&d, no_control, 1), "BUG");
	// The largest offset a u16 can hold has to be accepted unchanged, which pins the limit from
	// the other side.
	const struct flow_dissector_key edge[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 0xffff}};
	skb_flow_dissector_init(&d, edge, 2);
	EXPECT_EQ(d.offset[FLOW_DISSECTOR_KEY_BASIC], 0xffff);
}

// An IPv4 header of 20 bytes (version 4, five 32-bit words) with the TCP header right after it, so
// the ports are bytes 20 to 23.
const u8 tcp4[] = {FV_IP4(0x45, 6, 0, 0, 1, 1), FV_TCP};

// Dissects a real packet: with no data pointer the protocol, offset and length arguments are zero
// and the values come from the skb, so its protocol and network header must be set before the
// call.
bool dissect_keys(const struct sk_buff *skb, struct flow_keys *k)
{
	*k = {};
	return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, k, nullptr, 0, 0, 0, 0);
}

// Every cut of a TCP/IPv4 frame: a missing IPv4 header fails, a short TCP header only loses the ports.
TEST_F(flow_dissector_test, every_truncation_of_a_tcp_ipv4_frame)
{
	for (int len = 0; len <= (int)sizeof(tcp4); len++) {
		struct flow_keys k = {};
		// Here the bytes come without a packet, so the protocol, the start offset 0 and the length
		// must be passed in. Bytes from len onwards count as absent although the array still holds
		// them.
		bool ok = __skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &k, tcp4, cpu_to_be16(0x0800), 0, len,
					     0);
		EXPECT_EQ(ok, len >= 20) << len;
		// Holds for failed dissections as well: the transport offset never points past the bytes
		// that were offered.
		EXPECT_LE(k.control.thoff, len) << len;
		// The protocol is recorded even when the IPv4 header is missing, as at length 0.
		EXPECT_EQ(be16_to_cpu(k.basic.n_proto), 0x0800) << len;
		// The two ports take four bytes after the 20-byte header, so lengths 20 to 23 succeed with
		// the ports left at zero and 24 is the first that yields them.
		EXPECT_EQ(k.ports.ports != 0, len >= 24) << len;
	}
}

// Headers beyond the linear part are copied out of the fragments: any split dissects as the flat frame.
TEST_F(flow_dissector_test, headers_split_into_a_page_fragment)
{
	// Starts with the VLAN tag control word 0x0005 and the inner protocol 0x0800, since the
	// packet's own protocol is set to 0x8100 below. The IPv4 header then begins at byte 4.
	const u8 frame[] = {0x00, 0x05, 0x08, 0x00, FV_IP4(0x45, 6, 0, 0, 1, 1), FV_TCP};
	for (unsigned int linear = 0; linear <= sizeof(frame); linear++) {
		skb_test_layout l;
		// The loop runs from no linear bytes at all to the whole frame. At the upper end there is
		// nothing left for a fragment, so none is requested.
		l.linear = linear;
		if (linear < sizeof(frame))
			l.frags = {(unsigned int)sizeof(frame) - linear};
		// A nonzero start within the page makes a reader that ignores the fragment's offset pick
		// up wrong bytes.
		l.frag_offset = 100;
		struct sk_buff *skb = skb_test_build_bytes(l, frame);
		ASSERT_NE(skb, nullptr);
		skb_reset_network_header(skb);
		skb->protocol = cpu_to_be16(0x8100);
		struct flow_keys k = {};
		EXPECT_TRUE(dissect_keys(skb, &k)) << linear;
		// 4 bytes of VLAN header plus 20 of IPv4, wherever the split falls.
		EXPECT_EQ(k.control.thoff, 24) << linear;
		EXPECT_EQ(flow_vlan_id(&k.vlan), 5) << linear;
		EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.dst), 0xc6336401u) << linear;
		EXPECT_EQ(be16_to_cpu(k.ports.dst), 80) << linear;
		kfree_skb(skb);
	}
}

TEST_F(flow_dissector_test, thoff_is_capped_by_the_packet_length)
{
	// An options length that points past the frame: the offset still stays within it.
	u8 frame[sizeof(tcp4)];
	memcpy(frame, tcp4, sizeof(frame));
	// The low nibble 15 claims a header of 15 * 4 = 60 bytes, which ends beyond the frame.
	frame[0] = 0x4f;
	struct sk_buff *skb = fv_skb(frame, sizeof(frame), 0x0800, 0, 0);
	struct flow_keys k = {};
	// The result is left unchecked on purpose of scope: what counts here is that the record is
	// filled and its offset bounded.
	dissect_keys(skb, &k);
	EXPECT_EQ(k.control.thoff, sizeof(frame));
	EXPECT_EQ(k.basic.ip_proto, 6);
	kfree_skb(skb);
}

TEST_F(flow_dissector_test, icmp_ids_and_ports_by_protocol)
{
	// Types 0, 8, 13, 14, 128 and 129 carry an identifier; 3 and 11 do not, so their id reads 0
	// even with 0x1234 in those bytes. An identifier of 0 is reported as 1, which keeps it
	// distinct from having none.
	const struct {
		u8 type;
		u8 id_hi, id_lo;
		u16 id;
	} icmp[] = {{0, 0, 0, 1}, {8, 0x12, 0x34, 0x1234}, {13, 0, 9, 9}, {14, 0, 0, 1},
		    {128, 0, 7, 7}, {129, 0, 0, 1}, {3, 0x12, 0x34, 0}, {11, 0, 0, 0}};
	for (auto c : icmp) {
		const u8 h[] = {c.type, 4, 0, 0, c.id_hi, c.id_lo, 0, 1};
		// Filled with ones beforehand, so that an expected 0 proves a write and not a leftover.
		struct flow_dissector_key_icmp key = {0xff, 0xff, 0xffff};
		skb_flow_get_icmp_tci(nullptr, &key, h, 0, sizeof(h));
		EXPECT_EQ(key.type, c.type);
		EXPECT_EQ(key.code, 4);
		EXPECT_EQ(key.id, c.id) << "type " << (int)c.type;
	}
	struct flow_dissector_key_icmp untouched = {0xff, 0xff, 0xffff};
	// One byte less than the 8-byte ICMP header.
	const u8 short_hdr[7] = {8};
	skb_flow_get_icmp_tci(nullptr, &untouched, short_hdr, 0, sizeof(short_hdr));
	EXPECT_EQ(untouched.type, 0xff) << "an unreadable header writes nothing";

	// Two distinct words tell apart protocols whose ports come first from protocol 51, whose word
	// is read 4 bytes further in. Protocols without ports give 0.
	const u8 words[] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44};
	const struct {
		u8 proto;
		u32 word;
	} ports[] = {{6, 0x11112222}, {17, 0x11112222}, {33, 0x11112222}, {50, 0x11112222}, {132, 0x11112222},
		     {136, 0x11112222}, {51, 0x33334444}, {1, 0}, {47, 0}, {99, 0}};
	for (auto p : ports)
		EXPECT_EQ(be32_to_cpu(__skb_flow_get_ports(nullptr, 0, p.proto, words, sizeof(words))), p.word)
			<< "protocol " << (int)p.proto;
	// The AH word spans bytes 4 to 7, so it needs 8 bytes; with 7 the read fails and the result is
	// 0.
	EXPECT_EQ(__skb_flow_get_ports(nullptr, 0, 51, words, 7), 0u) << "AH ports beyond the bytes";
}

TEST_F(flow_dissector_test, payload_offsets)
{
	// poff is the 20-byte IPv4 header plus the transport header: 8 for UDP, UDP-Lite, ICMP and
	// IGMP, 12 for SCTP and DCCP. TCP uses the high nibble of doff times 4, so 0x80 gives 20 + 32
	// = 52, while 0x20 would give 8 and is raised to the minimum of 20, giving 40. A later
	// fragment has no transport header and stays at 20, but a first fragment still has one.
	const struct {
		const char *name;
		u8 proto;
		u8 frag0, frag1;
		u8 doff;
		u32 poff;
	} cases[] = {
		{"tcp", 6, 0, 0, 0x50, 40},	     {"tcp with options", 6, 0, 0, 0x80, 52},
		{"tcp doff below 5", 6, 0, 0, 0x20, 40}, {"udp", 17, 0, 0, 0, 28},
		{"udp-lite", 136, 0, 0, 0, 28},	     {"icmp", 1, 0, 0, 0, 28},
		{"igmp", 2, 0, 0, 0, 28},	     {"sctp", 132, 0, 0, 0, 32},
		{"dccp", 33, 0, 0, 0, 32},	     {"other", 99, 0, 0, 0, 20},
		{"later fragment", 6, 0x00, 0x10, 0x50, 20}, {"first fragment", 17, 0x20, 0x00, 0, 28},
	};
	for (auto c : cases) {
		u8 frame[] = {FV_IP4(0x45, c.proto, c.frag0, c.frag1, 1, 1), FV_TCP};
		// Byte 12 of the TCP header, the one with the data offset in its high nibble. For other
		// protocols it is just a byte past the part that is read.
		frame[20 + 12] = c.doff;
		struct sk_buff *skb = fv_skb(frame, sizeof(frame), 0x0800, 0, 0);
		EXPECT_EQ(skb_get_poff(skb), c.poff) << c.name;
		kfree_skb(skb);
	}
	struct sk_buff *bad = fv_skb(fv_ipv4_ihl4, sizeof(fv_ipv4_ihl4), 0x0800, 0, 0);
	EXPECT_EQ(skb_get_poff(bad), 0u) << "a failed dissection";
	kfree_skb(bad);
	// 32 bytes end just before byte 20 + 12, so the ports are there but the data offset is not,
	// and the result falls back to the start of the transport header.
	struct sk_buff *cut = fv_skb(tcp4, 32, 0x0800, 0, 0);
	EXPECT_EQ(skb_get_poff(cut), 20u) << "no data offset byte to read";
	kfree_skb(cut);
}

TEST_F(flow_dissector_test, packet_records_meta_hash_and_tracking)
{
	struct flow_all_keys k = {};
	struct sk_buff *skb = fv_skb(tcp4, sizeof(tcp4), 0x0800, 0, 0);
	skb->skb_iif = 7;
	// The hash record is a copy of what the packet already holds, so the value stored here must
	// come back unchanged.
	skb->hash = 0xabcd1234;
	struct flow_dissector *all = flow_all_keys_dissector();
	skb_flow_dissect_meta(skb, all, &k);
	skb_flow_dissect_hash(skb, all, &k);
	EXPECT_EQ(k.meta.ingress_ifindex, 7);
	EXPECT_EQ(k.hash.hash, 0xabcd1234u);

	// With no connection entry, the flag before the zone decides: false leaves the record zero,
	// true writes a state and the zone passed in.
	skb_flow_dissect_ct(skb, all, &k, nullptr, 0, false, 9);
	EXPECT_EQ(k.ct.ct_state, 0) << "not after tracking";
	skb_flow_dissect_ct(skb, all, &k, nullptr, 0, true, 9);
	EXPECT_EQ(k.ct.ct_state, 24);
	EXPECT_EQ(k.ct.ct_zone, 9);

	// A description without the keys leaves the target alone.
	struct flow_keys plain = {};
	// Each helper has to test the description before writing. Otherwise it would use the offset of
	// an unused key, and the write would land on the start of this smaller struct, which the two
	// checks below read.
	skb_flow_dissect_meta(skb, &flow_keys_dissector, &plain);
	skb_flow_dissect_ct(skb, &flow_keys_dissector, &plain, nullptr, 0, true, 9);
	EXPECT_EQ(plain.control.thoff, 0);
	EXPECT_EQ(plain.basic.n_proto, 0);
	kfree_skb(skb);
}

TEST_F(flow_dissector_test, tunnel_metadata_fills_the_outer_records)
{
	// The tunnel options are read from the bytes directly behind the tunnel information, so the
	// array has to follow the metadata without a gap.
	struct {
		struct metadata_dst md;
		u8 options[8];
	} tun = {};
	tun.md.dst.flags = DST_METADATA;
	tun.md.type = METADATA_IP_TUNNEL;
	struct ip_tunnel_info &info = tun.md.u.tun_info;
	info.key.tun_id = cpu_to_be64(0x1122334455667788ULL);
	info.key.u.ipv4.src = cpu_to_be32(0x0a000001);
	info.key.u.ipv4.dst = cpu_to_be32(0x0a000002);
	info.key.tp_src = cpu_to_be16(4789);
	info.key.tp_dst = cpu_to_be16(6081);
	info.key.tos = 0x10;
	info.key.ttl = 9;
	// Two flag bits are set, but the option type expected further down is 0x0800 alone, so the
	// other bit has to be masked out.
	info.key.tun_flags = 0x0800 | 0x0004;
	info.options_len = 8;
	for (int i = 0; i < 8; i++)
		tun.options[i] = (u8)(0xa0 + i);

	struct sk_buff *skb = fv_skb(tcp4, sizeof(tcp4), 0x0800, 0, 0);
	struct flow_dissector *all = flow_all_keys_dissector();
	struct flow_all_keys k = {};
	skb_flow_dissect_tunnel_info(skb, all, &k);
	EXPECT_EQ(k.enc_control.addr_type, 0) << "no tunnel information on the packet";

	// Attaches the stack object without taking a reference, so the packet must let go of it before
	// it is freed.
	skb_dst_set_noref(skb, &tun.md.dst);
	skb_flow_dissect_tunnel_info(skb, all, &k);
	EXPECT_EQ(k.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
	// The key id is the low 32 bits of the 64-bit tunnel id 0x1122334455667788.
	EXPECT_EQ(be32_to_cpu(k.enc_keyid.keyid), 0x55667788u);
	EXPECT_EQ(be32_to_cpu(k.enc_ipv4.dst), 0x0a000002u);
	EXPECT_EQ(be16_to_cpu(k.enc_ports.src), 4789);
	EXPECT_EQ(be16_to_cpu(k.enc_ports.dst), 6081);
	EXPECT_EQ(k.enc_ip.tos, 0x10);
	EXPECT_EQ(k.enc_ip.ttl, 9);
	EXPECT_EQ(k.enc_opts.len, 8);
	EXPECT_EQ(k.enc_opts.data[7], 0xa7);
	EXPECT_EQ(k.enc_opts.dst_opt_type, 0x0800);

	// An IPv6 tunnel, reached through a route's lightweight tunnel state.
	alignas(8) u8 state_bytes[sizeof(struct lwtunnel_state) + sizeof(struct ip_tunnel_info)] = {};
	// The tunnel information lives in the trailing data of the lightweight state, hence one
	// aligned buffer sized for both structs.
	auto *lwt = (struct lwtunnel_state *)state_bytes;
	auto *v6 = (struct ip_tunnel_info *)lwt->data;
	lwt->type = LWTUNNEL_ENCAP_IP6;
	v6->mode = IP_TUNNEL_INFO_IPV6;
	v6->key.u.ipv6.src.s6_addr[15] = 1;
	v6->key.u.ipv6.dst.s6_addr[15] = 2;
	struct dst_entry route = {};
	route.lwt = lwt;
	skb_dst_set_noref(skb, &route);
	k = {};
	skb_flow_dissect_tunnel_info(skb, all, &k);
	EXPECT_EQ(k.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
	EXPECT_EQ(k.enc_ipv6.dst.s6_addr[15], 2);
	// options_len was left at zero for this tunnel, and k was cleared, so nothing of the IPv4
	// tunnel's options may show.
	EXPECT_EQ(k.enc_opts.len, 0);

	// Port metadata and other tunnel kinds carry no tunnel.
	lwt->type = LWTUNNEL_ENCAP_MPLS;
	// Cleared once for both calls that follow: the packet still points at the route for the first
	// and at the port metadata for the second, and a write by either would fail the check at the
	// end.
	k = {};
	skb_flow_dissect_tunnel_info(skb, all, &k);
	tun.md.type = METADATA_HW_PORT_MUX;
	skb_dst_set_noref(skb, &tun.md.dst);
	skb_flow_dissect_tunnel_info(skb, all, &k);
	EXPECT_EQ(k.enc_control.addr_type, 0);
	// Drops the borrowed pointer to a stack object, so that freeing the packet does not act on it.
	skb->refdst = 0;
	kfree_skb(skb);
}

// ---- The namespace program hook ----------------------------------------------------

struct prog_seen {
	int runs;
	// A copy of the keys as the program received them, taken before prog_edit changes them.
	struct bpf_flow_keys keys_in;
	const void *data, *data_end;
	const struct sk_buff *skb;
};
// Written by the program and read by the tests. SetUp clears it, so runs counts from zero in each
// test.
prog_seen seen;
// What the test program does to its keys, then its verdict.
void (*prog_edit)(struct bpf_flow_keys *fk);
u32 prog_verdict;

// Has the signature of a program's entry point, so it can be stored in bpf_prog::entry and run as
// native code with no instructions behind it.
u32 test_prog_entry(const void *ctx, const struct bpf_insn *)
{
	auto *c = (const struct bpf_flow_dissector *)ctx;
	seen.runs++;
	seen.keys_in = *c->flow_keys;
	seen.data = c->data;
	seen.data_end = c->data_end;
	seen.skb = c->skb;
	if (prog_edit)
		prog_edit(c->flow_keys);
	// The verdict is returned after the edit, so a test can change the keys and still refuse or
	// continue.
	return prog_verdict;
}

// A run array of one program and its terminator.
struct one_prog_array {
	// The items are a trailing array without storage of its own, so the buffer makes room for two:
	// the program and the null entry that ends the run. Users create it with = {}, which supplies
	// that null.
	alignas(struct bpf_prog_array) u8 bytes[sizeof(struct bpf_prog_array) + 2 * sizeof(struct bpf_prog_array_item)];
	struct bpf_prog_array *array() { return (struct bpf_prog_array *)bytes; }
	void set(struct bpf_prog *prog) { array()->items[0].prog = prog; }
};

struct flow_prog_test : flow_test {
	// Allocated anew for each test, as googletest builds a fixture object per test, and freed in
	// TearDown.
	struct bpf_prog &prog = *bpf_prog_alloc(bpf_prog_size(0), 0);
	one_prog_array run = {};
	struct net_namespace child = {};

	void SetUp() override
	{
		prog.entry = test_prog_entry;
		run.set(&prog);
		seen = {};
		prog_edit = nullptr;
		prog_verdict = FLOW_DISSECTOR_PROG_OK;
	}
	void TearDown() override
	{
		// init_net outlives the test, so its hook is cleared before the program is freed;
		// otherwise later dissections would reach freed memory. The child namespace goes with the
		// fixture and needs no such step.
		init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = nullptr;
		atomic_set(&bpf_stats_enabled_key.enabled, 0);
		__bpf_prog_free(&prog);
	}
	struct bpf_prog_array *array() { return run.array(); }
	// Dissects the flat TCP frame in the given namespace. There is no packet, so the namespace
	// argument is the sole way to a program.
	bool dissect(struct net_namespace *net, struct flow_keys *k, int nhoff = 0, int hlen = sizeof(tcp4),
		     unsigned int flags = 0)
	{
		*k = {};
		return __skb_flow_dissect(net, nullptr, &flow_keys_dissector, k, tcp4, cpu_to_be16(0x0800), nhoff, hlen,
					  flags);
	}
};

TEST_F(flow_prog_test, verdict_129_falls_through_to_the_built_in_walk)
{
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	prog_verdict = FLOW_DISSECTOR_PROG_CONTINUE;
	struct flow_keys k;
	// The flag is passed to show that it reaches the program; this frame has no encapsulation, so
	// the walk itself ends as usual.
	EXPECT_TRUE(dissect(&child, &k, 0, sizeof(tcp4), FLOW_DISSECTOR_F_STOP_AT_ENCAP));
	EXPECT_EQ(seen.runs, 1);
	EXPECT_EQ(k.control.thoff, 20);
	EXPECT_EQ(be16_to_cpu(k.ports.dst), 80);
	// The program saw the bytes, the protocol, the offsets and the flags it was given.
	EXPECT_EQ(seen.data, (const void *)tcp4);
	EXPECT_EQ(seen.data_end, (const void *)(tcp4 + sizeof(tcp4)));
	EXPECT_EQ(seen.skb, nullptr);
	EXPECT_EQ(be16_to_cpu(seen.keys_in.n_proto), 0x0800);
	EXPECT_EQ(seen.keys_in.nhoff, 0);
	EXPECT_EQ(seen.keys_in.thoff, 0);
	EXPECT_EQ(seen.keys_in.flags, FLOW_DISSECTOR_F_STOP_AT_ENCAP);

	// Without a namespace there is no program to ask.
	EXPECT_TRUE(dissect(nullptr, &k));
	// Still 1 from the first dissection: the second one ran no program.
	EXPECT_EQ(seen.runs, 1);
}

TEST_F(flow_prog_test, the_programs_keys_replace_the_walk)
{
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	// The values differ from those in the frame (UDP instead of TCP, ports 7 and 9, offset 30), so
	// a result taken from the built-in walk would be noticed.
	prog_edit = [](struct bpf_flow_keys *fk) {
		fk->is_frag = 1;
		fk->thoff = 30;
		fk->n_proto = cpu_to_be16(0x0800);
		fk->ip_proto = 17;
		fk->addr_proto = cpu_to_be16(0x0800);
		fk->ipv4_src = cpu_to_be32(0x0a000001);
		fk->ipv4_dst = cpu_to_be32(0x0a000002);
		fk->sport = cpu_to_be16(7);
		fk->dport = cpu_to_be16(9);
		fk->flow_label = cpu_to_be32(0x12345);
	};
	struct flow_keys k;
	EXPECT_TRUE(dissect(&child, &k));
	EXPECT_EQ(k.control.flags, FLOW_DIS_IS_FRAGMENT);
	EXPECT_EQ(k.control.thoff, 30);
	EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
	EXPECT_EQ(k.basic.ip_proto, 17);
	EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.src), 0x0a000001u);
	EXPECT_EQ(be16_to_cpu(k.ports.src), 7);
	EXPECT_EQ(be16_to_cpu(k.ports.dst), 9);
	// The program hands over the label in network order, and the key record keeps it in host
	// order.
	EXPECT_EQ(k.tags.flow_label, 0x12345u);

	// prog_edit is still in place, so the keys are as good as before and the verdict alone makes
	// the dissection fail.
	prog_verdict = 2;
	EXPECT_FALSE(dissect(&child, &k)) << "any other verdict is a failed dissection";
}

TEST_F(flow_prog_test, offsets_the_program_leaves_are_clamped)
{
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	// Static because a lambda that captures cannot become the plain function pointer prog_edit;
	// statics are reachable without a capture.
	static u16 set_nhoff, set_thoff;
	prog_edit = [](struct bpf_flow_keys *fk) {
		fk->nhoff = set_nhoff;
		fk->thoff = set_thoff;
	};
	// The network offset is first limited to the range from the given offset to hlen, then the
	// transport offset to the range from that result to hlen. For 10 and 2 within 4 to 40, the
	// network offset stays 10 and the transport offset rises to 10.
	const struct {
		int nhoff, hlen;
		u16 prog_nhoff, prog_thoff;
		u16 thoff;
	} cases[] = {
		{4, 40, 10, 20, 20},    // in range: kept
		{4, 40, 0, 0, 4},       // below the given offset: raised to it
		{4, 40, 10, 2, 10},     // transport before network: raised to the network offset
		{4, 40, 5000, 6000, 40}, // past the bytes: cut to the header length
		{4, 40, 10, 6000, 40},
	};
	for (auto c : cases) {
		set_nhoff = c.prog_nhoff;
		set_thoff = c.prog_thoff;
		struct flow_keys k;
		dissect(&child, &k, c.nhoff, c.hlen);
		EXPECT_EQ(k.control.thoff, c.thoff) << c.prog_nhoff << "/" << c.prog_thoff;
	}
	// The record the program filled carries the clamped offsets too.
	set_nhoff = 5000;
	set_thoff = 1;
	struct bpf_flow_keys fk;
	// Calling the runner directly exposes nhoff, which flow_keys has no field for. The first limit
	// turns 5000 into 40, and that becomes the lower bound which lifts 1 to 40.
	struct bpf_flow_dissector ctx = {&fk, nullptr, tcp4, tcp4 + 40};
	bpf_flow_dissect(&prog, &ctx, cpu_to_be16(0x0800), 4, 40, 0);
	EXPECT_EQ(fk.nhoff, 40);
	EXPECT_EQ(fk.thoff, 40);
}

TEST_F(flow_prog_test, a_packet_without_a_device_takes_its_sockets_namespace)
{
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	skb_test_layout l;
	l.linear = sizeof(tcp4);
	struct sk_buff *skb = skb_test_build_bytes(l, tcp4);
	ASSERT_NE(skb, nullptr);
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(0x0800);
	static struct sock owner;
	owner.skc_net = &child;
	// The packet has no device, so the socket is the remaining way to a namespace. It is borrowed
	// here and taken off again before the packet is freed.
	skb->sk = &owner;
	struct flow_keys k = {};
	EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &k, nullptr, 0, 0, 0, 0));
	EXPECT_EQ(seen.runs, 1) << "the socket's namespace's program";
	EXPECT_EQ(seen.skb, skb);
	skb->sk = nullptr;
	kfree_skb(skb);
}

TEST_F(flow_prog_test, the_initial_namespaces_program_overrides_and_counts_runs)
{
	struct bpf_prog &child_prog = *bpf_prog_alloc(bpf_prog_size(0), 0);
	// Refuses with verdict 2 and does not touch seen, so both the result and the run count tell
	// which of the two programs ran.
	child_prog.entry = [](const void *, const struct bpf_insn *) -> u32 { return 2; };
	one_prog_array child_run = {};
	child_run.set(&child_prog);
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = child_run.array();
	struct flow_keys k;
	EXPECT_FALSE(dissect(&child, &k)) << "the child's own program";

	init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	// Run counts are kept while this key is enabled, so it is switched on before the dissection to
	// be counted, and TearDown switches it off.
	atomic_set(&bpf_stats_enabled_key.enabled, 1);
	EXPECT_TRUE(dissect(&child, &k)) << "the initial namespace's program";
	EXPECT_EQ(seen.runs, 1);
	struct bpf_prog_kstats ks;
	bpf_prog_read_stats(&prog, &ks);
	EXPECT_EQ(ks.cnt, 1u);
	// Both hooks are cleared before child_prog is freed, so no run array in use still names it.
	init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = nullptr;
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = nullptr;
	__bpf_prog_free(&child_prog);
}

TEST_F(flow_prog_test, attach_check_refuses_both_ways)
{
	// The check for the initial namespace looks through this list for namespaces that have a
	// program, so the child must be on it to be found. It is removed at the end because the child
	// goes away with the fixture.
	list_add_tail_rcu(&child.ns_list_link, &net_namespace_list);
	EXPECT_EQ(flow_dissector_bpf_prog_attach_check(&child, &prog), 0);
	EXPECT_EQ(flow_dissector_bpf_prog_attach_check(&init_net, &prog), 0);

	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	EXPECT_EQ(flow_dissector_bpf_prog_attach_check(&init_net, &prog), -EEXIST) << "a child has one";
	// With the child's hook empty again, the next refusal can come only from the initial
	// namespace's program.
	child.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = nullptr;

	init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR] = array();
	EXPECT_EQ(flow_dissector_bpf_prog_attach_check(&child, &prog), -EEXIST) << "the initial one has one";
	EXPECT_EQ(flow_dissector_bpf_prog_attach_check(&init_net, &prog), 0) << "replacing its own";
	list_del_rcu(&child.ns_list_link);
}

// ---- Hashing -------------------------------------------------------------------------

siphash_key_t test_key() { return fv_test_key(); }

// An independent SipHash-2-4 with the key bytes 0 to 15, which must be the same key that test_key
// returns.
u32 sodium_low32(const void *data, size_t len)
{
	u8 key[16], out[8];
	for (int i = 0; i < 16; i++)
		key[i] = (u8)i;
	crypto_shorthash_siphash24(out, (const u8 *)data, len, key);
	// The 8-byte result is little-endian, so its first four bytes are the low half of the 64-bit
	// value.
	return (u32)out[0] | (u32)out[1] << 8 | (u32)out[2] << 16 | (u32)out[3] << 24;
}

const u8 tcp6[] = {FV_IP6(6, 0, 0, 0), FV_TCP};

// The same frame the other way: addresses and ports exchanged.
std::basic_string<u8> reversed(const u8 *frame, size_t len, bool v6)
{
	std::basic_string<u8> r(frame, len);
	// Source address offset, address length and port offset: 12, 4 and 20 for IPv4, 8, 16 and 40
	// for IPv6. The destination follows its source directly, so the exchange is a swap at a
	// distance of alen, or 2 for the ports. Headers with options would not fit these numbers.
	size_t a = v6 ? 8 : 12, alen = v6 ? 16 : 4, t = v6 ? 40 : 20;
	for (size_t i = 0; i < alen; i++)
		std::swap(r[a + i], r[a + alen + i]);
	for (size_t i = 0; i < 2; i++)
		std::swap(r[t + i], r[t + 2 + i]);
	return r;
}

TEST_F(flow_hash_test, hash_equals_libsodium_siphash_over_the_keyed_bytes)
{
	const siphash_key_t key = test_key();
	// The hashed length is 40 bytes plus the addresses: 8 for IPv4, 32 for IPv6, 4 for TIPC, none
	// for ARP. Reading starts at byte 8, so for IPv4 it covers bytes 8 to 55, with the addresses
	// at 44 to 51.
	const struct {
		const char *name;
		const u8 *frame;
		size_t len;
		u16 proto;
		size_t hashed;
	} cases[] = {
		{"ipv4", tcp4, sizeof(tcp4), 0x0800, 48},
		{"ipv6", tcp6, sizeof(tcp6), 0x86dd, 72},
		{"tipc", fv_tipc, sizeof(fv_tipc), 0x88ca, 44},
		{"arp (no addresses)", fv_arp, sizeof(fv_arp), 0x0806, 40},
	};
	for (auto c : cases) {
		struct flow_keys k = {};
		__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &k, c.frame, cpu_to_be16(c.proto), 0,
				   (int)c.len, 0);
		u32 hash = flow_hash_from_keys_keyed(&k, &key);
		// The order matters: the call above sorts addresses and ports within k, and libsodium has
		// to see the sorted bytes.
		EXPECT_EQ(hash, sodium_low32((const u8 *)&k + 8, c.hashed)) << c.name;
		// Bytes past the hashed length do not count.
		if (8 + c.hashed < sizeof(k)) {
			((u8 *)&k)[8 + c.hashed] ^= 0xff;
			// A flipped byte just past the hashed range must leave the result as it was, which
			// shows that the length is not too long.
			EXPECT_EQ(flow_hash_from_keys_keyed(&k, &key), hash) << c.name;
		}
	}
}

TEST_F(flow_hash_test, fixed_flows_hash_to_their_known_values)
{
	// The ordered flow's value is libsodium's; the other flow's SipHash low word is 0.
	struct flow_keys k;
	fv_zero_hash_keys(&k);
	// Confirms with libsodium that these keys really give a low word of zero; without that the
	// vectors would no longer reach the special case.
	ASSERT_EQ(sodium_low32((const u8 *)&k + 8, 48), 0u);
	const char *why = flow_hash_vector_run();
	EXPECT_TRUE(why == nullptr) << why;
	// The hash reads raw bytes, so the whole struct is cleared, including any padding.
	memset(&k, 0, sizeof(k));
	__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &k, fv_ipv4_tcp_ordered, cpu_to_be16(0x0800), 0,
			   sizeof(fv_ipv4_tcp_ordered), 0);
	// No hash call comes between the dissection and this line, so the frame itself must already
	// have its addresses and ports in the sorted order.
	EXPECT_EQ(sodium_low32((const u8 *)&k + 8, 48), FV_ORDERED_FLOW_HASH);
}

TEST_F(flow_hash_test, both_directions_and_swapped_ports_hash_alike)
{
	for (bool v6 : {false, true}) {
		const u8 *frame = v6 ? tcp6 : tcp4;
		size_t len = v6 ? sizeof(tcp6) : sizeof(tcp4);
		u16 proto = v6 ? 0x86dd : 0x0800;
		auto back = reversed(frame, len, v6);
		std::basic_string<u8> ports_only(frame, len);
		size_t t = v6 ? 40 : 20;
		// Exchanges the two ports byte by byte and leaves the addresses alone. The hash still
		// matches because addresses and ports are sorted independently of each other.
		std::swap(ports_only[t], ports_only[t + 2]);
		std::swap(ports_only[t + 1], ports_only[t + 3]);

		struct sk_buff *fwd = fv_skb(frame, len, proto, 0, 0);
		struct sk_buff *rev = fv_skb(back.data(), len, proto, 0, 0);
		struct sk_buff *swp = fv_skb(ports_only.data(), len, proto, 0, 0);
		__skb_get_hash(fwd);
		__skb_get_hash(rev);
		__skb_get_hash(swp);
		EXPECT_NE(fwd->hash, 0u);
		EXPECT_EQ(fwd->hash, rev->hash) << (v6 ? "ipv6" : "ipv4");
		EXPECT_EQ(fwd->hash, swp->hash) << (v6 ? "ipv6" : "ipv4");
		EXPECT_TRUE(fwd->l4_hash && fwd->sw_hash);
		EXPECT_EQ(__skb_get_hash_symmetric(fwd), __skb_get_hash_symmetric(rev));
		const siphash_key_t key = test_key();
		// Hashes with the caller's key and gives a result without replacing the packet's stored
		// hash, which the next line still compares against.
		EXPECT_EQ(skb_get_hash_perturb(fwd, &key), skb_get_hash_perturb(rev, &key));
		EXPECT_NE(skb_get_hash_perturb(fwd, &key), fwd->hash) << "the boot's secret is not the test key";
		kfree_skb(fwd);
		kfree_skb(rev);
		kfree_skb(swp);
	}
}

// Ordering two IPv6 addresses follows their bytes: a difference in the top
// bit, one in a word's last byte, and one that a later byte of the same
// word would reverse if words were read in the wrong order.
TEST_F(flow_hash_test, ipv6_addresses_order_as_their_bytes)
{
	const siphash_key_t key = test_key();
	// Each row gives a byte position and the smaller and larger value there. 0x7f against 0x80
	// would come out reversed in a signed comparison.
	const struct {
		int at;
		u8 lo, hi;
	} cases[] = {{0, 0x7f, 0x80}, {3, 0x01, 0xff}, {4, 0x7f, 0x80}, {7, 0x00, 0x01}, {9, 0xfe, 0xff}, {15, 0x00, 0x80}};
	for (auto c : cases) {
		struct in6_addr lo, hi;
		for (int i = 0; i < 16; i++)
			lo.s6_addr[i] = hi.s6_addr[i] = (u8)(0x20 + i);
		lo.s6_addr[c.at] = c.lo;
		hi.s6_addr[c.at] = c.hi;
		// at | 3 is the last byte of the same 32-bit word. For position 0 the words become 7f 21
		// 22 ff and 80 21 22 00: in byte order the first is smaller, but read little-endian it is
		// larger. When the position is itself the last byte there is nothing to add.
		if ((c.at | 3) != c.at) {
			lo.s6_addr[c.at | 3] = 0xff;
			hi.s6_addr[c.at | 3] = 0x00;
		}
		for (bool swapped : {false, true}) {
			struct flow_keys k = {};
			k.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
			k.addrs.v6addrs.src = swapped ? hi : lo;
			k.addrs.v6addrs.dst = swapped ? lo : hi;
			// The returned hash is not needed; the call is made for its side effect of putting the
			// smaller address into src, whichever way they were given.
			flow_hash_from_keys_keyed(&k, &key);
			EXPECT_EQ(memcmp(&k.addrs.v6addrs.src, &lo, 16), 0) << "byte " << c.at << (swapped ? ", swapped" : "");
			EXPECT_EQ(memcmp(&k.addrs.v6addrs.dst, &hi, 16), 0) << "byte " << c.at << (swapped ? ", swapped" : "");
		}
	}
}

TEST_F(flow_hash_test, different_flows_hash_apart)
{
	u8 other[sizeof(tcp4)];
	memcpy(other, tcp4, sizeof(other));
	// The low byte of the destination port, so port 80 becomes 81 and all else is equal.
	other[23] = 81;
	struct sk_buff *a = fv_skb(tcp4, sizeof(tcp4), 0x0800, 0, 0);
	struct sk_buff *b = fv_skb(other, sizeof(other), 0x0800, 0, 0);
	EXPECT_NE(__skb_get_hash_symmetric(a), __skb_get_hash_symmetric(b));
	kfree_skb(a);
	kfree_skb(b);
}

TEST_F(flow_hash_test, a_failed_dissection_still_hashes_without_the_l4_bit)
{
	struct sk_buff *skb = fv_skb(fv_ipv4_ihl4, sizeof(fv_ipv4_ihl4), 0x0800, 0, 0);
	// Set beforehand so that the test sees the bit being cleared, along with two neighbours that
	// must survive the update of the shared bit fields.
	skb->l4_hash = 1;
	skb->wifi_acked = 1;
	skb->csum_valid = 1;
	__skb_get_hash(skb);
	EXPECT_NE(skb->hash, 0u);
	EXPECT_FALSE(skb->l4_hash);
	EXPECT_TRUE(skb->sw_hash);
	EXPECT_TRUE(skb->wifi_acked && skb->csum_valid) << "the neighbouring bits stay";
	kfree_skb(skb);

	// A flow label alone makes it a layer-4 hash.
	struct sk_buff *v6 = fv_skb(fv_ipv6_label, sizeof(fv_ipv6_label), 0x86dd, 0, 0);
	__skb_get_hash(v6);
	EXPECT_TRUE(v6->l4_hash);
	kfree_skb(v6);
}

TEST_F(flow_hash_test, hash_of_an_ipv6_flow_description)
{
	struct flowi6 fl6 = {};
	fl6.saddr.s6_addr[15] = 1;
	fl6.daddr.s6_addr[15] = 2;
	// Already in the hash's order, so that the keys read back as given.
	fl6.sport = cpu_to_be16(80);
	fl6.dport = cpu_to_be16(1234);
	// Bits above the 20-bit flow label are set too and must be masked off, leaving 0x12345.
	fl6.flowlabel = cpu_to_be32(0xfff12345);
	fl6.common.proto = 6;
	struct flow_keys k;
	u32 hash = __get_hash_from_flowi6(&fl6, &k);
	EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
	EXPECT_EQ(k.tags.flow_label, 0x12345u);
	EXPECT_EQ(k.basic.ip_proto, 6);
	// The port pair in the flow description doubles as the key, so the four bytes starting at
	// dport are copied into keyid as they are.
	EXPECT_EQ(memcmp(&k.keyid, &fl6.dport, 4), 0) << "the key shares the port pair's word";
	EXPECT_EQ(be16_to_cpu(k.ports.src), 80);
	// Hashing keys that are already sorted changes nothing, so a second pass over k gives the same
	// value.
	EXPECT_EQ(hash, flow_hash_from_keys(&k));
	EXPECT_NE(hash, 0u);
}

TEST_F(flow_hash_test, address_words_and_digest)
{
	struct flow_keys k = {};
	k.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
	k.addrs.v4addrs.src = cpu_to_be32(0x01020304);
	k.addrs.v4addrs.dst = cpu_to_be32(0x05060708);
	EXPECT_EQ(be32_to_cpu(flow_get_u32_src(&k)), 0x01020304u);
	EXPECT_EQ(be32_to_cpu(flow_get_u32_dst(&k)), 0x05060708u);
	k.basic.n_proto = cpu_to_be16(0x0800);
	k.basic.ip_proto = 17;
	k.ports.src = cpu_to_be16(0x1111);
	k.ports.dst = cpu_to_be16(0x2222);
	struct flow_keys_digest digest;
	// A filler that is not zero shows whether the digest's unused fourth byte is really written.
	memset(&digest, 0xee, sizeof(digest));
	make_flow_keys_digest(&digest, &k);
	// Network protocol, IP protocol, one zero byte, ports, then the source and destination words:
	// 2 + 1 + 1 + 4 + 4 + 4 = 16 bytes.
	const u8 want[16] = {0x08, 0x00, 17, 0, 0x11, 0x11, 0x22, 0x22, 1, 2, 3, 4, 5, 6, 7, 8};
	EXPECT_EQ(memcmp(digest.data, want, 16), 0);

	k = {};
	k.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
	for (int i = 0; i < 4; i++) {
		// Each word has a bit of its own, so the folded result 0xf, or 0xf0 for the destination,
		// shows that all four words took part.
		k.addrs.v6addrs.src.s6_addr32[i] = cpu_to_be32(1u << i);
		k.addrs.v6addrs.dst.s6_addr32[i] = cpu_to_be32(0x10u << i);
	}
	EXPECT_EQ(be32_to_cpu(flow_get_u32_src(&k)), 0xfu);
	EXPECT_EQ(be32_to_cpu(flow_get_u32_dst(&k)), 0xf0u);
	k.control.addr_type = FLOW_DISSECTOR_KEY_TIPC;
	k.addrs.tipckey.key = cpu_to_be32(0x77);
	EXPECT_EQ(be32_to_cpu(flow_get_u32_src(&k)), 0x77u);
	EXPECT_EQ(flow_get_u32_dst(&k), 0u) << "no destination word for TIPC";
}

} // namespace
