// MPTCP options on the wire: the parser's form checks per segment kind,
// the writer's byte layouts and padding, writer-then-parser round trips,
// the reset option, and the receive window shared by a connection's
// subflows.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/unaligned.h>

namespace {

using bytes = std::vector<u8>;

// Every buffer that segment() builds stays owned by skbs until TearDown, so a test must not free
// one itself. parse() returns its result by value, so it doesn't depend on the buffer.
struct mptcp_options : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	std::vector<struct sk_buff *> skbs;
	void TearDown() override
	{
		for (auto *skb : skbs)
			kfree_skb(skb);
	}

	// A segment whose TCP header carries opts (padded with NOPs to a word) and payload bytes.
	struct sk_buff *segment(const bytes &opts, u8 flags, unsigned int payload = 0)
	{
		bytes o = opts;
		// The TCP data offset counts 32-bit words, so a 3-byte option gets one NOP here and the
		// header becomes 24 bytes. Callers must keep the padded options within 40 bytes, because
		// the offset field has only four bits.
		while (o.size() % 4)
			o.push_back(TCPOPT_NOP);
		unsigned int hlen = 20 + (unsigned int)o.size();
		struct sk_buff *skb = alloc_skb(hlen + payload + 16, GFP_KERNEL);
		u8 *th = (u8 *)skb_put(skb, hlen + payload);
		memset(th, 0, hlen + payload);
		memcpy(th + 20, o.data(), o.size());
		// Bytes 12 and 13 hold the data offset in the top four bits and the flags in the low byte.
		// With 4 bytes of options and SYN, 24 / 4 = 6 gives 0x6002.
		put_unaligned_be16((u16)((hlen / 4) << 12 | flags), th + 12);
		skb_reset_transport_header(skb);
		skbs.push_back(skb);
		return skb;
	}
	struct mptcp_rx_options parse(const bytes &opts, u8 flags, unsigned int payload = 0)
	{
		struct mptcp_rx_options rx;
		// The filler is nonzero in each byte, so an expected zero in a field of a byte or more
		// passes only if the parser stored it. Fields that the parser leaves alone hold junk and
		// must not be checked.
		memset(&rx, 0xa5, sizeof(rx));
		mptcp_read_options(segment(opts, flags, payload), &rx);
		return rx;
	}
};

// Each byte from offset 4 on holds its own offset, so an expected field can be read off its
// position: a key at offset 4 is 0x0405060708090a0b. The version byte also carries the subtype in
// its high nibble, which stays 0 for MP_CAPABLE as long as version is below 16.
bytes mpc(u8 len, u8 version, u8 flags)
{
	bytes o = {TCPOPT_MPTCP, len, version, flags};
	for (u8 i = 4; i < len; i++)
		o.push_back(i);
	return o;
}

constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK, RST = TCPHDR_RST;

TEST_F(mptcp_options, capable_forms_follow_the_segment_kind_and_version)
{
	// The want column is the complete suboptions mask, so 0 means that the option was refused and
	// left no other bit behind. In the flags, 0x80 asks for checksums, 0x20 denies joins to
	// address id 0, and the rows with 0x40 set or with 0x01 clear are refused.
	struct {
		u8 len, version, flags, tcp_flags;
		unsigned int payload;
		u16 want;
	} cases[] = {
		{4, 1, 0x01, SYN, 0, MPTCP_SUB_MPC_SYN},
		{4, 2, 0x01, SYN, 0, MPTCP_SUB_MPC_SYN},
		{4, 0, 0x01, SYN, 0, 0},
		{12, 1, 0x01, SYN | ACK, 0, MPTCP_SUB_MPC_SYNACK},
		{12, 2, 0x01, SYN | ACK, 0, 0},
		{20, 1, 0x01, ACK, 0, MPTCP_SUB_MPC_ACK},
		{20, 2, 0x01, ACK, 0, 0},
		{20, 0, 0x01, ACK, 0, 0},
		{4, 1, 0x81, SYN, 0, MPTCP_SUB_MPC_SYN | MPTCP_SUB_CSUMREQD},
		{4, 1, 0x41, SYN, 0, 0},
		{4, 1, 0x02, SYN, 0, 0},
		{4, 1, 0x00, SYN, 0, 0},
		{4, 1, 0x21, SYN, 0, MPTCP_SUB_MPC_SYN},
		// The segment kind decides the length, not the other way round.
		{12, 1, 0x01, SYN, 0, 0},
		{4, 1, 0x01, SYN | ACK, 0, 0},
		{22, 1, 0x01, ACK, 0, 0},
		{20, 1, 0x01, ACK, 10, 0},
		{22, 1, 0x01, ACK, 10, MPTCP_SUB_MPC_ACK | MPTCP_SUB_DSS},
		{24, 1, 0x01, ACK, 10, MPTCP_SUB_MPC_ACK | MPTCP_SUB_DSS | MPTCP_SUB_CSUMREQD},
	};
	for (const auto &c : cases) {
		auto rx = parse(mpc(c.len, c.version, c.flags), c.tcp_flags, c.payload);
		// The unary plus promotes u8 to int, so a failure prints numbers instead of raw
		// characters.
		EXPECT_EQ(rx.suboptions, c.want) << "len " << +c.len << " version " << +c.version << " flags "
						 << std::hex << +c.flags << " tcp " << +c.tcp_flags;
	}
	EXPECT_EQ(parse(mpc(4, 1, 0x21), SYN).deny_join_id0, 1);
	EXPECT_EQ(parse(mpc(4, 1, 0x01), SYN).deny_join_id0, 0);

	// The 22-byte form is 4 + 8 + 8 + 2: keys at offsets 4 and 12, then the data length at 20,
	// whose bytes 0x14 and 0x15 read as 0x1415. The 24-byte form adds the checksum at offset 22.
	auto rx = parse(mpc(22, 1, 0x01), ACK, 10);
	EXPECT_EQ(rx.use_map, 1);
	EXPECT_EQ(rx.mpc_map, 1);
	EXPECT_EQ(rx.sndr_key, 0x0405060708090a0bull);
	EXPECT_EQ(rx.rcvr_key, 0x0c0d0e0f10111213ull);
	EXPECT_EQ(rx.data_len, 0x1415);
	rx = parse(mpc(24, 1, 0x01), ACK, 10);
	// The checksum is kept in wire order, so it is read back bytewise as big-endian rather than
	// compared as a host integer.
	EXPECT_EQ(get_unaligned_be16(&rx.csum), 0x1617);
	// The SYN-ACK form ends after the sender's key, so there is no mapping and use_map must be
	// cleared over the filler.
	rx = parse(mpc(12, 1, 0x01), SYN | ACK);
	EXPECT_EQ(rx.sndr_key, 0x0405060708090a0bull);
	EXPECT_EQ(rx.use_map, 0);
}

