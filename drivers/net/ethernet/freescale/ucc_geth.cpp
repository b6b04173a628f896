// The QUICC Engine's gigabit Ethernet MAC: the platform driver, the probe
// of a UCC Ethernet node (channel number, clocks, interface mode and what
// a gigabit mode needs of the FIFOs and threads), the channel's start-up
// (MAC registers, rings, parameter RAM, the engine's initialisation and
// the interface), the data path in one NAPI context, link changes through
// a graceful stop of the channel, the receive mode, and close.
#include "ucc_geth.h"

#include <zelvo/delay.h>
#include <zelvo/dma-mapping.h>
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
#include <zelvo/phy.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <net/sock.h>
#include <uapi/if.h>

#undef MODULE_PARAM_PREFIX
// Sets the prefix of the parameter below, so on the kernel command line it is written
// ucc_geth_driver.debug.
#define MODULE_PARAM_PREFIX "ucc_geth_driver."

// Message classes of the driver as a whole; -1 enables every one. Not
// shown in sysfs.
static int debug = -1;
module_param_named(debug, debug, int, 0);

// Starting configuration for every port. ucc_geth_probe copies it and edits the copy, so this
// object stays constant. The FIFO sizes and thread codes here suit the slower modes, and the probe
// raises them for a gigabit mode.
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
	// Only queue 0 gets a length in each direction, matching num_queues_tx and num_queues_rx of 1.
	// The ring code below also uses entry 0 alone, so raising a queue count needs more than a
	// second length here.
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

// Turns a level into a mask with that many low bits set: 3 gives 0x7, 31 gives 0x7fffffff and 0
// silences everything. Negative values and 32 or more fall back to the default set, which also
// keeps the shift below the width of the word.
u32 ugeth_msg_enable(int value)
{
	if (value < 0 || value >= 32)
		return UGETH_MSG_DEFAULT;
	if (value == 0)
		return 0;
	return (1u << value) - 1;
}

// Converts the engine's thread code into a plain count. The code itself goes into the
// initialisation block, while the count sizes the thread memory and the entry loops. An unknown
// code gives 0, which ucc_geth_startup refuses.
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
	// Each of the three checked gaps must leave its high bit clear, and the second
	// non-back-to-back part may not be smaller than the first. min_ifg is not tested, because it
	// fills its whole byte in the word.
	if (ug->non_b2b_ipg2 < ug->non_b2b_ipg1 || (ug->non_b2b_ipg1 & UCC_GETH_IPGIFG_HIGH_BIT) ||
	    (ug->non_b2b_ipg2 & UCC_GETH_IPGIFG_HIGH_BIT) || (ug->b2b_ipg & UCC_GETH_IPGIFG_HIGH_BIT)) {
		pr_err("IPGIFG initialization parameter too large\n");
		return -EINVAL;
	}
	*word = (u32)ug->non_b2b_ipg1 << 24 | (u32)ug->non_b2b_ipg2 << 16 | (u32)ug->min_ifg << 8 | ug->b2b_ipg;
	return 0;
}

// Packs the collision settings into one register word, or fails with the word untouched.
// ucc_geth_check_config calls it just to validate, and ugeth_init_mac calls it again for the
// value.
int ugeth_half_duplex_word(const struct ucc_geth_info *ug, u32 *word)
{
	if (ug->alt_beb_truncation >= UCC_GETH_HALF_DUPLEX_LIMIT || ug->max_retransmission >= UCC_GETH_HALF_DUPLEX_LIMIT ||
	    ug->collision_window >= UCC_GETH_COLLISION_WINDOW_LIMIT) {
		pr_err("Half Duplex initialization parameter too large\n");
		return -EINVAL;
	}
	// With the defaults, 0xa << 20 gives 0xa00000, 0xf << 12 gives 0xf000 and the window adds
	// 0x37. The excess_defer flag then adds 0x10000. The limits checked above keep the fields from
	// running into each other.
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
	// Both ends of the range are accepted, so 3 and 7 pass while 2 and 8 fail. The result is
	// already shifted into place, and ugeth_init_interface can OR it straight into MACCFG2.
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
	// The first failed rule sets this message and stops the later tests, so one call prints one
	// reason from the list. The register words are then tried only when the list has passed.
	const char *bad = nullptr;
	u32 word;

	// The length must be at least the minimum and a multiple of 4: 32 passes, 30 does not.
	// Transmit rings have a minimum but no multiple to keep.
	for (unsigned int q = 0; q < ug->num_queues_rx && !bad; q++)
		if (ug->bd_ring_len_rx[q] < UCC_GETH_RX_BD_RING_SIZE_MIN ||
		    ug->bd_ring_len_rx[q] % UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT)
			bad = "Rx BD ring length must be multiple of 4, no smaller than 8\n";
	for (unsigned int q = 0; q < ug->num_queues_tx && !bad; q++)
		if (ug->bd_ring_len_tx[q] < UCC_GETH_TX_BD_RING_SIZE_MIN)
			bad = "Tx BD ring length must be no smaller than 2\n";
	if (!bad && (!ug->uf_info.max_rx_buf_length || ug->uf_info.max_rx_buf_length % UCC_GETH_MRBLR_ALIGNMENT))
		bad = "max_rx_buf_length must be non-zero multiple of 128\n";
	// These tables map a priority to a receive queue index, so an entry must be below the queue
	// count. With one receive queue, 0 is the only value that passes.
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
	// The packed words are thrown away here. Running the packers now means a bad value is refused
	// before the channel exists, rather than halfway through programming the MAC.
	if (ugeth_ipgifg_word(ug, &word) || ugeth_half_duplex_word(ug, &word) || ugeth_preamble_bits(ug, &word))
		return -EINVAL;
	return 0;
}

/* Parameter RAM and the engine's initialisation. */

static const struct {
	// Size, alignment and message name of each parameter RAM block, indexed by enum
	// ugeth_muram_block. The two thread-data sizes are 0 because they depend on the thread count;
	// ugeth_block_size works them out.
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

// Turns a block's stored offset into an address the CPU can use. The block must be allocated,
// since -1 in muram marks an absent one. The engine itself is given the raw offset instead.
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

// Relies on num_threads_tx and num_threads_rx, so ucc_geth_startup must set them before
// allocating. A single transmit thread needs an extra piece on top of its own area; with four
// threads the size is simply four areas.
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
	// A failure returns with the earlier blocks still recorded in muram. The caller is expected to
	// run ucc_geth_memclean, which frees whatever has an offset.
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
		// The offset is recorded at once so that a later failure can still free this block.
		// Zeroing matters because the parameter writers fill in selected fields and leave the rest
		// at 0.
		ugeth->muram[b] = off;
		_memset_io(qe_muram_addr((unsigned long)off), 0, size);
	}
	// A null pointer here means that firmware statistics are off in this direction. The parameter
	// writers test it to decide whether to set the statistics flag and pointer.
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
	// An entry is stored only once both its serial number and its area are held. If a later one
	// fails, the finished entries stay in the array for return_init_enet_entries to undo.
	for (unsigned int i = 0; i < count; i++) {
		int snum = qe_get_snum();
		if (snum < 0) {
			if (ugeth->msg_enable & UGETH_MSG_IFUP)
				pr_err("Can not get SNUM\n");
			return snum;
		}
		// The first receive entry gets a serial number but no area, so its address part stays 0.
		// That is why the receive call asks for one entry more than there are threads: 4 threads
		// take 5 entries and 4 areas.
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
		// Three values share the word: the serial number at the top, the area's offset in the
		// middle and the RISC allocation in the lowest bits. The area's alignment must keep those
		// low bits free, or the offset could not be recovered later.
		entries[i] = (u32)snum << UCC_GETH_INIT_SNUM_SHIFT | area | risc;
	}
	return 0;
}

