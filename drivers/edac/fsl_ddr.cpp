// ECC errors of the SoC's DDR controller: the chip-select bounds give the
// rows, the captured address, data and check bits give the failing page
// and, for single-bit errors on a 64-bit bus, the failing bit, and each
// error goes to the memory-controller core.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/of.h>
#include <zelvo/mm.h>
#include <zelvo/of_address.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>

#include "fsl_ddr.h"

// Offsets from mc_vbase. The bounds registers are 8 bytes apart, so chip select 3 is at 0x018.
#define FSL_MC_CS_BNDS_0 0x000
#define FSL_MC_CS_BNDS_OFS 0x008
#define FSL_MC_DDR_SDRAM_CFG 0x110
#define FSL_MC_CAPTURE_DATA_HI 0xe20
#define FSL_MC_CAPTURE_DATA_LO 0xe24
#define FSL_MC_CAPTURE_ECC 0xe28
#define FSL_MC_ERR_DETECT 0xe40
#define FSL_MC_ERR_DISABLE 0xe44
#define FSL_MC_ERR_INT_EN 0xe48
#define FSL_MC_CAPTURE_ADDRESS 0xe50
#define FSL_MC_CAPTURE_EXT_ADDRESS 0xe54
#define FSL_MC_ERR_SBE 0xe58

#define DSC_MEM_EN 0x20000000
#define DSC_RD_EN 0x10000000
#define DSC_SDTYPE_MASK 0x07000000
#define DSC_SDTYPE_DDR 0x02000000
#define DSC_SDTYPE_DDR2 0x03000000
#define DSC_SDTYPE_DDR3 0x07000000
#define DSC_SDTYPE_DDR4 0x05000000
#define DSC_DBW_MASK 0x00180000
#define DSC_X32_EN 0x00000020

#define DDR_EDE_SBE 0x4
#define DDR_EDE_MBE 0x8
#define DDR_EIE_SBEE 0x4
#define DDR_EIE_MBEE 0x8
#define DDR_EIE_INTERRUPTS (DDR_EIE_SBEE | DDR_EIE_MBEE)

// The threshold is the field in bits 16 to 23, so a threshold of one error is written as 0x10000.
#define DDR_SBE_THRESHOLD_MASK 0xff0000
#define DDR_SBE_THRESHOLD_ONE 0x10000

#define CSBNDS_SA 0xffff0000
#define CSBNDS_SA_SHIFT 8
#define CSBNDS_EA 0x0000ffff
#define CSBNDS_EA_SHIFT 24

// Lives in the controller's pvt_info, so it starts zeroed and is freed together with the
// mem_ctl_info.
struct fsl_mc_pdata {
	const char *name;
	int edac_idx;
	// Mapped with devm_ioremap(): valid until the device's managed resources are released.
	void *mc_vbase;
	int irq;
};

// Number for the next controller; each probe that gets its mem_ctl_info uses one up, even if it
// fails later.
static int edac_mc_idx;
// Register contents found at probe, written back by fsl_mc_err_remove().
static u32 orig_ddr_err_disable;
static u32 orig_ddr_err_sbe;
// Read by each register access, so probe must set it before touching the first register.
static bool little_endian;

static u32 ddr_in32(void *addr)
{
	return little_endian ? in_le32((volatile u32 *)addr) : in_be32((volatile u32 *)addr);
}

static void ddr_out32(void *addr, u32 value)
{
	if (little_endian)
		out_le32((volatile u32 *)addr, value);
	else
		out_be32((volatile u32 *)addr, value);
}

static u32 mc_reg(struct fsl_mc_pdata *pdata, unsigned int off) { return ddr_in32((char *)pdata->mc_vbase + off); }
static void mc_write(struct fsl_mc_pdata *pdata, unsigned int off, u32 v) { ddr_out32((char *)pdata->mc_vbase + off, v); }

