// Internet checksums over socket buffers: sums and summing copies over
// every split of a packet into linear part, fragments and list members;
// verification of received packets; pulls and trims that keep a complete
// sum; partial checksums set up for packets from guests, with byte-exact
// pseudo-header sums from an independent big-endian reference; trimmed
// checks on clones; the CRC32c placeholder.
#include <random>

#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/unaligned.h>

namespace {

// Holds checksum operations on socket buffers against sums taken over the same bytes laid flat.
// The helpers make packets and layouts that scatter one packet over linear part, fragments and
// list members; a test builds a buffer from them, runs an operation and compares sums, bytes and
// checksum state. Sums are compared folded, since different 32-bit partial sums can stand for the
// same 16-bit one. Pseudo-header sums go through be_words_sum and be_fold instead, so they do not
// lean on the code under test. Tests free each buffer they build or are given.
class skb_checksum_test : public skb_leak_checked {};

// RFC 1071 over big-endian words: the reference the pseudo-header sums are held to.
u32 be_words_sum(const std::vector<u8> &b, u32 sum = 0)
{
	// An odd last byte counts as the high half of a word padded with zero. Nothing folds here, so
	// the caller must keep the input short: from zero, 65537 words of 0xffff just fit in 32 bits.
	for (size_t i = 0; i < b.size(); i += 2)
		sum += (u32)b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
	return sum;
}
u16 be_fold(u32 sum)
{
	// One pass may carry again: 0x1ffff becomes 0x10000, and only the second pass gives 1. The
	// result is not complemented, so data that includes a good checksum folds to 0xffff.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

// Layouts of one packet: every part of its bytes in another place.
std::vector<skb_test_layout> splits()
{
	skb_test_layout inner;
	inner.linear = 5;
	inner.frags = {7};
	inner.frag_offset = 3;
	skb_test_layout member;
	member.linear = 9;
	member.frags = {11, 4};
	member.frag_offset = 1;
	member.members = {inner};
	// Each layout adds up to 101 bytes: inner has 12, member 9 + 11 + 4 + 12 = 36, so the fourth
	// is 26 + 3 + 36 + 36 and the last 36 + 29 + 36. Odd part lengths make later parts start at
	// odd positions, where the bytes of a partial sum change places. Offset 4095 puts a single
	// byte before a 4096-byte page boundary.
	return {
		{.linear = 101},
		{.linear = 1, .frags = {33, 1, 66}, .frag_offset = 1},
		{.frags = {101}, .frag_offset = 4095},
		{.linear = 26, .frags = {3}, .frag_offset = 2, .members = {member, member}},
		{.members = {member, {.linear = 29}, member}},
	};
}

// The IPv4 header of a TCP or UDP packet, checksum fields zero.
std::vector<u8> ipv4_packet(u8 proto, unsigned int payload, u16 frag = 0, unsigned int ihl = 5)
{
	// Anything but TCP gets 8 header bytes, the ICMP case included.
	unsigned int l4 = proto == 6 ? 20 : 8;
	std::vector<u8> p(ihl * 4 + l4 + payload, 0);
	// ihl counts 4-byte words, so 7 gives 0x47 and a 28-byte header. Below 5 the addresses written
	// further down run into the transport's bytes but stay inside the vector: ihl 0 with 30 bytes
	// of TCP payload still gives 50 bytes.
	p[0] = (u8)(0x40 | ihl);
	put_unaligned_be16((u16)p.size(), &p[2]);
	put_unaligned_be16(frag, &p[6]);
	p[8] = 64;
	p[9] = proto;
	const u8 src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 7};
	memcpy(&p[12], src, 4);
	memcpy(&p[16], dst, 4);
	for (size_t i = ihl * 4 + l4; i < p.size(); i++)
		p[i] = (u8)(i * 13);
	return p;
}

// An IPv6 packet with the given extension headers (each: type, then its bytes) before the transport.
std::vector<u8> ipv6_packet(u8 proto, unsigned int payload, const std::vector<std::pair<u8, std::vector<u8>>> &ext = {})
{
	std::vector<u8> p(40, 0);
	p[0] = 0x60;
	for (int i = 0; i < 16; i++) {
		p[8 + i] = (u8)(0x20 + i);
		p[24 + i] = (u8)(0xfe - i);
	}
	// Index of the next-header byte still to be filled: byte 6 of the fixed header at first, then
	// the first byte of each extension. With one hop-by-hop header before TCP, p[6] becomes 0 and
	// p[40] becomes 6. The first byte given for an extension is therefore overwritten.
	size_t next = 6;
	for (auto &[type, bytes] : ext) {
		p[next] = type;
		next = p.size();
		p.insert(p.end(), bytes.begin(), bytes.end());
	}
	p[next] = proto;
	unsigned int l4 = proto == 6 ? 20 : 8;
	for (unsigned int i = 0; i < l4 + payload; i++)
		p.push_back(i < l4 ? 0 : (u8)(i * 7));
	// The IPv6 length field leaves out the fixed 40-byte header but includes the extensions.
	put_unaligned_be16((u16)(p.size() - 40), &p[4]);
	return p;
}

// Bytes beyond linear go into one fragment at an odd offset. linear must not exceed the packet's
// size, since the layout would then ask for more bytes than p holds.
struct sk_buff *packet_skb(const std::vector<u8> &p, __be16 proto, unsigned int linear)
{
	skb_test_layout l;
	l.headroom = 64;
	l.linear = linear;
	if (p.size() > linear)
		l.frags = {(unsigned int)p.size() - linear};
	l.frag_offset = 1;
	struct sk_buff *skb = skb_test_build_bytes(l, p.data());
	skb->protocol = proto;
	skb_set_network_header(skb, 0);
	return skb;
}

} // namespace

