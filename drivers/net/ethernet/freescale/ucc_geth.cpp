// The QUICC Engine's gigabit Ethernet MAC: the platform driver, the probe
// of a UCC Ethernet node (channel number, clocks, interface mode and what
// a gigabit mode needs of the FIFOs and threads), the checks the channel's
// start-up makes of its configuration, and the station address.
#include "ucc_geth.h"

#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/moduleparam.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_mdio.h>
#include <zelvo/of_net.h>
#include <zelvo/of_platform.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <uapi/if.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ucc_geth_driver."

// Message classes of the driver as a whole; -1 enables every one. Not
// shown in sysfs.
static int debug = -1;
module_param_named(debug, debug, int, 0);

constexpr struct ucc_geth_info ugeth_primary_info = [] {
	struct ucc_geth_info i = {};
	i.uf_info.rx_clock = QE_CLK_NONE;
	i.uf_info.tx_clock = QE_CLK_NONE;
	i.uf_info.rx_sync = QE_CLK_NONE;
	i.uf_info.tx_sync = QE_CLK_NONE;
	i.uf_info.max_rx_buf_length = 1536;
	i.uf_info.urfs = 512;
	i.uf_info.urfet = 256;
	i.uf_info.urfset = 384;
	i.uf_info.utfs = 512;
	i.uf_info.utfet = 256;
	i.uf_info.utftt = 256;
	i.uf_info.ufpt = 256;
	i.uf_info.mode = 0xc;	// Ethernet
	i.uf_info.uccm_mask = 0x7f000000;
	i.num_queues_tx = 1;
	i.num_queues_rx = 1;
	i.type_or_len = 3072;
	i.rx_flow_control = true;
	i.tx_flow_control = true;
	i.max_group_hash_addrs = 4;
	i.max_ind_hash_addrs = 4;
	i.num_station_addrs = 1;
	i.preamble_length = 7;
	i.max_frame_length = 1534;
	i.min_frame_length = 64;
	i.max_d1_length = 1536;
	i.max_d2_length = 1536;
	i.vlan_type = 0x8100;
	i.pause_period = 0xf000;
	// 0x40605060 together.
	i.non_b2b_ipg1 = 0x40;
	i.non_b2b_ipg2 = 0x60;
	i.min_ifg = 0x50;
	i.b2b_ipg = 0x60;
	// 0x00a1f037 together.
	i.alt_beb_truncation = 0xa;
	i.excess_defer = true;
	i.max_retransmission = 0xf;
	i.collision_window = 0x37;
	for (auto &c : i.interrupt_coalescing_max)
		c = 1;
	i.bd_ring_len_tx[0] = 16;
	i.bd_ring_len_rx[0] = 32;
	i.statistics_mode = UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE |
			    UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX | UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX;
	i.pad_and_crc = true;
	i.num_threads_tx = UCC_GETH_NUM_OF_THREADS_1;
	i.num_threads_rx = UCC_GETH_NUM_OF_THREADS_1;
	i.risc_tx = 3;
	i.risc_rx = 3;
	return i;
}();

u32 ugeth_msg_enable(int value)
{
	if (value < 0 || value >= 32)
		return UGETH_MSG_DEFAULT;
	if (value == 0)
		return 0;
	return (1u << value) - 1;
}

unsigned int ugeth_thread_count(enum ucc_geth_num_of_threads code)
{
	switch (code) {
	case UCC_GETH_NUM_OF_THREADS_1:
		return 1;
	case UCC_GETH_NUM_OF_THREADS_2:
		return 2;
	case UCC_GETH_NUM_OF_THREADS_4:
		return 4;
	case UCC_GETH_NUM_OF_THREADS_6:
		return 6;
	case UCC_GETH_NUM_OF_THREADS_8:
		return 8;
	}
	return 0;
}

/* Configuration checks. */

int ugeth_ipgifg_word(const struct ucc_geth_info *ug, u32 *word)
{
	if (ug->non_b2b_ipg2 < ug->non_b2b_ipg1 || (ug->non_b2b_ipg1 & UCC_GETH_IPGIFG_HIGH_BIT) ||
	    (ug->non_b2b_ipg2 & UCC_GETH_IPGIFG_HIGH_BIT) || (ug->b2b_ipg & UCC_GETH_IPGIFG_HIGH_BIT)) {
		pr_err("IPGIFG initialization parameter too large\n");
		return -EINVAL;
	}
	*word = (u32)ug->non_b2b_ipg1 << 24 | (u32)ug->non_b2b_ipg2 << 16 | (u32)ug->min_ifg << 8 | ug->b2b_ipg;
	return 0;
}