// The expected length is 4, plus 4 or 8 for an ACK (flag 0x01, 8 bytes with 0x02), plus 10 or 14
// for a mapping (0x04, 14 with 0x08). Flags 0x0f give 4 + 8 + 14 = 26, and 28 with a checksum; 24
// is refused.
TEST_F(mptcp_options, dss_lengths_are_the_expected_one_or_two_more)
{
	struct {
		u8 flags, len;
		bool valid, csum;
	} cases[] = {
		{0x05, 18, true, false}, {0x05, 20, true, true}, {0x05, 22, false, false}, {0x05, 16, false, false},
		{0x0f, 26, true, false}, {0x0f, 28, true, true}, {0x0f, 24, false, false}, {0x03, 12, true, false},
		{0x01, 8, true, false},	 {0x00, 4, true, false}, {0x00, 6, true, false},  {0x00, 5, false, false},
		{0x0c, 18, true, false}, {0x04, 14, true, false},
	};
	for (const auto &c : cases) {
		bytes o = {TCPOPT_MPTCP, c.len, 0x20, c.flags};
		for (u8 i = 4; i < c.len; i++)
			o.push_back(i);
		auto rx = parse(o, ACK);
		EXPECT_EQ(!!(rx.suboptions & MPTCP_SUB_DSS), c.valid) << std::hex << +c.flags << " len " << std::dec << +c.len;
		// Two extra bytes count as a checksum only when there is a mapping: flags 0x00 with length
		// 6 is accepted, yet must not set the checksum bit.
		EXPECT_EQ(!!(rx.suboptions & MPTCP_SUB_CSUMREQD), c.csum) << +c.len;
	}
	// 4-byte ACK and sequence: zero-extended, then subflow sequence, length and checksum.
	bytes o = {TCPOPT_MPTCP, 20, 0x20, 0x15, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4,
		   0xc1, 0xc2, 0xc3, 0xc4, 0xd1, 0xd2, 0xe1, 0xe2};
	// Flags 0x15 are DATA_FIN (0x10), a mapping with a 4-byte sequence (0x04) and a 4-byte ACK
	// (0x01). The length is 4 + 4 + 4 + 4 + 2 + 2 = 20, so the checksum is present.
	auto rx = parse(o, ACK);
	EXPECT_EQ(rx.data_ack, 0xa1a2a3a4ull);
	EXPECT_EQ(rx.data_seq, 0xb1b2b3b4ull);
	EXPECT_EQ(rx.subflow_seq, 0xc1c2c3c4u);
	EXPECT_EQ(rx.data_len, 0xd1d2);
	EXPECT_EQ(get_unaligned_be16(&rx.csum), 0xe1e2);
	EXPECT_TRUE(rx.use_ack && rx.use_map && rx.data_fin && !rx.ack64 && !rx.dsn64);
}

// The length is 4, plus 4 or 16 for the address, plus 2 for a port, plus 8 for the HMAC when the
// echo bit is clear. So 20 bytes is an IPv6 echo (4 + 16) but fits no form without echo, and 16
// bytes is IPv4 with HMAC (4 + 4 + 8) but no echo form.
TEST_F(mptcp_options, add_addr_lengths_follow_the_echo_bit)
{
	struct {
		u8 len, echo;
		bool valid;
		u16 family;
		bool port;
	} cases[] = {
		{16, 1, false, 0, false},	{16, 0, true, AF_INET, false},	{18, 0, true, AF_INET, true},
		{8, 0, false, 0, false},	{8, 1, true, AF_INET, false},	{10, 1, true, AF_INET, true},
		{20, 1, true, AF_INET6, false}, {22, 1, true, AF_INET6, true},	{28, 0, true, AF_INET6, false},
		{30, 0, true, AF_INET6, true},	{28, 1, false, 0, false},	{20, 0, false, 0, false},
	};
	for (const auto &c : cases) {
		bytes o = {TCPOPT_MPTCP, c.len, (u8)(0x30 | c.echo), 7};
		for (u8 i = 4; i < c.len; i++)
			o.push_back(i);
		auto rx = parse(o, ACK);
		ASSERT_EQ(!!(rx.suboptions & MPTCP_SUB_ADD_ADDR), c.valid) << +c.len << " echo " << +c.echo;
		// After a refused option the address fields may still hold the filler, so there is nothing
		// further to compare.
		if (!c.valid)
			continue;
		EXPECT_EQ(rx.addr.family, c.family);
		EXPECT_EQ(rx.addr.id, 7);
		EXPECT_EQ(rx.echo, c.echo);
		unsigned int alen = c.family == AF_INET ? 4 : 16;
		// Reading through addr6 serves both families because the IPv4 address occupies the first
		// bytes of the same storage.
		EXPECT_EQ(((u8 *)&rx.addr.addr6)[0], 4);
		// The port follows the address and stays in network order. For IPv4 it is bytes 8 and 9,
		// so 0x0809 in wire order; a form without a port must store 0.
		EXPECT_EQ(rx.addr.port, c.port ? htons((u16)((4 + alen) << 8 | (5 + alen))) : 0);
		unsigned int hoff = 4 + alen + (c.port ? 2 : 0);
		// The HMAC comes last. For IPv4 with a port it starts at 4 + 4 + 2 = 10 and fills the
		// 18-byte option. An echo has none and must give 0; the buffer isn't read in that case.
		EXPECT_EQ(rx.ahmac, c.echo ? 0 : get_unaligned_be64(&o[hoff]));
	}
}