TEST_F(skb_checksum_test, sums_over_every_split_equal_the_flat_sum)
{
	for (const auto &l : splits()) {
		struct sk_buff *skb = skb_test_build(l, 0x3d);
		std::vector<u8> flat = skb_test_flat(skb);
		int len = (int)flat.size();
		ASSERT_EQ(len, 101);
		for (int off = 0; off < len; off++) {
			for (int n : {0, 1, 2, 3, 10, 57, len - off}) {
				if (off + n > len)
					continue;
				// The seed changes with the offset, so a sum that lost its starting value would
				// not match.
				__wsum seed = 0x1234u * (u32)(off + 1);
				__wsum want = __csum_partial(flat.data() + off, n, seed);
				ASSERT_EQ(skb_test_folded(skb_checksum(skb, off, n, seed)), skb_test_folded(want)) << off << "+" << n;
				// The extra byte catches a copy that runs past n. This call takes no seed, so its
				// reference sum starts from zero.
				std::vector<u8> copy(n + 1, 0xcc);
				__wsum s = skb_copy_and_csum_bits(skb, off, copy.data(), n);
				ASSERT_EQ(skb_test_folded(s), skb_test_folded(__csum_partial(flat.data() + off, n, 0))) << off << "+" << n;
				ASSERT_TRUE(std::equal(copy.begin(), copy.begin() + n, flat.begin() + off));
				ASSERT_EQ(copy[n], 0xcc);
			}
		}
		kfree_skb(skb);
	}
}

TEST_F(skb_checksum_test, copying_for_a_device_finishes_a_partial_checksum)
{
	// 41 bytes of payload make the summed part 49 bytes long, an odd length.
	std::vector<u8> p = ipv4_packet(17, 41);
	// The field is at 20 + 6 and ends at 28, the shortest linear part allowed. 30 leaves two more
	// summed bytes there, and the last case has no fragment.
	for (unsigned int linear : {28u, 30u, (unsigned int)p.size()}) {
		struct sk_buff *skb = packet_skb(p, cpu_to_be16(ETHERTYPE_IPV4), linear);
		ASSERT_TRUE(skb_partial_csum_set(skb, 20, 6));
		std::vector<u8> out(p.size());
		skb_copy_and_csum_dev(skb, out.data());
		// Bytes 26 and 27 are the checksum field, the only place where the output may differ from
		// the packet.
		EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 26), std::vector<u8>(p.begin(), p.begin() + 26));
		EXPECT_EQ(std::vector<u8>(out.begin() + 28, out.end()), std::vector<u8>(p.begin() + 28, p.end()));
		// The stored field makes the summed part good.
		EXPECT_EQ(be_fold(be_words_sum(std::vector<u8>(out.begin() + 20, out.end()))), 0xffff) << linear;
		kfree_skb(skb);
	}
}