int ugeth_half_duplex_word(const struct ucc_geth_info *ug, u32 *word)
{
	if (ug->alt_beb_truncation >= UCC_GETH_HALF_DUPLEX_LIMIT || ug->max_retransmission >= UCC_GETH_HALF_DUPLEX_LIMIT ||
	    ug->collision_window >= UCC_GETH_COLLISION_WINDOW_LIMIT) {
		pr_err("Half Duplex initialization parameter too large\n");
		return -EINVAL;
	}
	u32 v = (u32)ug->alt_beb_truncation << 20 | (u32)ug->max_retransmission << 12 | ug->collision_window;
	if (ug->alt_beb)
		v |= 0x80000;
	if (ug->back_pressure_no_backoff)
		v |= 0x40000;
	if (ug->no_backoff)
		v |= 0x20000;
	if (ug->excess_defer)
		v |= 0x10000;
	*word = v;
	return 0;
}

int ugeth_preamble_bits(const struct ucc_geth_info *ug, u32 *bits)
{
	if (ug->preamble_length < UCC_GETH_PREAMBLE_MIN || ug->preamble_length > UCC_GETH_PREAMBLE_MAX) {
		pr_err("Preamble length must be between 3 and 7 inclusive\n");
		return -EINVAL;
	}
	*bits = (u32)ug->preamble_length << MACCFG2_PREL_SHIFT;
	return 0;
}

// What the channel's start-up refuses before it touches anything.
int ucc_geth_check_config(const struct ucc_geth_info *ug)
{
	const char *bad = nullptr;
	u32 word;

	for (unsigned int q = 0; q < ug->num_queues_rx && !bad; q++)
		if (ug->bd_ring_len_rx[q] < UCC_GETH_RX_BD_RING_SIZE_MIN ||
		    ug->bd_ring_len_rx[q] % UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT)
			bad = "Rx BD ring length must be multiple of 4, no smaller than 8\n";
	for (unsigned int q = 0; q < ug->num_queues_tx && !bad; q++)
		if (ug->bd_ring_len_tx[q] < UCC_GETH_TX_BD_RING_SIZE_MIN)
			bad = "Tx BD ring length must be no smaller than 2\n";
	if (!bad && (!ug->uf_info.max_rx_buf_length || ug->uf_info.max_rx_buf_length % UCC_GETH_MRBLR_ALIGNMENT))
		bad = "max_rx_buf_length must be non-zero multiple of 128\n";
	for (unsigned int i = 0; i < UCC_GETH_VLAN_PRIORITY_MAX && !bad; i++)
		if (ug->vlan_priority[i] >= ug->num_queues_rx)
			bad = "VLAN priority table entry must not be larger than number of Rx queues\n";
	for (unsigned int i = 0; i < UCC_GETH_IP_PRIORITY_MAX && !bad; i++)
		if (ug->ip_priority[i] >= ug->num_queues_rx)
			bad = "IP priority table entry must not be larger than number of Rx queues\n";
	if (!bad && ug->cam_mode && !ug->cam_ptr)
		bad = "If cam mode is chosen, must supply cam ptr\n";
	if (!bad && ug->num_station_addrs > 1 && ug->extended_parsing)
		bad = "Number of station addresses greater than 1 not allowed in extended parsing mode\n";
	if (bad) {
		pr_err("%s", bad);
		return -EINVAL;
	}
	if (ugeth_ipgifg_word(ug, &word) || ugeth_half_duplex_word(ug, &word) || ugeth_preamble_bits(ug, &word))
		return -EINVAL;
	return 0;
}

/* Parameter RAM and the engine's initialisation. */

