// VLAN, MPLS and Ethernet header push and pop on received frames: a frame
// in a buffer laid out every way (linear, fragments, fragment list),
// private or cloned, with or without a tag in the metadata and a complete
// or partial checksum, put through a sequence of operations.
//
// Input: three layout bytes; a set-up byte (bit 0 a clone, bits 1-2 the
// checksum state: none, complete, complete, partial; bit 3 a tag in the
// metadata, bit 4 data after the Ethernet header as the receive path
// leaves it); the metadata TCI; an operation count and per operation its
// number and a 16-bit argument; then the frame. Invariants, after every
// operation: a result from the documented set; the length is the bytes'
// length; a complete sum equals a fresh sum of the packet; a successful
// push or pop changed exactly the bytes it names, a failed one (the
// double pop aside) none; a clone's bytes stay as they were. No result
// depends on bytes outside the packet (the run is repeated with other
// bytes there), and nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/unaligned.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

namespace {

using bytes = std::vector<u8>;

struct op {
	u8 kind;
	u16 arg;
};

struct setup {
	skb_test_layout layout;
	bool clone, meta, after_mac;
	unsigned int summed;
	u16 tci;
	std::vector<op> ops;
};

// What each step left: compared between the runs with different slack.
struct trace {
	std::vector<int> results;
	bytes last;
	u32 vlan_all = 0;
	u16 protocol = 0, mac_len = 0, csum = 0;
	unsigned int ip_summed = 0;
	bool operator==(const trace &) const = default;
};

bytes splice(const bytes &b, size_t at, size_t drop, const bytes &insert)
{
	bytes out(b.begin(), b.begin() + (long)at);
	out.insert(out.end(), insert.begin(), insert.end());
	out.insert(out.end(), b.begin() + (long)(at + drop), b.end());
	return out;
}

bytes be16b(u16 v) { return {(u8)(v >> 8), (u8)v}; }
bytes tag_bytes(__be16 proto, u16 tci)
{
	bytes b = be16b(be16_to_cpu(proto));
	b.push_back((u8)(tci >> 8));
	b.push_back((u8)tci);
	return b;
}

// The receive path's protocol of a frame: its type, or the framing its length implies.
u16 frame_protocol(const bytes &f)
{
	if (f.size() < 14)
		return 0;
	u16 type = get_unaligned_be16(&f[12]);
	if (type >= ETH_TYPE_MIN)
		return type;
	return f.size() >= 16 && f[14] == 0xff && f[15] == 0xff ? ETHERTYPE_8023 : ETHERTYPE_8022;
}

trace run(const fuzz::Bytes &frame, const setup &s, u8 fill)
{
	trace t;
	struct sk_buff *skb = skb_test_build_bytes(s.layout, frame.data());
	fuzz_check(skb);
	bytes f(frame.data(), frame.data() + frame.len);
	skb_test_fill_slack(skb, fill);
	skb->protocol = cpu_to_be16(frame_protocol(f));
	skb_set_mac_header(skb, 0);
	skb_set_network_header(skb, f.size() >= 14 ? 14 : (int)f.size());
	skb_update_mac_len(skb);
	// The receive path leaves the Ethernet header linear.
	fuzz_check(skb_may_pull(skb, f.size() < 14 ? (unsigned int)f.size() : 14));
	if (s.after_mac && f.size() >= 14)
		skb_pull(skb, 14);
	if (s.meta) {
		skb->vlan_proto = cpu_to_be16(ETHERTYPE_8021Q);
		skb->vlan_tci = s.tci;
	}
	bytes cur = skb_test_flat(skb);
	if (s.summed == 3) {
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)skb->network_header;
		skb->csum_offset = 6;
	} else if (s.summed) {
		skb->ip_summed = CSUM_COMPLETE;
		skb->csum = __csum_partial(cur.data(), (int)cur.size(), 0);
	}
	struct sk_buff *clone = s.clone ? skb_clone(skb, GFP_ATOMIC) : nullptr;
	const bytes clone_view = cur;