TEST_F(mptcp_options, remove_addr_prio_fail_fastclose_and_reset)
{
	// The ids start at offset 3, so length 11 carries the maximum of eight. Length 12 would carry
	// nine and length 3 none, and both are refused.
	bytes rm = {TCPOPT_MPTCP, 11, 0x40, 1, 2, 3, 4, 5, 6, 7, 8};
	auto rx = parse(rm, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_RM_ADDR);
	EXPECT_EQ(rx.rm_list.nr, 8);
	EXPECT_EQ(0, memcmp(rx.rm_list.ids, "\1\2\3\4\5\6\7\10", 8));
	EXPECT_EQ(parse({TCPOPT_MPTCP, 12, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ACK).suboptions, 0);
	EXPECT_EQ(parse({TCPOPT_MPTCP, 3, 0x40}, ACK).suboptions, 0);
	rx = parse({TCPOPT_MPTCP, 4, 0x40, 9}, ACK);
	EXPECT_EQ(rx.rm_list.nr, 1);

	rx = parse({TCPOPT_MPTCP, 3, 0x51}, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO);
	// The backup flag is the low bit of the subtype byte, so 0x51 is MP_PRIO with backup set.
	EXPECT_EQ(rx.backup, 1);
	EXPECT_EQ(parse({TCPOPT_MPTCP, 4, 0x51, 0}, ACK).suboptions, 0);

	// MP_FAIL and MP_FASTCLOSE share one shape: 12 bytes, with the 64-bit value at offset 4. Only
	// the subtype decides whether it lands in fail_seq or rcvr_key.
	rx = parse({TCPOPT_MPTCP, 12, 0x60, 0, 1, 2, 3, 4, 5, 6, 7, 8}, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_FAIL);
	EXPECT_EQ(rx.fail_seq, 0x0102030405060708ull);
	rx = parse({TCPOPT_MPTCP, 12, 0x70, 0, 1, 2, 3, 4, 5, 6, 7, 8}, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_FASTCLOSE);
	EXPECT_EQ(rx.rcvr_key, 0x0102030405060708ull);
	EXPECT_EQ(parse({TCPOPT_MPTCP, 11, 0x70, 0, 1, 2, 3, 4, 5, 6, 7}, ACK).suboptions, 0);

	// The same four bytes are refused on a plain ACK and accepted on a segment with RST set.
	EXPECT_EQ(parse({TCPOPT_MPTCP, 4, 0x81, 0x36}, ACK).suboptions, 0);
	rx = parse({TCPOPT_MPTCP, 4, 0x81, 0x36}, RST | ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_RST);
	EXPECT_EQ(rx.reset_transient, 1);
	// Only the low four bits of the reason byte count: 0x36 gives 6.
	EXPECT_EQ(rx.reset_reason, 6);
	EXPECT_EQ(parse({TCPOPT_MPTCP, 5, 0x80, 1, 0}, RST).suboptions, 0);
}

TEST_F(mptcp_options, join_by_length_and_the_walk)
{
	// The join form follows the length: 12 is the SYN (4 + token 4 + nonce 4), 16 the SYN-ACK (4 +
	// 8-byte HMAC + nonce 4) and 24 the ACK (4 + 20-byte HMAC). The 16-byte form is recognized
	// below even on a segment with only ACK set.
	auto rx = parse({TCPOPT_MPTCP, 12, 0x11, 5, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4}, SYN);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MPJ_SYN);
	EXPECT_EQ(rx.backup, 1);
	EXPECT_EQ(rx.join_id, 5);
	EXPECT_EQ(rx.token, 0xa1a2a3a4u);
	EXPECT_EQ(rx.nonce, 0xb1b2b3b4u);
	bytes sa = {TCPOPT_MPTCP, 16, 0x10, 6};
	for (u8 i = 0; i < 12; i++)
		sa.push_back((u8)(0x10 + i));
	rx = parse(sa, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MPJ_SYNACK);
	EXPECT_EQ(rx.thmac, 0x1011121314151617ull);
	EXPECT_EQ(rx.nonce, 0x18191a1bu);
	bytes ack = {TCPOPT_MPTCP, 24, 0x10, 0};
	for (u8 i = 0; i < 20; i++)
		ack.push_back(i);
	rx = parse(ack, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MPJ_ACK);
	EXPECT_EQ(rx.hmac[19], 19);
	// Length 13 matches none of the three join forms, so nothing is decoded.
	EXPECT_EQ(parse({TCPOPT_MPTCP, 13, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SYN).suboptions, 0);

	// Other options are skipped by length; subtypes above 8 too.
	rx = parse({2, 4, 5, 0xb4, TCPOPT_MPTCP, 3, 0x90, TCPOPT_MPTCP, 3, 0xf0, TCPOPT_MPTCP, 3, 0x51}, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO);
	// Options accumulate.
	rx = parse({TCPOPT_MPTCP, 3, 0x50, TCPOPT_MPTCP, 4, 0x40, 3}, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO | MPTCP_SUB_RM_ADDR);
	// A truncated area ends the walk and keeps what was parsed.
	rx = parse({TCPOPT_MPTCP, 3, 0x51, TCPOPT_MPTCP, 40, 0x40, 3}, ACK);
	// The second option claims 40 bytes but the padded area has only 8. The MP_PRIO before it must
	// survive.
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO);
	rx = parse({TCPOPT_MPTCP, 3, 0x51, TCPOPT_MPTCP, 1, 0x40, 3}, ACK);
	// A length of 1 can't even cover the kind and length bytes, so the walk stops there instead of
	// stepping into the middle of an option.
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO);
	rx = parse({TCPOPT_MPTCP, 3, 0x51, TCPOPT_EOL, TCPOPT_MPTCP, 4, 0x40, 3}, ACK);
	// EOL ends the walk, so the well-formed REMOVE_ADDR behind it is ignored.
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO);
	// An option longer than the area is not decoded, even where bytes follow it.
	rx = parse({TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MPTCP, 12, 0x60, 0, 1, 2, 3, 4}, ACK, 20);
	// The option starts at offset 4 and claims 12 bytes, so it would end at 16, while the area
	// ends at 12. The 20 payload bytes make the read possible in memory, so only the length check
	// keeps it out.
	EXPECT_EQ(rx.suboptions, 0);
	// A two-byte option is skipped, not the end of the walk.
	rx = parse({TCPOPT_MPTCP, 2, TCPOPT_MPTCP, 3, 0x51}, ACK);
	EXPECT_EQ(rx.suboptions, MPTCP_SUB_MP_PRIO);
	// The last byte of the area can't start an option.
	rx = parse({TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MPTCP}, ACK);
	EXPECT_EQ(rx.suboptions, 0);
	// Only suboptions and flags are reset by a parse.
	EXPECT_EQ(rx.use_map | rx.dsn64 | rx.data_fin | rx.use_ack | rx.ack64 | rx.mpc_map | rx.reset_reason |
			  rx.reset_transient | rx.echo | rx.backup | rx.deny_join_id0,
		  0);
}

// The writer's bytes for opts: the run it wrote, found by writing twice over different fillers.
bytes emit(struct mptcp_tx_options &opts, struct tcp_header *th = nullptr, struct sock *ssk = nullptr)
{
	// The writer's length isn't taken from the call but measured. Written bytes agree in both
	// passes, while untouched ones differ (0xee against 0x11), so trimming differing bytes from
	// the end leaves the written run. For a 4-byte option n falls from 48 to 4. The real header,
	// subflow and caller's record are used in the first pass only, so counters and request flags
	// move once per call.
	struct tcp_header dummy = {};
	// 48 bytes is more than the 40 that a TCP header can carry, which leaves untouched filler
	// behind a full option area.
	u8 area[2][48];
	for (int k = 0; k < 2; k++) {
		struct mptcp_tx_options copy = opts;
		memset(area[k], k ? 0x11 : 0xee, sizeof(area[k]));
		// The second pass only measures: no subflow, no side effects.
		mptcp_emit_options(k ? &dummy : (th ? th : &dummy), area[k], k ? nullptr : ssk, k ? &copy : &opts);
	}
	unsigned int n = sizeof(area[0]);
	while (n && area[0][n - 1] != area[1][n - 1])
		n--;
	return bytes(area[0], area[0] + n);
}