static const struct {
	unsigned long size, align;
	const char *name;
} ugeth_blocks[UGETH_MURAM_BLOCKS] = {
	[UGETH_TX_GLBL_PRAM] = {UCC_GETH_TX_GLOBAL_PRAM_SIZE, UCC_GETH_TX_GLOBAL_PRAM_ALIGN, "p_tx_glbl_pram"},
	[UGETH_THREAD_DATA_TX] = {0, UCC_GETH_THREAD_DATA_ALIGN, "p_thread_data_tx"},
	[UGETH_SEND_Q_MEM_REG] = {UCC_GETH_SEND_QUEUE_DESC_SIZE, UCC_GETH_SEND_QUEUE_DESC_ALIGN, "p_send_q_mem_reg"},
	[UGETH_TX_FW_STATISTICS_PRAM] = {UCC_GETH_TX_FW_STATS_SIZE, UCC_GETH_FW_STATS_ALIGN, "p_tx_fw_statistics_pram"},
	[UGETH_RX_GLBL_PRAM] = {UCC_GETH_RX_GLOBAL_PRAM_SIZE, UCC_GETH_RX_GLOBAL_PRAM_ALIGN, "p_rx_glbl_pram"},
	[UGETH_THREAD_DATA_RX] = {0, UCC_GETH_THREAD_DATA_ALIGN, "p_thread_data_rx"},
	[UGETH_RX_FW_STATISTICS_PRAM] = {UCC_GETH_RX_FW_STATS_SIZE, UCC_GETH_FW_STATS_ALIGN, "p_rx_fw_statistics_pram"},
	[UGETH_RX_IRQ_COALESCING_TBL] = {UCC_GETH_RX_IRQ_COALESCING_SIZE, UCC_GETH_RX_IRQ_COALESCING_ALIGN,
					 "p_rx_irq_coalescing_tbl"},
	[UGETH_RX_BD_QS_TBL] = {UCC_GETH_RX_BD_QUEUES_SIZE, UCC_GETH_RX_BD_QUEUES_ALIGN, "p_rx_bd_qs_tbl"},
	[UGETH_EXF_GLBL_PARAM] = {UCC_GETH_EXF_GLOBAL_PRAM_SIZE, UCC_GETH_EXF_GLOBAL_PRAM_ALIGN, "p_exf_glbl_param"},
	[UGETH_INIT_ENET_PRAM] = {sizeof(struct ucc_geth_init_pram), UCC_GETH_INIT_PRAM_ALIGN, "p_init_enet_pram"},
};

static void *ugeth_block(struct ucc_geth_private *ugeth, enum ugeth_muram_block b)
{
	return qe_muram_addr((unsigned long)ugeth->muram[b]);
}

// Which blocks this configuration needs.
static bool ugeth_block_wanted(const struct ucc_geth_info *ug, enum ugeth_muram_block b)
{
	switch (b) {
	case UGETH_TX_FW_STATISTICS_PRAM:
		return ug->statistics_mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX;
	case UGETH_RX_FW_STATISTICS_PRAM:
		return ug->statistics_mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX;
	case UGETH_EXF_GLBL_PARAM:
		return ug->extended_filtering;
	default:
		return true;
	}
}

static unsigned long ugeth_block_size(const struct ucc_geth_private *ugeth, enum ugeth_muram_block b)
{
	if (b == UGETH_THREAD_DATA_TX)
		return UCC_GETH_TX_THREAD_DATA_SIZE * ugeth->num_threads_tx +
		       (ugeth->num_threads_tx == 1 ? UCC_GETH_TX_THREAD_DATA_SINGLE_EXTRA : 0);
	if (b == UGETH_THREAD_DATA_RX)
		return UCC_GETH_RX_THREAD_DATA_SIZE * ugeth->num_threads_rx;
	return ugeth_blocks[b].size;
}

// Each block zeroed, in the order the engine's layout expects them.
static int ugeth_alloc_blocks(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;

	for (int b = 0; b < UGETH_MURAM_BLOCKS; b++) {
		auto blk = (enum ugeth_muram_block)b;

		if (!ugeth_block_wanted(ug, blk))
			continue;
		if (blk == UGETH_EXF_GLBL_PARAM && !ug->extended_filtering_chain) {
			if (ugeth->msg_enable & UGETH_MSG_IFUP)
				pr_err("Null Extended Filtering Chain Pointer\n");
			return -EINVAL;
		}
		unsigned long size = ugeth_block_size(ugeth, blk);
		s32 off = qe_muram_alloc(size, ugeth_blocks[b].align);
		if (off < 0) {
			if (ugeth->msg_enable & UGETH_MSG_IFUP)
				pr_err("Can not allocate DPRAM memory for %s\n", ugeth_blocks[b].name);
			return -ENOMEM;
		}
		ugeth->muram[b] = off;
		_memset_io(qe_muram_addr((unsigned long)off), 0, size);
	}
	ugeth->tx_fw_statistics = ugeth->muram[UGETH_TX_FW_STATISTICS_PRAM] < 0
					  ? nullptr
					  : (u8 *)ugeth_block(ugeth, UGETH_TX_FW_STATISTICS_PRAM);
	ugeth->rx_fw_statistics = ugeth->muram[UGETH_RX_FW_STATISTICS_PRAM] < 0
					  ? nullptr
					  : (u8 *)ugeth_block(ugeth, UGETH_RX_FW_STATISTICS_PRAM);
	return 0;
}

