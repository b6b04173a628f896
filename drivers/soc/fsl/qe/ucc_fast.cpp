/*
 * QUICC Engine UCCs in fast mode: the configuration checks, the general
 * mode register, the virtual FIFOs in MURAM and the clock routing of a
 * channel, then enable, disable and release for the protocol driver.
 */
#include <soc/fsl/qe/ucc_fast.h>

#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

// Brings a UCC into fast mode and looks after it until release. ucc_fast_init checks the caller's
// settings before it touches the hardware, then builds a private handle with the mapped registers
// and two MURAM FIFO offsets, and hands it out only once every step has succeeded. It adds no
// enable bits itself, so traffic waits for ucc_fast_enable. ucc_fast_free does not clear those
// bits, so ucc_fast_disable belongs before it. The handle keeps a pointer to the caller's info,
// which must therefore outlive it.
void ucc_fast_dump_regs(struct ucc_fast_private *uccf)
{
	struct ucc_fast_regs *r = uccf->regs;

	pr_info("UCC%u Fast registers:\n", uccf->info->ucc_num + 1);
	pr_info("Base address: 0x%p\n", r);
	pr_info("gumr  : addr=0x%p, val=0x%08x\n", &r->gumr, in_be32(&r->gumr));
	pr_info("upsmr : addr=0x%p, val=0x%08x\n", &r->upsmr, in_be32(&r->upsmr));
	pr_info("utodr : addr=0x%p, val=0x%04x\n", &r->utodr, in_be16(&r->utodr));
	pr_info("udsr  : addr=0x%p, val=0x%04x\n", &r->udsr, in_be16(&r->udsr));
	pr_info("ucce  : addr=0x%p, val=0x%08x\n", &r->ucce, in_be32(&r->ucce));
	pr_info("uccm  : addr=0x%p, val=0x%08x\n", &r->uccm, in_be32(&r->uccm));
	pr_info("uccs  : addr=0x%p, val=0x%02x\n", &r->uccs, in_8(&r->uccs));
	pr_info("urfb  : addr=0x%p, val=0x%08x\n", &r->urfb, in_be32(&r->urfb));
	pr_info("urfs  : addr=0x%p, val=0x%04x\n", &r->urfs, in_be16(&r->urfs));
	pr_info("urfet : addr=0x%p, val=0x%04x\n", &r->urfet, in_be16(&r->urfet));
	pr_info("urfset: addr=0x%p, val=0x%04x\n", &r->urfset, in_be16(&r->urfset));
	pr_info("utfb  : addr=0x%p, val=0x%08x\n", &r->utfb, in_be32(&r->utfb));
	pr_info("utfs  : addr=0x%p, val=0x%04x\n", &r->utfs, in_be16(&r->utfs));
	pr_info("utfet : addr=0x%p, val=0x%04x\n", &r->utfet, in_be16(&r->utfet));
	pr_info("utftt : addr=0x%p, val=0x%04x\n", &r->utftt, in_be16(&r->utftt));
	pr_info("utpt  : addr=0x%p, val=0x%04x\n", &r->utpt, in_be16(&r->utpt));
	pr_info("urtry : addr=0x%p, val=0x%08x\n", &r->urtry, in_be32(&r->urtry));
	pr_info("guemr : addr=0x%p, val=0x%02x\n", &r->guemr, in_8(&r->guemr));
}

// Subblock codes are 0x00200000 apart, so number 3 lies 0x00600000 above the first. A number out
// of range gives the invalid code, not a negative error.
u32 ucc_fast_get_qe_cr_subblock(int uccf_num)
{
	if (uccf_num < 0 || uccf_num > UCC_MAX_NUM - 1)
		return QE_CR_SUBBLOCK_INVALID;
	return QE_CR_SUBBLOCK_UCCFAST1 + (u32)uccf_num * 0x00200000;
}

void ucc_fast_transmit_on_demand(struct ucc_fast_private *uccf) { out_be16(&uccf->regs->utodr, UCC_FAST_TOD); }

// mode is tested bit by bit, so one call can start both directions, and a direction not named
// keeps its state. Both bits go out in a single register write.
void ucc_fast_enable(struct ucc_fast_private *uccf, enum comm_dir mode)
{
	struct ucc_fast_regs *regs = uccf->regs;
	u32 gumr = in_be32(&regs->gumr);

	if (mode & COMM_DIR_TX) {
		gumr |= UCC_FAST_GUMR_ENT;
		uccf->enabled_tx = 1;
	}
	if (mode & COMM_DIR_RX) {
		gumr |= UCC_FAST_GUMR_ENR;
		uccf->enabled_rx = 1;
	}
	out_be32(&regs->gumr, gumr);
}

