// Software segmentation of buffers of every geometry: headers (with or
// without a VLAN tag) in front of a payload in the linear part, page
// fragments at odd offsets and fragment-list members, cut by a segment
// size or at the members, with or without the dodgy bit, for devices with
// any mix of scatter-gather, checksum, partial segmentation and
// segmentation of the buffer's kind.
//
// Input: a mode byte (bit 0 cut at the members, bit 1 a VLAN tag, bit 2
// dodgy, bits 3-7 the features: scatter-gather, IPv4 checksum, generic
// checksum, partial segmentation, the kind's segmentation); the segment
// size (u16); the linear payload length (u16); a fragment count and per
// fragment its length (u16) and an offset byte; a member count and per
// member its length (u16), its linear share (u16), a fragment count and
// whether its linear part is a slab object. The geometry is kept to what
// the stack builds (members one segment long, a slab-headed member only
// where the segmentation copies the members). Invariants: the
// result is a list of segments or, with scatter-gather, the refusal of an
// eighteenth fragment; each segment starts with the headers; the payloads
// concatenate to the original; every segment but the last carries the
// (partial) segment size, or one member when cutting at the members; a
// copied segment's sum is its payload's; nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <zelvo/err.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	return 0;
}

namespace {

using bytes = std::vector<u8>;

constexpr unsigned int TYPE_TCPV4 = 0x1;
constexpr unsigned int MAX_PAYLOAD = 16000;

struct frag_spec {
	unsigned int len, offset;
};
struct member_spec {
	unsigned int linear;
	bool slab_head;
	std::vector<frag_spec> frags;
};

// Appends a fragment of the bytes at src, at offset into a page block of its own.
void add_frag(struct sk_buff *skb, const u8 *src, const frag_spec &f)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < f.offset + f.len)
		order++;
	struct page *page = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
	fuzz_check(page);
	memset(page_address(page), 0xee, PAGE_SIZE << order);
	memcpy((u8 *)page_address(page) + f.offset, src, f.len);
	struct skb_shared_info *sh = skb_shinfo(skb);
	skb_frag_fill(&sh->frags[sh->nr_frags++], page, f.offset, f.len);
	skb->len += f.len;
	skb->data_len += f.len;
	skb->truesize += PAGE_SIZE << order;
}

unsigned int member_len(const member_spec &m)
{
	unsigned int n = m.linear;
	for (const auto &f : m.frags)
		n += f.len;
	return n;
}

struct sk_buff *build_member(const member_spec &m, const u8 *src)
{
	struct sk_buff *skb;
	if (m.slab_head || !m.linear) {
		skb = alloc_skb(32 + m.linear, GFP_KERNEL);
		fuzz_check(skb);
		skb_reserve(skb, 32);
	} else {
		unsigned int size = skb_align(m.linear + 64) + SKB_SHINFO_SIZE;
		void *data = size <= PAGE_SIZE ? __netdev_alloc_frag_align(size, ~0u) : nullptr;
		fuzz_check(data);
		skb = build_skb(data, size);
		fuzz_check(skb);
		skb_reserve(skb, 64);
	}
	skb_put_data(skb, src, m.linear);
	src += m.linear;
	for (const auto &f : m.frags) {
		add_frag(skb, src, f);
		src += f.len;
	}
	return skb;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 mode = in.u8();
	bool by_members = mode & 1, tagged = mode & 2, dodgy = mode & 4;
	netdev_features_t features = 0;
	if (mode & 0x08)
		features |= NETDEV_FEAT_TX_SG;
	if (mode & 0x10)
		features |= NETDEV_FEAT_TX_CSUM_IPV4;
	if (mode & 0x20)
		features |= NETDEV_FEAT_TX_CSUM_GENERIC;
	if (mode & 0x40)
		features |= NETDEV_FEAT_TX_GSO_PARTIAL;
	if (mode & 0x80)
		features |= (netdev_features_t)TYPE_TCPV4 << NETDEV_FEAT_GSO_SHIFT;
	// At least 32 bytes a segment keeps a run to a few hundred segments.
	unsigned int mss = by_members ? SKB_GSO_BY_FRAGS : 32 + in.u16() % 1968;
	unsigned int linear = by_members ? 0 : in.u16() % 4000;

	// The head's own payload: a linear part and up to 17 fragments.
	std::vector<frag_spec> frags;
	unsigned int nfrags = by_members ? 0 : in.u8() % (SKB_MAX_FRAGS + 1), total = linear;
	for (unsigned int i = 0; i < nfrags && total < MAX_PAYLOAD; i++) {
		frag_spec f;
		f.len = 1 + in.u16() % 5000;
		u8 off = in.u8();
		f.offset = off & 0x80 ? 4000 + (off & 0x7f) : off;
		frags.push_back(f);
		total += f.len;
	}
	// Members one segment long (the last may be shorter); cutting at them, any length.
	std::vector<member_spec> members;
	unsigned int nmembers = in.u8() % 6;
	// Partial segmentation of a list is the device layer's to refuse: no members then.
	if (features & NETDEV_FEAT_TX_GSO_PARTIAL)
		nmembers = 0;
	if (by_members && !nmembers)
		nmembers = 1;
	for (unsigned int i = 0; i < nmembers && total < MAX_PAYLOAD; i++) {
		unsigned int len = in.u16(), share = in.u16();
		u8 kind = in.u8();
		len = by_members ? 1 + len % 3000 : (i + 1 < nmembers ? mss : 1 + len % mss);
		member_spec m;
		m.linear = share % (len + 1);
		// A slab head only where the segmentation copies the members: no scatter-gather, or a dodgy size.
		m.slab_head = (kind & 0x80) && (!(features & NETDEV_FEAT_TX_SG) || (dodgy && !by_members && mss != linear));
		if (!m.slab_head && m.linear > PAGE_SIZE - SKB_SHINFO_SIZE - 128)
			m.linear = PAGE_SIZE - SKB_SHINFO_SIZE - 128;
		unsigned int rest = len - m.linear, pieces = 1 + (kind & 3);
		for (unsigned int k = 0; k < pieces && rest; k++) {
			unsigned int n = k + 1 == pieces ? rest : 1 + (rest - 1) / 2;
			m.frags.push_back({n, (unsigned int)(kind >> 2 & 7)});
			rest -= n;
		}
		members.push_back(m);
		total += len;
	}
	if (!total)
		return 0;