static void ugeth_free_block(struct ucc_geth_private *ugeth, enum ugeth_muram_block b)
{
	if (ugeth->muram[b] >= 0)
		qe_muram_free(ugeth->muram[b]);
	ugeth->muram[b] = -1;
}

// One entry per thread: a serial number and, but for the first receive
// entry, a thread area. A failed area hands back its serial number.
static int fill_init_enet_entries(struct ucc_geth_private *ugeth, u32 *entries, unsigned int count,
				  unsigned long area_size, u8 risc, bool skip_first)
{
	for (unsigned int i = 0; i < count; i++) {
		int snum = qe_get_snum();
		if (snum < 0) {
			if (ugeth->msg_enable & UGETH_MSG_IFUP)
				pr_err("Can not get SNUM\n");
			return snum;
		}
		u32 area = 0;
		if (i || !skip_first) {
			s32 off = qe_muram_alloc(area_size, UCC_GETH_THREAD_AREA_ALIGN);
			if (off < 0) {
				if (ugeth->msg_enable & UGETH_MSG_IFUP)
					pr_err("Can not allocate DPRAM memory\n");
				qe_put_snum((u8)snum);
				return -ENOMEM;
			}
			area = (u32)off;
		}
		entries[i] = (u32)snum << UCC_GETH_INIT_SNUM_SHIFT | area | risc;
	}
	return 0;
}

static void return_init_enet_entries(u32 *entries, unsigned int count, u8 risc, bool skip_first)
{
	for (unsigned int i = 0; i < count; i++) {
		u32 e = entries[i];

		// Only entries this port filled carry its RISC allocation.
		if (!e || (e & UCC_GETH_RISC_ALL) != risc)
			continue;
		u32 area = e & ~(0xffu << UCC_GETH_INIT_SNUM_SHIFT) & ~(u32)UCC_GETH_RISC_ALL;
		if (i || !skip_first)
			qe_muram_free((s32)area);
		qe_put_snum((u8)(e >> UCC_GETH_INIT_SNUM_SHIFT));
		entries[i] = 0;
	}
}

static unsigned long ugeth_rx_thread_area(const struct ucc_geth_info *ug)
{
	if (!ug->extended_filtering)
		return UCC_GETH_RX_THREAD_AREA;
	if (ug->largest_external_lookup_key_size == 63)
		return UCC_GETH_RX_THREAD_AREA_KEY63;
	if (ug->largest_external_lookup_key_size == 95)
		return UCC_GETH_RX_THREAD_AREA_KEY95;
	return UCC_GETH_RX_THREAD_AREA_EXF;
}

static void ugeth_write_tx_pram(struct ucc_geth_private *ugeth)
{
	auto *tx = (struct ucc_geth_tx_global_pram *)ugeth_block(ugeth, UGETH_TX_GLBL_PRAM);
	u16 temoder = UCC_GETH_TEMODER_INIT;

	if (ugeth->tx_fw_statistics)
		temoder |= UCC_GETH_TEMODER_TX_FW_STATS;
	out_be16(&tx->temoder, temoder);
	out_be32(&tx->sqptr, (u32)ugeth->muram[UGETH_SEND_Q_MEM_REG]);
	if (ugeth->tx_fw_statistics)
		out_be32(&tx->tx_fw_stats_ptr, (u32)ugeth->muram[UGETH_TX_FW_STATISTICS_PRAM]);
	out_be32(&tx->tstate, UCC_GETH_TSTATE);
	out_be32(&tx->tqptr, (u32)ugeth->muram[UGETH_THREAD_DATA_TX]);
}