std::string hex(const bytes &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (u8 c : b) {
		s += digits[c >> 4];
		s += digits[c & 15];
	}
	return s;
}

TEST_F(mptcp_options, writer_lays_out_dss_capable_remove_addr_and_resets_byte_exactly)
{
	struct mptcp_tx_options o;

	// Later steps reuse this record and change only some fields, so their order matters: each
	// expected string depends on values left by the steps before it.
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_DSS;
	o.csum_reqd = 1;
	o.ext_copy.use_ack = o.ext_copy.ack64 = o.ext_copy.use_map = 1;
	o.ext_copy.data_ack = 0x1112131415161718ull;
	o.ext_copy.data_seq = 0x2122232425262728ull;
	o.ext_copy.subflow_seq = 0x31323334;
	o.ext_copy.data_len = 0x4142;
	o.ext_copy.csum = 0;
	bytes b = emit(o);
	ASSERT_EQ(b.size(), 28u);
	// The string covers the 26 bytes before the checksum: flags 0x0f are an 8-byte ACK plus a
	// mapping with an 8-byte sequence. The length byte 0x1c is 28, as it includes the checksum.
	EXPECT_EQ(hex(bytes(b.begin(), b.begin() + 26)),
		  "1e1c200f111213141516171821222324252627283132333441" "42");
	// The csum in ext_copy is 0, and its complement ~0u is the payload sum that goes into the
	// expected value. The result is already in wire order, so it is compared as raw bytes.
	__sum16 want = mptcp_map_csum(o.ext_copy.data_seq, o.ext_copy.subflow_seq, 0x4142, ~0u);
	EXPECT_EQ(0, memcmp(&b[26], &want, 2));

	o.csum_reqd = 0;
	b = emit(o);
	// Without the checksum the option is 26 bytes (0x1a), and two NOPs bring the area to 28. The
	// padding isn't counted in the option's own length byte.
	EXPECT_EQ(hex(b), "1e1a200f11121314151617182122232425262728313233344142" "0101");
	// A 4-byte ACK alone, and a DATA_FIN mapping without ACK.
	o.ext_copy.use_map = 0;
	o.ext_copy.ack64 = 0;
	// With ack64 clear the writer emits the 32-bit data_ack32, and the option shrinks to 4 + 4 = 8
	// bytes.
	o.ext_copy.data_ack32 = 0xa1a2a3a4;
	EXPECT_EQ(hex(emit(o)), "1e082001a1a2a3a4");
	o.ext_copy.use_ack = 0;
	o.ext_copy.use_map = o.ext_copy.data_fin = 1;
	// Flags 0x1c are DATA_FIN, 8-byte sequence and mapping. The length is 4 + 8 + 4 + 2 = 18
	// (0x12), padded to 20.
	EXPECT_EQ(hex(emit(o)), "1e12201c" "2122232425262728" "31323334" "4142" "0101");
	// An infinite mapping (data length 0) carries checksum 0.
	o.csum_reqd = 1;
	o.ext_copy.data_len = 0;
	o.ext_copy.data_fin = 0;
	// The length still counts the checksum field (0x14 is 20), but the field is written as zero
	// instead of a computed sum.
	EXPECT_EQ(hex(emit(o)), "1e14200c" "2122232425262728" "31323334" "0000" "0000");

	// REMOVE_ADDR: five ids in two words; two ids padded with three NOPs.
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_RM_ADDR;
	o.rm_list = {{1, 2, 3, 4, 5}, 5};
	EXPECT_EQ(hex(emit(o)), "1e08400102030405");
	o.rm_list = {{1, 2}, 2};
	EXPECT_EQ(hex(emit(o)), "1e05400102010101");
	o.rm_list = {{9}, 1};
	EXPECT_EQ(hex(emit(o)), "1e044009");
	o.rm_list = {{1, 2, 3, 4, 5, 6, 7, 8}, 8};
	// Eight ids make 3 + 8 = 11 bytes (0x0b), so a single NOP completes the third word.
	EXPECT_EQ(hex(emit(o)), "1e0b40010203040506070801");

	// MP_CAPABLE: SYN, SYN-ACK, third ACK without and with data.
	memset(&o, 0, sizeof(o));
	o.sndr_key = 0x0102030405060708ull;
	o.rcvr_key = 0x1112131415161718ull;
	o.allow_join_id0 = 1;
	o.suboptions = MPTCP_SUB_MPC_SYN;
	EXPECT_EQ(hex(emit(o)), "1e040101");
	o.allow_join_id0 = 0;
	o.csum_reqd = 1;
	// The flags byte 0xa1 is 0x80 for the checksum, 0x20 because allow_join_id0 is now clear, and
	// 0x01. The wire bit is the inverse of the field.
	EXPECT_EQ(hex(emit(o)), "1e0401a1");
	o.csum_reqd = 0;
	o.allow_join_id0 = 1;
	o.suboptions = MPTCP_SUB_MPC_SYNACK;
	EXPECT_EQ(hex(emit(o)), "1e0c01010102030405060708");
	o.suboptions = MPTCP_SUB_MPC_ACK;
	EXPECT_EQ(hex(emit(o)), "1e1401010102030405060708" "1112131415161718");
	o.data_len = 100;
	// A nonzero data_len alone turns the 20-byte ACK form into the 22-byte one (0x16): the length
	// 100 is 0x0064, then two NOPs follow.
	EXPECT_EQ(hex(emit(o)), "1e1601010102030405060708" "1112131415161718" "0064" "0101");
	o.csum_reqd = 1;
	o.data_seq = 0x99;
	o.subflow_seq = 1;
	b = emit(o);
	ASSERT_EQ(b.size(), 24u);
	EXPECT_EQ(b[1], 24);
	EXPECT_EQ(b[3], 0x81);
	// Asking for a checksum adds two bytes at offset 22, computed over the record's own data_seq,
	// subflow_seq and data_len rather than over ext_copy.
	want = mptcp_map_csum(0x99, 1, 100, ~0u);
	EXPECT_EQ(0, memcmp(&b[22], &want, 2));
	// MP_PRIO never rides with MP_CAPABLE; REMOVE_ADDR does.
	o.csum_reqd = 0;
	o.data_len = 0;
	o.suboptions = MPTCP_SUB_MPC_SYN | MPTCP_SUB_MP_PRIO | MPTCP_SUB_RM_ADDR;
	o.rm_list = {{3}, 1};
	EXPECT_EQ(hex(emit(o)), "1e040101" "1e044003");

	// MP_FASTCLOSE with MP_TCPRST: 16 bytes and nothing after, not even MP_PRIO.
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_FASTCLOSE | MPTCP_SUB_RST | MPTCP_SUB_MP_PRIO;
	o.rcvr_key = 0x0102030405060708ull;
	o.reset_reason = 1;
	EXPECT_EQ(hex(emit(o)), "1e0c7000" "0102030405060708" "1e048001");
	o.suboptions = MPTCP_SUB_RST | MPTCP_SUB_MP_PRIO;
	o.reset_transient = 1;
	o.reset_reason = 3;
	// MP_PRIO is dropped next to a lone reset too. Byte 0x81 is subtype 8 with the transient bit,
	// and 03 is the reason.
	EXPECT_EQ(hex(emit(o)), "1e048103");
	o.suboptions = MPTCP_SUB_FAIL | MPTCP_SUB_RST;
	o.fail_seq = 0x2122232425262728ull;
	// MP_FAIL is written before the reset, which still uses the reason 3 and transient bit set
	// above.
	EXPECT_EQ(hex(emit(o)), "1e0c6000" "2122232425262728" "1e048103");

	// MP_JOIN forms, and MP_PRIO after a join.
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_MPJ_SYN;
	o.backup = 1;
	o.join_id = 4;
	o.token = 0xa1a2a3a4;
	o.nonce = 0xb1b2b3b4;
	EXPECT_EQ(hex(emit(o)), "1e0c1104a1a2a3a4b1b2b3b4");
	o.suboptions = MPTCP_SUB_MPJ_SYNACK | MPTCP_SUB_MP_PRIO;
	o.thmac = 0x0102030405060708ull;
	// The nonce left from the SYN form is written after the truncated HMAC. MP_PRIO follows with
	// the same backup bit and takes one NOP.
	EXPECT_EQ(hex(emit(o)), "1e1011040102030405060708b1b2b3b4" "1e035101");
	o.suboptions = MPTCP_SUB_MPJ_ACK;
	for (int i = 0; i < 20; i++)
		o.hmac[i] = (u8)i;
	// backup and join_id are still set from above, yet the ACK form has no place for them: its
	// bytes after the length are 10 00.
	EXPECT_EQ(hex(emit(o)), "1e181000000102030405060708090a0b0c0d0e0f10111213");
	o.backup = 0;
	o.suboptions = MPTCP_SUB_MP_PRIO;
	EXPECT_EQ(hex(emit(o)), "1e035001");
}