// The controller's ECC definition: for check bit i, the masks over data
// bits 63..32 and 31..0 whose parities it is.
static constexpr u32 ecc_table[16] = {
	0xf00fe11e, 0xc33c0ff7, 0x00ff00ff, 0x00fff0ff, 0x0f0f0f0f, 0x0f0fff00, 0x11113333, 0x7777000f,
	0x22224444, 0x8888222f, 0x44448888, 0xffff4441, 0x8888ffff, 0x11118882, 0xffff1111, 0x22221114,
};

// Computes the check byte that belongs to a 64-bit word. Check bit i is the parity of the data
// bits selected by table entries 2*i and 2*i+1, for the high and the low half.
static u8 calculate_ecc(u32 high, u32 low)
{
	u8 ecc = 0;

	for (int i = 0; i < 8; i++) {
		u32 mask_high = ecc_table[i * 2];
		u32 mask_low = ecc_table[i * 2 + 1];
		// Only the lowest bit of the count matters: three selected bits that are set give a check
		// bit of 1, four give 0.
		int bit_cnt = __builtin_popcount(high & mask_high) + __builtin_popcount(low & mask_low);
		ecc |= (u8)((bit_cnt & 1) << i);
	}
	return ecc;
}

// The check bits data bit b takes part in.
static u8 syndrome_from_bit(unsigned int bit)
{
	// Even entries cover the high word, odd ones the low word. Data bit 35 starts at entry 0 and
	// looks at bit 3 of each even entry; entry 6, for instance, supplies check bit 6 / 2 = 3.
	int i = bit < 32 ? 1 : 0;
	u8 syndromes = 0;

	bit %= 32;
	for (; i < 16; i += 2)
		syndromes |= (u8)(((ecc_table[i] >> bit) & 1) << (i / 2));
	return syndromes;
}

// The failing data bit (bad_data_bit) or check bit (bad_ecc_bit), -1 for none.
static void sbe_ecc_decode(u32 cap_high, u32 cap_low, u32 cap_ecc, int *bad_data_bit, int *bad_ecc_bit)
{
	*bad_data_bit = -1;
	*bad_ecc_bit = -1;

	// The difference between the check bits computed from the captured data and those captured. If
	// a single data bit flipped, exactly the check bits it takes part in differ, which is the
	// pattern syndrome_from_bit() returns.
	u8 syndrome = calculate_ecc(cap_high, cap_low) ^ (u8)cap_ecc;
	for (unsigned int i = 0; i < 64; i++) {
		if (syndrome == syndrome_from_bit(i)) {
			*bad_data_bit = (int)i;
			return;
		}
	}
	// Must come after the search for a data bit: this loop takes the lowest set bit of whatever
	// syndrome is left, so it would also claim the pattern of a data bit.
	for (int i = 0; i < 8; i++) {
		if ((syndrome >> i) & 0x1) {
			*bad_ecc_bit = i;
			return;
		}
	}
}

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 0x1 and
// low 0x80000000 give 0x180000000.
#define make64(high, low) (((u64)(high) << 32) | (low))

