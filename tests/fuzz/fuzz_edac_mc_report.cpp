// Random layer positions, counts and types into one memory controller's
// error report, over a three-layer grid with some empty DIMMs.
//
// Invariants: the label and the location stay terminated within their
// buffers; the controller's counters grow by exactly the count reported
// (corrected or not), and so does the sum of the DIMM and no-info counters
// of that kind; all-negative positions read "any memory".
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/edac.h>

namespace {

struct mem_ctl_info *mci;

u32 dimm_sum(bool ce)
{
	u32 n = ce ? mci->ce_noinfo_count : mci->ue_noinfo_count;
	for (unsigned int i = 0; i < mci->tot_dimms; i++)
		n += ce ? mci->dimms[i]->ce_count : mci->dimms[i]->ue_count;
	return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	struct edac_mc_layer layers[3] = {{EDAC_MC_LAYER_CHIP_SELECT, 3, true},
					  {EDAC_MC_LAYER_CHANNEL, 2, false},
					  {EDAC_MC_LAYER_SLOT, 2, false}};
	mci = edac_mc_alloc(0, 3, layers, 0);
	if (!mci)
		abort();
	for (unsigned int i = 0; i < mci->tot_dimms; i++) {
		mci->dimms[i]->nr_pages = i % 3 ? 256 : 0;
		mci->dimms[i]->grain = i;
	}
	edac_mc_log_ce = edac_mc_log_ue = 0;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	for (int step = 0; step < 16 && size; step++) {
		int type = in.u8() % 3;
		u16 count = in.u16();
		int pos[3];
		for (int &p : pos)
			p = (int)(int8_t)in.u8() % 6;
		u32 ce = mci->ce_mc, ue = mci->ue_mc, ce_sum = dimm_sum(true), ue_sum = dimm_sum(false);
		edac_mc_handle_error((enum hw_event_mc_err_type)type, mci, count, in.u32(), in.u32(), in.u32(), pos[0],
				     pos[1], pos[2], "fuzz", nullptr);
		struct edac_raw_error_desc *e = &mci->error_desc;
		fuzz_check(strnlen(e->label, sizeof(e->label)) < sizeof(e->label), "label");
		fuzz_check(strnlen(e->location, sizeof(e->location)) < sizeof(e->location), "location");
		bool corrected = type == 0;
		fuzz_check(mci->ce_mc - ce == (corrected ? count : 0u), "ce");
		fuzz_check(mci->ue_mc - ue == (corrected ? 0u : count), "ue");
		fuzz_check(dimm_sum(true) - ce_sum == (corrected ? count : 0u), "ce split");
		fuzz_check(dimm_sum(false) - ue_sum == (corrected ? 0u : count), "ue split");
		if (pos[0] < 0 && pos[1] < 0 && pos[2] < 0)
			fuzz_check(!strcmp(e->label, "any memory"), "any memory");
		fuzz_check(e->grain >= 1, "grain");
	}
	return 0;
}