static void ugeth_write_rx_pram(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;
	auto *rx = (struct ucc_geth_rx_global_pram *)ugeth_block(ugeth, UGETH_RX_GLBL_PRAM);
	auto *coal = (struct ucc_geth_rx_irq_coalescing_entry *)ugeth_block(ugeth, UGETH_RX_IRQ_COALESCING_TBL);
	u32 remoder = 0;

	if (ug->extended_filtering)
		remoder |= UCC_GETH_REMODER_EXTENDED_FILTERING;
	if (ugeth->rx_fw_statistics)
		remoder |= UCC_GETH_REMODER_RX_FW_STATS;
	out_be32(&rx->remoder, remoder);
	out_be32(&rx->rqptr, (u32)ugeth->muram[UGETH_THREAD_DATA_RX]);
	out_be16(&rx->typeorlen, ug->type_or_len);
	if (ugeth->rx_fw_statistics)
		out_be32(&rx->rx_fw_stats_ptr, (u32)ugeth->muram[UGETH_RX_FW_STATISTICS_PRAM]);
	out_be32(&rx->intcoalescingptr, (u32)ugeth->muram[UGETH_RX_IRQ_COALESCING_TBL]);
	for (unsigned int q = 0; q < ug->num_queues_rx; q++) {
		out_be32(&coal[q].max_value, ug->interrupt_coalescing_max[q]);
		out_be32(&coal[q].counter, ug->interrupt_coalescing_max[q]);
	}
	out_8(&rx->rstate, UCC_GETH_RSTATE);
	out_be16(&rx->mrblr, ug->uf_info.max_rx_buf_length);
	out_be32(&rx->rbdqptr, (u32)ugeth->muram[UGETH_RX_BD_QS_TBL]);
	out_be16(&rx->mflr, ug->max_frame_length);
	if (ug->min_frame_length < ug->uf_info.max_rx_buf_length - 4)
		out_be16(&rx->minflr, ug->min_frame_length);
	out_be16(&rx->maxd1, ug->max_d1_length);
	out_be16(&rx->maxd2, ug->max_d2_length);
	if (ug->cam_mode)
		out_be32(&rx->ecamptr, ug->cam_ptr);
	u32 l2 = 0;
	for (unsigned int i = 0; i < UCC_GETH_VLAN_PRIORITY_MAX; i++)
		l2 |= (u32)(ug->vlan_priority[i] & 0xf) << (28 - 4 * i);
	out_be32(&rx->l2qt, l2);
	for (unsigned int w = 0; w < 8; w++) {
		u32 l3 = 0;
		for (unsigned int i = 0; i < 8; i++)
			l3 |= (u32)(ug->ip_priority[8 * w + i] & 0xf) << (28 - 4 * i);
		out_be32(&rx->l3qt[w], l3);
	}
	out_be16(&rx->vlantype, ug->vlan_type);
	out_be16(&rx->vlantci, ug->vlan_tci);
	if (!ug->extended_filtering) {
		// No hash entries yet, and no address-match slot in use.
		out_be32(&rx->iaddr_h, 0);
		out_be32(&rx->iaddr_l, 0);
		out_be32(&rx->gaddr_h, 0);
		out_be32(&rx->gaddr_l, 0);
		for (auto &m : rx->match) {
			out_be16(&m.h, 0xffff);
			out_be16(&m.m, 0xffff);
			out_be16(&m.l, 0xffff);
		}
	}
}

// Fields of the initialisation block, written in place: the block is
// packed, so its words are reached by offset.
#define UGETH_INIT_FIELD(base, field) ((base) + __builtin_offsetof(struct ucc_geth_init_pram, field))

static int ugeth_init_command(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;
	u8 *p = (u8 *)ugeth_block(ugeth, UGETH_INIT_ENET_PRAM);
	int err;

	if (ug->largest_external_lookup_key_size && ug->largest_external_lookup_key_size != 63 &&
	    ug->largest_external_lookup_key_size != 95) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			pr_err("Invalid largest External Lookup Key Size\n");
		return -EINVAL;
	}
	err = fill_init_enet_entries(ugeth, ugeth->init_rx_entries, ugeth->num_threads_rx + 1,
				     ugeth_rx_thread_area(ug), ug->risc_rx, true);
	if (!err)
		err = fill_init_enet_entries(ugeth, ugeth->init_tx_entries, ugeth->num_threads_tx,
					     UCC_GETH_TX_THREAD_AREA, ug->risc_tx, false);
	if (err)
		return err;

	out_8(UGETH_INIT_FIELD(p, resinit1), UCC_GETH_INIT_RES1);
	out_8(UGETH_INIT_FIELD(p, resinit2), UCC_GETH_INIT_RES2);
	out_8(UGETH_INIT_FIELD(p, resinit3), UCC_GETH_INIT_RES3);
	out_be16((u16 *)UGETH_INIT_FIELD(p, resinit5), UCC_GETH_INIT_RES5);
	out_8(UGETH_INIT_FIELD(p, largestexternallookupkeysize), ug->largest_external_lookup_key_size);
	out_be32((u32 *)UGETH_INIT_FIELD(p, rgftgfrxglobal),
		 (u32)ug->num_threads_rx << UCC_GETH_INIT_RX_THREADS_SHIFT |
			 (u32)ug->num_threads_tx << UCC_GETH_INIT_TX_THREADS_SHIFT |
			 (u32)ugeth->muram[UGETH_RX_GLBL_PRAM] | ug->risc_rx);
	for (unsigned int i = 0; i < UCC_GETH_RX_THREAD_ENTRIES; i++)
		out_be32((u32 *)UGETH_INIT_FIELD(p, rxthread) + i, ugeth->init_rx_entries[i]);
	out_be32((u32 *)UGETH_INIT_FIELD(p, txglobal), (u32)ugeth->muram[UGETH_TX_GLBL_PRAM] | ug->risc_tx);
	for (unsigned int i = 0; i < UCC_GETH_TX_THREAD_ENTRIES; i++)
		out_be32((u32 *)UGETH_INIT_FIELD(p, txthread) + i, ugeth->init_tx_entries[i]);

	qe_issue_cmd(QE_INIT_TX_RX, ucc_fast_get_qe_cr_subblock(ug->uf_info.ucc_num), QE_CR_PROTOCOL_ETHERNET,
		     (u32)ugeth->muram[UGETH_INIT_ENET_PRAM]);
	// The engine has copied what it needs.
	ugeth_free_block(ugeth, UGETH_INIT_ENET_PRAM);
	return 0;
}