TEST_F(skb_checksum_test, verifying_received_packets)
{
	skb_test_napi t;
	std::vector<u8> p = skb_test_pattern(77, 9);
	// The field must be zero while the sum is taken; stored afterwards, it makes the whole packet
	// sum to a good result.
	p[10] = p[11] = 0;
	__sum16 field = csum_fold(__csum_partial(p.data(), (int)p.size(), 0));
	memcpy(&p[10], &field, 2);

	struct sk_buff *skb = skb_test_build_bytes({.linear = 30, .frags = {47}, .frag_offset = 1}, p.data());
	skb->dev = &t.dev;
	EXPECT_EQ(__skb_checksum_complete(skb), 0) << "a good packet";
	EXPECT_EQ(skb->ip_summed, CSUM_COMPLETE);
	EXPECT_TRUE(skb->csum_complete_sw);
	EXPECT_TRUE(skb->csum_valid);
	EXPECT_EQ(skb_test_folded(skb->csum), skb_test_folded(__csum_partial(p.data(), (int)p.size(), 0)));

	// The device said complete (and bad), software finds it good: a fault report.
	KlogCapture log;
	// ip_summed is still CSUM_COMPLETE from the check above. Clearing the software mark makes the
	// wrong sum of 0 look like the device's.
	skb->csum_complete_sw = 0;
	skb->csum = 0;
	EXPECT_EQ(__skb_checksum_complete(skb), 0);
	EXPECT_TRUE(log.contains("test0 (uninitialized): hw csum failure")) << log.joined();
	EXPECT_TRUE(log.contains("skb len=" + std::to_string(skb->len) + " headroom=")) << "with a dump of the buffer";
	log.clear();
	// The same faulty state is set up again through the other entry point, to show that the report
	// is not repeated.
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum_complete_sw = 0;
	skb->csum = 0;
	EXPECT_EQ(__skb_checksum_complete_head(skb, (int)p.size()), 0);
	EXPECT_FALSE(log.contains("hw csum failure")) << "reported once per boot";
	log.clear();

	// A bad one, on a shared buffer: the answer, nothing recorded.
	skb->data[3] ^= 0x40;
	skb->ip_summed = CSUM_NONE;
	// 0x55 and the valid mark are there to be noticed if changed: while skb_get's second reference
	// exists, a check may not write its result into the buffer.
	skb->csum = 0x55;
	skb->csum_valid = 1;
	skb_get(skb);
	EXPECT_NE(__skb_checksum_complete(skb), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	EXPECT_EQ(skb->csum, 0x55u);
	EXPECT_TRUE(skb->csum_valid);
	EXPECT_NE(__skb_checksum_complete_head(skb, 12), 0);
	EXPECT_TRUE(skb->csum_valid);
	EXPECT_FALSE(log.contains("hw csum failure"));
	kfree_skb(skb);
	// With the second reference gone the buffer has one owner, and the failed check may now clear
	// csum_valid.
	skb->csum = 0;
	EXPECT_NE(__skb_checksum_complete(skb), 0);
	EXPECT_FALSE(skb->csum_valid);
	kfree_skb(skb);
}

TEST_F(skb_checksum_test, pulls_and_trims_keep_a_complete_sum)
{
	ktest_expect_warning("net/core/skb_checksum.cpp:");
	std::vector<u8> p = skb_test_pattern(201, 77);
	struct sk_buff *skb = skb_test_build_bytes({.linear = 60, .frags = {141}, .frag_offset = 3}, p.data());
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum = __csum_partial(p.data(), (int)p.size(), 0);
	unsigned char *data = skb->data;
	EXPECT_EQ(skb_pull_rcsum(skb, 14), data + 14);
	EXPECT_EQ(skb_test_folded(skb->csum), skb_test_folded(__csum_partial(p.data() + 14, 187, 0))) << "the sum of the rest";
	// An odd-length tail off an odd position, cut inside the fragment.
	ASSERT_EQ(skb_trim_rcsum(skb, 151), 0);
	EXPECT_EQ(skb->len, 151u);
	EXPECT_EQ(skb_test_folded(skb->csum), skb_test_folded(__csum_partial(p.data() + 14, 151, 0)));
	// The pull left 46 linear bytes, so this cut falls in the linear part and removes the fragment
	// altogether.
	ASSERT_EQ(skb_trim_rcsum(skb, 33), 0);
	EXPECT_EQ(skb_test_folded(skb->csum), skb_test_folded(__csum_partial(p.data() + 14, 33, 0)));
	// The 14 pulled bytes are still in the headroom, so the push can add them back to the sum: 33
	// + 14 = 47 bytes.
	EXPECT_EQ(skb_push_rcsum(skb, 14), data);
	EXPECT_EQ(skb_test_folded(skb->csum), skb_test_folded(__csum_partial(p.data(), 47, 0)));

	// A partial checksum: its field must stay in the linear part, and a pull over its start ends it.
	skb->ip_summed = CSUM_NONE;
	// The field lies at 10 + 20 = 30 and ends at 32, so trimming to 31 would cut it and is
	// refused, while 32 is the shortest length that keeps it.
	ASSERT_TRUE(skb_partial_csum_set(skb, 10, 20));
	EXPECT_EQ(skb_trim_rcsum(skb, 31), -EINVAL);
	EXPECT_EQ(skb->len, 47u);
	EXPECT_EQ(skb_trim_rcsum(skb, 32), 0);
	skb_pull_rcsum(skb, 10);
	EXPECT_EQ(skb->ip_summed, CSUM_PARTIAL) << "the start is data itself";
	skb_pull_rcsum(skb, 1);
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	// 32 - 10 - 1 leaves 21 bytes, one fewer than this pull asks for.
	EXPECT_TRUE(ktest_catch_panic([&] { skb_pull_rcsum(skb, 22); })) << "past the packet";
	kfree_skb(skb);
}

TEST_F(skb_checksum_test, partial_checksum_must_end_in_the_linear_part)
{
	struct sk_buff *skb = skb_test_build({.headroom = 40, .linear = 30, .frags = {20}});
	KlogCapture log;
	EXPECT_TRUE(skb_partial_csum_set(skb, 20, 8)) << "ends exactly at the linear length";
	EXPECT_EQ(skb->ip_summed, CSUM_PARTIAL);
	// Counted from the start of the buffer, not from data: 40 of headroom + 20.
	EXPECT_EQ(skb->csum_start, 60u);
	EXPECT_EQ(skb->csum_offset, 8u);
	EXPECT_EQ(skb_transport_offset(skb), 20);
	EXPECT_TRUE(log.lines().empty());
	skb->ip_summed = CSUM_NONE;
	// 21 + 8 and the 2-byte field end at 31, one past the linear part. The refusal leaves
	// ip_summed alone.
	EXPECT_FALSE(skb_partial_csum_set(skb, 21, 8));
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"skbuff: bad partial csum: csum=21/8 headroom=40 headlen=30"});
	kfree_skb(skb);
}