// Mirrors ucc_fast_enable: only the directions named in mode are stopped, and the rest of the mode
// register is written back as read.
void ucc_fast_disable(struct ucc_fast_private *uccf, enum comm_dir mode)
{
	struct ucc_fast_regs *regs = uccf->regs;
	u32 gumr = in_be32(&regs->gumr);

	if (mode & COMM_DIR_TX) {
		gumr &= ~UCC_FAST_GUMR_ENT;
		uccf->enabled_tx = 0;
	}
	if (mode & COMM_DIR_RX) {
		gumr &= ~UCC_FAST_GUMR_ENR;
		uccf->enabled_rx = 0;
	}
	out_be32(&regs->gumr, gumr);
}

// Returns the text of the first rule broken, or null if the settings pass. The alignment tests use
// size - 1 as a bit mask, which works only while the alignment constants are powers of two. Only
// urfs has a lower bound as well.
static const char *ucc_fast_check(const struct ucc_fast_info *info)
{
	if (info->ucc_num < 0 || info->ucc_num > UCC_MAX_NUM - 1)
		return "illegal UCC number";
	if (info->max_rx_buf_length & (UCC_FAST_RX_BUF_ALIGN - 1))
		return "max_rx_buf_length not aligned";
	if (info->urfs < UCC_FAST_URFS_MIN)
		return "urfs is too small";
	if (info->urfs & (UCC_FAST_FIFO_ALIGN - 1))
		return "urfs is not aligned";
	if (info->urfet & (UCC_FAST_FIFO_ALIGN - 1))
		return "urfet is not aligned.";
	if (info->urfset & (UCC_FAST_FIFO_ALIGN - 1))
		return "urfset is not aligned";
	if (info->utfs & (UCC_FAST_FIFO_ALIGN - 1))
		return "utfs is not aligned";
	if (info->utfet & (UCC_FAST_FIFO_ALIGN - 1))
		return "utfet is not aligned";
	if (info->utftt & (UCC_FAST_FIFO_ALIGN - 1))
		return "utftt is not aligned";
	return nullptr;
}

