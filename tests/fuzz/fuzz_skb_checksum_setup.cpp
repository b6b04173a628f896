// Partial-checksum set-up of packets from guests and user space: IPv4
// and IPv6 headers (extension chains, fragments, options) in buffers laid
// out every way (linear, fragments, fragment list), private or cloned.
//
// Input: a flags byte (bit 0 recalculate, bits 1-2 the protocol: IPv4,
// IPv6, ARP or the next two bytes, bit 3 a clone), three layout bytes,
// then the packet from its network header. Invariants: the result is 0,
// -EPROTO or -ENOMEM; the packet keeps its length and bytes but for the
// checksum field a recalculation stores, which never lies in the IP
// header; on success the partial checksum is a TCP or UDP one inside the
// linear part, and a recalculated field
// holds the pseudo-header sum of the packet's addresses, protocol and
// transport length, computed here over big-endian words; a clone's
// bytes stay as they were; no result depends on bytes outside the packet
// (the run is repeated with other bytes there); nothing leaks.
#include <algorithm>

#include "fuzz.h"
#include "net/core/skb_env.h"

#include <zelvo/ethertype.h>
#include <zelvo/unaligned.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

namespace {

struct outcome {
	int err;
	unsigned int ip_summed;
	int start;
	unsigned int offset;
	std::vector<u8> bytes;
	bool operator==(const outcome &) const = default;
};

u16 be_pseudo_sum(const std::vector<u8> &addrs, u8 proto, u32 len)
{
	u32 sum = proto + (len >> 16) + (len & 0xffff);
	for (size_t i = 0; i < addrs.size(); i += 2)
		sum += (u32)addrs[i] << 8 | addrs[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

outcome run(const fuzz::Bytes &pkt, const skb_test_layout &l, u16 proto, bool recalculate, bool cloned, u8 fill)
{
	const std::vector<u8> want(pkt.data(), pkt.data() + pkt.len);
	struct sk_buff *skb = skb_test_build_bytes(l, pkt.data());
	fuzz_check(skb);
	skb->protocol = cpu_to_be16(proto);
	skb_set_network_header(skb, 0);
	skb_test_fill_slack(skb, fill);
	struct sk_buff *clone = cloned ? skb_clone(skb, GFP_ATOMIC) : nullptr;

	outcome o = {};
	o.err = skb_checksum_setup(skb, recalculate);
	fuzz_check(o.err == 0 || o.err == -EPROTO || o.err == -ENOMEM, "%d", o.err);
	o.ip_summed = skb->ip_summed;
	o.bytes = skb_test_flat(skb);
	fuzz_check(skb->len == pkt.len && o.bytes.size() == pkt.len);
	if (clone)
		fuzz_check(skb_test_flat(clone) == want, "the clone's bytes changed");
	if (o.err) {
		fuzz_check(o.bytes == want && skb->ip_summed == CSUM_NONE);
	} else {
		o.start = skb_checksum_start_offset(skb);
		o.offset = skb->csum_offset;
		fuzz_check(skb->ip_summed == CSUM_PARTIAL);
		fuzz_check(o.offset == 16 || o.offset == 6, "%u", o.offset);
		fuzz_check(o.start >= 0 && o.start + o.offset + 2 <= skb_headlen(skb));
		fuzz_check(skb_transport_offset(skb) == o.start);
		unsigned int field = (unsigned int)o.start + o.offset;
		// The IP header itself is never written: its fixed part at least lies before the field.
		unsigned int ip_fixed = proto == ETHERTYPE_IPV4 ? 20 : 40;
		fuzz_check(field >= ip_fixed, "checksum field at %u, inside the IP header", field);
		fuzz_check(std::equal(want.begin(), want.begin() + ip_fixed, o.bytes.begin()), "the IP header changed");
		std::vector<u8> rest = o.bytes;
		rest[field] = want[field];
		rest[field + 1] = want[field + 1];
		fuzz_check(rest == want, "bytes other than the checksum field changed");
		u16 stored = get_unaligned_be16(&o.bytes[field]);
		if (!recalculate) {
			fuzz_check(stored == get_unaligned_be16(&want[field]));
		} else {
			bool v4 = proto == ETHERTYPE_IPV4;
			std::vector<u8> addrs(want.begin() + (v4 ? 12 : 8), want.begin() + (v4 ? 20 : 40));
			u16 ref = be_pseudo_sum(addrs, o.offset == 16 ? 6 : 17, (u32)pkt.len - (u32)o.start);
			fuzz_check(stored == ref, "pseudo-header sum %04x, want %04x", stored, ref);
		}
	}
	kfree_skb(clone);
	kfree_skb(skb);
	return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 flags = in.u8();
	u8 kind = in.u8(), split = in.u8(), cut = in.u8();
	static const u16 protos[] = {ETHERTYPE_IPV4, ETHERTYPE_IPV6, ETHERTYPE_ARP};
	u16 proto = (flags >> 1 & 3) < 3 ? protos[flags >> 1 & 3] : in.u16();
	size_t n;
	const uint8_t *p = in.remaining(&n);
	if (n > 2048)
		n = 2048;
	fuzz::Bytes pkt(p, n);
	skb_test_layout l = skb_test_layout_of((unsigned int)n, kind, split, cut);

	fuzz::NoLeaks no_leaks;
	outcome a = run(pkt, l, proto, flags & 1, flags & 8, 0x00);
	outcome b = run(pkt, l, proto, flags & 1, flags & 8, 0xff);
	fuzz_check(a == b, "results depend on bytes outside the packet");
	return 0;
}