TEST_F(skb_checksum_test, setting_up_checksums_of_packets_from_guests)
{
	using ext = std::vector<std::pair<u8, std::vector<u8>>>;
	std::vector<u8> hop(8, 0), dst(16, 0), frag0(8, 0), frag_mf(8, 0), frag_off(8, 0), auth(12, 0);
	// Byte 1 is the header's length. Options count 8-byte units beyond the first, so 1 means 16
	// bytes; the authentication header counts 4-byte words less two, so its 1 means 12.
	dst[1] = 1;
	// The lowest bit of the fragment field says that more fragments follow; the offset sits above
	// the low three bits, hence the shift below.
	frag_mf[3] = 1;
	put_unaligned_be16(8 << 3, &frag_off[2]);
	auth[1] = 1;
	std::vector<u8> past = ipv6_packet(6, 0, {{0, hop}});
	// Length 20 claims (20 + 1) * 8 = 168 bytes, while the whole packet has 40 + 8 + 20 = 68.
	past[40 + 1] = 20; // a hop-by-hop header longer than the packet
	// An extension header that starts past the 256 bytes the set-up pulls, in a packet cut short.
	std::vector<u8> long_hop(256, 0);
	// (31 + 1) * 8 = 256 bytes, which puts the next extension at 40 + 256 = 296. Cutting the
	// packet to 297 leaves only that header's first byte.
	long_hop[1] = 31;
	std::vector<u8> beyond = ipv6_packet(6, 0, {{0, long_hop}, {60, hop}});
	beyond.resize(297);
	std::vector<u8> cut_v4 = ipv4_packet(6, 0);
	// Leaves 19 of the 20 TCP header bytes.
	cut_v4.pop_back();
	// off includes the extensions: the IPv6 options case has 40 + 8 + 16 + 12 = 76. Refused
	// packets give 0 for off and field, which are not looked at.
	struct {
		const char *what;
		std::vector<u8> packet;
		u16 proto;
		int err;
		// Where the transport header lies, and its checksum field in it.
		unsigned int off, field;
	} cases[] = {
		{"IPv4 TCP", ipv4_packet(6, 30), ETHERTYPE_IPV4, 0, 20, 16},
		{"IPv4 UDP", ipv4_packet(17, 30), ETHERTYPE_IPV4, 0, 20, 6},
		{"IPv4 with options", ipv4_packet(6, 3, 0, 7), ETHERTYPE_IPV4, 0, 28, 16},
		// A header length below 5 words is refused: the checksum field could land in the IP header.
		{"IPv4 TCP, header length 4", ipv4_packet(6, 30, 0, 4), ETHERTYPE_IPV4, -EPROTO, 0, 0},
		{"IPv4 TCP, header length 0", ipv4_packet(6, 30, 0, 0), ETHERTYPE_IPV4, -EPROTO, 0, 0},
		{"IPv4 more fragments", ipv4_packet(6, 30, 0x2000), ETHERTYPE_IPV4, -EPROTO, 0, 0},
		{"IPv4 later fragment", ipv4_packet(17, 30, 0x0001), ETHERTYPE_IPV4, -EPROTO, 0, 0},
		{"IPv4 ICMP", ipv4_packet(1, 30), ETHERTYPE_IPV4, -EPROTO, 0, 0},
		{"IPv4 cut TCP header", cut_v4, ETHERTYPE_IPV4, -EPROTO, 0, 0},
		{"IPv6 TCP", ipv6_packet(6, 100), ETHERTYPE_IPV6, 0, 40, 16},
		{"IPv6 options", ipv6_packet(17, 9, {{0, hop}, {60, dst}, {51, auth}}), ETHERTYPE_IPV6, 0, 76, 6},
		{"IPv6 first and only fragment", ipv6_packet(6, 5, {{44, frag0}}), ETHERTYPE_IPV6, 0, 48, 16},
		{"IPv6 more fragments", ipv6_packet(6, 5, {{44, frag_mf}}), ETHERTYPE_IPV6, -EPROTO, 0, 0},
		{"IPv6 later fragment", ipv6_packet(6, 5, {{44, frag_off}}), ETHERTYPE_IPV6, -EPROTO, 0, 0},
		{"IPv6 chain past the packet", past, ETHERTYPE_IPV6, -EPROTO, 0, 0},
		{"IPv6 chain past the pulled bytes", beyond, ETHERTYPE_IPV6, -EPROTO, 0, 0},
		{"ARP", ipv4_packet(6, 30), ETHERTYPE_ARP, -EPROTO, 0, 0},
	};
	for (auto &c : cases) {
		for (bool recalculate : {false, true}) {
		// 14 linear bytes are fewer than either IP header needs, so the set-up must pull before it
		// can read the addresses.
		for (unsigned int linear : {14u, (unsigned int)c.packet.size()}) {
			// Headers split across the linear part and a fragment are pulled in; a clone's
			// linear headers are written on a private copy.
			struct sk_buff *skb = packet_skb(c.packet, cpu_to_be16(c.proto), linear);
			// The clone shares the packet's data, so it would show any header write made without a
			// private copy.
			struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
			std::vector<u8> before = skb_test_flat(skb);
			EXPECT_EQ(skb_checksum_setup(skb, recalculate), c.err) << c.what << " " << linear;
			EXPECT_EQ(skb_test_flat(clone), before) << c.what << ": the other holder's bytes";
			if (c.err)
				EXPECT_EQ(skb_test_flat(skb), before) << c.what << ": a refused packet is left as it was";
			if (!c.err) {
				EXPECT_EQ(skb->ip_summed, CSUM_PARTIAL) << c.what;
				EXPECT_EQ(skb_checksum_start_offset(skb), (int)c.off) << c.what;
				unsigned int field = c.off + c.field;
				EXPECT_EQ(skb->csum_offset, c.field) << c.what;
				EXPECT_GE(skb_headlen(skb), field + 2) << c.what;
				u16 stored = get_unaligned_be16(skb->data + field);
				// The builders leave the field zero, and without recalculation the set-up must not
				// touch it.
				if (!recalculate) {
					EXPECT_EQ(stored, 0) << c.what;
				} else {
					// Addresses, protocol and transport length in big-endian words.
					const std::vector<u8> &p = c.packet;
					bool v4 = c.proto == ETHERTYPE_IPV4;
					std::vector<u8> addrs = v4 ? std::vector<u8>(&p[12], &p[20])
								   : std::vector<u8>(&p[8], &p[40]);
					u32 len = (u32)p.size() - c.off;
					// The field's position tells the transport: 16 is TCP's, 6 is UDP's.
					u8 proto = c.field == 16 ? 6 : 17;
					// For IPv4 TCP with 30 bytes of payload, len is 66 - 16 and so 50, added to
					// the address words and protocol 6. The stored value is folded but not
					// complemented, because the sum over the transport part is still to be added.
					u32 want = be_words_sum(addrs) + proto + (len >> 16) + (len & 0xffff);
					EXPECT_EQ(stored, be_fold(want)) << c.what;
					EXPECT_EQ(std::vector<u8>(skb->data, skb->data + field),
						  std::vector<u8>(p.begin(), p.begin() + field))
						<< c.what;
				}
			}
			kfree_skb(clone);
			kfree_skb(skb);
		}
		}
	}
}

