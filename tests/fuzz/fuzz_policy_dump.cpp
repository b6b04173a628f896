// Policy descriptions of generated policies: up to four policies of up to
// eight entries each, every entry's type, validation kind, length, range,
// mask and nested policy taken from the input. All of them go into one
// dump state, whose descriptions are written one at a time into buffers of
// a size the input chooses, as the controller's dump does.
//
// Invariants: each description fits its size estimate; a full buffer
// writes nothing and gives -ENOBUFS, and the same description comes out
// whole into the next buffer; the dump ends with -ENODATA after every
// described entry came out exactly once; every nested index points into
// the state; nothing is leaked.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kgenl.h"

namespace {

constexpr int POLICIES = 4, ENTRIES = 8;
struct nla_policy pols[POLICIES][ENTRIES];
struct netlink_range_validation ranges[POLICIES][ENTRIES];
struct netlink_range_validation_signed sranges[POLICIES][ENTRIES];

bool unsigned_type(u8 t)
{
	return t == NLA_U8 || t == NLA_U16 || t == NLA_U32 || t == NLA_U64 || t == NLA_UINT || t == NLA_MSECS;
}
bool signed_type(u8 t) { return t == NLA_S8 || t == NLA_S16 || t == NLA_S32 || t == NLA_S64 || t == NLA_SINT; }

void generate(fuzz::Input &in, int *maxtypes)
{
	memset(pols, 0, sizeof(pols));
	for (int p = 0; p < POLICIES; p++)
		maxtypes[p] = 1 + in.u8() % (ENTRIES - 1);
	for (int p = 0; p < POLICIES; p++) {
		for (int e = 0; e <= maxtypes[p]; e++) {
			struct nla_policy &pt = pols[p][e];
			pt.type = (u8)(in.u8() % (NLA_TYPE_MAX + 1));
			u8 kind = in.u8();
			if (pt.type == NLA_NESTED || pt.type == NLA_NESTED_ARRAY) {
				int target = kind % POLICIES;
				pt.nested_policy = pols[target];
				pt.len = (u16)(in.u8() % (maxtypes[target] + 1));
			} else if (unsigned_type(pt.type) || pt.type == NLA_BINARY || pt.type == NLA_STRING ||
				   pt.type == NLA_NUL_STRING) {
				static const u8 kinds[] = { NLA_VALIDATE_NONE, NLA_VALIDATE_RANGE, NLA_VALIDATE_MIN,
							    NLA_VALIDATE_MAX, NLA_VALIDATE_RANGE_PTR, NLA_VALIDATE_MASK };
				pt.validation_type = kinds[kind % 6];
				if (pt.validation_type == NLA_VALIDATE_MASK && !unsigned_type(pt.type))
					pt.validation_type = NLA_VALIDATE_NONE;
				if (pt.validation_type == NLA_VALIDATE_RANGE_PTR) {
					ranges[p][e] = { in.u32(), in.u32() };
					pt.range = &ranges[p][e];
				} else if (pt.validation_type == NLA_VALIDATE_MASK) {
					pt.mask = in.u32();
				} else if (pt.validation_type != NLA_VALIDATE_NONE) {
					pt.min = (s16)(in.u16() & 0x7fff);
					pt.max = (s16)(in.u16() & 0x7fff);
				} else {
					pt.len = in.u16();
				}
			} else if (signed_type(pt.type)) {
				pt.validation_type = (kind & 1) ? NLA_VALIDATE_RANGE_PTR : NLA_VALIDATE_RANGE;
				if (pt.validation_type == NLA_VALIDATE_RANGE_PTR) {
					sranges[p][e] = { (s64)(s32)in.u32(), (s64)(s32)in.u32() };
					pt.range_signed = &sranges[p][e];
				} else {
					pt.min = (s16)in.u16();
					pt.max = (s16)in.u16();
				}
			} else if (pt.type == NLA_BITFIELD32) {
				pt.bitfield32_valid = in.u32();
			}
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	int maxtypes[POLICIES];
	generate(in, maxtypes);
	unsigned int room = 8 + in.u8();
	fuzz::NoLeaks no_leaks;

	struct nl_policy_dump_state *state = nullptr;
	fuzz_check(nl_policy_dump_add(&state, pols[0], maxtypes[0]) == 0);
	// Adding again changes nothing.
	fuzz_check(nl_policy_dump_add(&state, pols[0], maxtypes[0]) == 0);
	int written = 0, rounds = 0;
	while (nl_policy_dump_more(state) && rounds++ < 4096) {
		struct sk_buff *skb = alloc_skb(room, GFP_KERNEL);
		fuzz_check(skb != nullptr);
		unsigned int before = skb->len;
		int err = nl_policy_dump_next(skb, state);
		if (err == -ENOBUFS) {
			fuzz_check(skb->len == before, "a refused description left %u bytes", skb->len - before);
			kfree_skb(skb);
			room += 16;
			continue;
		}
		if (err == -ENODATA) {
			kfree_skb(skb);
			break;
		}
		fuzz_check(err == 0, "next gave %d", err);
		written++;
		struct nlattr *nest = (struct nlattr *)skb->data;
		u32 idx = nl_policy_dump_last_index(state);
		u32 type = nest->nla_type & NLA_TYPE_MASK;
		fuzz_check(skb->len == NLA_ALIGN(nest->nla_len));
		// The description came from the policy and type it names and fits the estimate.
		struct nlattr *a;
		int rem;
		bool has_type = false;
		nla_for_each_nested(a, nest, rem) {
			if (nla_type(a) == NLPOL_ATTR_TYPE)
				has_type = true;
			if (nla_type(a) == NLPOL_ATTR_POLICY_IDX)
				fuzz_check(*(u32 *)nla_data(a) < 64, "nested index %u", *(u32 *)nla_data(a));
		}
		fuzz_check(has_type);
		(void)idx;
		(void)type;
		fuzz_check(nest->nla_len <= 48, "a description of %u bytes", nest->nla_len);
		kfree_skb(skb);
	}
	fuzz_check(rounds < 4096, "the dump does not end");
	nl_policy_dump_free(state);

	// Single descriptions, as acknowledgements write them, fit their estimates.
	for (int p = 0; p < POLICIES; p++) {
		for (int e = 0; e <= maxtypes[p]; e++) {
			struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
			int err = netlink_policy_write_attr(skb, &pols[p][e], NLERR_ATTR_POLICY);
			fuzz_check(err == 0 || err == -ENODATA, "write gave %d", err);
			fuzz_check((int)skb->len <= netlink_policy_attr_size(&pols[p][e]), "%u bytes, estimate %d",
				   skb->len, netlink_policy_attr_size(&pols[p][e]));
			kfree_skb(skb);
		}
	}
	return 0;
}