	for (const op &o : s.ops) {
		const bytes before = cur;
		const u16 mac_len = skb->mac_len;
		const bool at_mac = skb_mac_offset(skb) == 0;
		const bool meta = skb_vlan_tag_in_meta(skb);
		const __be16 meta_proto = skb->vlan_proto;
		const u16 meta_tci = skb->vlan_tci;
		const __be16 proto = skb->protocol;
		const __be16 type = cpu_to_be16(o.arg & 1 ? ETHERTYPE_8021AD : ETHERTYPE_8021Q);
		const __be16 mpls = cpu_to_be16(o.arg & 1 ? ETHERTYPE_MPLS_MC : ETHERTYPE_MPLS_UC);
		const u8 mac[6] = {2, 0, 0, 0, (u8)(o.arg >> 8), (u8)o.arg};
		bytes expect;
		int rc = 0;
		bool checked_bytes = true;

		switch (o.kind % 10) {
		case 0:
			// A held tag goes in after the addresses, which must be there.
			if (meta && at_mac && skb_headlen(skb) < 2 * ETH_ADDR_LEN)
				continue;
			rc = skb_vlan_push(skb, type, o.arg);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "%d", rc);
			expect = !rc && meta ? splice(before, 12, 0, tag_bytes(meta_proto, meta_tci)) : before;
			if (!rc)
				fuzz_check(skb->vlan_proto == type && skb->vlan_tci == o.arg);
			break;
		case 1:
			rc = skb_vlan_pop(skb);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "%d", rc);
			checked_bytes = false;
			break;
		case 2: {
			u16 tci = 0;
			rc = __skb_vlan_pop(skb, &tci);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "%d", rc);
			expect = rc ? before : splice(before, 12, 4, {});
			if (!rc)
				fuzz_check(tci == get_unaligned_be16(&before[14]));
			break;
		}
		case 3: {
			struct sk_buff *u = skb_vlan_untag(skb);
			if (!u) {
				// Freed: the run ends here.
				skb = nullptr;
				rc = 1;
				break;
			}
			fuzz_check(u == skb, "a private buffer is untagged in place");
			skb = u;
			expect = meta ? before : splice(before, 0, 4, {});
			if (!meta)
				fuzz_check(skb->vlan_proto == proto && skb->vlan_tci == get_unaligned_be16(&before[0]));
			break;
		}
		case 4:
			rc = skb_eth_push(skb, mac, mac);
			fuzz_check(rc == 0 || rc == -EPROTO || rc == -ENOMEM, "%d", rc);
			if (!rc) {
				bytes hdr(mac, mac + 6);
				hdr.insert(hdr.end(), mac, mac + 6);
				bytes p = be16b(be16_to_cpu(proto));
				hdr.insert(hdr.end(), p.begin(), p.end());
				expect = splice(before, 0, 0, hdr);
			} else {
				expect = before;
			}
			break;
		case 5:
			rc = skb_eth_pop(skb);
			fuzz_check(rc == 0 || rc == -EPROTO, "%d", rc);
			expect = rc ? before : splice(before, 0, 14, {});
			break;
		case 6: {
			if (!at_mac || mac_len > skb_headlen(skb))
				continue;
			bool eth = o.arg & 2;
			u32 lse = (u32)o.arg << 12 | 0x1ff;
			rc = skb_mpls_push(skb, cpu_to_be32(lse), mpls, mac_len, eth);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "%d", rc);
			if (rc) {
				expect = before;
				break;
			}
			expect = splice(before, mac_len, 0, {(u8)(lse >> 24), (u8)(lse >> 16), (u8)(lse >> 8), (u8)lse});
			if (eth && mac_len >= 14) {
				expect[12] = (u8)(be16_to_cpu(mpls) >> 8);
				expect[13] = (u8)be16_to_cpu(mpls);
			}
			break;
		}
		case 7: {
			if (!at_mac || skb_network_offset(skb) != mac_len)
				continue;
			bool eth = o.arg & 2;
			rc = skb_mpls_pop(skb, cpu_to_be16(o.arg), mac_len, eth);
			fuzz_check(rc == 0 || rc == -ENOMEM, "%d", rc);
			if (rc || !ethertype_is_mpls(proto)) {
				expect = before;
				break;
			}
			expect = splice(before, mac_len, 4, {});
			if (eth && mac_len >= 14) {
				expect[mac_len - 2] = (u8)(o.arg >> 8);
				expect[mac_len - 1] = (u8)o.arg;
			}
			break;
		}
		case 8:
		case 9: {
			if (skb_network_offset(skb) != mac_len)
				continue;
			u32 old = 0;
			if (before.size() >= mac_len + 4u)
				old = get_unaligned_be32(&before[mac_len]);
			u32 lse = o.kind % 10 == 8 ? (u32)o.arg << 16 | o.arg : (old & ~0xffu) | ((old & 0xff) - 1);
			rc = o.kind % 10 == 8 ? skb_mpls_update_lse(skb, cpu_to_be32(lse)) : skb_mpls_dec_ttl(skb);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "%d", rc);
			if (rc) {
				expect = before;
				break;
			}
			fuzz_check(o.kind % 10 == 8 || (old & 0xff) > 1, "TTL %u decremented", old & 0xff);
			expect = before;
			for (int i = 0; i < 4; i++)
				expect[mac_len + i] = (u8)(lse >> (24 - 8 * i));
			break;
		}
		}
		t.results.push_back(rc);
		if (!skb)
			break;

		cur = skb_test_flat(skb);
		fuzz_check(cur.size() == skb->len && skb_headlen(skb) <= skb->len);
		if (checked_bytes)
			fuzz_check(cur == expect, "operation %u changed other bytes than its own (rc %d)", o.kind % 10, rc);
		if (skb->ip_summed == CSUM_COMPLETE)
			fuzz_check(skb_test_folded(skb->csum) == skb_test_folded(__csum_partial(cur.data(), (int)cur.size(), 0)),
				   "operation %u left a stale sum", o.kind % 10);
		if (clone)
			fuzz_check(skb_test_flat(clone) == clone_view, "operation %u wrote shared data", o.kind % 10);
	}
	if (skb) {
		t.last = cur;
		t.vlan_all = skb->vlan_all;
		t.protocol = skb->protocol;
		t.mac_len = skb->mac_len;
		t.ip_summed = skb->ip_summed;
		t.csum = skb->ip_summed == CSUM_COMPLETE ? skb_test_folded(skb->csum) : 0;
	}
	kfree_skb(clone);
	kfree_skb(skb);
	return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	setup s;
	u8 kind = in.u8(), split = in.u8(), cut = in.u8();
	u8 flags = in.u8();
	s.clone = flags & 1;
	s.summed = flags >> 1 & 3;
	s.meta = flags & 8;
	s.after_mac = flags & 16;
	s.tci = in.u16();
	unsigned int count = in.u8() % 9;
	for (unsigned int i = 0; i < count; i++) {
		u8 k = in.u8();
		s.ops.push_back({k, in.u16()});
	}
	size_t n;
	const uint8_t *p = in.remaining(&n);
	if (n > 1024)
		n = 1024;
	fuzz::Bytes frame(p, n);
	s.layout = skb_test_layout_of((unsigned int)n, kind, split, cut);
	s.layout.headroom = 20;

	fuzz::NoLeaks no_leaks;
	trace a = run(frame, s, 0x00);
	trace b = run(frame, s, 0xff);
	fuzz_check(a == b, "results depend on bytes outside the packet");
	return 0;
}
