// Neighbour-discovery option areas: the parser of every received ND message.
//
// Invariants: no crash and no read outside the area; an accepted area's
// slots each point at an option boundary inside it with the slot's type,
// slot 3 at the first and slot 0 at the last prefix option; a refused area
// has an option that is empty, overruns the area or leaves a stub.
#include <algorithm>
#include "fuzz.h"
#include <net/ndisc.h>
#include <zelvo/netdevice.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static struct net_device *dev = (struct net_device *)calloc(1, sizeof(struct net_device));
	fuzz::Bytes in(data, size);
	struct ndisc_options nd;

	dev->addr_len = 6;
	struct ndisc_options *r = ndisc_parse_options(dev, size ? in.data() : (u8 *)&nd, (int)size, &nd);
	// Walk the area the way it is laid out to know what the answer must be.
	std::vector<size_t> starts;
	bool well_formed = true;
	for (size_t at = 0; at < size;) {
		if (size - at < 2 || !in.data()[at + 1] || in.data()[at + 1] * 8u > size - at) {
			well_formed = false;
			break;
		}
		starts.push_back(at);
		at += in.data()[at + 1] * 8u;
	}
	fuzz_check((r != nullptr) == well_formed, "size %zu", size);
	if (!r)
		return 0;
	auto offset_of = [&](const struct nd_opt_hdr *p) { return (size_t)((const u8 *)p - in.data()); };
	int first_pi = -1, last_pi = -1;
	for (size_t s : starts)
		if (in.data()[s] == ND_OPT_PREFIX_INFO) {
			if (first_pi < 0)
				first_pi = (int)s;
			last_pi = (int)s;
		}
	for (int slot = 0; slot < ND_OPT_ARRAY_MAX; slot++) {
		const struct nd_opt_hdr *p = nd.nd_opt_array[slot];
		if (!p)
			continue;
		size_t off = offset_of(p);
		fuzz_check(std::find(starts.begin(), starts.end(), off) != starts.end(), "slot %d off a boundary", slot);
		fuzz_check(p->nd_opt_type == (slot ? slot : ND_OPT_PREFIX_INFO), "slot %d type %u", slot, p->nd_opt_type);
	}
	fuzz_check((first_pi < 0 && !nd.nd_opts_pi) || (nd.nd_opts_pi && (int)offset_of(nd.nd_opts_pi) == first_pi));
	fuzz_check((last_pi < 0 && !nd.nd_opts_pi_end) || (nd.nd_opts_pi_end && (int)offset_of(nd.nd_opts_pi_end) == last_pi));
	fuzz_check(!nd.nd_useropts == !nd.nd_useropts_end);
	fuzz_check(!nd.nd_useropts || offset_of(nd.nd_useropts) <= offset_of(nd.nd_useropts_end));
	return 0;
}