// Reads one captured error, logs its details and reports it to the core. It serves both as the
// edac_check callback when polling and as the body of the interrupt handler.
static void fsl_mc_check(struct mem_ctl_info *mci)
{
	struct fsl_mc_pdata *pdata = (struct fsl_mc_pdata *)mci->pvt_info;
	int row_index;

	u32 err_detect = mc_reg(pdata, FSL_MC_ERR_DETECT);
	if (!err_detect)
		return;

	printk(KERN_ERR "EDAC FSL_DDR MC%d: Err Detect Register: %#8.8x\n", mci->mc_idx, err_detect);

	// Other errors are only cleared.
	if (!(err_detect & (DDR_EDE_SBE | DDR_EDE_MBE))) {
		mc_write(pdata, FSL_MC_ERR_DETECT, err_detect);
		return;
	}

	u32 syndrome = mc_reg(pdata, FSL_MC_CAPTURE_ECC);
	bool bus_width_64 = !(mc_reg(pdata, FSL_MC_DDR_SDRAM_CFG) & DSC_DBW_MASK);
	// The width of the captured check bits depends on the bus: 8 bits are kept for a 64-bit bus,
	// 16 otherwise.
	syndrome &= bus_width_64 ? 0xff : 0xffff;

	// Address 0x12345678 gives page 0x12345; with 4 KiB pages the offset passed on below is 0x678.
	u64 err_addr = make64(mc_reg(pdata, FSL_MC_CAPTURE_EXT_ADDRESS), mc_reg(pdata, FSL_MC_CAPTURE_ADDRESS));
	u32 pfn = (u32)(err_addr >> 12);

	// Leaves row_index at nr_csrows if no chip select covers the page.
	for (row_index = 0; row_index < (int)mci->nr_csrows; row_index++) {
		struct csrow_info *csrow = mci->csrows[row_index];
		if (pfn >= csrow->first_page && pfn <= csrow->last_page)
			break;
	}

	u32 cap_high = mc_reg(pdata, FSL_MC_CAPTURE_DATA_HI);
	u32 cap_low = mc_reg(pdata, FSL_MC_CAPTURE_DATA_LO);

	// Only a 64-bit bus's single-bit errors can be traced to a bit.
	if ((err_detect & DDR_EDE_SBE) && bus_width_64) {
		int bad_data_bit, bad_ecc_bit;

		sbe_ecc_decode(cap_high, cap_low, syndrome, &bad_data_bit, &bad_ecc_bit);
		if (bad_data_bit != -1)
			printk(KERN_ERR "EDAC FSL_DDR MC%d: Faulty Data bit: %d\n", mci->mc_idx, bad_data_bit);
		if (bad_ecc_bit != -1)
			printk(KERN_ERR "EDAC FSL_DDR MC%d: Faulty ECC bit: %d\n", mci->mc_idx, bad_ecc_bit);

		// Flips the faulty bit back to show what should have been read. At most one of the two
		// positions is set, so either the data or the check bits are changed, never both.
		u64 expected = make64(cap_high, cap_low) ^ (bad_data_bit != -1 ? 1ULL << bad_data_bit : 0);
		printk(KERN_ERR "EDAC FSL_DDR MC%d: Expected Data / ECC:\t%#8.8x_%08x / %#2.2x\n", mci->mc_idx,
		       (u32)(expected >> 32), (u32)expected,
		       syndrome ^ (bad_ecc_bit != -1 ? 1u << bad_ecc_bit : 0));
	}

	printk(KERN_ERR "EDAC FSL_DDR MC%d: Captured Data / ECC:\t%#8.8x_%08x / %#2.2x\n", mci->mc_idx, cap_high,
	       cap_low, syndrome);
	printk(KERN_ERR "EDAC FSL_DDR MC%d: Err addr: %#8.8llx\n", mci->mc_idx, (unsigned long long)err_addr);
	printk(KERN_ERR "EDAC FSL_DDR MC%d: PFN: %#8.8x\n", mci->mc_idx, pfn);

	if (row_index == (int)mci->nr_csrows)
		printk(KERN_ERR "EDAC FSL_DDR MC%d: PFN out of range!\n", mci->mc_idx);

	// A page outside all rows is reported with row 4 of 4. The core logs that as out of range,
	// finds no matching DIMM and labels it "unknown memory"; index 4*1+0 = 4 is past the last
	// DIMM, so the error is counted as one without a known location. If both kinds of error are
	// flagged, both are reported with the same captured address.
	if (err_detect & DDR_EDE_SBE)
		edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mci, 1, pfn, err_addr & ~PAGE_MASK, syndrome, row_index, 0,
				     -1, mci->ctl_name, "");
	if (err_detect & DDR_EDE_MBE)
		edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mci, 1, pfn, err_addr & ~PAGE_MASK, syndrome, row_index,
				     0, -1, mci->ctl_name, "");

	// Writing the bits back clears them. This comes last, once all capture registers have been
	// read, and clears only what was seen at the start.
	mc_write(pdata, FSL_MC_ERR_DETECT, err_detect);
}

static irqreturn_t fsl_mc_isr(int irq, void *dev_id)
{
	struct mem_ctl_info *mci = (struct mem_ctl_info *)dev_id;
	struct fsl_mc_pdata *pdata = (struct fsl_mc_pdata *)mci->pvt_info;

	// The line is shared, so an interrupt with nothing flagged here belongs to another device and
	// must be declined.
	if (!mc_reg(pdata, FSL_MC_ERR_DETECT))
		return IRQ_RET_NONE;
	fsl_mc_check(mci);
	return IRQ_RET_HANDLED;
}