// Everything a start-up took: the channel, the parameter RAM and the
// thread areas with their serial numbers.
void ucc_geth_memclean(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;

	if (ugeth->uccf) {
		ucc_fast_free(ugeth->uccf);
		ugeth->uccf = nullptr;
	}
	for (int b = 0; b < UGETH_MURAM_BLOCKS; b++)
		ugeth_free_block(ugeth, (enum ugeth_muram_block)b);
	ugeth->tx_fw_statistics = nullptr;
	ugeth->rx_fw_statistics = nullptr;
	return_init_enet_entries(ugeth->init_rx_entries, UCC_GETH_RX_THREAD_ENTRIES, ug->risc_rx, true);
	return_init_enet_entries(ugeth->init_tx_entries, UCC_GETH_TX_THREAD_ENTRIES, ug->risc_tx, false);
}

// The channel, its parameter RAM and the engine's initialisation command.
int ucc_geth_startup(struct ucc_geth_private *ugeth)
{
	struct ucc_geth_info *ug = ugeth->ug_info;
	int err;

	err = ucc_geth_check_config(ug);
	if (err)
		return err;
	if (ucc_fast_init(&ug->uf_info, &ugeth->uccf)) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			pr_err("Failed to init uccf\n");
		return -ENOMEM;
	}
	if (qe_get_num_of_risc() == 4) {
		ug->risc_tx = UCC_GETH_RISC_ALL;
		ug->risc_rx = UCC_GETH_RISC_ALL;
	}
	ugeth->num_threads_rx = ugeth_thread_count(ug->num_threads_rx);
	if (!ugeth->num_threads_rx) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			pr_err("Bad number of Rx threads value\n");
		return -EINVAL;
	}
	ugeth->num_threads_tx = ugeth_thread_count(ug->num_threads_tx);
	if (!ugeth->num_threads_tx) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			pr_err("Bad number of Tx threads value\n");
		return -EINVAL;
	}
	err = ugeth_alloc_blocks(ugeth);
	if (err)
		return err;
	ugeth_write_tx_pram(ugeth);
	ugeth_write_rx_pram(ugeth);
	return ugeth_init_command(ugeth);
}

/* Device operations. */

static void ugeth_set_station_address(struct ucc_geth_private *ugeth, const u8 *a)
{
	ugeth_write(ugeth, UGETH_MACSTNADDR1, (u32)a[5] << 24 | (u32)a[4] << 16 | (u32)a[3] << 8 | a[2]);
	ugeth_write(ugeth, UGETH_MACSTNADDR2, (u32)a[1] << 24 | (u32)a[0] << 16);
}

static int ucc_geth_open(struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	int err;

	if (is_multicast_ether_addr(dev->dev_addr)) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(dev, "Multicast address used for station address - is this what you wanted?\n");
		return -EINVAL;
	}
	ugeth->oldlink = 0;
	ugeth->oldspeed = 0;
	ugeth->oldduplex = -1;

	err = ucc_geth_startup(ugeth);
	if (err) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(dev, "Cannot configure net device, aborting\n");
		ucc_geth_memclean(ugeth);
		return err;
	}
	// The rings, the MAC programming and the interrupt are not built
	// yet: the port does not come up, and gives back what it took.
	netdev_err(dev, "Cannot initialize MAC, aborting\n");
	ucc_geth_memclean(ugeth);
	return -EOPNOTSUPP;
}

static int ucc_geth_close(struct net_device *) { return 0; }

