// The ONFI bus timing modes: the SDR and NV-DDR tables of modes 0 to 5,
// the mode closest to a chip's own timings, and filling a timing set for a
// mode with the corrections a chip's ONFI parameter page states.
#define pr_fmt(fmt) "nand: " fmt

#include <zelvo/mtd/rawnand.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>

namespace {

// The largest program and erase time a parameter page can state: 65535 µs.
constexpr u64 max_page_time_ps = 65535000000ull;
constexpr u64 tR_ps = 200000000ull;
constexpr u32 tCCS_ps = 500000;
constexpr u32 tADL_ps = 400000;
constexpr u32 tFEAT_ps = 1000000;
constexpr u32 tITC_ps = 1000000;

// One value per mode, in nanoseconds.
using per_mode = u32[ONFI_MAX_TIMING_MODE + 1];

constexpr u32 ps(const per_mode &ns, unsigned int mode) { return ns[mode] * 1000; }
constexpr u32 at(const per_mode &v, unsigned int mode) { return v[mode]; }

constexpr struct nand_interface_config sdr_mode(unsigned int m)
{
	struct nand_sdr_timings t = {};

	t.tBERS_max = max_page_time_ps;
	t.tCCS_min = tCCS_ps;
	t.tPROG_max = max_page_time_ps;
	t.tR_max = tR_ps;
	t.tALH_min = ps({20, 10, 10, 5, 5, 5}, m);
	t.tADL_min = tADL_ps;
	t.tALS_min = ps({50, 25, 15, 10, 10, 10}, m);
	t.tAR_min = ps({25, 10, 10, 10, 10, 10}, m);
	t.tCEA_max = ps({100, 45, 30, 25, 25, 25}, m);
	t.tCEH_min = ps({20, 20, 20, 20, 20, 20}, m);
	t.tCH_min = ps({20, 10, 10, 5, 5, 5}, m);
	t.tCHZ_max = ps({100, 50, 50, 50, 30, 30}, m);
	t.tCLH_min = ps({20, 10, 10, 5, 5, 5}, m);
	t.tCLR_min = ps({20, 10, 10, 10, 10, 10}, m);
	t.tCLS_min = ps({50, 25, 15, 10, 10, 10}, m);
	t.tCOH_min = ps({0, 15, 15, 15, 15, 15}, m);
	t.tCS_min = ps({70, 35, 25, 25, 20, 15}, m);
	t.tDH_min = ps({20, 10, 5, 5, 5, 5}, m);
	t.tDS_min = ps({40, 20, 15, 10, 10, 7}, m);
	t.tFEAT_max = tFEAT_ps;
	t.tIR_min = ps({10, 0, 0, 0, 0, 0}, m);
	t.tITC_max = tITC_ps;
	t.tRC_min = ps({100, 50, 35, 30, 25, 20}, m);
	t.tREA_max = ps({40, 30, 25, 20, 20, 16}, m);
	t.tREH_min = ps({30, 15, 15, 10, 10, 7}, m);
	t.tRHOH_min = ps({0, 15, 15, 15, 15, 15}, m);
	t.tRHW_min = ps({200, 100, 100, 100, 100, 100}, m);
	t.tRHZ_max = ps({200, 100, 100, 100, 100, 100}, m);
	t.tRLOH_min = ps({0, 0, 0, 0, 5, 5}, m);
	t.tRP_min = ps({50, 25, 17, 15, 12, 10}, m);
	t.tRR_min = ps({40, 20, 20, 20, 20, 20}, m);
	// Mode 0 is the state after power-on, whose reset may take 250 ms.
	t.tRST_max = m == 0 ? 250000000000ull : 500000000ull;
	t.tWB_max = ps({200, 100, 100, 100, 100, 100}, m);
	t.tWC_min = ps({100, 45, 35, 30, 25, 20}, m);
	t.tWH_min = ps({30, 15, 15, 10, 10, 7}, m);
	t.tWHR_min = ps({120, 80, 80, 80, 80, 80}, m);
	t.tWP_min = ps({50, 25, 17, 15, 12, 10}, m);
	t.tWW_min = ps({100, 100, 100, 100, 100, 100}, m);
	return {.type = NAND_SDR_IFACE, .timings = {.mode = m, .sdr = t}};
}

constexpr struct nand_interface_config nvddr_mode(unsigned int m)
{
	struct nand_nvddr_timings t = {};
	// Values below a nanosecond are given per mode in picoseconds.
	constexpr per_mode setup_hold = {10000, 5000, 4000, 3000, 2500, 2000};

	t.tBERS_max = max_page_time_ps;
	t.tCCS_min = tCCS_ps;
	t.tPROG_max = max_page_time_ps;
	t.tR_max = tR_ps;
	t.tAC_min = 3000;
	t.tAC_max = 25000;
	t.tADL_min = tADL_ps;
	t.tCAD_min = 45000;
	t.tCAH_min = setup_hold[m];
	t.tCALH_min = setup_hold[m];
	t.tCALS_min = setup_hold[m];
	t.tCAS_min = setup_hold[m];
	t.tCEH_min = 20000;
	t.tCH_min = setup_hold[m];
	t.tCK_min = ps({50, 30, 20, 15, 12, 10}, m);
	t.tCS_min = ps({35, 25, 15, 15, 15, 15}, m);
	t.tDH_min = at({5000, 2500, 1700, 1300, 1100, 900}, m);
	t.tDQSCK_min = 3000;
	t.tDQSCK_max = 25000;
	t.tDQSD_min = 0;
	t.tDQSD_max = 18000;
	t.tDQSHZ_max = 20000;
	t.tDQSQ_max = at({5000, 2500, 1700, 1300, 1000, 850}, m);
	t.tDS_min = at({5000, 3000, 2000, 1500, 1100, 900}, m);
	t.tDSC_min = ps({50, 30, 20, 15, 12, 10}, m);
	t.tFEAT_max = tFEAT_ps;
	t.tITC_max = tITC_ps;
	t.tQHS_max = at({6000, 3000, 2000, 1500, 1200, 1000}, m);
	t.tRHW_min = 100000;
	t.tRR_min = 20000;
	t.tRST_max = 500000000;
	t.tWB_max = 100000;
	t.tWHR_min = 80000;
	t.tWRCK_min = 20000;
	t.tWW_min = 100000;
	return {.type = NAND_NVDDR_IFACE, .timings = {.mode = m, .nvddr = t}};
}

} // namespace