// Undoes fill_init_enet_entries from the packed words alone. count may cover the whole array,
// because unused entries are 0 and are passed over. risc and skip_first must match the values used
// for filling.
static void return_init_enet_entries(u32 *entries, unsigned int count, u8 risc, bool skip_first)
{
	for (unsigned int i = 0; i < count; i++) {
		u32 e = entries[i];

		// Only entries this port filled carry its RISC allocation.
		if (!e || (e & UCC_GETH_RISC_ALL) != risc)
			continue;
		// Stripping the serial number and the RISC bits leaves the offset that qe_muram_alloc
		// returned. For the skipped first receive entry this is 0 and must not be freed, as it was
		// never allocated.
		u32 area = e & ~(0xffu << UCC_GETH_INIT_SNUM_SHIFT) & ~(u32)UCC_GETH_RISC_ALL;
		if (i || !skip_first)
			qe_muram_free((s32)area);
		qe_put_snum((u8)(e >> UCC_GETH_INIT_SNUM_SHIFT));
		entries[i] = 0;
	}
}

// Without extended filtering the lookup key plays no part. With it, sizes 63 and 95 have areas of
// their own and other values get the general one; ugeth_init_command has already refused anything
// except 0, 63 and 95.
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

// Fills the transmit side's global parameters and its send queue descriptor. The blocks and the
// transmit ring must exist by now, since their offsets and DMA address are written here, and the
// initialisation command must come afterwards.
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

	auto *sq = (struct ucc_geth_send_queue_desc *)ugeth_block(ugeth, UGETH_SEND_Q_MEM_REG);
	// The engine wants the address of the last descriptor, not the end of the ring. With 16
	// descriptors that is 15 descriptor sizes past the base.
	unsigned int len = ugeth->ug_info->bd_ring_len_tx[0];
	out_be32(&sq->bd_ring_base, (u32)ugeth->tx_bd_dma);
	out_be32(&sq->last_bd_completed_address, (u32)ugeth->tx_bd_dma + (len - 1) * (u32)sizeof(struct qe_bd));
}

// Receive counterpart of ugeth_write_tx_pram, with the same ordering needs. Besides the ring and
// thread pointers it writes the frame limits, the priority maps and the address filters.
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
	// Limit and running counter start out equal. With the default of 1, each receive event is
	// reported without waiting for others.
	for (unsigned int q = 0; q < ug->num_queues_rx; q++) {
		out_be32(&coal[q].max_value, ug->interrupt_coalescing_max[q]);
		out_be32(&coal[q].counter, ug->interrupt_coalescing_max[q]);
	}
	out_8(&rx->rstate, UCC_GETH_RSTATE);
	out_be16(&rx->mrblr, ug->uf_info.max_rx_buf_length);
	out_be32(&rx->rbdqptr, (u32)ugeth->muram[UGETH_RX_BD_QS_TBL]);
	auto *rq = (struct ucc_geth_rx_bd_queue_entry *)ugeth_block(ugeth, UGETH_RX_BD_QS_TBL);
	out_be32(&rq->bd_ring_base, (u32)ugeth->rx_bd_dma);
	out_be16(&rx->mflr, ug->max_frame_length);
	// The minimum is written only if it is smaller than the buffer less 4 bytes. By default 64 is
	// below 1532, so it is written; otherwise the field keeps the 0 it was cleared to.
	if (ug->min_frame_length < ug->uf_info.max_rx_buf_length - 4)
		out_be16(&rx->minflr, ug->min_frame_length);
	out_be16(&rx->maxd1, ug->max_d1_length);
	out_be16(&rx->maxd2, ug->max_d2_length);
	if (ug->cam_mode)
		out_be32(&rx->ecamptr, ug->cam_ptr);
	// Eight priorities take four bits each, the first in the topmost nibble. Priority 0 is shifted
	// by 28 and priority 7 by 0.
	u32 l2 = 0;
	for (unsigned int i = 0; i < UCC_GETH_VLAN_PRIORITY_MAX; i++)
		l2 |= (u32)(ug->vlan_priority[i] & 0xf) << (28 - 4 * i);
	out_be32(&rx->l2qt, l2);
	// The 64 IP priorities fill eight words of eight nibbles in the same way. Entry 10, for
	// example, lands in word 1 at shift 20.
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

// Gathers the thread entries, writes the initialisation block and has the engine act on it. Both
// parameter RAM areas must be complete first. On an error the block and any entries remain for
// ucc_geth_memclean.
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
	// This word carries the thread codes as configured, not the counts from ugeth_thread_count.
	// The global area's offset and the RISC allocation share its low part, as in the thread
	// entries.
	out_be32((u32 *)UGETH_INIT_FIELD(p, rgftgfrxglobal),
		 (u32)ug->num_threads_rx << UCC_GETH_INIT_RX_THREADS_SHIFT |
			 (u32)ug->num_threads_tx << UCC_GETH_INIT_TX_THREADS_SHIFT |
			 (u32)ugeth->muram[UGETH_RX_GLBL_PRAM] | ug->risc_rx);
	// The whole table is written, not just the entries in use. Those beyond the configured threads
	// are 0.
	for (unsigned int i = 0; i < UCC_GETH_RX_THREAD_ENTRIES; i++)
		out_be32((u32 *)UGETH_INIT_FIELD(p, rxthread) + i, ugeth->init_rx_entries[i]);
	out_be32((u32 *)UGETH_INIT_FIELD(p, txglobal), (u32)ugeth->muram[UGETH_TX_GLBL_PRAM] | ug->risc_tx);
	for (unsigned int i = 0; i < UCC_GETH_TX_THREAD_ENTRIES; i++)
		out_be32((u32 *)UGETH_INIT_FIELD(p, txthread) + i, ugeth->init_tx_entries[i]);

	// The command is given the block's offset in parameter RAM, so every field has to be in place
	// before it is issued.
	qe_issue_cmd(QE_INIT_TX_RX, ucc_fast_get_qe_cr_subblock(ug->uf_info.ucc_num), QE_CR_PROTOCOL_ETHERNET,
		     (u32)ugeth->muram[UGETH_INIT_ENET_PRAM]);
	// The engine has copied what it needs.
	ugeth_free_block(ugeth, UGETH_INIT_ENET_PRAM);
	return 0;
}

/* Rings and buffers. */

static size_t ugeth_ring_bytes(unsigned int len)
{
	// Doubles from the alignment until the descriptors fit. The size is therefore a power-of-two
	// multiple of the alignment: a need of two and a half units is rounded up to four.
	size_t bytes = UCC_GETH_BD_RING_ALIGN;

	while (bytes < len * sizeof(struct qe_bd))
		bytes <<= 1;
	return bytes;
}

// Length used for both mapping and unmapping a receive buffer. The DMA API wants the two to agree,
// so get_new_skb, ucc_geth_rx and ugeth_free_rings all take it from here.
static unsigned int ugeth_rx_map_len(const struct ucc_geth_private *ugeth)
{
	return ugeth->ug_info->uf_info.max_rx_buf_length + UCC_GETH_RX_DATA_BUF_ALIGNMENT;
}

// A receive buffer for bd, handed to the engine: wrap kept, empty, interrupt.
// A buffer that cannot be mapped is freed and the descriptor stays with the CPU.
static struct sk_buff *get_new_skb(struct ucc_geth_private *ugeth, struct qe_bd *bd)
{
	unsigned int map_len = ugeth_rx_map_len(ugeth);
	// Room to align the data and still map map_len bytes inside the buffer.
	struct sk_buff *skb = netdev_alloc_skb(ugeth->ndev, map_len + UCC_GETH_RX_DATA_BUF_ALIGNMENT);

	if (!skb)
		return nullptr;
	// Moves the data start up to the next aligned address. The shift is always less than one
	// alignment unit, which is what the extra room in the allocation pays for.
	unsigned int misalign = (unsigned int)((unsigned long)skb->data & (UCC_GETH_RX_DATA_BUF_ALIGNMENT - 1));
	if (misalign)
		skb_reserve(skb, (int)(UCC_GETH_RX_DATA_BUF_ALIGNMENT - misalign));
	dma_addr_t addr = dma_map_single(ugeth->dev, skb->data, map_len, DMA_FROM_DEVICE);
	if (dma_mapping_error(ugeth->dev, addr)) {
		kfree_skb(skb);
		return nullptr;
	}
	// The address must be visible before the status word that gives the descriptor away. Without
	// the barrier the engine could see the descriptor as empty and write through a stale address.
	WRITE_ONCE(bd->buf, cpu_to_be32((u32)addr));
	// Keeping just the wrap bit drops the length and flags of the previous frame. Losing the wrap
	// bit would send the engine past the end of the ring.
	u32 status = be32_to_cpu(READ_ONCE(bd->status)) & BD_WRAP;
	wmb();
	WRITE_ONCE(bd->status, cpu_to_be32(status | BD_READY_EMPTY | BD_INTERRUPT));
	return skb;
}

