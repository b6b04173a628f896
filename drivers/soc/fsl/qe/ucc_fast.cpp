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

void ucc_fast_dump_regs(struct ucc_fast_private *uccf)
{
	struct ucc_fast *r = uccf->uf_regs;

	pr_info("UCC%u Fast registers:\n", uccf->uf_info->ucc_num + 1);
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

u32 ucc_fast_get_qe_cr_subblock(int uccf_num)
{
	if (uccf_num < 0 || uccf_num > UCC_MAX_NUM - 1)
		return QE_CR_SUBBLOCK_INVALID;
	return QE_CR_SUBBLOCK_UCCFAST1 + (u32)uccf_num * 0x00200000;
}

void ucc_fast_transmit_on_demand(struct ucc_fast_private *uccf) { out_be16(&uccf->uf_regs->utodr, UCC_FAST_TOD); }

void ucc_fast_enable(struct ucc_fast_private *uccf, enum comm_dir mode)
{
	struct ucc_fast *uf_regs = uccf->uf_regs;
	u32 gumr = in_be32(&uf_regs->gumr);

	if (mode & COMM_DIR_TX) {
		gumr |= UCC_FAST_GUMR_ENT;
		uccf->enabled_tx = 1;
	}
	if (mode & COMM_DIR_RX) {
		gumr |= UCC_FAST_GUMR_ENR;
		uccf->enabled_rx = 1;
	}
	out_be32(&uf_regs->gumr, gumr);
}

void ucc_fast_disable(struct ucc_fast_private *uccf, enum comm_dir mode)
{
	struct ucc_fast *uf_regs = uccf->uf_regs;
	u32 gumr = in_be32(&uf_regs->gumr);

	if (mode & COMM_DIR_TX) {
		gumr &= ~UCC_FAST_GUMR_ENT;
		uccf->enabled_tx = 0;
	}
	if (mode & COMM_DIR_RX) {
		gumr &= ~UCC_FAST_GUMR_ENR;
		uccf->enabled_rx = 0;
	}
	out_be32(&uf_regs->gumr, gumr);
}

static const char *ucc_fast_check(const struct ucc_fast_info *uf_info)
{
	if (uf_info->ucc_num < 0 || uf_info->ucc_num > UCC_MAX_NUM - 1)
		return "illegal UCC number";
	if (uf_info->max_rx_buf_length & (UCC_FAST_MRBLR_ALIGNMENT - 1))
		return "max_rx_buf_length not aligned";
	if (uf_info->urfs < UCC_FAST_URFS_MIN_VAL)
		return "urfs is too small";
	if (uf_info->urfs & (UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT - 1))
		return "urfs is not aligned";
	if (uf_info->urfet & (UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT - 1))
		return "urfet is not aligned.";
	if (uf_info->urfset & (UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT - 1))
		return "urfset is not aligned";
	if (uf_info->utfs & (UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT - 1))
		return "utfs is not aligned";
	if (uf_info->utfet & (UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT - 1))
		return "utfet is not aligned";
	if (uf_info->utftt & (UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT - 1))
		return "utftt is not aligned";
	return nullptr;
}

int ucc_fast_init(struct ucc_fast_info *uf_info, struct ucc_fast_private **uccf_ret)
{
	struct ucc_fast_private *uccf;
	struct ucc_fast *uf_regs;
	const char *bad;
	u32 gumr;
	int ret;

	if (!uf_info)
		return -EINVAL;
	bad = ucc_fast_check(uf_info);
	if (bad) {
		pr_err("%s: %s\n", __func__, bad);
		return -EINVAL;
	}

	uccf = (struct ucc_fast_private *)kzalloc(sizeof(*uccf), GFP_KERNEL);
	if (!uccf) {
		pr_err("%s: Cannot allocate private data\n", __func__);
		return -ENOMEM;
	}
	uccf->ucc_fast_tx_virtual_fifo_base_offset = -1;
	uccf->ucc_fast_rx_virtual_fifo_base_offset = -1;
	uccf->uf_info = uf_info;
	uccf->uf_regs = (struct ucc_fast *)ioremap(uf_info->regs, UCC_FAST_REGS_SIZE);
	if (!uccf->uf_regs) {
		pr_err("%s: Cannot map UCC registers\n", __func__);
		kfree(uccf);
		return -ENOMEM;
	}
	uf_regs = uccf->uf_regs;
	uccf->p_ucce = &uf_regs->ucce;
	uccf->p_uccm = &uf_regs->uccm;

	ret = ucc_set_type((unsigned int)uf_info->ucc_num, UCC_SPEED_TYPE_FAST);
	if (ret) {
		pr_err("%s: cannot set UCC type\n", __func__);
		ucc_fast_free(uccf);
		return ret;
	}

	uccf->mrblr = uf_info->max_rx_buf_length;

	gumr = (u32)uf_info->ttx_trx;
	if (uf_info->tci)
		gumr |= UCC_FAST_GUMR_TCI;
	if (uf_info->cdp)
		gumr |= UCC_FAST_GUMR_CDP;
	if (uf_info->ctsp)
		gumr |= UCC_FAST_GUMR_CTSP;
	if (uf_info->cds)
		gumr |= UCC_FAST_GUMR_CDS;
	if (uf_info->ctss)
		gumr |= UCC_FAST_GUMR_CTSS;
	if (uf_info->txsy)
		gumr |= UCC_FAST_GUMR_TXSY;
	if (uf_info->rsyn)
		gumr |= UCC_FAST_GUMR_RSYN;
	if (uf_info->rtsm)
		gumr |= UCC_FAST_GUMR_RTSM;
	if (uf_info->revd)
		gumr |= UCC_FAST_GUMR_REVD;
	gumr |= (u32)uf_info->synl | (u32)uf_info->renc | (u32)uf_info->tenc | (u32)uf_info->tcrc |
		(u32)uf_info->mode;
	out_be32(&uf_regs->gumr, gumr);

	uccf->ucc_fast_tx_virtual_fifo_base_offset = qe_muram_alloc(uf_info->utfs, UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT);
	if (uccf->ucc_fast_tx_virtual_fifo_base_offset < 0) {
		pr_err("%s: cannot allocate MURAM for TX FIFO\n", __func__);
		ucc_fast_free(uccf);
		return -ENOMEM;
	}
	uccf->ucc_fast_rx_virtual_fifo_base_offset =
		qe_muram_alloc(uf_info->urfs + UCC_FAST_RECEIVE_VIRTUAL_FIFO_SIZE_FUDGE_FACTOR,
			       UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT);
	if (uccf->ucc_fast_rx_virtual_fifo_base_offset < 0) {
		pr_err("%s: cannot allocate MURAM for RX FIFO\n", __func__);
		ucc_fast_free(uccf);
		return -ENOMEM;
	}

	out_be16(&uf_regs->urfs, uf_info->urfs);
	out_be16(&uf_regs->urfet, uf_info->urfet);
	out_be16(&uf_regs->urfset, uf_info->urfset);
	out_be16(&uf_regs->utfs, uf_info->utfs);
	out_be16(&uf_regs->utfet, uf_info->utfet);
	out_be16(&uf_regs->utftt, uf_info->utftt);
	out_be32(&uf_regs->utfb, (u32)uccf->ucc_fast_tx_virtual_fifo_base_offset);
	out_be32(&uf_regs->urfb, (u32)uccf->ucc_fast_rx_virtual_fifo_base_offset);

	unsigned int ucc_num = (unsigned int)uf_info->ucc_num;

	ucc_mux_set_grant_tsa_bkpt(ucc_num, uf_info->grant_support, QE_CMXUCR_GRANT);
	ucc_mux_set_grant_tsa_bkpt(ucc_num, uf_info->brkpt_support, QE_CMXUCR_BKPT);
	ucc_mux_set_grant_tsa_bkpt(ucc_num, uf_info->tsa, QE_CMXUCR_TSA);

	if (!uf_info->tsa) {
		if (uf_info->rx_clock != QE_CLK_NONE &&
		    ucc_set_qe_mux_rxtx(ucc_num, uf_info->rx_clock, COMM_DIR_RX)) {
			pr_err("%s: illegal value for RX clock\n", __func__);
			ucc_fast_free(uccf);
			return -EINVAL;
		}
		if (uf_info->tx_clock != QE_CLK_NONE &&
		    ucc_set_qe_mux_rxtx(ucc_num, uf_info->tx_clock, COMM_DIR_TX)) {
			pr_err("%s: illegal value for TX clock\n", __func__);
			ucc_fast_free(uccf);
			return -EINVAL;
		}
	} else {
		unsigned int tdm = (unsigned int)uf_info->tdm_num;

		if (uf_info->rx_clock != QE_CLK_NONE && ucc_set_tdm_rxtx_clk(tdm, uf_info->rx_clock, COMM_DIR_RX)) {
			pr_err("%s: illegal value for RX clock", __func__);
			ucc_fast_free(uccf);
			return -EINVAL;
		}
		if (uf_info->tx_clock != QE_CLK_NONE && ucc_set_tdm_rxtx_clk(tdm, uf_info->tx_clock, COMM_DIR_TX)) {
			pr_err("%s: illegal value for TX clock", __func__);
			ucc_fast_free(uccf);
			return -EINVAL;
		}
		if (uf_info->rx_sync != QE_CLK_NONE && ucc_set_tdm_rxtx_sync(tdm, uf_info->rx_sync, COMM_DIR_RX)) {
			pr_err("%s: illegal value for RX clock", __func__);
			ucc_fast_free(uccf);
			return -EINVAL;
		}
		if (uf_info->tx_sync != QE_CLK_NONE && ucc_set_tdm_rxtx_sync(tdm, uf_info->tx_sync, COMM_DIR_TX)) {
			pr_err("%s: illegal value for TX clock", __func__);
			ucc_fast_free(uccf);
			return -EINVAL;
		}
	}

	out_be32(&uf_regs->uccm, uf_info->uccm_mask);
	// Events left from before would fire as soon as the mask allows them.
	out_be32(&uf_regs->ucce, 0xffffffff);
	*uccf_ret = uccf;
	return 0;
}

void ucc_fast_free(struct ucc_fast_private *uccf)
{
	if (!uccf)
		return;
	qe_muram_free(uccf->ucc_fast_tx_virtual_fifo_base_offset);
	qe_muram_free(uccf->ucc_fast_rx_virtual_fifo_base_offset);
	if (uccf->uf_regs)
		iounmap(uccf->uf_regs);
	kfree(uccf);
}