// Fills the rows and DIMMs that edac_mc_alloc() created from the chip-select bounds. Needs the
// registers mapped, and must run before the controller is registered, as fsl_mc_check() finds the
// row of an error through these bounds.
static void fsl_ddr_init_csrows(struct mem_ctl_info *mci)
{
	struct fsl_mc_pdata *pdata = (struct fsl_mc_pdata *)mci->pvt_info;
	enum mem_type mtype;

	u32 sdram_ctl = mc_reg(pdata, FSL_MC_DDR_SDRAM_CFG);
	u32 sdtype = sdram_ctl & DSC_SDTYPE_MASK;
	// The type field is the same in both cases; DSC_RD_EN only selects the MEM_R variant of each
	// type.
	if (sdram_ctl & DSC_RD_EN) {
		switch (sdtype) {
		case DSC_SDTYPE_DDR:
			mtype = MEM_RDDR;
			break;
		case DSC_SDTYPE_DDR2:
			mtype = MEM_RDDR2;
			break;
		case DSC_SDTYPE_DDR3:
			mtype = MEM_RDDR3;
			break;
		case DSC_SDTYPE_DDR4:
			mtype = MEM_RDDR4;
			break;
		default:
			mtype = MEM_UNKNOWN;
			break;
		}
	} else {
		switch (sdtype) {
		case DSC_SDTYPE_DDR:
			mtype = MEM_DDR;
			break;
		case DSC_SDTYPE_DDR2:
			mtype = MEM_DDR2;
			break;
		case DSC_SDTYPE_DDR3:
			mtype = MEM_DDR3;
			break;
		case DSC_SDTYPE_DDR4:
			mtype = MEM_DDR4;
			break;
		default:
			mtype = MEM_UNKNOWN;
			break;
		}
	}

	for (unsigned int index = 0; index < mci->nr_csrows; index++) {
		struct csrow_info *csrow = mci->csrows[index];
		// Channel 0 is the only one: probe asks for a channel layer of size 1.
		struct dimm_info *dimm = csrow->channels[0]->dimm;

		u32 cs_bnds = mc_reg(pdata, FSL_MC_CS_BNDS_0 + index * FSL_MC_CS_BNDS_OFS);
		u32 start = (cs_bnds & CSBNDS_SA) >> 16;
		u32 end = cs_bnds & CSBNDS_EA;
		if (start == end)
			continue; // not populated

		// 16 MiB units: 4096 pages each.
		csrow->first_page = start << 12;
		// The end bound is inclusive, so its whole last unit is added. Bounds of 0x0000007f give
		// start 0 and end 127: pages 0 to 524287, which is 524288 pages or 2 GiB.
		csrow->last_page = (end << 12) + 4095;
		dimm->nr_pages = (u32)(csrow->last_page + 1 - csrow->first_page);
		dimm->grain = 8;
		dimm->mtype = mtype;
		dimm->dtype = (sdram_ctl & DSC_X32_EN) ? DEV_X32 : DEV_UNKNOWN;
		dimm->edac_mode = EDAC_SECDED;
	}
}