int ucc_fast_init(struct ucc_fast_info *info, struct ucc_fast_private **ret_handle)
{
	struct ucc_fast_private *uccf;
	struct ucc_fast_regs *regs;
	const char *bad;
	u32 gumr;
	int ret;

	if (!info)
		return -EINVAL;
	bad = ucc_fast_check(info);
	if (bad) {
		pr_err("%s: %s\n", __func__, bad);
		return -EINVAL;
	}

	uccf = (struct ucc_fast_private *)kzalloc(sizeof(*uccf), GFP_KERNEL);
	if (!uccf) {
		pr_err("%s: Cannot allocate private data\n", __func__);
		return -ENOMEM;
	}
	// 0 could be a real MURAM offset, so -1 stands for a FIFO not yet allocated. It has to be set
	// before the first call to ucc_fast_free, which passes both offsets on to qe_muram_free.
	uccf->tx_fifo_offset = -1;
	uccf->rx_fifo_offset = -1;
	uccf->info = info;
	uccf->regs = (struct ucc_fast_regs *)ioremap(info->regs, UCC_FAST_REGS_SIZE);
	if (!uccf->regs) {
		pr_err("%s: Cannot map UCC registers\n", __func__);
		// Nothing but the structure is held at this point, so it is freed directly; later failures
		// go through ucc_fast_free.
		kfree(uccf);
		return -ENOMEM;
	}
	regs = uccf->regs;
	// Both pointers lead into the register mapping and are dead once ucc_fast_free has unmapped
	// it.
	uccf->ucce = &regs->ucce;
	uccf->uccm = &regs->uccm;

	ret = ucc_set_type((unsigned int)info->ucc_num, UCC_SPEED_TYPE_FAST);
	if (ret) {
		pr_err("%s: cannot set UCC type\n", __func__);
		ucc_fast_free(uccf);
		return ret;
	}

	uccf->max_rx_buf_length = info->max_rx_buf_length;

	// The mode register value is built from zero, so whatever it held before is dropped. The flags
	// become single bits here.
	gumr = (u32)info->ttx_trx;
	if (info->tci)
		gumr |= UCC_FAST_GUMR_TCI;
	if (info->cdp)
		gumr |= UCC_FAST_GUMR_CDP;
	if (info->ctsp)
		gumr |= UCC_FAST_GUMR_CTSP;
	if (info->cds)
		gumr |= UCC_FAST_GUMR_CDS;
	if (info->ctss)
		gumr |= UCC_FAST_GUMR_CTSS;
	if (info->txsy)
		gumr |= UCC_FAST_GUMR_TXSY;
	if (info->rsyn)
		gumr |= UCC_FAST_GUMR_RSYN;
	if (info->rtsm)
		gumr |= UCC_FAST_GUMR_RTSM;
	if (info->revd)
		gumr |= UCC_FAST_GUMR_REVD;
	// These settings are ORed in unshifted, so their values must already sit at their register
	// positions.
	gumr |= (u32)info->synl | (u32)info->renc | (u32)info->tenc | (u32)info->tcrc |
		(u32)info->mode;
	out_be32(&regs->gumr, gumr);

	uccf->tx_fifo_offset = qe_muram_alloc(info->utfs, UCC_FAST_FIFO_ALIGN);
	if (uccf->tx_fifo_offset < 0) {
		pr_err("%s: cannot allocate MURAM for TX FIFO\n", __func__);
		ucc_fast_free(uccf);
		return -ENOMEM;
	}
	// The receive FIFO gets UCC_FAST_RX_FIFO_EXTRA bytes more than the size written to urfs below;
	// leaving them out would make the allocation too short for what the caller asked.
	uccf->rx_fifo_offset =
		qe_muram_alloc(info->urfs + UCC_FAST_RX_FIFO_EXTRA,
			       UCC_FAST_FIFO_ALIGN);
	if (uccf->rx_fifo_offset < 0) {
		pr_err("%s: cannot allocate MURAM for RX FIFO\n", __func__);
		ucc_fast_free(uccf);
		return -ENOMEM;
	}

	out_be16(&regs->urfs, info->urfs);
	out_be16(&regs->urfet, info->urfet);
	out_be16(&regs->urfset, info->urfset);
	out_be16(&regs->utfs, info->utfs);
	out_be16(&regs->utfet, info->utfet);
	out_be16(&regs->utftt, info->utftt);
	// The FIFO bases are given as offsets within MURAM, not as CPU addresses. Both allocations
	// have succeeded by now, so neither cast hides a negative value.
	out_be32(&regs->utfb, (u32)uccf->tx_fifo_offset);
	out_be32(&regs->urfb, (u32)uccf->rx_fifo_offset);

	unsigned int ucc_num = (unsigned int)info->ucc_num;

	// Each of these three calls sets or clears its bit, so a zero option also removes a setting
	// left from earlier use.
	ucc_mux_set_grant_tsa_bkpt(ucc_num, info->grant_support, QE_CMXUCR_GRANT);
	ucc_mux_set_grant_tsa_bkpt(ucc_num, info->brkpt_support, QE_CMXUCR_BKPT);
	ucc_mux_set_grant_tsa_bkpt(ucc_num, info->tsa, QE_CMXUCR_TSA);

	// Without TSA the UCC's own clocks are routed; with it, the TDM's
	// clocks and syncs, whose failures reuse the clock messages without
	// ending the line.
	struct {
		enum qe_clock clock;
		int (*route)(unsigned int num, enum qe_clock clock, enum comm_dir mode);
		enum comm_dir dir;
	} const routes[] = {
		{info->rx_clock, ucc_set_qe_mux_rxtx, COMM_DIR_RX},
		{info->tx_clock, ucc_set_qe_mux_rxtx, COMM_DIR_TX},
		{info->rx_clock, ucc_set_tdm_rxtx_clk, COMM_DIR_RX},
		{info->tx_clock, ucc_set_tdm_rxtx_clk, COMM_DIR_TX},
		{info->rx_sync, ucc_set_tdm_rxtx_sync, COMM_DIR_RX},
		{info->tx_sync, ucc_set_tdm_rxtx_sync, COMM_DIR_TX},
	};
	// Picks the slice of routes to run: entries 0 and 1 without TSA, entries 2 to 5 with it.
	unsigned int first = info->tsa ? 2 : 0, last = info->tsa ? 6 : 2;
	// The TDM functions are indexed by TDM number and the others by UCC number, so num must change
	// together with the slice.
	unsigned int num = info->tsa ? (unsigned int)info->tdm_num : ucc_num;

	for (unsigned int i = first; i < last; i++) {
		// An unset clock or sync is skipped without calling its route function, and its routing
		// field stays as it was. A route function returns 0 on success, so anything else falls
		// through to the error path.
		if (routes[i].clock == QE_CLK_NONE || !routes[i].route(num, routes[i].clock, routes[i].dir))
			continue;
		printk(KERN_ERR "%s: illegal value for %s clock%s", __func__, routes[i].dir == COMM_DIR_RX ? "RX" : "TX",
		       info->tsa ? "" : "\n");
		ucc_fast_free(uccf);
		return -EINVAL;
	}

	// Written last, once the FIFOs and routing are in place, so that no event is let through for a
	// half-configured channel.
	out_be32(&regs->uccm, info->uccm_mask);
	// Events left from before would fire as soon as the mask allows them.
	out_be32(&regs->ucce, 0xffffffff);
	*ret_handle = uccf;
	return 0;
}

// Accepts null, and also a handle that ucc_fast_init has only partly filled. The handle and its
// register pointers must not be used afterwards.
void ucc_fast_free(struct ucc_fast_private *uccf)
{
	if (!uccf)
		return;
	qe_muram_free(uccf->tx_fifo_offset);
	qe_muram_free(uccf->rx_fifo_offset);
	if (uccf->regs)
		iounmap(uccf->regs);
	kfree(uccf);
}