// One direction's zeroed ring of len descriptors and its buffer array.
static int ugeth_alloc_ring(struct ucc_geth_private *ugeth, unsigned int len, const char *dir, struct qe_bd **ring,
			    dma_addr_t *dma, size_t *size, struct sk_buff ***skbs)
{
	*size = ugeth_ring_bytes(len);
	*ring = (struct qe_bd *)dma_alloc_coherent(ugeth->dev, *size, dma, GFP_KERNEL);
	if (!*ring) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			pr_err("Can not allocate memory for %s bd rings\n", dir);
		return -ENOMEM;
	}
	memset(*ring, 0, *size);
	*skbs = (struct sk_buff **)kcalloc(len, sizeof(struct sk_buff *), GFP_KERNEL);
	// If the array cannot be allocated, the ring is already stored through the caller's pointer.
	// ucc_geth_memclean can then free it with the size and DMA address also kept there.
	return *skbs ? 0 : -ENOMEM;
}

static int ugeth_alloc_rings(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;
	unsigned int tx_len = ug->bd_ring_len_tx[0], rx_len = ug->bd_ring_len_rx[0];
	int err;

	err = ugeth_alloc_ring(ugeth, tx_len, "Tx", &ugeth->tx_bd_ring, &ugeth->tx_bd_dma, &ugeth->tx_bd_size,
			       &ugeth->tx_skbuff);
	if (err)
		return err;
	// Only the last descriptor carries the wrap bit, and both the engine and the CPU go back to
	// the start when they meet it. Later status writes copy the bit forward instead of working it
	// out again.
	WRITE_ONCE(ugeth->tx_bd_ring[tx_len - 1].status, cpu_to_be32(BD_WRAP));
	// Equal pointers mean either an empty ring or a full one. The buffer array settles which: the
	// slot at skb_dirtytx is null when there is nothing to confirm.
	ugeth->cur_tx = ugeth->conf_tx = ugeth->tx_bd_ring;
	ugeth->skb_curtx = ugeth->skb_dirtytx = 0;

	err = ugeth_alloc_ring(ugeth, rx_len, "Rx", &ugeth->rx_bd_ring, &ugeth->rx_bd_dma, &ugeth->rx_bd_size,
			       &ugeth->rx_skbuff);
	if (err)
		return err;
	// The wrap bit has to be in place before the fill loop below, because get_new_skb reads it
	// back from the descriptor. No descriptor is marked empty until its buffer is attached.
	for (unsigned int i = 0; i < rx_len; i++)
		WRITE_ONCE(ugeth->rx_bd_ring[i].status, cpu_to_be32(i + 1 == rx_len ? BD_WRAP : BD_INTERRUPT));
	ugeth->cur_rx = ugeth->rx_bd_ring;
	ugeth->skb_currx = 0;
	for (unsigned int i = 0; i < rx_len; i++) {
		ugeth->rx_skbuff[i] = get_new_skb(ugeth, &ugeth->rx_bd_ring[i]);
		if (!ugeth->rx_skbuff[i]) {
			if (ugeth->msg_enable & UGETH_MSG_IFUP)
				pr_err("Can not fill Rx bds with buffers\n");
			return -ENOMEM;
		}
	}
	return 0;
}

// One direction's buffers unmapped and freed (map_len 0: each buffer's own
// length), then the array and the ring.
static void ugeth_free_ring(struct ucc_geth_private *ugeth, unsigned int len, struct qe_bd **ring, dma_addr_t dma,
			    size_t size, struct sk_buff ***skbs, unsigned int map_len, enum dma_data_direction dir)
{
	// The array is allocated after its ring, so a non-null array implies a ring whose descriptors
	// can be read. The buffers go first because their DMA addresses are held only in those
	// descriptors.
	if (*skbs) {
		for (unsigned int i = 0; i < len; i++) {
			struct sk_buff *skb = (*skbs)[i];
			// Slots may be null: transmit slots that are not in flight, and receive slots whose
			// refill failed.
			if (!skb)
				continue;
			dma_unmap_single(ugeth->dev, be32_to_cpu(READ_ONCE((*ring)[i].buf)), map_len ? map_len : skb->len,
					 dir);
			dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
		}
		kfree(*skbs);
		*skbs = nullptr;
	}
	if (*ring) {
		dma_free_coherent(ugeth->dev, size, *ring, dma);
		*ring = nullptr;
	}
}

// Transmit buffers were mapped with the length of the frame, hence the 0 that selects skb->len.
// Receive buffers all share one mapped length. The channel must be down before this, since the
// engine may still write into the buffers.
static void ugeth_free_rings(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;

	ugeth_free_ring(ugeth, ug->bd_ring_len_tx[0], &ugeth->tx_bd_ring, ugeth->tx_bd_dma, ugeth->tx_bd_size,
			&ugeth->tx_skbuff, 0, DMA_TO_DEVICE);
	ugeth_free_ring(ugeth, ug->bd_ring_len_rx[0], &ugeth->rx_bd_ring, ugeth->rx_bd_dma, ugeth->rx_bd_size,
			&ugeth->rx_skbuff, ugeth_rx_map_len(ugeth), DMA_FROM_DEVICE);
}

// Everything a start-up took: the channel, the rings and buffers, the
// parameter RAM and the thread areas with their serial numbers.
void ucc_geth_memclean(struct ucc_geth_private *ugeth)
{
	// Works after a start-up that stopped at any point, and may be repeated: pointers become null,
	// offsets -1 and entries 0 as they are released. ug_info must still exist, as it supplies the
	// ring lengths and the RISC values.
	const struct ucc_geth_info *ug = ugeth->ug_info;

	// The channel goes before the memory it uses. Freeing the rings and parameter RAM first would
	// leave it pointing at memory that others may already own.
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
	ugeth_free_rings(ugeth);
}

/* The MAC and the interface. */

static u16 ugeth_read16(const struct ucc_geth_private *ugeth, unsigned int off)
{
	return in_be16((const volatile u16 *)(ugeth->ug_regs + off));
}
// The full barrier makes earlier memory and register accesses take effect before this register
// changes.
static void ugeth_write16(struct ucc_geth_private *ugeth, unsigned int off, u16 v)
{
	mb();
	out_be16((volatile u16 *)(ugeth->ug_regs + off), v);
}

// The registers take the address in reverse byte order. For 02:11:22:33:44:55 the first gets
// 0x55443322 and the second 0x11020000, with its low half left at 0.
static void ugeth_set_station_address(struct ucc_geth_private *ugeth, const u8 *a)
{
	ugeth_write(ugeth, UGETH_MACSTNADDR1, (u32)a[5] << 24 | (u32)a[4] << 16 | (u32)a[3] << 8 | a[2]);
	ugeth_write(ugeth, UGETH_MACSTNADDR2, (u32)a[1] << 24 | (u32)a[0] << 16);
}