static int ucc_geth_set_mac_addr(struct net_device *dev, void *p)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct sockaddr *addr = (struct sockaddr *)p;

	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	dev_addr_set(dev, (const u8 *)addr->sa_data);
	if (!netif_running(dev))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&ugeth->lock, flags);
	ugeth_set_station_address(ugeth, dev->dev_addr);
	spin_unlock_irqrestore(&ugeth->lock, flags);
	return 0;
}

static const struct net_device_ops ucc_geth_netdev_ops = {
	.ndo_open = ucc_geth_open,
	.ndo_stop = ucc_geth_close,
	.ndo_set_mac_address = ucc_geth_set_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_carrier = fixed_phy_change_carrier,
};

/* Probe. */

static int ucc_geth_get_clock(struct device_node *np, const char *which, enum qe_clock *clock)
{
	char name[24];
	const char *sprop;
	u32 val;

	snprintf(name, sizeof(name), "%s-clock-name", which);
	if (!of_property_read_string(np, name, &sprop)) {
		*clock = qe_clock_source(sprop);
	} else {
		snprintf(name, sizeof(name), "%s-clock", which);
		if (of_property_read_u32(np, name, &val)) {
			pr_err("missing %s-clock-name property\n", which);
			return -EINVAL;
		}
		*clock = val > (u32)QE_CLK_DUMMY ? QE_CLK_DUMMY : (enum qe_clock)val;
	}
	if (*clock > (enum qe_clock)UCC_GETH_CLOCK_MAX) {
		pr_err("invalid %s property\n", name);
		return -EINVAL;
	}
	return 0;
}

static const struct {
	const char *name;
	phy_interface_t mode;
	int speed;
} ugeth_modes[] = {
	{"mii", PHY_INTERFACE_MODE_MII, 0},
	{"gmii", PHY_INTERFACE_MODE_GMII, 0},
	{"tbi", PHY_INTERFACE_MODE_TBI, 0},
	{"rmii", PHY_INTERFACE_MODE_RMII, 100},
	{"rgmii", PHY_INTERFACE_MODE_RGMII, 0},
	{"rgmii-id", PHY_INTERFACE_MODE_RGMII_ID, 0},
	{"rgmii-txid", PHY_INTERFACE_MODE_RGMII_TXID, 0},
	{"rgmii-rxid", PHY_INTERFACE_MODE_RGMII_RXID, 0},
	{"rtbi", PHY_INTERFACE_MODE_RTBI, 0},
	{"sgmii", PHY_INTERFACE_MODE_SGMII, 0},
};

static void ugeth_interface_mode(struct device_node *np, phy_interface_t *mode, int *speed)
{
	const char *s;

	*mode = PHY_INTERFACE_MODE_MII;
	*speed = 100;
	if (of_property_read_string(np, "phy-connection-type", &s))
		return;
	for (auto &m : ugeth_modes)
		if (!strcasecmp(s, m.name)) {
			*mode = m.mode;
			*speed = m.speed;
			return;
		}
}

static bool ugeth_gigabit_mode(phy_interface_t m)
{
	return (m >= PHY_INTERFACE_MODE_GMII && m <= PHY_INTERFACE_MODE_TBI) ||
	       (m >= PHY_INTERFACE_MODE_RGMII && m <= PHY_INTERFACE_MODE_RTBI);
}