TEST_F(mptcp_options, writer_lays_out_add_addr_forms)
{
	struct mptcp_tx_options o;
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_ADD_ADDR;
	o.addr.id = 3;
	o.addr.family = AF_INET;
	o.addr.addr.s_addr = htonl(0x0a000001);
	// The HMAC field picks the form: with ahmac 0 the writer sets the echo bit (0x31) and ends
	// after the address, 4 + 4 = 8 bytes.
	EXPECT_EQ(hex(emit(o)), "1e0831030a000001");
	o.addr.port = htons(0x1f90);
	EXPECT_EQ(hex(emit(o)), "1e0a31030a0000011f900101");
	o.ahmac = 0x0102030405060708ull;
	// A nonzero ahmac clears the echo bit (0x30) and appends 8 bytes: 4 + 4 + 2 + 8 = 18 (0x12),
	// plus two NOPs.
	EXPECT_EQ(hex(emit(o)), "1e1230030a0000011f9001020304050607080101");
	o.addr.port = 0;
	EXPECT_EQ(hex(emit(o)), "1e1030030a0000010102030405060708");
	o.addr.family = AF_INET6;
	memset(&o.addr.addr6, 0x22, 16);
	o.ahmac = 0;
	// Sixteen address bytes of 0x22 print as 32 digits, and the length is 4 + 16 = 20 (0x14), so
	// no padding is needed.
	EXPECT_EQ(hex(emit(o)), "1e143103" + std::string(32, '2'));
}