// Programs everything that does not depend on the interface mode; ugeth_init_interface adds the
// rest later. It runs right after the channel is created and before any ring exists.
static int ugeth_init_mac(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;
	u32 upsmr = UCCE_GETH_UPSMR_INIT, maccfg1, word;

	if (ug->promiscuous)
		upsmr |= UPSMR_PRO;
	ugeth_write(ugeth, UGETH_UPSMR, upsmr);
	// Clearing this register first means the MAC is off while the others are set up, and that flow
	// control bits from an earlier run do not survive.
	ugeth_write(ugeth, UGETH_MACCFG1, 0);
	ugeth_write(ugeth, UGETH_MACCFG2, MACCFG2_INIT);
	ugeth_write(ugeth, UGETH_UEMPR, (u32)ug->extension_field << UEMPR_EXTENSION_SHIFT | ug->pause_period);
	if (ug->auto_flow_control)
		ugeth_write(ugeth, UGETH_UPSMR, ugeth_read(ugeth, UGETH_UPSMR) | UPSMR_AUTOMATIC_FLOW_CONTROL);
	maccfg1 = ugeth_read(ugeth, UGETH_MACCFG1);
	if (ug->rx_flow_control)
		maccfg1 |= MACCFG1_FLOW_RX;
	if (ug->tx_flow_control)
		maccfg1 |= MACCFG1_FLOW_TX;
	// These are the MAC's own enables. The channel behind it stays off until ugeth_enable at the
	// end of the start-up, when the rings and parameter RAM are ready.
	ugeth_write(ugeth, UGETH_MACCFG1, maccfg1 | MACCFG1_ENABLE_RX | MACCFG1_ENABLE_TX);
	if (ugeth_ipgifg_word(ug, &word))
		return -EINVAL;
	ugeth_write(ugeth, UGETH_IPGIFG, word);
	if (ugeth_half_duplex_word(ug, &word))
		return -EINVAL;
	ugeth_write(ugeth, UGETH_HAFDUP, word);
	if (ug->statistics_mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
		ugeth_write(ugeth, UGETH_UPSMR, ugeth_read(ugeth, UGETH_UPSMR) | UPSMR_HW_STATISTICS);
	ugeth_write16(ugeth, UGETH_SCAR, (u16)(ugeth_read16(ugeth, UGETH_SCAR) | SCAR_INIT));
	return 0;
}

// A range test over the enum, so it depends on the RGMII variants and RTBI being declared next to
// each other.
static bool ugeth_rgmii_family(phy_interface_t m)
{
	return m >= PHY_INTERFACE_MODE_RGMII && m <= PHY_INTERFACE_MODE_RTBI;
}

static bool ugeth_reduced_mode(phy_interface_t m)
{
	return m == PHY_INTERFACE_MODE_RMII || ugeth_rgmii_family(m);
}

// Gigabit moves whole bytes and every other speed nibbles, including a speed of 0 for a mode that
// leaves it undecided.
static u32 ugeth_interface_bits(int speed)
{
	return speed == 1000 ? MACCFG2_INTERFACE_BYTE : MACCFG2_INTERFACE_NIBBLE;
}

// The TBI PHY starts without autonegotiation in the ten-bit modes.
static void ugeth_tbi_no_autoneg(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;

	if (!ug->tbi_node) {
		pr_warn("ucc_geth_driver: TBI mode requires that the device tree specify a tbi-handle\n");
		return;
	}
	struct phy_device *tbi = of_phy_find_device(ug->tbi_node);
	if (!tbi) {
		pr_warn("ucc_geth_driver: Could not get TBI device\n");
		return;
	}
	// Register 0 is the standard MII control register and 0x1000 its autonegotiation enable bit. A
	// negative result is a failed read, and writing back a value made from it would corrupt the
	// register.
	int bmcr = phy_read(tbi, 0);
	if (bmcr >= 0)
		phy_write(tbi, 0, (u16)(bmcr & ~0x1000));
	// of_phy_find_device returned the PHY with a reference held, and this gives it back.
	put_device(&tbi->mdio.dev);
}

// Sets the width, the mode bits and the preamble for the board's wiring at max_speed. It reads the
// registers back and changes its own bits, so ugeth_init_mac must have run. ucc_geth_adjust_link
// later corrects the speed to that of the link.
static int ugeth_init_interface(struct ucc_geth_private *ugeth)
{
	const struct ucc_geth_info *ug = ugeth->ug_info;
	phy_interface_t mode = ugeth->phy_interface;
	int speed = ugeth->max_speed;
	u32 maccfg2, upsmr, prel;

	maccfg2 = ugeth_read(ugeth, UGETH_MACCFG2) & ~MACCFG2_INTERFACE_MASK;
	maccfg2 |= ugeth_interface_bits(speed);
	if (ug->pad_and_crc)
		maccfg2 |= MACCFG2_PAD_AND_CRC;
	upsmr = ugeth_read(ugeth, UGETH_UPSMR) & ~(UPSMR_RPM | UPSMR_R10M | UPSMR_TBIM | UPSMR_RMM);
	// The bits combine by mode and speed. RMII at 100 sets only RMM, RGMII at 1000 sets only RPM,
	// and RTBI sets RPM here and TBIM just below.
	if (ugeth_reduced_mode(mode)) {
		if (mode != PHY_INTERFACE_MODE_RTBI && (speed == 10 || speed == 100))
			upsmr |= UPSMR_RMM;
		if (speed == 10)
			upsmr |= UPSMR_R10M;
		if (ugeth_rgmii_family(mode))
			upsmr |= UPSMR_RPM;
	}
	if (mode == PHY_INTERFACE_MODE_TBI || mode == PHY_INTERFACE_MODE_RTBI)
		upsmr |= UPSMR_TBIM;
	if (mode == PHY_INTERFACE_MODE_SGMII)
		upsmr |= UPSMR_SGMM;
	ugeth_write(ugeth, UGETH_MACCFG2, maccfg2);
	ugeth_write(ugeth, UGETH_UPSMR, upsmr);
	if (mode == PHY_INTERFACE_MODE_TBI || mode == PHY_INTERFACE_MODE_RTBI)
		ugeth_tbi_no_autoneg(ugeth);

	if (ugeth_preamble_bits(ug, &prel))
		return -EINVAL;
	maccfg2 = ugeth_read(ugeth, UGETH_MACCFG2) & ~(0xfu << MACCFG2_PREL_SHIFT);
	ugeth_write(ugeth, UGETH_MACCFG2, maccfg2 | prel);
	return 0;
}

/* Graceful stop and restart. */

static void ugeth_issue(struct ucc_geth_private *ugeth, u32 cmd)
{
	// Issues a command that takes no parameter block, addressed to this port's part of the engine.
	qe_issue_cmd(cmd, ucc_fast_get_qe_cr_subblock(ugeth->ug_info->uf_info.ucc_num), QE_CR_PROTOCOL_ETHERNET, 0);
}

// Asks the engine to stop at a frame boundary and waits for it to report so. It sleeps between
// polls and so must not be called under the spinlock.
static void ugeth_graceful_stop_tx(struct ucc_geth_private *ugeth)
{
	struct ucc_fast_private *uccf = ugeth->uccf;

	// The stop event is masked so that the interrupt handler does not acknowledge it before the
	// loop sees it. Writing the bit to ucce then clears any earlier event, which would otherwise
	// end the wait at once.
	out_be32(uccf->uccm, in_be32(uccf->uccm) & ~UCCE_GRA);
	out_be32(uccf->ucce, UCCE_GRA);
	ugeth_issue(ugeth, QE_GRACEFUL_STOP_TX);
	// The wait is bounded. When the tries run out, the function returns all the same and
	// ugeth_disable goes on to turn the channel off.
	for (int i = 0; i < UGETH_STOP_TRIES; i++) {
		if (in_be32(uccf->ucce) & UCCE_GRA)
			return;
		msleep(UGETH_STOP_POLL_MS);
	}
}

static void ugeth_graceful_stop_rx(struct ucc_geth_private *ugeth)
{
	auto *rx = (struct ucc_geth_rx_global_pram *)ugeth_block(ugeth, UGETH_RX_GLBL_PRAM);

	// Reception acknowledges through a byte in parameter RAM, not through an event. The bit is
	// cleared first so that a set bit can only be the answer to this stop, and the command is
	// repeated on each try until it appears.
	out_8(&rx->rx_stop_ack, in_8(&rx->rx_stop_ack) & ~1u);
	for (int i = 0; i < UGETH_STOP_TRIES; i++) {
		ugeth_issue(ugeth, QE_GRACEFUL_STOP_RX);
		if (in_8(&rx->rx_stop_ack) & 1)
			return;
		msleep(UGETH_STOP_POLL_MS);
	}
}

static bool ugeth_ucc_num_ok(const struct ucc_geth_private *ugeth)
{
	if (ugeth->ug_info->uf_info.ucc_num <= UCC_GETH_ENET_MAX_UCC)
		return true;
	if (ugeth->msg_enable & UGETH_MSG_PROBE)
		pr_err("ucc_num out of range\n");
	return false;
}

// Stops the chosen directions gracefully, then disables them. A direction that is not enabled
// skips the graceful part, and receive also skips it without its parameter RAM, where the
// acknowledgement lives. May sleep.
int ugeth_disable(struct ucc_geth_private *ugeth, enum comm_dir mode)
{
	struct ucc_fast_private *uccf = ugeth->uccf;

	if (!ugeth_ucc_num_ok(ugeth))
		return -EINVAL;
	if ((mode & COMM_DIR_TX) && uccf->enabled_tx)
		ugeth_graceful_stop_tx(ugeth);
	if ((mode & COMM_DIR_RX) && uccf->enabled_rx && ugeth->muram[UGETH_RX_GLBL_PRAM] >= 0)
		ugeth_graceful_stop_rx(ugeth);
	ucc_fast_disable(uccf, mode);
	// Remembered for ugeth_enable, which has to restart a stopped direction as well as enable it.
	if (mode & COMM_DIR_TX)
		uccf->stopped_tx = 1;
	if (mode & COMM_DIR_RX)
		uccf->stopped_rx = 1;
	return 0;
}

// Counterpart of ugeth_disable. The restart command goes out before the channel is enabled, and
// only for a direction marked as stopped; a newly initialised channel does not need it.
int ugeth_enable(struct ucc_geth_private *ugeth, enum comm_dir mode)
{
	struct ucc_fast_private *uccf = ugeth->uccf;

	if (!ugeth_ucc_num_ok(ugeth))
		return -EINVAL;
	if ((mode & COMM_DIR_TX) && uccf->stopped_tx) {
		ugeth_issue(ugeth, QE_RESTART_TX);
		uccf->stopped_tx = 0;
	}
	if ((mode & COMM_DIR_RX) && uccf->stopped_rx) {
		ugeth_issue(ugeth, QE_RESTART_RX);
		uccf->stopped_rx = 0;
	}
	ucc_fast_enable(uccf, mode);
	return 0;
}

// The channel, its MAC, rings and parameter RAM, the engine's
// initialisation command, the interface, then both directions on.
int ucc_geth_startup(struct ucc_geth_private *ugeth)
{
	// Returns on the first error without undoing anything, so the caller must follow a failure
	// with ucc_geth_memclean, as ucc_geth_init_mac does.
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
	// With four RISCs both directions may use all of them. This has to be settled before the
	// thread entries are built, because the value is packed into each and must match again when
	// they are returned.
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
	err = ugeth_init_mac(ugeth);
	if (!err)
		err = ugeth_alloc_rings(ugeth);
	if (!err)
		err = ugeth_alloc_blocks(ugeth);
	if (err)
		return err;
	// The rings and blocks come first because these writers store their addresses. The
	// initialisation command follows because it makes the engine read what was written.
	ugeth_write_tx_pram(ugeth);
	ugeth_write_rx_pram(ugeth);
	err = ugeth_init_command(ugeth);
	if (!err)
		err = ugeth_init_interface(ugeth);
	if (err)
		return err;
	// The address is taken from the net device on each start, so one set while the interface was
	// down takes effect here.
	ugeth_set_station_address(ugeth, ugeth->ndev->dev_addr);
	err = ugeth_enable(ugeth, COMM_DIR_RX_AND_TX);
	if (err && (ugeth->msg_enable & UGETH_MSG_IFUP))
		pr_err("Cannot enable net device, aborting\n");
	return err;
}

// The start-up with its failure message; a failed one gives back what it took.
static int ucc_geth_init_mac(struct ucc_geth_private *ugeth)
{
	int err = ucc_geth_startup(ugeth);

	if (err) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(ugeth->ndev, "Cannot configure net device, aborting\n");
		ucc_geth_memclean(ugeth);
	}
	return err;
}