// Allocates the controller, maps its registers, reads the rows, registers with the core and, in
// interrupt mode, requests the interrupt last. Managed resources are collected in a devres group,
// so a failure can release them at once and before the mem_ctl_info they refer to.
static int fsl_mc_err_probe(struct platform_device *op)
{
	struct edac_mc_layer layers[2];
	struct resource r;
	int res;

	if (!devres_open_group(&op->dev, (void *)fsl_mc_err_probe, GFP_KERNEL))
		return -ENOMEM;

	// Four chip selects with one channel: 4 rows and 4 DIMMs, one for each bounds register.
	layers[0] = {EDAC_MC_LAYER_CHIP_SELECT, 4, true};
	layers[1] = {EDAC_MC_LAYER_CHANNEL, 1, false};
	struct mem_ctl_info *mci = edac_mc_alloc(edac_mc_idx, 2, layers, sizeof(struct fsl_mc_pdata));
	if (!mci) {
		devres_release_group(&op->dev, (void *)fsl_mc_err_probe);
		return -ENOMEM;
	}

	struct fsl_mc_pdata *pdata = (struct fsl_mc_pdata *)mci->pvt_info;
	pdata->name = "fsl_mc_err";
	mci->pdev = &op->dev;
	pdata->edac_idx = edac_mc_idx++;
	dev_set_drvdata(mci->pdev, mci);
	mci->ctl_name = pdata->name;
	mci->dev_name = pdata->name;

	// Some SoCs' controllers hold their registers byte-swapped.
	little_endian = of_property_read_bool(op->dev.of_node, "little-endian");

	res = of_address_to_resource(op->dev.of_node, 0, &r);
	if (res) {
		printk(KERN_ERR "%s: Unable to get resource for MC err regs\n", "fsl_mc_err_probe");
		goto err;
	}
	if (!devm_request_mem_region(&op->dev, r.start, resource_size(&r), pdata->name)) {
		printk(KERN_ERR "%s: Error while requesting mem region\n", "fsl_mc_err_probe");
		res = -EBUSY;
		goto err;
	}
	pdata->mc_vbase = devm_ioremap(&op->dev, r.start, resource_size(&r));
	if (!pdata->mc_vbase) {
		printk(KERN_ERR "%s: Unable to setup MC err regs\n", "fsl_mc_err_probe");
		res = -ENOMEM;
		goto err;
	}

	// The first register access, which depends on both the mapping and the byte order set above.
	if (!(mc_reg(pdata, FSL_MC_DDR_SDRAM_CFG) & DSC_MEM_EN)) {
		printk(KERN_WARNING "%s: No ECC DIMMs discovered\n", "fsl_mc_err_probe");
		res = -ENODEV;
		goto err;
	}

	mci->mtype_cap = MEM_FLAG(MEM_DDR) | MEM_FLAG(MEM_RDDR) | MEM_FLAG(MEM_DDR2) | MEM_FLAG(MEM_RDDR2) |
			 MEM_FLAG(MEM_DDR3) | MEM_FLAG(MEM_RDDR3) | MEM_FLAG(MEM_DDR4) | MEM_FLAG(MEM_RDDR4);
	mci->edac_ctl_cap = EDAC_FLAG(EDAC_NONE) | EDAC_FLAG(EDAC_SECDED);
	mci->edac_cap = EDAC_FLAG(EDAC_SECDED);
	mci->mod_name = "fsl_ddr_edac";
	// Set only for polling. Its presence makes the core start the poll work; in interrupt mode it
	// stays null and fsl_mc_isr() calls the same function.
	if (edac_op_state == EDAC_OPSTATE_POLL)
		mci->edac_check = fsl_mc_check;
	mci->ctl_page_to_phys = nullptr;
	// Has the core rewrite the affected memory after each corrected error. With no
	// ctl_page_to_phys the page number from the capture register is used directly, and the length
	// is the DIMM's grain of 8 bytes.
	mci->scrub_mode = SCRUB_SW_SRC;

	fsl_ddr_init_csrows(mci);

	// Report every error from here on.
	orig_ddr_err_disable = mc_reg(pdata, FSL_MC_ERR_DISABLE);
	// Reporting is switched on first and old error bits are cleared after it, so that registration
	// starts with no stale error pending.
	mc_write(pdata, FSL_MC_ERR_DISABLE, 0);
	mc_write(pdata, FSL_MC_ERR_DETECT, ~0u);

	res = edac_mc_add_mc_with_groups(mci, nullptr);
	if (res)
		goto err;

	if (edac_op_state == EDAC_OPSTATE_INT) {
		mc_write(pdata, FSL_MC_ERR_INT_EN, DDR_EIE_INTERRUPTS);
		// An interrupt for every single-bit error.
		orig_ddr_err_sbe = mc_reg(pdata, FSL_MC_ERR_SBE) & DDR_SBE_THRESHOLD_MASK;
		mc_write(pdata, FSL_MC_ERR_SBE, DDR_SBE_THRESHOLD_ONE);

		// A missing interrupt is turned into an error here and never reaches devm_request_irq().
		pdata->irq = platform_get_irq(op, 0);
		res = pdata->irq > 0 ? devm_request_irq(&op->dev, (unsigned int)pdata->irq, fsl_mc_isr, IRQREQ_SHARED,
							"[EDAC] MC err", mci)
				     : -EINVAL;
		if (res < 0) {
			printk(KERN_ERR "%s: Unable to request irq %d for FSL DDR DRAM ERR\n", "fsl_mc_err_probe",
			       pdata->irq);
			// The controller is already registered at this point, so it is taken off the list
			// first. The group then releases the mapping, and the mem_ctl_info is freed last.
			edac_mc_del_mc(&op->dev);
			devres_release_group(&op->dev, (void *)fsl_mc_err_probe);
			edac_mc_free(mci);
			return -ENODEV;
		}
		printk(KERN_INFO "fsl_ddr_edac acquired irq %d for MC\n", pdata->irq);
	}

	// Success: only the group's markers go. The resources in it stay and are released with the
	// device.
	devres_remove_group(&op->dev, (void *)fsl_mc_err_probe);
	printk(KERN_INFO "fsl_ddr_edac MC err registered\n");
	return 0;

err:
	// Used only while the controller is not registered. Releases the mapping and region obtained
	// so far; edac_mc_free() then drops the only reference, and pdata goes with it.
	devres_release_group(&op->dev, (void *)fsl_mc_err_probe);
	edac_mc_free(mci);
	return res;
}