TEST_F(mptcp_options, every_written_record_parses_back_to_its_fields)
{
	// The fixed seed gives the generator the same number sequence on each run, and round % 6
	// cycles through the option kinds, so a failing round number also tells the kind.
	std::mt19937 rng(423);
	auto r64 = [&] { return (u64)rng() << 32 | rng(); };
	for (int round = 0; round < 400; round++) {
		struct mptcp_tx_options o;
		memset(&o, 0, sizeof(o));
		u8 tcp_flags = ACK;
		unsigned int payload = 0;
		switch (round % 6) {
		case 0:
			o.suboptions = MPTCP_SUB_DSS;
			o.csum_reqd = rng() & 1;
			o.ext_copy.use_ack = rng() & 1;
			// ack64 may be set without use_ack, and then no ACK is written. That is why the ACK
			// fields are compared only under use_ack.
			o.ext_copy.ack64 = rng() & 1;
			o.ext_copy.use_map = rng() & 1;
			o.ext_copy.data_fin = o.ext_copy.use_map && (rng() & 1);
			o.ext_copy.data_ack = o.ext_copy.ack64 ? r64() : rng();
			o.ext_copy.data_seq = r64();
			o.ext_copy.subflow_seq = rng();
			o.ext_copy.data_len = (u16)rng();
			break;
		case 1:
			// The shift relies on the SYN, SYN-ACK and ACK bits of MP_CAPABLE being adjacent in
			// that order; the MP_JOIN case below relies on the same for its bits.
			o.suboptions = (u16)(MPTCP_SUB_MPC_SYN << (rng() % 3));
			o.sndr_key = r64();
			o.rcvr_key = r64();
			o.csum_reqd = rng() & 1;
			o.allow_join_id0 = rng() & 1;
			// The parser accepts an MP_CAPABLE form only on its own kind of segment, so the flags
			// must follow the chosen form.
			tcp_flags = o.suboptions == MPTCP_SUB_MPC_SYN	 ? SYN
				    : o.suboptions == MPTCP_SUB_MPC_SYNACK ? (SYN | ACK)
									   : ACK;
			if (o.suboptions == MPTCP_SUB_MPC_ACK && (rng() & 1)) {
				// The value lies between 1 and 1000, never 0, because 0 would select the form
				// without data. The segment needs payload as well, or the 22-byte form would be
				// refused.
				o.data_len = (u16)(1 + rng() % 1000);
				payload = o.data_len;
			}
			break;
		case 2:
			o.suboptions = MPTCP_SUB_ADD_ADDR;
			o.addr.id = (u8)rng();
			o.addr.family = (rng() & 1) ? AF_INET : AF_INET6;
			for (auto &w : o.addr.addr6.s6_addr32)
				w = rng();
			if (o.addr.family == AF_INET)
				memset((u8 *)&o.addr.addr6 + 4, 0, 12);
			// The cast may yield 0 by chance. That just means no port, and the comparison after
			// parsing still holds.
			o.addr.port = (rng() & 1) ? (__be16)rng() : 0;
			o.ahmac = (rng() & 1) ? r64() : 0;
			break;
		case 3:
			o.suboptions = (u16)(MPTCP_SUB_MPJ_SYN << (rng() % 3));
			o.backup = o.suboptions == MPTCP_SUB_MPJ_ACK ? 0 : rng() & 1;
			o.join_id = o.suboptions == MPTCP_SUB_MPJ_ACK ? 0 : (u8)rng();
			o.token = rng();
			o.nonce = rng();
			o.thmac = r64();
			for (auto &h : o.hmac)
				h = (u8)rng();
			break;
		case 4:
			o.suboptions = MPTCP_SUB_RM_ADDR | ((rng() & 1) ? MPTCP_SUB_MP_PRIO : 0);
			// Between 1 and 8 ids, since the parser refuses an empty list.
			o.rm_list.nr = (u8)(1 + rng() % 8);
			for (auto &id : o.rm_list.ids)
				id = (u8)rng();
			o.backup = rng() & 1;
			break;
		case 5:
			o.suboptions = (rng() & 1) ? MPTCP_SUB_FASTCLOSE : MPTCP_SUB_FAIL;
			o.suboptions |= (rng() & 1) ? MPTCP_SUB_RST : 0;
			o.rcvr_key = r64();
			o.fail_seq = r64();
			o.reset_reason = rng() & 15;
			o.reset_transient = rng() & 1;
			// RST must be set for the parser to accept the reset option. MP_FASTCLOSE and MP_FAIL
			// are read under the same flags.
			tcp_flags = RST | ACK;
			break;
		}
		bytes b = emit(o);
		// A whole number of words means that segment() adds no NOPs of its own, so the parser sees
		// exactly what the writer produced.
		ASSERT_EQ(b.size() % 4, 0u) << round;
		auto rx = parse(b, tcp_flags, payload);
		u16 csum_bit = 0;
		switch (round % 6) {
		case 0:
			// The checksum request shows up on the wire only with a mapping; a bare ACK has no
			// checksum field.
			csum_bit = o.csum_reqd && o.ext_copy.use_map ? MPTCP_SUB_CSUMREQD : 0;
			ASSERT_EQ(rx.suboptions, MPTCP_SUB_DSS | csum_bit) << round;
			EXPECT_EQ(rx.use_ack, o.ext_copy.use_ack);
			EXPECT_EQ(rx.use_map, o.ext_copy.use_map);
			EXPECT_EQ(rx.data_fin, o.ext_copy.data_fin);
			if (o.ext_copy.use_ack) {
				EXPECT_EQ(rx.ack64, o.ext_copy.ack64);
				EXPECT_EQ(rx.data_ack, o.ext_copy.ack64 ? o.ext_copy.data_ack : o.ext_copy.data_ack32);
			}
			if (o.ext_copy.use_map) {
				// The writer uses the 8-byte sequence form for these mappings, so the full 64-bit
				// data_seq must come back.
				EXPECT_EQ(rx.dsn64, 1);
				EXPECT_EQ(rx.data_seq, o.ext_copy.data_seq);
				EXPECT_EQ(rx.subflow_seq, o.ext_copy.subflow_seq);
				EXPECT_EQ(rx.data_len, o.ext_copy.data_len);
			}
			break;
		case 1: {
			bool data = o.suboptions == MPTCP_SUB_MPC_ACK && o.data_len;
			csum_bit = o.csum_reqd ? MPTCP_SUB_CSUMREQD : 0;
			// An ACK with data also describes a mapping, so the parser reports DSS along with it.
			ASSERT_EQ(rx.suboptions, o.suboptions | csum_bit | (data ? MPTCP_SUB_DSS : 0)) << round;
			EXPECT_EQ(rx.deny_join_id0, !o.allow_join_id0);
			if (o.suboptions != MPTCP_SUB_MPC_SYN)
				EXPECT_EQ(rx.sndr_key, o.sndr_key);
			if (o.suboptions == MPTCP_SUB_MPC_ACK)
				EXPECT_EQ(rx.rcvr_key, o.rcvr_key);
			if (data)
				EXPECT_EQ(rx.data_len, o.data_len);
			break;
		}
		case 2:
			ASSERT_EQ(rx.suboptions, MPTCP_SUB_ADD_ADDR) << round;
			EXPECT_EQ(rx.addr.id, o.addr.id);
			EXPECT_EQ(rx.addr.family, o.addr.family);
			EXPECT_EQ(rx.addr.port, o.addr.port);
			EXPECT_EQ(0, memcmp(&rx.addr.addr6, &o.addr.addr6, o.addr.family == AF_INET ? 4 : 16));
			EXPECT_EQ(rx.ahmac, o.ahmac);
			// A record without an HMAC goes out as an echo, so the parser must report echo exactly
			// when ahmac was 0.
			EXPECT_EQ(rx.echo, !o.ahmac);
			break;
		case 3:
			ASSERT_EQ(rx.suboptions, o.suboptions) << round;
			if (o.suboptions != MPTCP_SUB_MPJ_ACK) {
				EXPECT_EQ(rx.backup, o.backup);
				EXPECT_EQ(rx.join_id, o.join_id);
				EXPECT_EQ(rx.nonce, o.nonce);
			}
			if (o.suboptions == MPTCP_SUB_MPJ_SYN)
				EXPECT_EQ(rx.token, o.token);
			if (o.suboptions == MPTCP_SUB_MPJ_SYNACK)
				EXPECT_EQ(rx.thmac, o.thmac);
			if (o.suboptions == MPTCP_SUB_MPJ_ACK)
				EXPECT_EQ(0, memcmp(rx.hmac, o.hmac, 20));
			break;
		case 4:
			ASSERT_EQ(rx.suboptions, o.suboptions) << round;
			EXPECT_EQ(rx.rm_list.nr, o.rm_list.nr);
			EXPECT_EQ(0, memcmp(rx.rm_list.ids, o.rm_list.ids, o.rm_list.nr));
			if (o.suboptions & MPTCP_SUB_MP_PRIO)
				EXPECT_EQ(rx.backup, o.backup);
			break;
		case 5:
			ASSERT_EQ(rx.suboptions, o.suboptions) << round;
			if (o.suboptions & MPTCP_SUB_FASTCLOSE)
				EXPECT_EQ(rx.rcvr_key, o.rcvr_key);
			else
				EXPECT_EQ(rx.fail_seq, o.fail_seq);
			if (o.suboptions & MPTCP_SUB_RST) {
				EXPECT_EQ(rx.reset_reason, o.reset_reason);
				EXPECT_EQ(rx.reset_transient, o.reset_transient);
			}
			break;
		}
	}
}