/* The data path. */

static struct netdev_queue *ugeth_txq(struct ucc_geth_private *ugeth) { return netdev_get_tx_queue(ugeth->ndev, 0); }

static netdev_tx_t ucc_geth_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct netdev_queue *txq = ugeth_txq(ugeth);
	unsigned int len = skb->len;
	unsigned long flags;

	spin_lock_irqsave(&ugeth->lock, flags);
	// cur_tx is always free on entry: the queue is stopped as soon as it catches up with conf_tx.
	// The lock keeps the ring state consistent with ucc_geth_tx, which confirms frames from the
	// poll.
	struct qe_bd *bd = ugeth->cur_tx;
	dma_addr_t addr = dma_map_single(ugeth->dev, skb->data, len, DMA_TO_DEVICE);
	if (dma_mapping_error(ugeth->dev, addr)) {
		// Never hand the engine an address it cannot use: the frame is dropped.
		dev->legacy_stats.tx_dropped++;
		spin_unlock_irqrestore(&ugeth->lock, flags);
		dev_kfree_skb_any_reason(skb, DROP_REASON_NOMEM);
		return NETDEV_TX_OK;
	}
	// Counted only after the mapping has succeeded, so a dropped frame never enters the byte queue
	// limit. ucc_geth_tx must report the same number of bytes when it confirms the frame.
	dql_queued(&txq->dql, len);
	dev->legacy_stats.tx_bytes += len;
	ugeth->tx_skbuff[ugeth->skb_curtx] = skb;
	ugeth->skb_curtx = (ugeth->skb_curtx + 1) % ugeth->ug_info->bd_ring_len_tx[0];
	WRITE_ONCE(bd->buf, cpu_to_be32((u32)addr));
	u32 status = be32_to_cpu(READ_ONCE(bd->status)) & BD_WRAP;
	// Address before ownership, as in get_new_skb. Once the ready bit is visible the engine may
	// send the frame at any moment.
	wmb();
	WRITE_ONCE(bd->status, cpu_to_be32(status | BD_READY_EMPTY | BD_INTERRUPT | BD_LAST | (len & BD_LENGTH_MASK)));
	// Reaching conf_tx means every descriptor is in flight. With 16 of them and none confirmed,
	// the sixteenth frame stops the queue, and the next confirmation wakes it.
	ugeth->cur_tx = (status & BD_WRAP) ? ugeth->tx_bd_ring : bd + 1;
	if (ugeth->cur_tx == ugeth->conf_tx)
		netif_tx_stop_queue(txq);
	if ((skb_shinfo(skb)->tx_flags & SKB_TSTAMP_SW) && !(skb_shinfo(skb)->tx_flags & SKB_TSTAMP_HW_IN_PROGRESS))
		skb_tstamp_tx(skb, nullptr);
	spin_unlock_irqrestore(&ugeth->lock, flags);
	return NETDEV_TX_OK;
}

// Confirms sent frames in ring order, from conf_tx up to the first one still with the engine. The
// caller must hold ugeth->lock.
static void ucc_geth_tx(struct ucc_geth_private *ugeth)
{
	struct net_device *dev = ugeth->ndev;
	struct netdev_queue *txq = ugeth_txq(ugeth);
	unsigned int bytes = 0;
	struct qe_bd *bd = ugeth->conf_tx;

	for (;;) {
		u32 status = be32_to_cpu(READ_ONCE(bd->status));
		struct sk_buff *skb = ugeth->tx_skbuff[ugeth->skb_dirtytx];
		// Two reasons to stop: the engine still owns the descriptor, or the slot has no frame. The
		// second is needed because an unused descriptor is not marked ready either and would
		// otherwise look like a finished one.
		if ((status & BD_READY_EMPTY) || !skb)
			break;
		dev->legacy_stats.tx_packets++;
		bytes += skb->len;
		// The length comes back out of the status word, where ucc_geth_start_xmit stored it. It
		// matches the length that was mapped.
		dma_unmap_single(ugeth->dev, be32_to_cpu(READ_ONCE(bd->buf)), status & BD_LENGTH_MASK, DMA_TO_DEVICE);
		dev_kfree_skb_any_reason(skb, DROP_REASON_CONSUMED);
		ugeth->tx_skbuff[ugeth->skb_dirtytx] = nullptr;
		ugeth->skb_dirtytx = (ugeth->skb_dirtytx + 1) % ugeth->ug_info->bd_ring_len_tx[0];
		if (netif_tx_queue_stopped(txq))
			netif_tx_wake_queue(txq);
		bd = (status & BD_WRAP) ? ugeth->tx_bd_ring : bd + 1;
	}
	ugeth->conf_tx = bd;
	// Reported in one sum after the loop, so the queue limit sees the poll's confirmations
	// together.
	if (bytes)
		dql_completed(&txq->dql, bytes);
}