static void fsl_mc_err_remove(struct platform_device *op)
{
	struct mem_ctl_info *mci = (struct mem_ctl_info *)dev_get_drvdata(&op->dev);
	struct fsl_mc_pdata *pdata = (struct fsl_mc_pdata *)mci->pvt_info;

	// Interrupts are turned off before the saved settings return, so the restored values cannot
	// raise one.
	if (edac_op_state == EDAC_OPSTATE_INT)
		mc_write(pdata, FSL_MC_ERR_INT_EN, 0);
	mc_write(pdata, FSL_MC_ERR_DISABLE, orig_ddr_err_disable);
	mc_write(pdata, FSL_MC_ERR_SBE, orig_ddr_err_sbe);

	// Taking the controller out of service also stops its polling, which still uses pdata and the
	// mapping; only then may the memory be given up.
	edac_mc_del_mc(&op->dev);
	edac_mc_free(mci);
}

// The empty last entry ends the table for the matching code.
static const struct of_device_id fsl_ddr_mc_err_of_match[] = {
	{"", "", "fsl,mpc8536-memory-controller", nullptr}, {"", "", "fsl,mpc8540-memory-controller", nullptr},
	{"", "", "fsl,mpc8541-memory-controller", nullptr}, {"", "", "fsl,mpc8544-memory-controller", nullptr},
	{"", "", "fsl,mpc8548-memory-controller", nullptr}, {"", "", "fsl,mpc8555-memory-controller", nullptr},
	{"", "", "fsl,mpc8560-memory-controller", nullptr}, {"", "", "fsl,mpc8568-memory-controller", nullptr},
	{"", "", "fsl,mpc8569-memory-controller", nullptr}, {"", "", "fsl,mpc8572-memory-controller", nullptr},
	{"", "", "fsl,mpc8349-memory-controller", nullptr}, {"", "", "fsl,p1020-memory-controller", nullptr},
	{"", "", "fsl,p1021-memory-controller", nullptr},   {"", "", "fsl,p2020-memory-controller", nullptr},
	{"", "", "fsl,qoriq-memory-controller", nullptr},   {},
};

struct platform_driver mpc85xx_mc_err_driver = {
	.probe = fsl_mc_err_probe,
	.remove_void = fsl_mc_err_remove,
	.driver = {.name = "mpc85xx_mc_err", .of_match_table = fsl_ddr_mc_err_of_match},
};
