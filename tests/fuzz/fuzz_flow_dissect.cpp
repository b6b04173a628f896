// The flow dissector over arbitrary frames, every key requested.
//
// Input: the protocol (two bytes, big-endian), a split byte, a flags byte
// (the four dissection flags), then the frame. The frame is dissected from
// an exactly sized heap copy of raw bytes (so that a read past its end is
// the sanitizer's finding), and from socket buffers holding it linear and
// split at the split byte into a page fragment. Invariants: thoff within
// the frame; the split buffer dissects exactly as the linear one (headers
// copied out of a fragment are the bytes read in place); the payload
// offset and the hash run on it; nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"
#include "net/core/flow_vectors.h"

int flow_dissector_descriptions_init(void);

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	flow_dissector_descriptions_init();
	return 0;
}

namespace {

struct outcome {
	bool ok;
	struct flow_all_keys keys;
};

outcome dissect_skb(struct sk_buff *skb, u16 proto, unsigned int flags)
{
	outcome o;
	memset(&o.keys, 0, sizeof(o.keys));
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(proto);
	o.ok = __skb_flow_dissect(nullptr, skb, flow_all_keys_dissector(), &o.keys, nullptr, 0, 0, 0, flags);
	// A keepalive's key is drawn at random on each walk.
	if (o.keys.control.addr_type == FLOW_DISSECTOR_KEY_TIPC)
		o.keys.tipc.key = 0;
	return o;
}

} // namespace

// The network protocol the payload offset's own walk ends on.
static __be16 basic_proto(const struct sk_buff *skb)
{
	struct flow_keys keys;
	memset(&keys, 0, sizeof(keys));
	__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0);
	return keys.basic.n_proto;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u16 proto = (u16)(in.u8() << 8);
	proto |= in.u8();
	u8 split = in.u8();
	unsigned int flags = in.u8() & 0xf;
	size_t len;
	const uint8_t *frame = in.remaining(&len);
	if (len > 2048)
		len = 2048;

	fuzz::Bytes raw(frame, len);
	struct flow_all_keys k;
	memset(&k, 0, sizeof(k));
	__skb_flow_dissect(nullptr, nullptr, flow_all_keys_dissector(), &k, raw.data(), cpu_to_be16(proto), 0,
			   (int)len, flags);
	fuzz_check(k.control.thoff <= len, "thoff %u of %zu raw bytes", k.control.thoff, len);

	skb_test_layout linear;
	linear.linear = (unsigned int)len;
	struct sk_buff *flat = skb_test_build_bytes(linear, raw.data());
	skb_test_layout paged;
	paged.linear = (unsigned int)(len ? split % (len + 1) : 0);
	if (paged.linear < len)
		paged.frags = {(unsigned int)len - paged.linear};
	paged.frag_offset = split;
	struct sk_buff *split_skb = skb_test_build_bytes(paged, raw.data());
	fuzz_check(flat && split_skb);

	outcome a = dissect_skb(flat, proto, flags);
	outcome b = dissect_skb(split_skb, proto, flags);
	fuzz_check(a.keys.control.thoff <= len, "thoff %u of %zu bytes", a.keys.control.thoff, len);
	// FCoE alone judges by the linear length; every other header reads the same either way.
	bool fcoe = a.keys.basic.n_proto == cpu_to_be16(0x8906) || b.keys.basic.n_proto == cpu_to_be16(0x8906);
	fuzz_check(fcoe || (a.ok == b.ok && memcmp(&a.keys, &b.keys, sizeof(a.keys)) == 0),
		   "linear and split (%u linear bytes) differ", paged.linear);

	// The payload offset walks with no flags, so it may reach an FCoE header behind a tunnel that the
	// walk above stopped at: that header, too, is judged by the linear length.
	bool fcoe_inside = fcoe || basic_proto(flat) == cpu_to_be16(0x8906) || basic_proto(split_skb) == cpu_to_be16(0x8906);
	u32 poff = skb_get_poff(split_skb);
	fuzz_check(fcoe_inside || poff == skb_get_poff(flat));
	__skb_get_hash(split_skb);
	fuzz_check(split_skb->hash != 0 && split_skb->sw_hash);
	kfree_skb(flat);
	kfree_skb(split_skb);
	return 0;
}