static int ucc_geth_rx(struct ucc_geth_private *ugeth, int budget)
{
	struct net_device *dev = ugeth->ndev;
	unsigned int len = ugeth->ug_info->bd_ring_len_rx[0];
	struct qe_bd *bd = ugeth->cur_rx;
	// Counts good frames only. A damaged frame is dropped and its descriptor refilled without
	// using up the budget.
	int howmany = 0;

	while (howmany < budget) {
		u32 status = be32_to_cpu(READ_ONCE(bd->status));
		if (status & BD_READY_EMPTY)
			break;
		struct sk_buff *skb = ugeth->rx_skbuff[ugeth->skb_currx];
		// The status was read first and shows the descriptor as filled. The barrier keeps the
		// later reads, of the address and the frame itself, from being done ahead of it.
		rmb();
		if (skb)
			dma_unmap_single(ugeth->dev, be32_to_cpu(READ_ONCE(bd->buf)), ugeth_rx_map_len(ugeth), DMA_FROM_DEVICE);
		// A null buffer means an earlier refill failed at this descriptor. That visit counts a
		// drop, has nothing to free and goes straight on to the new refill attempt.
		if (!skb || !(status & (RXBD_FIRST | BD_LAST)) || (status & RXBD_ERRORS)) {
			if (ugeth->msg_enable & UGETH_MSG_RX_ERR)
				pr_err("%d: ERROR!!! skb - 0x%08x\n", 3020, (u32)(unsigned long)skb);
			if (skb)
				dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
			dev->legacy_stats.rx_dropped++;
		} else {
			// The reported length includes the 4-byte frame check sequence, which is not passed
			// up. A minimum frame of 64 bytes is delivered as 60.
			unsigned int frame = (status & BD_LENGTH_MASK) - 4;
			howmany++;
			dev->legacy_stats.rx_packets++;
			skb_put(skb, frame);
			skb->protocol = eth_type_trans(skb, dev);
			dev->legacy_stats.rx_bytes += frame;
			netif_receive_skb(skb);
		}
		// The old buffer now belongs to the stack or is freed, so the slot is replaced either way.
		// On failure neither skb_currx nor bd moves on, which keeps the two indexes together and
		// brings the next poll back to this descriptor.
		ugeth->rx_skbuff[ugeth->skb_currx] = get_new_skb(ugeth, bd);
		if (!ugeth->rx_skbuff[ugeth->skb_currx]) {
			// The descriptor stays with the CPU; the next poll tries again.
			if (ugeth->msg_enable & UGETH_MSG_RX_ERR)
				pr_warn("No Rx Data Buffer\n");
			dev->legacy_stats.rx_dropped++;
			break;
		}
		ugeth->skb_currx = (ugeth->skb_currx + 1) % len;
		bd = (status & BD_WRAP) ? ugeth->rx_bd_ring : bd + 1;
	}
	ugeth->cur_rx = bd;
	return howmany;
}

// Confirms transmissions, then receives up to budget frames. Returning the full budget keeps NAPI
// polling with the events still masked; a smaller count ends the round and unmasks them.
int ucc_geth_poll(struct napi_struct *napi, int budget)
{
	struct ucc_geth_private *ugeth = container_of(napi, struct ucc_geth_private, napi);
	unsigned long flags;
	int howmany;

	// The lock covers only the transmit side, which is shared with ucc_geth_start_xmit. Receive
	// state is used by this poll alone while the interface runs.
	spin_lock_irqsave(&ugeth->lock, flags);
	ucc_geth_tx(ugeth);
	spin_unlock_irqrestore(&ugeth->lock, flags);
	howmany = ucc_geth_rx(ugeth, budget);
	if (howmany < budget) {
		// Completion comes before the unmasking. In the other order, an interrupt arriving in
		// between would find the poll still scheduled, and napi_schedule_prep would refuse it.
		napi_complete_done(napi, howmany);
		out_be32(ugeth->uccf->uccm, in_be32(ugeth->uccf->uccm) | UCCE_NAPI_EVENTS);
	}
	return howmany;
}

// Acknowledges the events, hands frame work to ucc_geth_poll and counts errors itself. info is the
// net device passed to request_irq. An interrupt with no unmasked event is reported as not ours.
irqreturn_t ucc_geth_irq_handler(int, void *info)
{
	struct net_device *dev = (struct net_device *)info;
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct ucc_fast_private *uccf = ugeth->uccf;

	// A channel given back (a failed restart) raises nothing more.
	if (!uccf)
		return IRQ_RET_NONE;
	u32 uccm = in_be32(uccf->uccm);
	// Masked events are ignored and left pending in ucce. While a poll is running, the frame
	// events belong to it.
	u32 ucce = in_be32(uccf->ucce) & uccm;

	if (!ucce)
		return IRQ_RET_NONE;
	// Writing the bits back clears them. It is done before the poll is scheduled, so an event that
	// arrives later sets its bit anew and is not lost.
	out_be32(uccf->ucce, ucce);
	if ((ucce & UCCE_NAPI_EVENTS) && napi_schedule_prep(&ugeth->napi)) {
		// Frame events stay masked until ucc_geth_poll has finished, so a busy link does not raise
		// an interrupt for each frame.
		out_be32(uccf->uccm, uccm & ~UCCE_NAPI_EVENTS);
		__napi_schedule(&ugeth->napi);
	}
	if (ucce & UCCE_OTHER_EVENTS) {
		if (ucce & UCCE_BSY)
			dev->legacy_stats.rx_errors++;
		if (ucce & UCCE_TXE)
			dev->legacy_stats.tx_errors++;
	}
	return IRQ_RET_HANDLED;
}

// Lets a caller that cannot rely on interrupts drive the device by running the handler directly.
// The line is disabled meanwhile so that the real interrupt does not run the handler at the same
// time.
static void ucc_netpoll(struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	int irq = ugeth->ug_info->uf_info.irq;

	disable_irq(irq);
	ucc_geth_irq_handler(irq, dev);
	enable_irq(irq);
}

/* Link changes. */

static void ugeth_quiesce(struct ucc_geth_private *ugeth)
{
	// Silences the software first and the controller last: no new frames, no interrupts, no poll,
	// then the graceful stop. It sleeps, and each call needs a matching ugeth_activate, because
	// the interrupt and NAPI disables are counted or must be paired.
	netif_tx_stop_all_queues(ugeth->ndev);
	disable_irq(ugeth->ug_info->uf_info.irq);
	napi_disable(&ugeth->napi);
	ugeth_disable(ugeth, COMM_DIR_RX_AND_TX);
}

// Reverses ugeth_quiesce from the controller outwards. trans_start is refreshed so that the pause
// is not taken for a stuck transmitter by the watchdog.
static void ugeth_activate(struct ucc_geth_private *ugeth)
{
	ugeth_enable(ugeth, COMM_DIR_RX_AND_TX);
	napi_enable(&ugeth->napi);
	enable_irq(ugeth->ug_info->uf_info.irq);
	netif_tx_wake_queue(ugeth_txq(ugeth));
	ugeth_txq(ugeth)->trans_start = jiffies;
}

// Called by the PHY layer when the link state may have changed. The old* fields hold what was last
// applied, so a call that brings nothing new leaves the controller alone.
void ucc_geth_adjust_link(struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct phy_device *phydev = ugeth->phydev;
	bool changed = false;

	if (phydev->link) {
		// The new values are built in local copies. They reach the registers only between
		// ugeth_quiesce and ugeth_activate, so the MAC does not change mode while frames are
		// moving.
		u32 maccfg2 = ugeth_read(ugeth, UGETH_MACCFG2);
		u32 upsmr = ugeth_read(ugeth, UGETH_UPSMR);

		if (phydev->duplex != ugeth->oldduplex) {
			changed = true;
			if (phydev->duplex)
				maccfg2 |= MACCFG2_FDX;
			else
				maccfg2 &= ~MACCFG2_FDX;
			ugeth->oldduplex = phydev->duplex;
		}
		if (phydev->speed != ugeth->oldspeed) {
			changed = true;
			switch (phydev->speed) {
			case 1000:
			case 100:
			case 10:
				// The width follows the link: going from 100 to 1000 replaces the nibble setting
				// with the byte setting.
				maccfg2 = (maccfg2 & ~MACCFG2_INTERFACE_MASK) | ugeth_interface_bits(phydev->speed);
				if (ugeth_reduced_mode(ugeth->phy_interface)) {
					if (phydev->speed == 10)
						upsmr |= UPSMR_R10M;
					else if (phydev->speed == 100)
						upsmr &= ~UPSMR_R10M;
				}
				break;
			default:
				if (ugeth->msg_enable & UGETH_MSG_LINK)
					netdev_warn(dev, "%s: Ack!  Speed (%d) is not 10/100/1000!", dev->name,
						    phydev->speed);
				break;
			}
			ugeth->oldspeed = phydev->speed;
		}
		if (!ugeth->oldlink) {
			changed = true;
			ugeth->oldlink = 1;
		}
		// The controller is stopped once, however many of duplex, speed and link have changed.
		if (changed) {
			ugeth_quiesce(ugeth);
			ugeth_write(ugeth, UGETH_MACCFG2, maccfg2);
			ugeth_write(ugeth, UGETH_UPSMR, upsmr);
			ugeth_activate(ugeth);
		}
	} else if (ugeth->oldlink) {
		// Losing the link only resets the record. Speed 0 and duplex -1 match no real link, so the
		// next link-up is applied in full.
		changed = true;
		ugeth->oldlink = 0;
		ugeth->oldspeed = 0;
		ugeth->oldduplex = -1;
	}
	if (changed && (ugeth->msg_enable & UGETH_MSG_LINK))
		phy_print_status(phydev);
}