int ucc_geth_probe(struct platform_device *ofdev)
{
	struct device_node *np = ofdev->dev.of_node;
	struct ucc_geth_info *ug_info;
	struct ucc_geth_private *ugeth;
	struct net_device *dev;
	struct resource res;
	phy_interface_t mode;
	int max_speed, err;
	u32 num;

	if (of_property_read_u32(np, "cell-index", &num) && of_property_read_u32(np, "device-id", &num))
		return -ENODEV;
	if (num < 1 || num > UCC_GETH_UCC_MAX)
		return -ENODEV;
	ug_info = (struct ucc_geth_info *)kmemdup(&ugeth_primary_info, sizeof(*ug_info), GFP_KERNEL);
	if (!ug_info)
		return -ENOMEM;
	ug_info->uf_info.ucc_num = (int)num - 1;

	err = ucc_geth_get_clock(np, "rx", &ug_info->uf_info.rx_clock);
	if (!err)
		err = ucc_geth_get_clock(np, "tx", &ug_info->uf_info.tx_clock);
	if (!err)
		err = of_address_to_resource(np, 0, &res);
	if (err)
		goto free_info;
	ug_info->uf_info.regs = res.start;
	ug_info->uf_info.irq = (int)irq_of_parse_and_map(np, 0);

	ug_info->phy_node = of_parse_phandle(np, "phy-handle", 0);
	if (!ug_info->phy_node && of_phy_is_fixed_link(np)) {
		err = of_phy_register_fixed_link(np);
		if (err)
			goto free_info;
		ug_info->phy_node = of_node_get(np);
	}
	ug_info->tbi_node = of_parse_phandle(np, "tbi-handle", 0);

	ugeth_interface_mode(np, &mode, &max_speed);
	if (ugeth_gigabit_mode(mode) || max_speed == 1000) {
		unsigned int snums = qe_get_num_of_snums();

		max_speed = 1000;
		ug_info->uf_info.urfs = 4096;
		ug_info->uf_info.urfet = 2048;
		ug_info->uf_info.urfset = 3072;
		ug_info->uf_info.utfs = 4096;
		ug_info->uf_info.utfet = 2048;
		ug_info->uf_info.utftt = 4096;
		ug_info->num_threads_tx = UCC_GETH_NUM_OF_THREADS_4;
		ug_info->num_threads_rx =
			snums == 46 || snums == 76 ? UCC_GETH_NUM_OF_THREADS_6 : UCC_GETH_NUM_OF_THREADS_4;
	}

	if (debug & UGETH_MSG_PROBE)
		pr_info("UCC%1d at 0x%8llx (irq = %d)\n", ug_info->uf_info.ucc_num + 1,
			(unsigned long long)ug_info->uf_info.regs, ug_info->uf_info.irq);

	dev = alloc_etherdev(sizeof(*ugeth));
	if (!dev) {
		err = -ENOMEM;
		goto deregister;
	}
	ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	spin_lock_init(&ugeth->lock);
	ugeth->ug_info = ug_info;
	ugeth->dev = &ofdev->dev;
	ugeth->ndev = dev;
	ugeth->node = np;
	ugeth->msg_enable = ugeth_msg_enable(debug);
	for (auto &b : ugeth->muram)
		b = -1;
	ugeth->phy_interface = mode;
	ugeth->max_speed = max_speed;
	dev->dev.parent = &ofdev->dev;
	dev->device_ops = &ucc_geth_netdev_ops;
	uec_set_ethtool_ops(dev);
	dev->watchdog_timeo = 100;
	dev->mtu = 1500;
	dev->mtu_max = 1518;
	// The Ethernet window, for ethtool's registers and counters before the first open.
	ugeth->ug_regs = (u8 *)ioremap(ug_info->uf_info.regs, UGETH_REGS_SIZE);
	if (!ugeth->ug_regs) {
		err = -ENOMEM;
		goto free_dev;
	}

	netif_carrier_off(dev);
	err = register_netdev(dev);
	if (err) {
		if (ugeth->msg_enable & UGETH_MSG_PROBE)
			pr_err("%s: Cannot register net device, aborting\n", dev->name);
		goto unmap;
	}
	of_get_ethdev_address(np, dev);
	platform_set_drvdata(ofdev, dev);
	return 0;

unmap:
	iounmap(ugeth->ug_regs);
free_dev:
	free_netdev(dev);
deregister:
	if (of_phy_is_fixed_link(np))
		of_phy_deregister_fixed_link(np);
	of_node_put(ug_info->phy_node);
	of_node_put(ug_info->tbi_node);
free_info:
	kfree(ug_info);
	return err;
}

void ucc_geth_remove(struct platform_device *ofdev)
{
	struct net_device *dev = (struct net_device *)platform_get_drvdata(ofdev);
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct device_node *np = ofdev->dev.of_node;
	struct ucc_geth_info *ug_info = ugeth->ug_info;

	unregister_netdev(dev);
	ucc_geth_memclean(ugeth);
	iounmap(ugeth->ug_regs);
	if (of_phy_is_fixed_link(np))
		of_phy_deregister_fixed_link(np);
	of_node_put(ug_info->phy_node);
	of_node_put(ug_info->tbi_node);
	kfree(ug_info);
	free_netdev(dev);
}

static const struct of_device_id ucc_geth_match[] = {
	{.name = "", .type = "network", .compatible = "ucc_geth", .data = nullptr},
	{},
};

static struct platform_driver ucc_geth_driver;

int ucc_geth_init(void)
{
	if (debug & UGETH_MSG_DRV)
		pr_info("ucc_geth_driver: " DRV_DESC "\n");
	ucc_geth_driver.probe = ucc_geth_probe;
	ucc_geth_driver.remove_void = ucc_geth_remove;
	ucc_geth_driver.driver.name = UCC_GETH_DRV_NAME;
	ucc_geth_driver.driver.of_match_table = ucc_geth_match;
	return platform_driver_register(&ucc_geth_driver);
}
device_initcall(ucc_geth_init);