// RFC 1071 over the pseudo-header, big-endian words, from a payload sum.
u16 rfc1071(u64 dsn, u32 ssn, u16 len, u32 sum)
{
	// The pseudo-header is the 8-byte data sequence, 4-byte subflow sequence, 2-byte length and
	// two zero bytes in place of the checksum. This is a separate plain calculation to hold the
	// kernel function against.
	u8 h[16] = {};
	put_unaligned_be64(dsn, h);
	put_unaligned_be32(ssn, h + 8);
	put_unaligned_be16(len, h + 12);
	u64 acc = sum;
	for (int i = 0; i < 16; i += 2)
		acc += (u32)h[i] << 8 | h[i + 1];
	// Folding may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and only the
	// second pass gives 1.
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (u16)~acc;
}

TEST_F(mptcp_options, map_csum_is_the_internet_checksum_of_the_pseudo_header)
{
	std::mt19937 rng(1071);
	for (int i = 0; i < 200; i++) {
		u64 dsn = (u64)rng() << 32 | rng();
		u32 ssn = rng();
		u16 len = (u16)rng();
		u16 partial = (u16)rng();
		// The kernel function takes its partial sum in network order while the reference adds
		// big-endian words as host integers, so the input is swapped with htons and the result
		// with ntohs.
		__sum16 got = mptcp_map_csum(dsn, ssn, len, (__wsum)htons(partial));
		EXPECT_EQ(ntohs(got), rfc1071(dsn, ssn, len, partial)) << i;
	}
}

TEST_F(mptcp_options, reset_option_comes_from_the_segment_extension)
{
	struct sk_buff *skb = segment({}, SYN);
	// Without an extension on the buffer the result is 0, meaning no reset option.
	EXPECT_EQ(mptcp_get_reset_option(skb), 0u);
	auto *ext = (struct mptcp_map_ext *)skb_ext_add(skb, SKB_EXT_MPTCP);
	ASSERT_TRUE(ext);
	memset(ext, 0, sizeof(*ext));
	ext->reset_reason = 3;
	// The word is the finished option in network order: kind 0x1e, length 4, subtype 8 without the
	// transient bit, reason 3.
	EXPECT_EQ(ntohl(mptcp_get_reset_option(skb)), 0x1e048003u);
	ext->reset_transient = 1;
	ext->reset_reason = 15;
	EXPECT_EQ(ntohl(mptcp_get_reset_option(skb)), 0x1e04810fu);
}

// Two subflows of one connection writing options: the shared edge.
struct mptcp_rcv_window : mptcp_options {
	struct mptcp_sock *msk = nullptr;
	struct sock *ssk[2] = {};
	struct mptcp_subflow_context ctx[2] = {};

	void SetUp() override
	{
		// The connection is zeroed memory with only the fields that the tests need, not a fully
		// initialised socket. Each ssk leads to its ctx through icsk_ulp_data, and both ctx lead
		// to this one msk, which is how the two subflows come to share an edge.
		msk = (struct mptcp_sock *)calloc(1, sizeof(*msk));
		msk->skc_net = &init_net;
		ASSERT_TRUE(mptcp_counters_alloc(&init_net));
		for (int i = 0; i < 2; i++) {
			ssk[i] = ktcp_sock();
			ctx[i].conn = (struct sock *)msk;
			inet_csk(ssk[i])->icsk_ulp_data = &ctx[i];
		}
	}
	void TearDown() override
	{
		for (int i = 0; i < 2; i++) {
			// The context is a member of the fixture, not an allocation of its own, so it is
			// detached before the socket is freed.
			inet_csk(ssk[i])->icsk_ulp_data = nullptr;
			sk_free(ssk[i]);
		}
		free(msk);
		// This override replaces the base version, so that one must be called explicitly or the
		// buffers in skbs would leak.
		mptcp_options::TearDown();
	}
	// Writes a DSS ACK on subflow i: the header's window field afterwards.
	u16 write_on(int i, u16 window, u8 flags = ACK)
	{
		struct tcp_header th = {};
		th.doff_flags = htons((u16)(5 << 12 | flags));
		th.window = htons(window);
		struct mptcp_tx_options o;
		memset(&o, 0, sizeof(o));
		o.suboptions = MPTCP_SUB_DSS;
		o.ext_copy.use_ack = 1;
		// Only the first pass inside emit() gets this header and socket, so the window and
		// counters are updated once per call.
		emit(o, &th, ssk[i]);
		return ntohs(th.window);
	}
};

TEST_F(mptcp_rcv_window, the_subflow_behind_advertises_the_shared_edge)
{
	// The counters belong to init_net and outlive a single test, so they are compared with a
	// starting value rather than with 0.
	unsigned long shared = mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndShared);
	msk->ack_seq = 1000000;
	atomic64_set(&msk->rcv_wnd_sent, 1000000);
	tcp_sk(ssk[0])->rcv_wnd = 40000;
	tcp_sk(ssk[0])->rx_opt.rcv_wscale = 2;
	tcp_sk(ssk[1])->rcv_wnd = 20000;
	tcp_sk(ssk[1])->rx_opt.rcv_wscale = 2;

	unsigned long conflicts = mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndConflict);
	unsigned long conflict_updates = mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndConflictUpdate);
	// Subflow 0 reaches 1000000 + 40000 = 1040000, beyond the edge sent so far. It moves the
	// shared edge forward and keeps its own header window.
	EXPECT_EQ(write_on(0, 10000), 10000);
	EXPECT_EQ((u64)atomic64_read(&msk->rcv_wnd_sent), 1040000u);
	// Nobody raced the exchange.
	EXPECT_EQ(mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndConflict), conflicts);
	EXPECT_EQ(mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndConflictUpdate), conflict_updates);
	EXPECT_EQ(msk->old_wspace, 40000);
	EXPECT_EQ(mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndShared), shared);

	// Subflow 1 alone would reach only 1020000, behind the shared 1040000. Its rcv_wnd is raised
	// to 40000, and the header gets 40000 >> 2 = 10000 instead of 5000.
	EXPECT_EQ(write_on(1, 5000), 10000);
	EXPECT_EQ(tcp_sk(ssk[1])->rcv_wnd, 40000u);
	EXPECT_EQ((u64)atomic64_read(&msk->rcv_wnd_sent), 1040000u);
	EXPECT_EQ(msk->old_wspace, 40000);
	EXPECT_EQ(mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndShared), shared + 1);

	// The same edge again rewrites nothing.
	EXPECT_EQ(write_on(1, 1234), 1234);
	EXPECT_EQ(mptcp_counter_read(&init_net, MPTCP_CNT_RcvWndShared), shared + 1);
}