/* Receive mode. */

static void ucc_geth_set_multi(struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct netdev_hw_addr *ha;
	u32 upsmr = ugeth_read(ugeth, UGETH_UPSMR);

	if (dev->flags & IFFLAG_PROMISC)
		upsmr |= UPSMR_PRO;
	else
		upsmr &= ~UPSMR_PRO;
	ugeth_write(ugeth, UGETH_UPSMR, upsmr);
	// With promiscuous reception the group filter has no effect on what arrives. Without parameter
	// RAM there is no filter to write, which is the case while the channel is down.
	if ((dev->flags & IFFLAG_PROMISC) || ugeth->muram[UGETH_RX_GLBL_PRAM] < 0)
		return;
	auto *rx = (struct ucc_geth_rx_global_pram *)ugeth_block(ugeth, UGETH_RX_GLBL_PRAM);
	if (dev->flags & IFFLAG_ALLMULTI) {
		// All 64 hash bits set lets every group address through.
		out_be32(&rx->gaddr_h, 0xffffffff);
		out_be32(&rx->gaddr_l, 0xffffffff);
		return;
	}
	// The filter is rebuilt from nothing on each call, because bits are only ever added by the
	// loop. An address that has left the list disappears in this way.
	out_be32(&rx->gaddr_h, 0);
	out_be32(&rx->gaddr_l, 0);
	netdev_for_each_mc_addr(ha, dev) {
		const u8 *a = ha->addr;
		// The engine reads each halfword with its bytes swapped.
		out_be16(&rx->taddr_h, (u16)(a[1] << 8 | a[0]));
		// For 01:00:5e:00:00:fb the three halfwords are 0x0001, 0x005e and 0xfb00. Once they are
		// in place, the command makes the engine add that address to the group hash.
		out_be16(&rx->taddr_m, (u16)(a[3] << 8 | a[2]));
		out_be16(&rx->taddr_l, (u16)(a[5] << 8 | a[4]));
		ugeth_issue(ugeth, QE_SET_GROUP_ADDRESS);
	}
}

/* Open, stop and close. */

// Both directions stopped, the events masked and cleared, the MAC off and
// everything the start-up took given back; the PHY as the caller says.
static void ucc_geth_stop(struct ucc_geth_private *ugeth, bool phy)
{
	// The caller passes false when the PHY was attached but never started, as on the failure path
	// of ucc_geth_open.
	if (phy && ugeth->phydev)
		phy_stop(ugeth->phydev);
	// The channel may already be gone after a failed restart. In that case there is nothing to
	// stop, but the MAC registers below are still mapped and can be written.
	if (ugeth->uccf) {
		ugeth_disable(ugeth, COMM_DIR_RX_AND_TX);
		// Masking before clearing keeps an event that arrives in between from raising an interrupt
		// while the channel is being taken down.
		out_be32(ugeth->uccf->uccm, 0);
		out_be32(ugeth->uccf->ucce, 0xffffffff);
	}
	ugeth_write(ugeth, UGETH_MACCFG1, ugeth_read(ugeth, UGETH_MACCFG1) & ~(MACCFG1_ENABLE_RX | MACCFG1_ENABLE_TX));
	ucc_geth_memclean(ugeth);
}

static void ugeth_configure_serdes(struct ucc_geth_private *ugeth)
{
	struct net_device *dev = ugeth->ndev;
	const struct ucc_geth_info *ug = ugeth->ug_info;

	// A missing TBI PHY is reported but does not fail the open, so an SGMII port without a
	// tbi-handle still tries to come up.
	if (!ug->tbi_node) {
		netdev_warn(dev, "SGMII mode requires that the device tree specify a tbi-handle\n");
		return;
	}
	struct phy_device *tbi = of_phy_find_device(ug->tbi_node);
	if (!tbi) {
		netdev_err(dev, "error: Could not get TBI device\n");
		return;
	}
	// A link already up means the boot loader set the TBI PHY up.
	if (!(phy_read(tbi, 1) & 0x0004)) {
		phy_write(tbi, 4, 0x01a0);
		phy_write(tbi, 0x11, 0x0020);
		phy_write(tbi, 0, 0x9140);
	}
	// Drops the reference taken by of_phy_find_device, whether or not the PHY had to be set up.
	put_device(&tbi->mdio.dev);
}

// Brings the port up in the order PHY, controller, interrupt, NAPI, queue, and unwinds in reverse
// on failure. The registers were mapped at probe and are not touched by the unwinding.
static int ucc_geth_open(struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct ucc_geth_info *ug = ugeth->ug_info;
	int err;

	if (is_multicast_ether_addr(dev->dev_addr)) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(dev, "Multicast address used for station address - is this what you wanted?\n");
		return -EINVAL;
	}
	// Values that match no real link, so the first report from the PHY is applied completely.
	ugeth->oldlink = 0;
	ugeth->oldspeed = 0;
	ugeth->oldduplex = -1;

	struct phy_device *phydev = of_phy_connect(dev, ug->phy_node, ucc_geth_adjust_link, 0, ugeth->phy_interface);
	if (!phydev) {
		dev_err(&dev->dev, "Could not attach to PHY\n");
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(dev, "Cannot initialize PHY, aborting\n");
		return -ENODEV;
	}
	ugeth->phydev = phydev;
	if (ugeth->phy_interface == PHY_INTERFACE_MODE_SGMII)
		ugeth_configure_serdes(ugeth);
	phy_set_max_speed(phydev, (u32)ugeth->max_speed);

	// On failure ucc_geth_init_mac has already released the controller, so only the PHY remains to
	// be detached.
	err = ucc_geth_init_mac(ugeth);
	if (err) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(dev, "Cannot initialize MAC, aborting\n");
		goto out_phy;
	}
	err = request_irq(ug->uf_info.irq, ucc_geth_irq_handler, 0, "UCC Geth", dev);
	if (err) {
		if (ugeth->msg_enable & UGETH_MSG_IFUP)
			netdev_err(dev, "Cannot get IRQ for net device, aborting\n");
		goto out_stop;
	}
	ugeth->irq_requested = true;
	phy_start(phydev);
	napi_enable(&ugeth->napi);
	// Frames raise an interrupt from the first one on, as after each poll.
	out_be32(ugeth->uccf->uccm, in_be32(ugeth->uccf->uccm) | UCCE_NAPI_EVENTS);
	dql_reset(&ugeth_txq(ugeth)->dql);
	netif_tx_wake_queue(ugeth_txq(ugeth));
	device_set_wakeup_capable(&dev->dev, phydev->irq > 0);
	return 0;

out_stop:
	// The interrupt could not be had, but the controller is running and must be stopped. The PHY
	// was not started yet, hence false.
	ucc_geth_stop(ugeth, false);
out_phy:
	// Attached again at the next open.
	phy_disconnect(phydev);
	ugeth->phydev = nullptr;
	return err;
}