TEST_F(skb_checksum_test, trimmed_checks_run_on_a_clone_of_a_longer_buffer)
{
	// The checker captures nothing, so it reports and takes its answer through statics. These
	// outlive a call, and verdict has to be set before the calls that depend on it.
	static struct sk_buff *seen;
	static unsigned int seen_len;
	static __sum16 verdict;
	auto checker = [](struct sk_buff *skb) -> __sum16 {
		seen = skb;
		seen_len = skb->len;
		return verdict;
	};
	std::vector<u8> p = skb_test_pattern(90, 1);
	struct sk_buff *skb = skb_test_build_bytes({.linear = 40, .frags = {50}}, p.data());
	// 20 bytes lie before the transport header, leaving 70 for it. The lengths asked for below are
	// counted from this point.
	skb_set_transport_header(skb, 20);
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum = __csum_partial(p.data(), 90, 0);

	verdict = 0;
	struct sk_buff *chk = skb_checksum_trimmed(skb, 30, checker);
	ASSERT_NE(chk, nullptr);
	EXPECT_NE(chk, skb) << "trailing bytes: a clone is checked";
	EXPECT_EQ(seen, chk);
	EXPECT_EQ(seen_len, 30u) << "the checker sees the transport part";
	// The checker saw data at the transport header, yet the returned clone starts at the packet's
	// first byte again and ends at 20 + 30 = 50.
	EXPECT_EQ(skb_test_flat(chk), std::vector<u8>(p.begin(), p.begin() + 50));
	// The clone's complete sum has to lose the 40 trimmed bytes too.
	EXPECT_EQ(skb_test_folded(chk->csum), skb_test_folded(__csum_partial(p.data(), 50, 0)));
	EXPECT_EQ(skb->len, 90u);
	kfree_skb(chk);

	EXPECT_EQ(skb_checksum_trimmed(skb, 70, checker), skb) << "no trailing bytes: the buffer itself";
	EXPECT_EQ(skb_checksum_trimmed(skb, 71, checker), nullptr) << "shorter than asked";
	verdict = 1;
	EXPECT_EQ(skb_checksum_trimmed(skb, 30, checker), nullptr) << "the clone goes";
	EXPECT_EQ(skb_checksum_trimmed(skb, 70, checker), nullptr) << "the given buffer stays";
	// After a refusal the caller still holds the one reference and must free the buffer itself.
	EXPECT_EQ(refcount_read(&skb->users), 1u);
	kfree_skb(skb);
}

TEST_F(skb_checksum_test, crc32c_sums_without_an_implementation_warn_and_give_zero)
{
	// Two parts are needed: each is summed by the update callback, and joining the fragment's sum
	// to the linear one calls combine. Both warnings can then appear.
	struct sk_buff *skb = skb_test_build({.linear = 10, .frags = {10}});
	KlogCapture log;
	EXPECT_EQ(__skb_checksum(skb, 0, 20, 0xffffffff, crc32c_csum_stub), 0u);
	auto texts = log.texts();
	EXPECT_NE(std::find(texts.begin(), texts.end(),
			    "skbuff: warn_crc32c_csum_update: attempt to compute crc32c without libcrc32c.ko"),
		  texts.end());
	EXPECT_NE(std::find(texts.begin(), texts.end(),
			    "skbuff: warn_crc32c_csum_combine: attempt to compute crc32c without libcrc32c.ko"),
		  texts.end());
	kfree_skb(skb);
}