static constexpr struct nand_interface_config onfi_sdr_timings[] = {
	sdr_mode(0), sdr_mode(1), sdr_mode(2), sdr_mode(3), sdr_mode(4), sdr_mode(5),
};
static constexpr struct nand_interface_config onfi_nvddr_timings[] = {
	nvddr_mode(0), nvddr_mode(1), nvddr_mode(2), nvddr_mode(3), nvddr_mode(4), nvddr_mode(5),
};
static_assert(onfi_sdr_timings[1].timings.sdr.tRC_min == 50000 && onfi_sdr_timings[1].timings.sdr.tWC_min == 45000);
static_assert(onfi_nvddr_timings[5].timings.nvddr.tDS_min == 900);

const struct nand_interface_config *nand_get_reset_interface_config(void) { return &onfi_sdr_timings[0]; }

unsigned int onfi_find_closest_sdr_mode(const struct nand_sdr_timings *own)
{
	for (unsigned int mode = ONFI_MAX_TIMING_MODE; mode > 0; mode--) {
		const struct nand_sdr_timings *t = &onfi_sdr_timings[mode].timings.sdr;

		// Only the minimum timings decide: a chip faster than the mode in each fits it.
		if (own->tCCS_min <= t->tCCS_min && own->tADL_min <= t->tADL_min && own->tALH_min <= t->tALH_min &&
		    own->tALS_min <= t->tALS_min && own->tAR_min <= t->tAR_min && own->tCEH_min <= t->tCEH_min &&
		    own->tCH_min <= t->tCH_min && own->tCLH_min <= t->tCLH_min && own->tCLR_min <= t->tCLR_min &&
		    own->tCLS_min <= t->tCLS_min && own->tCOH_min <= t->tCOH_min && own->tCS_min <= t->tCS_min &&
		    own->tDH_min <= t->tDH_min && own->tDS_min <= t->tDS_min && own->tIR_min <= t->tIR_min &&
		    own->tRC_min <= t->tRC_min && own->tREH_min <= t->tREH_min && own->tRHOH_min <= t->tRHOH_min &&
		    own->tRHW_min <= t->tRHW_min && own->tRLOH_min <= t->tRLOH_min && own->tRP_min <= t->tRP_min &&
		    own->tRR_min <= t->tRR_min && own->tWC_min <= t->tWC_min && own->tWH_min <= t->tWH_min &&
		    own->tWHR_min <= t->tWHR_min && own->tWP_min <= t->tWP_min && own->tWW_min <= t->tWW_min)
			return mode;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(onfi_find_closest_sdr_mode);

unsigned int onfi_find_closest_nvddr_mode(const struct nand_nvddr_timings *own)
{
	for (unsigned int mode = ONFI_MAX_TIMING_MODE; mode > 0; mode--) {
		const struct nand_nvddr_timings *t = &onfi_nvddr_timings[mode].timings.nvddr;

		if (own->tCCS_min <= t->tCCS_min && own->tAC_min <= t->tAC_min && own->tADL_min <= t->tADL_min &&
		    own->tCAD_min <= t->tCAD_min && own->tCAH_min <= t->tCAH_min && own->tCALH_min <= t->tCALH_min &&
		    own->tCALS_min <= t->tCALS_min && own->tCAS_min <= t->tCAS_min && own->tCEH_min <= t->tCEH_min &&
		    own->tCH_min <= t->tCH_min && own->tCK_min <= t->tCK_min && own->tCS_min <= t->tCS_min &&
		    own->tDH_min <= t->tDH_min && own->tDQSCK_min <= t->tDQSCK_min &&
		    own->tDQSD_min <= t->tDQSD_min && own->tDS_min <= t->tDS_min && own->tDSC_min <= t->tDSC_min &&
		    own->tRHW_min <= t->tRHW_min && own->tRR_min <= t->tRR_min && own->tWHR_min <= t->tWHR_min &&
		    own->tWRCK_min <= t->tWRCK_min && own->tWW_min <= t->tWW_min)
			return mode;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(onfi_find_closest_nvddr_mode);

void onfi_fill_interface_config(struct nand_chip *chip, struct nand_interface_config *iface,
				enum nand_interface_type type, unsigned int timing_mode)
{
	const struct onfi_params *onfi = chip->parameters.onfi;

	if (WARN_ON(timing_mode > ONFI_MAX_TIMING_MODE))
		return;
	*iface = type == NAND_NVDDR_IFACE ? onfi_nvddr_timings[timing_mode] : onfi_sdr_timings[timing_mode];
	if (!onfi)
		return;

	// The chip's own page, program, erase and column-change times, µs and ns to ps.
	if (type == NAND_NVDDR_IFACE) {
		struct nand_nvddr_timings *t = &iface->timings.nvddr;

		t->tPROG_max = (u64)onfi->tPROG * 1000000;
		t->tBERS_max = (u64)onfi->tBERS * 1000000;
		t->tR_max = (u64)onfi->tR * 1000000;
		t->tCCS_min = (u32)onfi->tCCS * 1000;
		if (onfi->fast_tCAD)
			t->tCAD_min = 25000;
	} else {
		struct nand_sdr_timings *t = &iface->timings.sdr;

		t->tPROG_max = (u64)onfi->tPROG * 1000000;
		t->tBERS_max = (u64)onfi->tBERS * 1000000;
		t->tR_max = (u64)onfi->tR * 1000000;
		t->tCCS_min = (u32)onfi->tCCS * 1000;
	}
}
EXPORT_SYMBOL_GPL(onfi_fill_interface_config);