// Takes down what ucc_geth_open set up. It also copes with a controller lost to a failed restart,
// since ucc_geth_stop and ucc_geth_memclean both accept a missing channel.
static int ucc_geth_close(struct net_device *dev)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);

	napi_disable(&ugeth->napi);
	cancel_work_sync(&ugeth->timeout_work);
	ucc_geth_stop(ugeth, true);
	phy_disconnect(ugeth->phydev);
	ugeth->phydev = nullptr;
	if (ugeth->irq_requested) {
		free_irq(ugeth->ug_info->uf_info.irq, dev);
		ugeth->irq_requested = false;
	}
	netif_tx_stop_all_queues(dev);
	// Frames freed together with the ring were never reported as completed. Without the reset
	// their bytes would count as in flight at the next open.
	dql_reset(&ugeth_txq(ugeth)->dql);
	return 0;
}

// A stuck transmitter: the controller starts over while the device is up.
static void ucc_geth_timeout_work(struct work_struct *work)
{
	// Runs from a work item because the restart sleeps in the graceful stop and in the
	// allocations.
	struct ucc_geth_private *ugeth = container_of(work, struct ucc_geth_private, timeout_work);
	struct net_device *dev = ugeth->ndev;

	dev->legacy_stats.tx_errors++;
	// The interface may have gone down between the timeout and this work; then there is no
	// controller to restart.
	if (netif_running(dev)) {
		netif_tx_stop_all_queues(dev);
		napi_disable(&ugeth->napi);
		ucc_geth_stop(ugeth, true);
		if (!ucc_geth_init_mac(ugeth)) {
			napi_enable(&ugeth->napi);
			// The new channel needs its frame events unmasked again, because ucc_geth_stop cleared
			// the mask and no poll has run yet to restore it.
			out_be32(ugeth->uccf->uccm, in_be32(ugeth->uccf->uccm) | UCCE_NAPI_EVENTS);
			dql_reset(&ugeth_txq(ugeth)->dql);
			phy_start(ugeth->phydev);
			netif_tx_wake_queue(ugeth_txq(ugeth));
		} else {
			// Balanced for close; nothing schedules it without a channel.
			napi_enable(&ugeth->napi);
		}
	}
	netif_schedule_queue(ugeth_txq(ugeth));
}

// The watchdog calls this in a context that must not sleep, so the restart is passed to
// ucc_geth_timeout_work.
static void ucc_geth_timeout(struct net_device *dev, unsigned int)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);

	schedule_work(&ugeth->timeout_work);
}

static int ucc_geth_set_mac_addr(struct net_device *dev, void *p)
{
	struct ucc_geth_private *ugeth = (struct ucc_geth_private *)netdev_priv(dev);
	struct sockaddr *addr = (struct sockaddr *)p;

	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	dev_addr_set(dev, (const u8 *)addr->sa_data);
	// While the interface is down, storing the address is enough, as ucc_geth_startup programs it.
	// While it is up the registers are written at once, under the lock so that two writers cannot
	// mix their halves.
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
	.ndo_start_xmit = ucc_geth_start_xmit,
	.ndo_set_rx_mode = ucc_geth_set_multi,
	.ndo_set_mac_address = ucc_geth_set_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_tx_timeout = ucc_geth_timeout,
	.ndo_netpoll_poll = ucc_netpoll,
	.ndo_change_carrier = fixed_phy_change_carrier,
};

/* Probe. */

static int ucc_geth_get_clock(struct device_node *np, const char *which, enum qe_clock *clock)
{
	char name[24];
	const char *sprop;
	u32 val;

	// A clock given by name is preferred, and the numeric property is read only if the name is
	// absent. name keeps the property tried last, so the error below mentions the right one.
	snprintf(name, sizeof(name), "%s-clock-name", which);
	if (!of_property_read_string(np, name, &sprop)) {
		*clock = qe_clock_source(sprop);
	} else {
		snprintf(name, sizeof(name), "%s-clock", which);
		// The number comes straight from the device tree, so it is clamped to QE_CLK_DUMMY before
		// it becomes an enum value.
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

// Accepted phy-connection-type strings. A speed of 0 leaves the matter open, and the probe puts
// 1000 in its place for the gigabit modes; rmii is fixed at 100.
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

// MII at 100 is both the default and the fallback, used when the property is missing and when its
// text matches nothing in the table. The comparison ignores case.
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

// Two ranges over the enum, so the result depends on its declaration order. Modes between TBI and
// RGMII are left out.
static bool ugeth_gigabit_mode(phy_interface_t m)
{
	return (m >= PHY_INTERFACE_MODE_GMII && m <= PHY_INTERFACE_MODE_TBI) ||
	       (m >= PHY_INTERFACE_MODE_RGMII && m <= PHY_INTERFACE_MODE_RTBI);
}

// Builds a port from its device tree node and registers it without starting the controller. The
// configuration, the node references, the net device and the register mapping taken here last
// until ucc_geth_remove.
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
	// Each port needs a copy of its own: the probe edits it for the board, and ucc_geth_startup
	// may change the RISC values in it later.
	ug_info = (struct ucc_geth_info *)kmemdup(&ugeth_primary_info, sizeof(*ug_info), GFP_KERNEL);
	if (!ug_info)
		return -ENOMEM;
	// The device tree counts from 1 and the driver from 0, so a cell-index of 3 becomes ucc_num 2.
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
		// A fixed link has no PHY node, so the port's own node serves as one. The extra reference
		// lets the release code put phy_node the same way in both cases.
		ug_info->phy_node = of_node_get(np);
	}
	ug_info->tbi_node = of_parse_phandle(np, "tbi-handle", 0);

	ugeth_interface_mode(np, &mode, &max_speed);
	// A gigabit mode gets larger FIFOs with matching thresholds, for example urfs from 512 to
	// 4096, and more threads each way.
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
		// Every thread takes a serial number. Six receive threads are used where the engine has 46
		// or 76 of them, and four otherwise.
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
	// 0 is a valid parameter RAM offset, so the zeroed private data cannot stand for "not
	// allocated". Without -1 here, ucc_geth_memclean would free blocks that were never taken.
	for (auto &b : ugeth->muram)
		b = -1;
	ugeth->phy_interface = mode;
	ugeth->max_speed = max_speed;
	dev->dev.parent = &ofdev->dev;
	dev->device_ops = &ucc_geth_netdev_ops;
	uec_set_ethtool_ops(dev);
	dev->watchdog_timeo = 100;
	INIT_WORK(&ugeth->timeout_work, ucc_geth_timeout_work);
	netif_napi_add_weight(dev, &ugeth->napi, ucc_geth_poll, UGETH_NAPI_WEIGHT);
	dev->mtu = 1500;
	dev->mtu_max = 1518;
	// The Ethernet window, for ethtool's registers and counters before the first open.
	ugeth->ug_regs = (u8 *)ioremap(ug_info->uf_info.regs, UGETH_REGS_SIZE);
	if (!ugeth->ug_regs) {
		err = -ENOMEM;
		goto free_dev;
	}

	// The link counts as down until the PHY reports otherwise, so the carrier is off before the
	// device becomes visible.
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

// The labels undo the probe in reverse order, each falling through to those below, so a jump must
// go to the label for the last thing obtained.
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

	// Unregistering closes an interface that is still up, which stops the controller before
	// anything it uses is released.
	unregister_netdev(dev);
	netif_napi_del(&ugeth->napi);
	// Harmless after a close, which has already released everything. It must come before ug_info
	// is freed, because it reads the ring lengths from there.
	ucc_geth_memclean(ugeth);
	iounmap(ugeth->ug_regs);
	if (of_phy_is_fixed_link(np))
		of_phy_deregister_fixed_link(np);
	of_node_put(ug_info->phy_node);
	of_node_put(ug_info->tbi_node);
	kfree(ug_info);
	// Comes last because ugeth is part of the net device's own allocation.
	free_netdev(dev);
}

// Device tree nodes this driver binds to. The empty entry ends the list.
static const struct of_device_id ucc_geth_match[] = {
	{.name = "", .type = "network", .compatible = "ucc_geth", .data = nullptr},
	{},
};

static struct platform_driver ucc_geth_driver;

// Fills in the driver structure at run time and registers it; the platform bus then calls
// ucc_geth_probe for each matching node. The fields must be set before registration, as probing
// can begin inside that call.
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