	// The bytes: headers, then the payload.
	const unsigned int hdr = tagged ? 58 : 54;
	bytes h(hdr), payload(total);
	for (unsigned int i = 0; i < hdr; i++)
		h[i] = (u8)(0x40 + i);
	if (tagged) {
		h[12] = 0x81, h[13] = 0x00, h[14] = 0x00, h[15] = 0x07, h[16] = 0x08, h[17] = 0x00;
	} else {
		h[12] = 0x08, h[13] = 0x00;
	}
	for (unsigned int i = 0; i < total; i++)
		payload[i] = (u8)(i * 7 + i / 251);

	fuzz::NoLeaks no_leaks;
	struct sk_buff *skb = alloc_skb(32 + hdr + linear, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 32);
	skb_put_data(skb, h.data(), hdr);
	skb_put_data(skb, payload.data(), linear);
	const u8 *src = payload.data() + linear;
	for (const auto &f : frags) {
		add_frag(skb, src, f);
		src += f.len;
	}
	struct sk_buff **link = &skb_shinfo(skb)->frag_list;
	for (const auto &m : members) {
		struct sk_buff *member = build_member(m, src);
		unsigned int len = member->len;
		src += len;
		*link = member;
		link = &member->next;
		skb->len += len;
		skb->data_len += len;
		skb->truesize += member->truesize;
	}
	skb->protocol = cpu_to_be16(tagged ? ETHERTYPE_8021Q : ETHERTYPE_IPV4);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, (int)hdr - 40);
	skb_set_transport_header(skb, (int)hdr - 20);
	skb_update_mac_len(skb);
	skb_segment_cb_of(skb)->mac_offset = skb->mac_header;
	skb_shinfo(skb)->gso_size = (u16)mss;
	skb_shinfo(skb)->gso_type = TYPE_TCPV4 | (dodgy ? SKB_GSO_DODGY : 0);
	skb_pull(skb, hdr);

	// The size the segments are cut at: the segment size, or a multiple of it for partial segments.
	bool sg = features & NETDEV_FEAT_TX_SG;
	bool csum = features & (NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT_TX_CSUM_GENERIC);
	if (dodgy && !by_members && mss != linear)
		for (const auto &m : members)
			if (m.linear && m.slab_head)
				sg = false;
	unsigned int cut = mss;
	if (!by_members && sg && csum && (features & NETDEV_FEAT_TX_GSO_PARTIAL)) {
		unsigned int partial = std::min(total, 65534u) / mss;
		if (partial > 1)
			cut = mss * partial;
	}

	struct sk_buff *segs = skb_segment(skb, features);
	if (IS_ERR(segs)) {
		fuzz_check(PTR_ERR(segs) == -EINVAL && sg, "error %ld", PTR_ERR(segs));
		kfree_skb(skb);
		return 0;
	}
	bytes joined;
	std::vector<unsigned int> lengths;
	struct sk_buff *last = nullptr;
	for (struct sk_buff *s = segs; s; s = s->next) {
		bytes flat = skb_test_flat(s);
		fuzz_check(flat.size() == s->len && s->len > hdr, "segment of %u bytes", s->len);
		fuzz_check(!memcmp(flat.data(), h.data(), hdr), "headers not copied");
		fuzz_check(s->data == skb_mac_header(s) && s->mac_len == skb->mac_len);
		if (!sg)
			fuzz_check(!skb_is_nonlinear(s), "a copied segment is linear");
		if (!csum) {
			fuzz_check(s->ip_summed == CSUM_NONE);
			fuzz_check(skb_test_folded(skb_segment_cb_of(s)->csum) ==
					   skb_test_folded(__csum_partial(flat.data() + hdr, (int)(flat.size() - hdr), 0)),
				   "payload sum");
		}
		joined.insert(joined.end(), flat.begin() + hdr, flat.end());
		lengths.push_back(s->len - hdr);
		last = s;
	}
	fuzz_check(segs->prev == last);
	fuzz_check(joined == payload, "payloads do not concatenate to the original");
	if (by_members)
		fuzz_check(lengths.size() == members.size(), "%zu segments of %zu members", lengths.size(), members.size());
	for (size_t i = 0; i < lengths.size(); i++) {
		unsigned int want = by_members ? member_len(members[i]) : cut;
		if (by_members || i + 1 < lengths.size())
			fuzz_check(lengths[i] == want, "segment %zu: %u bytes, not %u", i, lengths[i], want);
		else
			fuzz_check(lengths[i] <= want, "last segment %u bytes over %u", lengths[i], want);
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
	return 0;
}