TEST_F(mptcp_rcv_window, rewritten_window_follows_tcp_caps)
{
	// With ack_seq 0 the shared edge is itself the window in bytes, so the edge column can be read
	// as the window to advertise.
	msk->ack_seq = 0;
	// The edge is shifted by the scale and then capped: 400000 >> 2 = 100000 becomes 65535. With
	// scale 0 and the signed workaround the cap is 32767. On a SYN-ACK the window isn't scaled, so
	// 1000 stays 1000 despite scale 2.
	struct {
		u32 edge;
		u8 scale;
		int signed_workaround;
		u8 flags;
		u16 want;
	} cases[] = {
		{100000, 0, 0, ACK, 65535},	    {100000, 0, 1, ACK, 32767},	  {40000, 0, 1, ACK, 32767},
		{30000, 0, 1, ACK, 30000},	    {100000, 2, 1, ACK, 25000},	  {400000, 2, 0, ACK, 65535},
		{262140, 2, 0, ACK, 65535},	    {100000, 2, 0, SYN | ACK, 65535}, {1000, 2, 0, SYN | ACK, 1000},
		{65535, 0, 0, ACK, 65535},
	};
	// The setting is shared by the whole namespace. The loop uses EXPECT, which doesn't leave the
	// function, so the restore below is reached even after a mismatch.
	int saved = init_net.ipv4.sysctl_tcp_workaround_signed_windows;
	for (const auto &c : cases) {
		atomic64_set(&msk->rcv_wnd_sent, c.edge);
		// A window of 10 leaves this subflow behind the edge in each row, which forces the
		// rewrite.
		tcp_sk(ssk[0])->rcv_wnd = 10;
		tcp_sk(ssk[0])->rx_opt.rcv_wscale = c.scale;
		init_net.ipv4.sysctl_tcp_workaround_signed_windows = c.signed_workaround;
		EXPECT_EQ(write_on(0, 1, c.flags), c.want) << c.edge << " scale " << +c.scale;
		// The cap applies to the header field only; the socket keeps the full distance to the
		// edge.
		EXPECT_EQ(tcp_sk(ssk[0])->rcv_wnd, c.edge);
	}
	init_net.ipv4.sysctl_tcp_workaround_signed_windows = saved;

	// A window beyond 32 bits is capped.
	msk->ack_seq = 10;
	atomic64_set(&msk->rcv_wnd_sent, (s64)(10 + (1ull << 33)));
	write_on(0, 1);
	// The distance is 2^33, whose low 32 bits are zero, so a plain truncation would give a window
	// of 0 instead of the maximum.
	EXPECT_EQ(tcp_sk(ssk[0])->rcv_wnd, 0xffffffffu);
}

TEST_F(mptcp_rcv_window, fastclose_leaves_the_window_alone)
{
	// The subflow is far behind the shared edge, a state in which a DSS write would rewrite the
	// window. Both the header and rcv_wnd must still stay as they were.
	msk->ack_seq = 0;
	atomic64_set(&msk->rcv_wnd_sent, 100000);
	tcp_sk(ssk[0])->rcv_wnd = 10;
	struct tcp_header th = {};
	th.window = htons(77);
	struct mptcp_tx_options o;
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_FASTCLOSE | MPTCP_SUB_RST;
	EXPECT_EQ(emit(o, &th, ssk[0]).size(), 16u);
	EXPECT_EQ(ntohs(th.window), 77);
	EXPECT_EQ(tcp_sk(ssk[0])->rcv_wnd, 10u);
}

TEST_F(mptcp_rcv_window, prio_clears_the_request_and_counts)
{
	unsigned long tx = mptcp_counter_read(&init_net, MPTCP_CNT_MPPrioTx);
	// Both requests are pending, so the checks can tell that writing one option clears its own
	// request and leaves the other for its own write.
	ctx[0].send_mp_prio = 1;
	ctx[0].send_mp_fail = 1;
	struct mptcp_tx_options o;
	memset(&o, 0, sizeof(o));
	o.suboptions = MPTCP_SUB_MP_PRIO;
	emit(o, nullptr, ssk[0]);
	EXPECT_EQ(ctx[0].send_mp_prio, 0u);
	EXPECT_EQ(ctx[0].send_mp_fail, 1u);
	EXPECT_EQ(mptcp_counter_read(&init_net, MPTCP_CNT_MPPrioTx), tx + 1);
	o.suboptions = MPTCP_SUB_FAIL;
	emit(o, nullptr, ssk[0]);
	EXPECT_EQ(ctx[0].send_mp_fail, 0u);
}

} // namespace

namespace {

// TCP keeps data of different mappings in different buffers.
struct mptcp_coalesce : mptcp_options {
	struct sk_buff *data_skb(u32 seq, unsigned int len, const struct mptcp_map_ext *ext)
	{
		struct sk_buff *skb = alloc_skb(2048, GFP_KERNEL);
		memset(skb_put(skb, len), 0x5a, len);
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = seq + len;
		// A null ext leaves the buffer without an extension, which is a different case from one
		// with a zeroed mapping.
		if (ext)
			*(struct mptcp_map_ext *)skb_ext_add(skb, SKB_EXT_MPTCP) = *ext;
		return skb;
	}
	// Whether from merges into to (from is freed when it did).
	bool merges(const struct mptcp_map_ext *a, const struct mptcp_map_ext *b)
	{
		struct sock *sk = ktcp_sock();
		// The second buffer starts at 1100, exactly where the first ends (1000 + 100), so the
		// sequence numbers permit a merge and the mappings decide.
		struct sk_buff *to = data_skb(1000, 100, a), *from = data_skb(1100, 100, b);
		skb_set_owner_r(to, sk);
		bool stolen = false;
		bool done = tcp_try_coalesce(sk, to, from, &stolen);
		// After a merge, stolen tells whether the head of from was taken over by to, so that it
		// isn't released twice. Without a merge, from is still a complete buffer.
		if (done)
			kfree_skb_partial(from, stolen);
		else
			kfree_skb(from);
		// The buffer is charged to the socket, so it is freed first, while the socket still
		// exists.
		kfree_skb(to);
		sk_free(sk);
		return done;
	}
};

TEST_F(mptcp_coalesce, only_equal_mappings_share_a_buffer)
{
	struct mptcp_map_ext a = {}, b = {};
	a.use_map = b.use_map = 1;
	a.data_seq = b.data_seq = 77;
	a.data_len = b.data_len = 200;
	// This is the control: if plain data didn't merge, the refusals below would prove nothing
	// about mappings, so the test stops here.
	ASSERT_TRUE(merges(nullptr, nullptr)) << "plain data merges";
	EXPECT_TRUE(merges(&a, &b));
	EXPECT_FALSE(merges(&a, nullptr));
	EXPECT_FALSE(merges(nullptr, &b));
	b.data_seq = 78;
	EXPECT_FALSE(merges(&a, &b));
	// The sequence is restored first, so that frozen is the only difference left between the two
	// mappings.
	b.data_seq = 77;
	b.frozen = 1;
	EXPECT_FALSE(merges(&a, &b));
}

} // namespace
