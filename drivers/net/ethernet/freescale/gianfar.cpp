// The SoC's three-speed Ethernet controllers: binding a device-tree node,
// the MAC reset with its address filters, coalescing and filer table,
// open and close with the PHY, the start, stop and halt sequences, link
// adjustment, interrupts, statistics and the private ioctls. Receive and
// transmit are gianfar_rx.cpp and gianfar_tx.cpp.
#include "gianfar.h"

#include <zelvo/bitops.h>
#include <zelvo/bitrev.h>
#include <zelvo/bottom_half.h>
#include <zelvo/crc32.h>
#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/linkmode.h>
#include <zelvo/mm.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_device.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_mdio.h>
#include <zelvo/of_net.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <arch/reg.h>
#include <uapi/ethtool.h>
#include <uapi/if_link.h>
#include <uapi/if.h>
#include <uapi/net_tstamp.h>
#include <uapi/sockios.h>

// Register numbers and values that gfar_configure_serdes writes to the TBI PHY over MDIO, and the
// status bit it tests first.
#define GFAR_TBI_CR 0x11
#define GFAR_TBI_CR_VALUE 0x0020
#define GFAR_TBI_ADV_VALUE 0x01a0
#define GFAR_TBI_BMCR_VALUE 0x1340
#define GFAR_BMSR_LSTATUS 0x0004
// These four values cross the user boundary in struct hwtstamp_user_config, so they have to equal
// the kernel's public timestamping constants; they can't be renumbered.
#define HWTSTAMP_TX_OFF_TYPE 0
#define HWTSTAMP_TX_ON_TYPE 1
#define HWTSTAMP_FILTER_NONE_VALUE 0
#define HWTSTAMP_FILTER_ALL_VALUE 1

// Registers of both groups' windows as the driver addresses them.
static inline u32 *grp_regs(struct gfar_private *priv, unsigned int g) { return priv->gfargrp[g].regs; }
// Group 0's window also carries the registers shared by the whole controller, such as RCTRL, the
// ring bases and the filer. Code that needs a group's own event, mask or status register goes
// through grp_regs instead.
static inline u32 *base_regs(struct gfar_private *priv) { return priv->gfargrp[0].regs; }

static void free_grp_irqs(struct gfar_priv_grp *grp);

/* Address filtering, the filer and coalescing. */

void gfar_set_mac_for_addr(struct net_device *dev, int num, const u8 *addr)
{
	// Slot num is a pair of registers holding the address in reversed byte order, with the last
	// byte most significant. For 00:04:9f:12:34:56 the first register gets 0x5634129f and the
	// second 0x04000000. Slot 0 is the station address; slots 1 to 15 are extra exact matches,
	// used only with the extended hash.
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	u32 *regs = base_regs(priv);
	u32 tempval;

	tempval = ((u32)addr[5] << 24) | ((u32)addr[4] << 16) | ((u32)addr[3] << 8) | addr[2];
	gfar_write(regs, GFAR_MACSTNADDR(num), tempval);
	tempval = ((u32)addr[1] << 24) | ((u32)addr[0] << 16);
	gfar_write(regs, GFAR_MACSTNADDR(num) + 4, tempval);
}

// The hash filters index by the bit-reversed reflected CRC of the address.
u32 gfar_hash_of(const u8 *addr)
{
	return bitrev32(crc32_le(0xffffffffu, addr, ETH_ADDR_LEN));
}

// Sets one bit in the hash table, indexed by the top hash_width bits of the CRC. The highest of
// those bits pick the register and the next five pick the bit, counted from the most significant
// end. With width 8 and a CRC starting 0xa3, the register is 0xa3 >> 5 = 5 and the bit is 3, so
// value is 0x10000000.
static void gfar_set_hash_for_addr(struct net_device *dev, const u8 *addr)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	u32 result = gfar_hash_of(addr);
	int width = priv->hash_width;
	u8 whichbit = (u8)((result >> (32 - width)) & 0x1f);
	// Width 8 leaves three bits here, for 8 registers; width 9 leaves four, for 16. hash_regs must
	// hold that many pointers, which gfar_probe fills to match the width.
	u8 whichreg = (u8)(result >> (32 - width + 5));
	u32 value = 0x80000000u >> whichbit;
	u32 *reg = priv->hash_regs[whichreg];

	// The register is read and written back with the bit added, since several addresses may share
	// it. Bits are not removed one by one: gfar_set_multi zeroes the table and adds every address
	// again.
	gfar_write_ptr(reg, in_be32(reg) | value);
}

// Zeroes slots 1 to 15. The loop starts at 1 because slot 0 holds the station address, and
// clearing that would stop the interface from matching its own unicast frames.
static void gfar_clear_exact_match(struct net_device *dev)
{
	static const u8 zero_arr[ETH_ADDR_LEN] = {};

	for (int idx = 1; idx < 16; idx++)
		gfar_set_mac_for_addr(dev, idx, zero_arr);
}

// Writes the same value to both banks of eight registers: zero empties the filter, all ones lets
// every hash value match.
static void gfar_write_hash_regs(struct gfar_private *priv, u32 value)
{
	u32 *regs = base_regs(priv);

	for (int i = 0; i < 8; i++) {
		gfar_write(regs, GFAR_IADDR(i), value);
		gfar_write(regs, GFAR_GADDR(i), value);
	}
}

// Rebuilds the receive filters from the device flags and its multicast list. It changes RCTRL by
// read-modify-write, so the bits set by gfar_mac_rx_config survive; gfar_mac_reset therefore calls
// that one first.
void gfar_set_multi(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	u32 *regs = base_regs(priv);
	u32 tempval = gfar_read(regs, GFAR_RCTRL);
	struct netdev_hw_addr *ha;

	if (dev->flags & IFFLAG_PROMISC)
		tempval |= RCTRL_PROM;
	else
		tempval &= ~RCTRL_PROM;
	gfar_write(regs, GFAR_RCTRL, tempval);

	if (dev->flags & IFFLAG_ALLMULTI) {
		gfar_write_hash_regs(priv, 0xffffffff);
		// With every hash bit set each multicast address already matches, so the list need not be
		// walked.
		return;
	}
	gfar_write_hash_regs(priv, 0);

	// With the extended hash the first 15 addresses get exact-match slots 1 to 15 and the rest go
	// to the hash. Without it em_num stays 0, idx <= em_num is false from the start and every
	// address is hashed. With 20 addresses on an extended part, 15 match exactly and 5 share hash
	// bits.
	int idx = 1;
	int em_num = 0;
	if (priv->extended_hash) {
		em_num = 15;
		// Slots left from a longer, earlier list would go on matching addresses the interface has
		// since dropped.
		gfar_clear_exact_match(dev);
	}
	netdev_for_each_mc_addr(ha, dev) {
		if (idx <= em_num) {
			gfar_set_mac_for_addr(dev, idx, ha->addr);
			idx++;
		} else {
			gfar_set_hash_for_addr(dev, ha->addr);
		}
	}
}

// Builds RCTRL from zero out of the device's features and the private flags, so a bit set
// elsewhere is lost unless its condition is tested here too. That is why promiscuous mode is
// looked up again.
void gfar_mac_rx_config(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	u32 rctrl = 0;

	if (priv->rx_filer_enable) {
		rctrl |= RCTRL_FILER_INIT;
		gfar_write(regs, GFAR_RIR0, RIR0_FILER);
	}
	if (priv->ndev->flags & IFFLAG_PROMISC)
		rctrl |= RCTRL_PROM;
	if (priv->ndev->features & NETDEV_FEAT(RX_CSUM))
		rctrl |= RCTRL_CHECKSUMMING;
	if (priv->extended_hash)
		rctrl |= RCTRL_EXTHASH;
	// The padding length sits in the RCTRL field that starts at bit 16. The mask keeps an
	// oversized length from spilling into neighbouring bits.
	if (priv->padding) {
		rctrl &= ~RCTRL_PAL_MASK;
		rctrl |= ((u32)priv->padding << 16) & RCTRL_PAL_MASK;
	}
	if (priv->hwts_rx_en)
		rctrl |= RCTRL_TS;
	if (priv->ndev->features & NETDEV_FEAT(RX_VLAN_HW_PARSE))
		rctrl |= RCTRL_VLAN;

	// This first write leaves RCTRL_LFC clear while the per-queue thresholds and the pause time
	// are loaded; the last write turns it on with those values in place.
	gfar_write(regs, GFAR_RCTRL, rctrl);
	for (unsigned int q = 0; q < priv->num_rx_queues; q++)
		gfar_write(regs, GFAR_RQPRM(q), priv->rx_queue[q]->rx_ring_size | RQPRM_INIT);
	gfar_write(regs, GFAR_PTV, DEFAULT_PTV);
	// Lossless flow control needs the last-free-descriptor pointers.
	gfar_write(regs, GFAR_RCTRL, rctrl | RCTRL_LFC);
}

// Builds TCTRL from zero. Priority scheduling is used when prio_sched_en is set, which gfar_probe
// does for a single transmit queue; otherwise the queues share the link by weighted round robin,
// and the two weight registers have to be loaded for it.
void gfar_mac_tx_config(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	u32 tctrl = 0;

	if (priv->ndev->features & NETDEV_FEAT_TX_CSUM_IPV4)
		tctrl |= TCTRL_CHECKSUMMING;
	if (priv->prio_sched_en) {
		tctrl |= TCTRL_TXSCHED_PRIO;
	} else {
		tctrl |= TCTRL_TXSCHED_WRRS;
		gfar_write(regs, GFAR_TR03WT, TXWEIGHT_DEFAULT);
		gfar_write(regs, GFAR_TR47WT, TXWEIGHT_DEFAULT);
	}
	if (priv->ndev->features & NETDEV_FEAT(TX_VLAN_HW_INSERT))
		tctrl |= TCTRL_VLINS;
	gfar_write(regs, GFAR_TCTRL, tctrl);
}

// Loads the interrupt coalescing registers of the queues chosen by the masks, where bit i stands
// for queue i. Each register is first written as 0, so a queue whose coalescing is off ends up
// disabled and one whose coalescing is on starts its count and timer afresh with the new value.
void gfar_configure_coalescing(struct gfar_private *priv, unsigned long tx_mask, unsigned long rx_mask)
{
	u32 *regs = base_regs(priv);

	if (priv->mode == MQ_MG_MODE) {
		for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
			if (!(tx_mask & (1UL << i)))
				continue;
			gfar_write(regs, GFAR_TXIC_Q(i), 0);
			if (priv->tx_queue[i]->txcoalescing)
				gfar_write(regs, GFAR_TXIC_Q(i), priv->tx_queue[i]->txic);
		}
		for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
			if (!(rx_mask & (1UL << i)))
				continue;
			gfar_write(regs, GFAR_RXIC_Q(i), 0);
			if (priv->rx_queue[i]->rxcoalescing)
				gfar_write(regs, GFAR_RXIC_Q(i), priv->rx_queue[i]->rxic);
		}
		return;
	}
	// One group: only queue 0 has a coalescing register.
	gfar_write(regs, GFAR_TXIC, 0);
	if (priv->tx_queue[0]->txcoalescing)
		gfar_write(regs, GFAR_TXIC, priv->tx_queue[0]->txic);
	gfar_write(regs, GFAR_RXIC, 0);
	if (priv->rx_queue[0]->rxcoalescing)
		gfar_write(regs, GFAR_RXIC, priv->rx_queue[0]->rxic);
}

// Nanoseconds per coalescing tick at the PHY's current speed.
static unsigned int gfar_tick_ns(struct gfar_private *priv)
{
	// No PHY is attached before the first open or after a close. The speed then counts as 0 and
	// the 10 Mbit tick applies.
	int speed = priv->ndev->phydev ? priv->ndev->phydev->speed : 0;

	switch (speed) {
	case 1000:
		return GFAR_GBIT_TIME;
	case 100:
		return GFAR_100_TIME;
	default:
		return GFAR_10_TIME;
	}
}

// Rounds up, so a small nonzero time does not become zero ticks. If a tick were 512 ns, 30 us
// would give (30000 + 511) / 512 = 59 ticks. The result depends on the current link speed, so the
// same time converts differently after a speed change.
unsigned int gfar_usecs2ticks(struct gfar_private *priv, unsigned int usecs)
{
	unsigned int count = gfar_tick_ns(priv);
	unsigned int ticks = (usecs * 1000 + count - 1) / count;

	// The time field has 16 bits: a longer time at gigabit speed would wrap.
	return ticks > 0xffff ? 0xffff : ticks;
}

// The reverse conversion rounds down: with the same 512 ns tick, 59 ticks give 30208 / 1000 = 30
// us, which is the time that was asked for.
unsigned int gfar_ticks2usecs(struct gfar_private *priv, unsigned int ticks)
{
	return ticks * gfar_tick_ns(priv) / 1000;
}

void gfar_write_filer(struct gfar_private *priv, unsigned int far, unsigned int fcr, unsigned int fpr)
{
	u32 *regs = base_regs(priv);

	// The index register selects the table entry that the two following writes fill, so it must
	// come first, and no other filer access may come between the three.
	gfar_write(regs, GFAR_RQFAR_INDEX, far);
	gfar_write(regs, GFAR_RQFCR, fcr);
	gfar_write(regs, GFAR_RQFPR, fpr);
}

// Records the rule in ftp_rqfcr and ftp_rqfpr as well as in the hardware. The arrays are the
// driver's own copy of the table, so a rule written past this function would leave the two out of
// step.
static void gfar_filer_entry(struct gfar_private *priv, unsigned int index, u32 ctrl, u32 prop)
{
	priv->ftp_rqfcr[index] = ctrl;
	priv->ftp_rqfpr[index] = prop;
	gfar_write_filer(priv, index, ctrl, prop);
}

// Four rules below index: a cluster matching one parser class.
static unsigned int cluster_entry_per_class(struct gfar_private *priv, unsigned int rqfar, unsigned int class_)
{
	// Rules are laid from the top down. Read in ascending order the cluster is: set the mask to
	// the class, compare the parser result with the class and enter the cluster, a rule that
	// matches nothing, then the cluster end, which also puts the full mask back.
	gfar_filer_entry(priv, --rqfar, RQFCR_CLE, FPR_FILER_MASK);
	gfar_filer_entry(priv, --rqfar, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
	gfar_filer_entry(priv, --rqfar, RQFCR_CLE | RQFCR_AND | RQFCR_PID_PARSE, class_);
	gfar_filer_entry(priv, --rqfar, RQFCR_AND | RQFCR_PID_MASK, class_);
	// The lowest index used is returned, so the next class is placed directly beneath this one.
	return rqfar;
}

// Fills the whole table. The top entry matches everything and serves as the default; beneath it
// come six clusters of four rules, one for each class. The table's top 25 entries are thus used
// and cur_filer_idx ends at MAX_FILER_IDX - 24.
void gfar_init_filer_table(struct gfar_private *priv)
{
	static const unsigned int classes[] = {
		RQFPR_IPV6,
		RQFPR_IPV6 | RQFPR_UDP,
		RQFPR_IPV6 | RQFPR_TCP,
		RQFPR_IPV4,
		RQFPR_IPV4 | RQFPR_UDP,
		RQFPR_IPV4 | RQFPR_TCP,
	};
	unsigned int rqfar = MAX_FILER_IDX;

	gfar_filer_entry(priv, rqfar, RQFCR_CMP_MATCH, FPR_FILER_MASK);
	for (unsigned int c : classes)
		rqfar = cluster_entry_per_class(priv, rqfar, c);
	priv->cur_filer_idx = rqfar;
	// Everything below the first cluster gets a rule that never matches, so no entry keeps
	// leftover contents. The bound excludes rqfar itself, which is the first live rule.
	for (unsigned int i = 0; i < rqfar; i++)
		gfar_filer_entry(priv, i, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
}

/* Errata. */

unsigned int gfar_errata_for(u32 pvr, u32 svr)
{
	// The A002 flag is the starting value, so every processor gets it; the branches add others by
	// processor and system version. The function only looks at its two arguments, which lets it be
	// exercised without the hardware.
	unsigned int errata = GFAR_ERRATA_A002;
	u32 ver = pvr >> 16;

	if (ver == 0x8020 || ver == 0x8021) {
		// The mask drops bit 19, so 0x80310020 and 0x80390020 are treated as the same part.
		if ((svr & ~0x80000u) == 0x80310020)
			errata |= GFAR_ERRATA_12;
		if ((svr & 0xfff6ffe0) == 0x80e20000 || ((svr & 0xfff7ff00) == 0x80310000 && (svr & 0xff) <= 0x30))
			errata |= GFAR_ERRATA_76;
	} else if (pvr == 0x80850010 && ((svr >> 16) & 0xfff6) == 0x80b0) {
		// Tests whether the low 16 bits of the version are at least 0x20: 0x0021 & 0xffe0 is 0x20
		// and picks the first set of flags, 0x0010 gives 0 and picks the second.
		errata |= (svr & 0xffe0) ? 0x7u : 0xeu;
	} else if (pvr == 0x80861010 && ((svr >> 16) & 0xfff0) == 0x80c0) {
		errata |= 0x7u;
	}
	return errata;
}

static void gfar_detect_errata(struct gfar_private *priv)
{
	priv->errata = gfar_errata_for((u32)mfspr(SPRN_PVR), (u32)mfspr(SPRN_SVR));
	if (priv->errata)
		dev_info(priv->dev, "enabled errata workarounds, flags: 0x%x\n", priv->errata);
}

/* Halt, MAC reset, start and stop. */

static bool gfar_is_rx_dma_stopped(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	u32 res;

	if (!(priv->errata & GFAR_ERRATA_A002))
		return true;
	res = gfar_read(regs, GFAR_RX_IDLE);
	// Receive counts as idle when bits 7 to 14 of the lower half equal the same bits of the upper
	// half; the remaining bits are ignored. A reading of 0x01850103 masks to 0x01800100, the
	// halves differ, and the receiver is still busy.
	res &= 0x7f807f80;
	return (res & 0xffff) == (res >> 16);
}

// Masks and clears the interrupts of each group, then asks the DMA engine to finish its current
// frames and waits for it. The MAC's receive and transmit enables are left as they are; gfar_halt
// clears them afterwards.
static void gfar_halt_nodisable(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);

	for (unsigned int g = 0; g < priv->num_grps && g < MAXGROUPS; g++) {
		gfar_write(grp_regs(priv, g), GFAR_IEVENT, 0xffffffff);
		gfar_write(grp_regs(priv, g), GFAR_IMASK, 0);
	}
	if ((gfar_read(regs, GFAR_IEVENT) & IEVENT_GRACEFUL_STOPS) == IEVENT_GRACEFUL_STOPS)
		return;

	// Both stops are requested in one write. The request bits stay set after the stop, and
	// gfar_start has to clear them before DMA can run again.
	gfar_write(regs, GFAR_DMACTRL, gfar_read(regs, GFAR_DMACTRL) | DMACTRL_GRS | DMACTRL_GTS);
	for (;;) {
		u32 ev = 0;
		// One round reads the event register up to GFAR_HALT_POLLS times, a microsecond apart, and
		// ends early when both stop events are present.
		for (int i = 0; i < GFAR_HALT_POLLS; i++) {
			ev = gfar_read(regs, GFAR_IEVENT);
			if ((ev & IEVENT_GRACEFUL_STOPS) == IEVENT_GRACEFUL_STOPS)
				break;
			if (i + 1 < GFAR_HALT_POLLS)
				udelay(1);
		}
		if ((ev & IEVENT_GRACEFUL_STOPS) == IEVENT_GRACEFUL_STOPS)
			return;
		// After a full round without both events, a finished receive stop is enough, and so is a
		// receiver that looks idle. If neither holds, another round begins.
		if (ev & IEVENT_GRSC)
			return;
		if (gfar_is_rx_dma_stopped(priv))
			return;
	}
}

// Takes the controller from running to quiet in a fixed order: the queues are switched off,
// traffic in progress gets 10 ms to drain, the DMA engine is stopped, and only then is the MAC
// disabled. Ring memory may be freed only after this returns, because until then the hardware can
// still read and write it.
void gfar_halt(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);

	gfar_write(regs, GFAR_RQUEUE, 0);
	gfar_write(regs, GFAR_TQUEUE, 0);
	mdelay(10);
	gfar_halt_nodisable(priv);
	gfar_write(regs, GFAR_MACCFG1,
		   gfar_read(regs, GFAR_MACCFG1) & ~(MACCFG1_RX_EN | MACCFG1_TX_EN));
}

static void gfar_ints_disable(struct gfar_private *priv)
{
	for (unsigned int g = 0; g < priv->num_grps; g++) {
		// Events are cleared by writing ones to them, so this drops whatever is pending. The zero
		// mask then keeps new events from raising an interrupt.
		gfar_write(grp_regs(priv, g), GFAR_IEVENT, 0xffffffff);
		gfar_write(grp_regs(priv, g), GFAR_IMASK, 0);
	}
}

// The rmon_overflow mask is zero except on parts with RMON counters. It is added wherever the
// driver writes IMASK here, since otherwise the counter-carry interrupt would be lost at the first
// such write.
static void gfar_ints_enable(struct gfar_private *priv)
{
	for (unsigned int g = 0; g < priv->num_grps; g++)
		gfar_write(grp_regs(priv, g), GFAR_IMASK, IMASK_INIT | priv->rmon_overflow.imask);
}

// Resets the MAC and loads its whole configuration again from the private record, because the
// reset discards it. It leaves the interrupts masked and the receiver and transmitter disabled;
// gfar_start enables them. Settings that are only written here or in its helpers, such as receive
// timestamping, need a restart to take effect.
void gfar_mac_reset(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	struct net_device *ndev = priv->ndev;

	gfar_write(regs, GFAR_MACCFG1, MACCFG1_SOFT_RESET);
	udelay(3);
	// The reset bit does not clear itself: it has to be written back to 0, with a pause on both
	// sides for the MAC to take notice.
	gfar_write(regs, GFAR_MACCFG1, 0);
	udelay(3);

	// Records whether received frames will carry a control block ahead of the data. Each feature
	// that makes the hardware add one must be in this test, or the receive path would misjudge
	// where the frame begins.
	priv->uses_rxfcb = (ndev->features & (NETDEV_FEAT(RX_CSUM) | NETDEV_FEAT(RX_VLAN_HW_PARSE))) ||
			   priv->hwts_rx_en || priv->rx_filer_enable;

	gfar_write(regs, GFAR_MAXFRM, GFAR_MAXFRM_VALUE);
	gfar_write(regs, GFAR_MRBLR, GFAR_RXB_SIZE);
	gfar_write(regs, GFAR_MINFLR, DEFAULT_MINFLR);
	// Parts with erratum 74 get the huge-frame and length-check bits on top of the usual MACCFG2
	// setting. Duplex and interface mode return to their initial values here, so the link state
	// has to be applied again after each reset.
	gfar_write(regs, GFAR_MACCFG2, MACCFG2_INIT | ((priv->errata & GFAR_ERRATA_74) ? MACCFG2_HUGE_LENCHK : 0));

	gfar_write_hash_regs(priv, 0);
	if (priv->extended_hash)
		gfar_clear_exact_match(ndev);

	gfar_mac_rx_config(priv);
	gfar_mac_tx_config(priv);
	gfar_set_mac_for_addr(ndev, 0, ndev->dev_addr);
	// Comes after gfar_mac_rx_config, which rewrites RCTRL, and after the filters were zeroed; it
	// puts the multicast list back.
	gfar_set_multi(ndev);
	gfar_ints_disable(priv);
	// The masks cover queues 0 to 7, more than any device has here being harmless since the loops
	// stop at the queue counts.
	gfar_configure_coalescing(priv, 0xff, 0xff);
}

// Unmaps and frees the packets still held by the ring, then the pointer array itself. A packet has
// one entry in tx_skbuff but one descriptor for its head and one more for each page fragment. The
// DMA engine must already be stopped.
static void free_skb_tx_queue(struct gfar_priv_tx_q *tx_queue)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(tx_queue->dev);
	struct txbd8 *txbdp = tx_queue->tx_bd_base;

	for (unsigned int i = 0; i < tx_queue->tx_ring_size; i++) {
		struct sk_buff *skb = tx_queue->tx_skbuff[i];

		if (!skb)
			continue;
		dma_unmap_single(priv->dev, be32_to_cpu(txbdp->bufPtr), be32_to_cpu(txbdp->lstatus) & BD_LENGTH_MASK,
				 DMA_TO_DEVICE);
		txbdp->lstatus = 0;
		for (unsigned int j = 0; j < skb_shinfo(skb)->nr_frags; j++) {
			txbdp++;
			dma_unmap_page(priv->dev, be32_to_cpu(txbdp->bufPtr), be32_to_cpu(txbdp->lstatus) & BD_LENGTH_MASK,
				       DMA_TO_DEVICE);
		}
		txbdp++;
		dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
		tx_queue->tx_skbuff[i] = nullptr;
	}
	kfree(tx_queue->tx_skbuff);
	// Marks the array as gone, so a second free_skb_resources skips this queue.
	tx_queue->tx_skbuff = nullptr;
}

static void free_skb_rx_queue(struct gfar_priv_rx_q *rx_queue)
{
	struct rxbd8 *rxbdp = rx_queue->rx_bd_base;

	// A frame spread over several buffers may have been only partly assembled when the device
	// stopped; the skb begun for it is dropped here.
	if (rx_queue->skb)
		kfree_skb(rx_queue->skb);
	rx_queue->skb = nullptr;
	for (unsigned int i = 0; i < rx_queue->rx_ring_size; i++) {
		struct gfar_rx_buff *rxb = &rx_queue->rx_buff[i];

		// Descriptors are zeroed before their pages are released, so none is left pointing at
		// memory that now belongs to someone else.
		rxbdp->lstatus = 0;
		rxbdp->bufPtr = 0;
		rxbdp++;
		if (!rxb->page)
			continue;
		dma_unmap_page(rx_queue->dev, rxb->dma, PAGE_SIZE, DMA_FROM_DEVICE);
		__free_page(rxb->page);
		rxb->page = nullptr;
	}
	kfree(rx_queue->rx_buff);
	rx_queue->rx_buff = nullptr;
}

// Releases the buffers of all queues and the shared descriptor memory. It copes with a
// half-finished allocation and with being called twice, since each pointer is tested before use
// and cleared after. gfar_alloc_skb_resources uses it to clean up, and stop_gfar may run after a
// failed start.
static void free_skb_resources(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		struct gfar_priv_tx_q *tx_queue = priv->tx_queue[i];

		if (tx_queue->tx_skbuff)
			free_skb_tx_queue(tx_queue);
		// The byte queue limit counts bytes sent but not yet completed. The packets dropped above
		// will not be reported as completed, so without the reset the queue could stay throttled
		// after a restart.
		dql_reset(&netdev_get_tx_queue(tx_queue->dev, tx_queue->qindex)->dql);
	}
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		struct gfar_priv_rx_q *rx_queue = priv->rx_queue[i];

		if (rx_queue->rx_buff)
			free_skb_rx_queue(rx_queue);
	}
	// All rings lie in one coherent block that begins at transmit ring 0, so one call frees them.
	// The two totals must still have the values used for the allocation, as they give the block's
	// size.
	if (priv->tx_queue[0]->tx_bd_base)
		dma_free_coherent(priv->dev,
				  sizeof(struct txbd8) * priv->total_tx_ring_size +
					  sizeof(struct rxbd8) * priv->total_rx_ring_size,
				  priv->tx_queue[0]->tx_bd_base, priv->tx_queue[0]->tx_bd_dma_base);
	priv->tx_queue[0]->tx_bd_base = nullptr;
}

// Puts all rings into their empty starting state: transmit pointers at the first descriptor with
// the whole ring free, receive indexes at 0, then fresh receive buffers. Descriptor memory and the
// buffer arrays must exist already.
static void gfar_init_bds(struct net_device *ndev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);
	u32 *regs = base_regs(priv);

	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		struct gfar_priv_tx_q *tx_queue = priv->tx_queue[i];

		tx_queue->num_txbdfree = tx_queue->tx_ring_size;
		tx_queue->dirty_tx = tx_queue->tx_bd_base;
		tx_queue->cur_tx = tx_queue->tx_bd_base;
		tx_queue->skb_curtx = 0;
		tx_queue->skb_dirtytx = 0;
		for (unsigned int j = 0; j < tx_queue->tx_ring_size; j++) {
			tx_queue->tx_bd_base[j].lstatus = 0;
			tx_queue->tx_bd_base[j].bufPtr = 0;
		}
		struct txbd8 *last = &tx_queue->tx_bd_base[tx_queue->tx_ring_size - 1];
		// The wrap flag sends the hardware from the last descriptor back to the first; without it
		// the DMA engine would run on into the next ring. Descriptors are big-endian in memory,
		// hence the conversion both ways.
		last->lstatus = cpu_to_be32(be32_to_cpu(last->lstatus) | BD_LFLAG(TXBD_WRAP));
	}
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		struct gfar_priv_rx_q *rx_queue = priv->rx_queue[i];

		rx_queue->next_to_clean = 0;
		rx_queue->next_to_use = 0;
		rx_queue->next_to_alloc = 0;
		// The index fields must be 0 before the fill below, which works from them. The pointer
		// stored here is the queue's last-free-descriptor register, later written for flow
		// control.
		rx_queue->rfbptr = (u32 *)((u8 *)regs + GFAR_RFBPTR(i));
		gfar_alloc_rx_buffs(rx_queue, gfar_rxbd_unused(rx_queue));
	}
}

// Allocates one coherent block for all descriptor rings, carves it up, then allocates the per-ring
// bookkeeping arrays. Returns 0 or -ENOMEM, and on failure nothing stays allocated. It may sleep.
static int gfar_alloc_skb_resources(struct net_device *ndev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);
	struct device *dev = priv->dev;
	dma_addr_t addr;
	void *vaddr;

	priv->total_tx_ring_size = 0;
	for (unsigned int i = 0; i < priv->num_tx_queues; i++)
		priv->total_tx_ring_size += priv->tx_queue[i]->tx_ring_size;
	priv->total_rx_ring_size = 0;
	for (unsigned int i = 0; i < priv->num_rx_queues; i++)
		priv->total_rx_ring_size += priv->rx_queue[i]->rx_ring_size;

	vaddr = dma_alloc_coherent(dev,
				   sizeof(struct txbd8) * priv->total_tx_ring_size +
					   sizeof(struct rxbd8) * priv->total_rx_ring_size,
				   &addr, GFP_KERNEL);
	if (!vaddr)
		return -ENOMEM;

	// The CPU pointer and the bus address advance by the same amount, so they always name the same
	// descriptor. Transmit rings come first: with a single one of 256 entries, receive ring 0
	// begins 256 * sizeof(struct txbd8) bytes into the block.
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		struct gfar_priv_tx_q *tx_queue = priv->tx_queue[i];

		tx_queue->tx_bd_base = (struct txbd8 *)vaddr;
		tx_queue->tx_bd_dma_base = addr;
		tx_queue->dev = ndev;
		addr += sizeof(struct txbd8) * tx_queue->tx_ring_size;
		vaddr = (u8 *)vaddr + sizeof(struct txbd8) * tx_queue->tx_ring_size;
	}
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		struct gfar_priv_rx_q *rx_queue = priv->rx_queue[i];

		rx_queue->rx_bd_base = (struct rxbd8 *)vaddr;
		rx_queue->rx_bd_dma_base = addr;
		rx_queue->ndev = ndev;
		rx_queue->dev = dev;
		addr += sizeof(struct rxbd8) * rx_queue->rx_ring_size;
		vaddr = (u8 *)vaddr + sizeof(struct rxbd8) * rx_queue->rx_ring_size;
	}

	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		struct gfar_priv_tx_q *tx_queue = priv->tx_queue[i];

		// The zeroed array matters for cleanup: null entries tell free_skb_tx_queue that no
		// packet, and so no mapped descriptor, belongs there.
		tx_queue->tx_skbuff = (struct sk_buff **)kcalloc(tx_queue->tx_ring_size, sizeof(struct sk_buff *),
								 GFP_KERNEL);
		if (!tx_queue->tx_skbuff)
			goto cleanup;
	}
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		struct gfar_priv_rx_q *rx_queue = priv->rx_queue[i];

		rx_queue->rx_buff = (struct gfar_rx_buff *)kcalloc(rx_queue->rx_ring_size, sizeof(struct gfar_rx_buff),
								   GFP_KERNEL);
		if (!rx_queue->rx_buff)
			goto cleanup;
	}
	gfar_init_bds(ndev);
	return 0;

cleanup:
	free_skb_resources(priv);
	return -ENOMEM;
}

// Tells the hardware where each ring begins. It has to follow every allocation, since a restart
// may get a different block, and come before gfar_start lets the DMA engine fetch descriptors.
static void gfar_init_tx_rx_base(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);

	for (unsigned int i = 0; i < priv->num_tx_queues; i++)
		gfar_write(regs, GFAR_TBASE(i), (u32)priv->tx_queue[i]->tx_bd_dma_base);
	for (unsigned int i = 0; i < priv->num_rx_queues; i++)
		gfar_write(regs, GFAR_RBASE(i), (u32)priv->rx_queue[i]->rx_bd_dma_base);
}

// Sets the hardware running. Rings and base addresses must be ready, because DMA may begin as soon
// as the halt bits are cleared. Interrupts are enabled last.
static void gfar_start(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	u32 tempval;

	gfar_write(regs, GFAR_RQUEUE, priv->rqueue);
	gfar_write(regs, GFAR_TQUEUE, priv->tqueue);

	tempval = gfar_read(regs, GFAR_DMACTRL) | DMACTRL_INIT;
	gfar_write(regs, GFAR_DMACTRL, tempval);
	// Withdraws the graceful-stop requests left by gfar_halt_nodisable.
	tempval = gfar_read(regs, GFAR_DMACTRL) & ~(DMACTRL_GRS | DMACTRL_GTS);
	gfar_write(regs, GFAR_DMACTRL, tempval);

	u32 *last = regs;
	for (unsigned int g = 0; g < priv->num_grps; g++) {
		last = grp_regs(priv, g);
		// Writing these status bits clears the halt condition of the queues that belong to the
		// group, as worked out in gfar_parse_group.
		gfar_write(last, GFAR_TSTAT, priv->gfargrp[g].tstat);
		gfar_write(last, GFAR_RSTAT, priv->gfargrp[g].rstat);
	}
	gfar_write(last, GFAR_MACCFG1, gfar_read(last, GFAR_MACCFG1) | MACCFG1_RX_EN | MACCFG1_TX_EN);
	gfar_ints_enable(priv);
	// Refreshes the transmit time stamp, so the watchdog does not count the time spent stopped as
	// a hung queue.
	netdev_get_tx_queue(priv->ndev, 0)->trans_start = jiffies;
}

static void gfar_napi_enable(struct gfar_private *priv)
{
	for (unsigned int g = 0; g < priv->num_grps; g++) {
		napi_enable(&priv->gfargrp[g].napi_rx);
		napi_enable(&priv->gfargrp[g].napi_tx);
	}
}

// napi_disable waits for a running poll to finish and may sleep. It also waits if the context is
// already disabled, so enable and disable calls must alternate strictly.
static void gfar_napi_disable(struct gfar_private *priv)
{
	for (unsigned int g = 0; g < priv->num_grps; g++) {
		napi_disable(&priv->gfargrp[g].napi_rx);
		napi_disable(&priv->gfargrp[g].napi_tx);
	}
}

// Brings a stopped device to a running state: MAC reset, ring memory, DMA and interrupts, PHY,
// polling, transmit queues. If memory runs out it returns the error with GFAR_DOWN still set,
// which tells stop_gfar that the NAPI contexts were never enabled.
int startup_gfar(struct net_device *ndev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);
	int err;

	gfar_mac_reset(priv);
	err = gfar_alloc_skb_resources(ndev);
	if (err)
		return err;
	gfar_init_tx_rx_base(priv);
	// The barriers make sure another CPU that sees GFAR_DOWN cleared also sees the rings set up
	// before it.
	smp_mb();
	clear_bit(GFAR_DOWN, &priv->state);
	smp_mb();

	gfar_start(priv);

	// The reset has wiped speed, duplex and flow control from the MAC. Forgetting the last known
	// link makes the next gfar_adjust_link program them again, even if the PHY reports the same
	// link; -1 differs from either duplex value.
	priv->oldlink = 0;
	priv->oldspeed = 0;
	priv->oldduplex = -1;
	phy_start(ndev->phydev);
	gfar_napi_enable(priv);
	for (unsigned int i = 0; i < ndev->num_tx_queues; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(ndev, i));
	return 0;
}

// Undoes startup_gfar. New transmits are stopped first, then polling, then the hardware and the
// PHY; the buffers go last, when neither a poll nor the DMA engine can touch them any more.
void stop_gfar(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	netif_tx_stop_all_queues(dev);
	smp_mb();
	// A start that failed left the contexts disabled: disabling them
	// again would wait for ever.
	bool was_down = test_and_set_bit(GFAR_DOWN, &priv->state);
	smp_mb();
	if (!was_down)
		gfar_napi_disable(priv);
	gfar_halt(priv);
	phy_stop(dev->phydev);
	free_skb_resources(priv);
}

// Acts as a lock around a stop and start, spinning until the bit is free. It does not nest: a
// holder that calls reset_gfar would spin for ever. The bit also tells gfar_update_link_state to
// leave the registers alone.
void gfar_take_resetting(struct gfar_private *priv)
{
	while (test_and_set_bit(GFAR_RESETTING, &priv->state))
		cpu_relax();
}

void gfar_release_resetting(struct gfar_private *priv) { clear_bit(GFAR_RESETTING, &priv->state); }

// Restarts the device under the resetting bit. The work item and the timestamping ioctl come here.
// It sleeps, so it must not be called from interrupt context.
void reset_gfar(struct net_device *ndev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(ndev);

	gfar_take_resetting(priv);
	stop_gfar(ndev);
	startup_gfar(ndev);
	gfar_release_resetting(priv);
}

// Interrupt handlers and the transmit watchdog can't sleep, while a restart does, so they schedule
// this work item instead of calling reset_gfar.
static void gfar_reset_task(struct work_struct *work)
{
	struct gfar_private *priv = container_of(work, struct gfar_private, reset_task);

	reset_gfar(priv->ndev);
}

/* Link adjustment. */

// The IEEE 802.3 full-duplex pause resolution from both sides' bits.
static void gfar_resolve_pause(bool lcl_pause, bool lcl_asym, bool rmt_pause, bool rmt_asym, bool *tx, bool *rx)
{
	*tx = *rx = false;
	// Both sides offering symmetric pause gives pause in both directions. Otherwise both need the
	// asymmetric bit, and the side with the symmetric bit is the one that obeys pause frames. If
	// we offer both bits and the partner only the asymmetric one, we receive pause frames but do
	// not send them.
	if (lcl_pause && rmt_pause) {
		*tx = *rx = true;
	} else if (lcl_asym && rmt_asym) {
		if (lcl_pause)
			*rx = true;
		else if (rmt_pause)
			*tx = true;
	}
}

static u32 gfar_get_flowctrl_cfg(struct gfar_private *priv)
{
	struct net_device *ndev = priv->ndev;
	struct phy_device *phydev = ndev->phydev;
	bool tx = false, rx = false;

	// Pause frames exist only on full-duplex links, so half duplex turns off both directions
	// whatever was configured.
	if (!phydev->duplex)
		return 0;
	// With pause autonegotiation off the user's fixed choice applies; otherwise our advertisement
	// is resolved against the partner's bits from the PHY.
	if (!priv->pause_aneg_en) {
		tx = priv->tx_pause_en;
		rx = priv->rx_pause_en;
	} else {
		gfar_resolve_pause(linkmode_test_bit(ETH_LINK_MODE_Pause, phydev->advertising),
				   linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, phydev->advertising), phydev->pause,
				   phydev->asym_pause, &tx, &rx);
	}
	return (tx ? MACCFG1_TX_FLOW : 0) | (rx ? MACCFG1_RX_FLOW : 0);
}

// Copies the PHY's speed, duplex and pause result into the MAC. The old* fields remember what was
// last applied, so only changes alter the mode bits.
static void gfar_update_link_state(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	struct net_device *ndev = priv->ndev;
	struct phy_device *phydev = ndev->phydev;

	// A restart is reprogramming the same registers. Returning before the old* fields change means
	// the next gfar_adjust_link still sees a difference and applies the link then.
	if (test_bit(GFAR_RESETTING, &priv->state))
		return;

	if (phydev->link) {
		u32 tempval1 = gfar_read(regs, GFAR_MACCFG1);
		u32 tempval = gfar_read(regs, GFAR_MACCFG2);
		u32 ecntrl = gfar_read(regs, GFAR_ECNTRL);
		u32 tx_flow_oldval = tempval1 & MACCFG1_TX_FLOW;

		if (phydev->duplex != priv->oldduplex) {
			if (!phydev->duplex)
				tempval &= ~MACCFG2_FULL_DUPLEX;
			else
				tempval |= MACCFG2_FULL_DUPLEX;
			priv->oldduplex = phydev->duplex;
		}
		if (phydev->speed != priv->oldspeed) {
			// Gigabit uses the GMII setting. 100 and 10 Mbit both use MII and are told apart by
			// ECNTRL_R100, so that bit has to be written in each case. Other speeds leave the mode
			// bits as they were.
			switch (phydev->speed) {
			case 1000:
				tempval = (tempval & ~MACCFG2_IF) | MACCFG2_GMII;
				ecntrl &= ~ECNTRL_R100;
				break;
			case 100:
				tempval = (tempval & ~MACCFG2_IF) | MACCFG2_MII;
				ecntrl |= ECNTRL_R100;
				break;
			case 10:
				tempval = (tempval & ~MACCFG2_IF) | MACCFG2_MII;
				ecntrl &= ~ECNTRL_R100;
				break;
			default:
				if (priv->msg_enable & GFAR_MSG_LINK)
					netdev_warn(ndev, "Ack!  Speed (%d) is not 10/100/1000!\n", phydev->speed);
				break;
			}
			// Recorded for an unsupported speed too, so the speed alone does not cause the warning
			// again on every callback.
			priv->oldspeed = phydev->speed;
		}

		tempval1 &= ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
		tempval1 |= gfar_get_flowctrl_cfg(priv);

		// When sending pause frames is switched on, each receive queue's last-free pointer must be
		// written first: the hardware compares against it to decide when to pause the partner.
		// tx_actual_en records that this is in use.
		if ((tempval1 & MACCFG1_TX_FLOW) && !tx_flow_oldval) {
			for (unsigned int i = 0; i < priv->num_rx_queues; i++)
				gfar_write_rfbptr(priv->rx_queue[i]);
			priv->tx_actual_en = 1;
		}
		if (!(tempval1 & MACCFG1_TX_FLOW) && tx_flow_oldval)
			priv->tx_actual_en = 0;

		gfar_write(regs, GFAR_MACCFG1, tempval1);
		gfar_write(regs, GFAR_MACCFG2, tempval);
		gfar_write(regs, GFAR_ECNTRL, ecntrl);
		if (!priv->oldlink)
			priv->oldlink = 1;
	} else if (priv->oldlink) {
		// On link loss the registers stay as they are; only the remembered state is dropped, so
		// the next link is programmed in full.
		priv->oldlink = 0;
		priv->oldspeed = 0;
		priv->oldduplex = -1;
	}
	if (priv->msg_enable & GFAR_MSG_LINK)
		phy_print_status(phydev);
}

// The PHY layer calls this on link events. Speed and duplex are compared only while the link is
// up, as they mean nothing without one.
void gfar_adjust_link(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	struct phy_device *phydev = dev->phydev;

	if ((int)phydev->link != priv->oldlink ||
	    (phydev->link && (phydev->duplex != priv->oldduplex || phydev->speed != priv->oldspeed)))
		gfar_update_link_state(priv);
}

/* Open and close. */

static void gfar_configure_serdes(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	struct phy_device *tbiphy;

	if (!priv->tbi_node) {
		dev_warn(&dev->dev, "error: SGMII mode requires that the device tree specify a tbi-handle\n");
		return;
	}
	// The lookup takes a reference on the device, so each way out below has to drop it with
	// put_device.
	tbiphy = of_phy_find_device(priv->tbi_node);
	if (!tbiphy) {
		dev_err(&dev->dev, "error: Could not get TBI device\n");
		return;
	}
	// A link already up means the boot loader configured the TBI PHY.
	if (phy_read(tbiphy, 1 /* status */) & GFAR_BMSR_LSTATUS) {
		put_device(&tbiphy->mdio.dev);
		return;
	}
	// The control register is written last, when the setup and the advertisement are already in
	// place.
	phy_write(tbiphy, GFAR_TBI_CR, GFAR_TBI_CR_VALUE);
	phy_write(tbiphy, 4 /* advertisement */, GFAR_TBI_ADV_VALUE);
	phy_write(tbiphy, 0 /* control */, GFAR_TBI_BMCR_VALUE);
	put_device(&tbiphy->mdio.dev);
}

// Attaches the PHY and limits it to what the MAC can do. On success the PHY stays attached, and
// the caller must call phy_disconnect if a later step fails.
static int init_phy(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	phy_interface_t interface = priv->interface;
	struct phy_device *phydev;
	struct ethtool_eee edata = {};
	DECLARE_LINK_MODES(mask);

	linkmode_zero(mask);
	linkmode_set_bit(ETH_LINK_MODE_10baseT_Half, mask);
	linkmode_set_bit(ETH_LINK_MODE_10baseT_Full, mask);
	linkmode_set_bit(ETH_LINK_MODE_100baseT_Half, mask);
	linkmode_set_bit(ETH_LINK_MODE_100baseT_Full, mask);
	linkmode_set_bit(ETH_LINK_MODE_Autoneg, mask);
	linkmode_set_bit(ETH_LINK_MODE_MII, mask);
	// Only full duplex is offered at gigabit speed; the mask has no half-duplex gigabit mode.
	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_GIGABIT)
		linkmode_set_bit(ETH_LINK_MODE_1000baseT_Full, mask);

	priv->oldlink = 0;
	priv->oldspeed = 0;
	priv->oldduplex = -1;

	phydev = of_phy_connect(dev, priv->phy_node, gfar_adjust_link, 0, interface);
	if (!phydev) {
		dev_err(&dev->dev, "could not attach to PHY\n");
		return -ENODEV;
	}
	if (interface == PHY_INTERFACE_MODE_SGMII)
		gfar_configure_serdes(dev);

	// The intersection removes modes of the PHY that the MAC lacks, and the result is then
	// advertised. The order matters, since copying first would advertise modes that can't work.
	linkmode_and(phydev->supported, phydev->supported, mask);
	linkmode_copy(phydev->advertising, phydev->supported);
	// The pause modes are not in the mask, so they must be added after the intersection, which
	// would strip them again.
	phy_support_asym_pause(phydev);
	// The zeroed settings turn Energy Efficient Ethernet off.
	phy_ethtool_set_eee(phydev, &edata);
	return 0;
}

// Requests either three interrupts for the group or the shared one, which is kept in the transmit
// entry. The group pointer is the handler's argument and also the key for free_irq. On failure
// this group's earlier interrupts are freed here, so the caller only has to deal with other
// groups.
static int register_grp_irqs(struct gfar_priv_grp *grp)
{
	struct gfar_private *priv = grp->priv;
	struct net_device *dev = priv->ndev;
	int err;

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
		err = request_irq(grp->irqinfo[GFAR_ER]->irq, gfar_error, 0, grp->irqinfo[GFAR_ER]->name, grp);
		if (err < 0) {
			if (priv->msg_enable & GFAR_MSG_INTR)
				netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_ER]->irq);
			return err;
		}
		enable_irq_wake(grp->irqinfo[GFAR_ER]->irq);
		err = request_irq(grp->irqinfo[GFAR_TX]->irq, gfar_transmit, 0, grp->irqinfo[GFAR_TX]->name, grp);
		if (err < 0) {
			if (priv->msg_enable & GFAR_MSG_INTR)
				netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_TX]->irq);
			free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
			return err;
		}
		err = request_irq(grp->irqinfo[GFAR_RX]->irq, gfar_receive, 0, grp->irqinfo[GFAR_RX]->name, grp);
		if (err < 0) {
			if (priv->msg_enable & GFAR_MSG_INTR)
				netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_RX]->irq);
			free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
			free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
			return err;
		}
		enable_irq_wake(grp->irqinfo[GFAR_RX]->irq);
		return 0;
	}
	err = request_irq(grp->irqinfo[GFAR_TX]->irq, gfar_interrupt, 0, grp->irqinfo[GFAR_TX]->name, grp);
	if (err < 0) {
		if (priv->msg_enable & GFAR_MSG_INTR)
			netdev_err(dev, "Can't get IRQ %d\n", grp->irqinfo[GFAR_TX]->irq);
		return err;
	}
	enable_irq_wake(grp->irqinfo[GFAR_TX]->irq);
	return 0;
}

// Mirrors register_grp_irqs and must only be called for a group where that succeeded.
static void free_grp_irqs(struct gfar_priv_grp *grp)
{
	free_irq(grp->irqinfo[GFAR_TX]->irq, grp);
	if (grp->priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
		free_irq(grp->irqinfo[GFAR_RX]->irq, grp);
		free_irq(grp->irqinfo[GFAR_ER]->irq, grp);
	}
}

static int gfar_request_irq(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < priv->num_grps; i++) {
		int err = register_grp_irqs(&priv->gfargrp[i]);
		if (err) {
			// Group i has cleaned up after itself, so only the groups before it are freed.
			for (unsigned int j = 0; j < i; j++)
				free_grp_irqs(&priv->gfargrp[j]);
			return err;
		}
	}
	return 0;
}

// Attaches the PHY, requests the interrupts and starts the device; a failure undoes the earlier
// steps in reverse. Handlers can be installed this early because the device keeps its interrupts
// masked until gfar_start.
int gfar_enet_open(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	int err;

	err = init_phy(dev);
	if (err)
		return err;
	err = gfar_request_irq(priv);
	if (err) {
		// A PHY left attached would refuse every later open.
		phy_disconnect(dev->phydev);
		return err;
	}
	err = startup_gfar(dev);
	if (err) {
		for (unsigned int i = 0; i < priv->num_grps; i++)
			free_grp_irqs(&priv->gfargrp[i]);
		phy_disconnect(dev->phydev);
		return err;
	}
	return 0;
}

int gfar_close(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	// A pending reset must be cancelled or finished first, since it would otherwise stop and start
	// a device that is being closed. PHY and interrupts are released only after stop_gfar has
	// quieted the hardware.
	cancel_work_sync(&priv->reset_task);
	stop_gfar(dev);
	phy_disconnect(dev->phydev);
	for (unsigned int i = 0; i < priv->num_grps; i++)
		free_grp_irqs(&priv->gfargrp[i]);
	return 0;
}

/* Interrupts. */

// Masks the group's events of one direction and schedules its poll; when
// the poll is already due, the events are only acknowledged.
static void gfar_schedule_poll(struct gfar_priv_grp *grp, struct napi_struct *napi, u32 imask, u32 events)
{
	// This claims the poll: it succeeds for one caller and fails while a poll is already scheduled
	// or the context is disabled.
	if (napi_schedule_prep(napi)) {
		unsigned long flags;

		local_irq_save(flags);
		gfar_write(grp->regs, GFAR_IMASK, imask | grp->priv->rmon_overflow.imask);
		local_irq_restore(flags);
		__napi_schedule(napi);
	} else {
		gfar_write(grp->regs, GFAR_IEVENT, events);
	}
}

irqreturn_t gfar_receive(int irq, void *grp_id)
{
	struct gfar_priv_grp *grp = (struct gfar_priv_grp *)grp_id;
	u32 ievent = gfar_read(grp->regs, GFAR_IEVENT);

	(void)irq;
	// This event is acknowledged on its own and starts no poll. Only its bit is written, so
	// receive events that are pending at the same time stay in the register.
	if (ievent & IEVENT_FGPI) {
		gfar_write(grp->regs, GFAR_IEVENT, IEVENT_FGPI);
		return IRQ_RET_HANDLED;
	}
	gfar_schedule_poll(grp, &grp->napi_rx, IMASK_RX_DISABLED, IEVENT_RX_MASK);
	return IRQ_RET_HANDLED;
}

irqreturn_t gfar_transmit(int irq, void *grp_id)
{
	struct gfar_priv_grp *grp = (struct gfar_priv_grp *)grp_id;

	(void)irq;
	gfar_schedule_poll(grp, &grp->napi_tx, IMASK_TX_DISABLED, IEVENT_TX_MASK);
	return IRQ_RET_HANDLED;
}

// Handles the group's error and diagnostic events: acknowledges them, counts them and asks for a
// restart after a transmit underrun. Several bits may be set at once, so each is tested
// separately.
irqreturn_t gfar_error(int irq, void *grp_id)
{
	struct gfar_priv_grp *gfargrp = (struct gfar_priv_grp *)grp_id;
	u32 *regs = gfargrp->regs;
	struct gfar_private *priv = gfargrp->priv;
	struct net_device *dev = priv->ndev;
	struct legacy_device_stats *stats = &dev->legacy_stats;
	u32 events = gfar_read(regs, GFAR_IEVENT);

	(void)irq;
	gfar_write(regs, GFAR_IEVENT, events & IEVENT_ERR_MASK);
	// A wake-up packet is not an error. Its bit has been acknowledged above and is dropped from
	// the local copy only.
	if ((priv->device_flags & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET) && (events & IEVENT_MAG))
		events &= ~IEVENT_MAG;

	if (events & IEVENT_TXE)
		stats->tx_errors++;
	if (events & IEVENT_LC)
		stats->tx_window_errors++;
	if (events & IEVENT_CRL)
		stats->tx_aborted_errors++;
	if (events & IEVENT_XFUN) {
		// Only a full restart brings the transmit FIFO back.
		stats->tx_dropped++;
		atomic64_inc(&priv->extra_stats.tx_underrun);
		schedule_work(&priv->reset_task);
	}
	if (events & IEVENT_MSRO) {
		u32 car = gfar_read(regs, GFAR_CAR1);

		// Bit 0 is the carry of the dropped-frame counter. Each carry adds one to rdrp, worth
		// 65536 frames in gfar_get_stats64; writing the 1 back clears that carry and leaves the
		// others.
		if (car & 1) {
			unsigned long flags;

			local_irq_save(flags);
			priv->rmon_overflow.rdrp++;
			gfar_write(regs, GFAR_CAR1, 1);
			local_irq_restore(flags);
		}
	}
	if (events & IEVENT_BSY) {
		stats->rx_over_errors++;
		atomic64_inc(&priv->extra_stats.rx_bsy);
	}
	if (events & IEVENT_BABR) {
		stats->rx_errors++;
		atomic64_inc(&priv->extra_stats.rx_babr);
	}
	if (events & IEVENT_EBERR)
		atomic64_inc(&priv->extra_stats.eberr);
	if (events & IEVENT_BABT)
		atomic64_inc(&priv->extra_stats.tx_babt);
	return IRQ_RET_HANDLED;
}

// Serves parts with one interrupt line, and netpoll, by handing the events to the three specific
// handlers. Each of them reads the event register itself, so none depends on the value read here.
irqreturn_t gfar_interrupt(int irq, void *grp_id)
{
	struct gfar_priv_grp *gfargrp = (struct gfar_priv_grp *)grp_id;
	u32 events = gfar_read(gfargrp->regs, GFAR_IEVENT);

	if (events & IEVENT_RX_MASK)
		gfar_receive(irq, grp_id);
	if (events & IEVENT_TX_MASK)
		gfar_transmit(irq, grp_id);
	if (events & IEVENT_ERR_MASK)
		gfar_error(irq, grp_id);
	return IRQ_RET_HANDLED;
}

// Runs the handlers by hand for callers that can't rely on interrupts. The lines are disabled
// around the call so the same handler does not run at the same time from a real interrupt.
static void gfar_netpoll(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	for (unsigned int i = 0; i < priv->num_grps; i++) {
		struct gfar_priv_grp *grp = &priv->gfargrp[i];

		if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
			disable_irq(grp->irqinfo[GFAR_TX]->irq);
			disable_irq(grp->irqinfo[GFAR_RX]->irq);
			disable_irq(grp->irqinfo[GFAR_ER]->irq);
			gfar_interrupt(grp->irqinfo[GFAR_RX]->irq, grp);
			enable_irq(grp->irqinfo[GFAR_ER]->irq);
			enable_irq(grp->irqinfo[GFAR_RX]->irq);
			enable_irq(grp->irqinfo[GFAR_TX]->irq);
		} else {
			disable_irq(grp->irqinfo[GFAR_TX]->irq);
			gfar_interrupt(grp->irqinfo[GFAR_TX]->irq, grp);
			enable_irq(grp->irqinfo[GFAR_TX]->irq);
		}
	}
}

/* Device operations. */

void gfar_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	const struct legacy_device_stats *ls = &dev->legacy_stats;

	// Packet and byte counts are kept per queue and summed here with +=, so the caller must pass a
	// zeroed structure. The error counts are plain copies.
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		stats->rx_packets += priv->rx_queue[i]->rx_packets;
		stats->rx_bytes += priv->rx_queue[i]->rx_bytes;
		stats->rx_dropped += priv->rx_queue[i]->rx_dropped;
	}
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		stats->tx_bytes += priv->tx_queue[i]->tx_bytes;
		stats->tx_packets += priv->tx_queue[i]->tx_packets;
	}
	stats->rx_errors = ls->rx_errors;
	stats->tx_errors = ls->tx_errors;
	stats->tx_dropped = ls->tx_dropped;
	stats->multicast = ls->multicast;
	stats->collisions = ls->collisions;
	stats->rx_length_errors = ls->rx_length_errors;
	stats->rx_over_errors = ls->rx_over_errors;
	stats->rx_crc_errors = ls->rx_crc_errors;
	stats->rx_frame_errors = ls->rx_frame_errors;
	stats->rx_fifo_errors = ls->rx_fifo_errors;
	stats->tx_aborted_errors = ls->tx_aborted_errors;
	stats->tx_carrier_errors = ls->tx_carrier_errors;
	stats->tx_fifo_errors = ls->tx_fifo_errors;
	stats->tx_heartbeat_errors = ls->tx_heartbeat_errors;
	stats->tx_window_errors = ls->tx_window_errors;

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
		u32 *regs = base_regs(priv);
		unsigned long flags;
		u32 rdrp, car, car_before;
		u64 rdrp_offset;

		local_irq_save(flags);
		// Extends a 16-bit hardware counter by the number of its carries. A pending carry is
		// counted and cleared before the counter is read; if another appears by the time of the
		// second check, the reading may be from either side of the wrap, so the pair is taken
		// again.
		do {
			car_before = gfar_read(regs, GFAR_CAR1) & 1;
			if (car_before) {
				priv->rmon_overflow.rdrp++;
				gfar_write(regs, GFAR_CAR1, 1);
			}
			rdrp = gfar_read(regs, GFAR_RDRP);
			car = gfar_read(regs, GFAR_CAR1) & 1;
		} while (car);
		rdrp_offset = priv->rmon_overflow.rdrp;
		local_irq_restore(flags);
		// With two carries counted and 0x0010 in the register the result is 0x20010, or 131088
		// frames.
		stats->rx_missed_errors = rdrp + (rdrp_offset << 16);
	}
}

static int gfar_set_mac_address(struct net_device *dev, void *p)
{
	// This checks the new address and stores it in the device; the hardware is only touched when
	// it was accepted.
	int ret = eth_mac_addr(dev, p);

	if (ret)
		return ret;
	gfar_set_mac_for_addr(dev, 0, dev->dev_addr);
	return 0;
}

// Sets the MTU between a stop and a start when the interface is up. It calls stop_gfar and
// startup_gfar directly because it already holds the resetting bit, on which reset_gfar would wait
// for ever.
int gfar_change_mtu(struct net_device *dev, int new_mtu)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	int err = 0;

	gfar_take_resetting(priv);
	if (dev->flags & IFFLAG_UP) {
		stop_gfar(dev);
		dev->mtu = (u32)new_mtu;
		// A failed restart leaves the device halted: say so.
		err = startup_gfar(dev);
	} else {
		dev->mtu = (u32)new_mtu;
	}
	gfar_release_resetting(priv);
	return err;
}

static void gfar_timeout(struct net_device *dev, unsigned int txqueue)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	(void)txqueue;
	dev->legacy_stats.tx_errors++;
	schedule_work(&priv->reset_task);
}

// Applies the user's timestamping request. Transmit stamping is just a flag, but a change to
// receive stamping restarts the device, since RCTRL_TS and uses_rxfcb are only set during the MAC
// reset. An unchanged receive setting costs no restart.
static int gfar_hwtstamp_set(struct net_device *netdev, struct ifreq *ifr)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(netdev);
	struct hwtstamp_user_config config;

	if (_copy_from_user(&config, ifr->ifr_data, sizeof(config)))
		return -EFAULT;

	switch (config.tx_type) {
	case HWTSTAMP_TX_OFF_TYPE:
		priv->hwts_tx_en = 0;
		break;
	case HWTSTAMP_TX_ON_TYPE:
		if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER))
			return -ERANGE;
		priv->hwts_tx_en = 1;
		break;
	default:
		return -ERANGE;
	}

	if (config.rx_filter == HWTSTAMP_FILTER_NONE_VALUE) {
		if (priv->hwts_rx_en) {
			priv->hwts_rx_en = 0;
			reset_gfar(netdev);
		}
	} else {
		if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER))
			return -ERANGE;
		if (!priv->hwts_rx_en) {
			priv->hwts_rx_en = 1;
			reset_gfar(netdev);
		}
		// The hardware stamps all frames or none, so any narrower filter is widened, and the
		// structure copied back tells the user what was really set.
		config.rx_filter = HWTSTAMP_FILTER_ALL_VALUE;
	}
	return _copy_to_user(ifr->ifr_data, &config, sizeof(config)) ? -EFAULT : 0;
}

static int gfar_hwtstamp_get(struct net_device *netdev, struct ifreq *ifr)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(netdev);
	struct hwtstamp_user_config config;

	// Every field is filled before the copy, so no leftover stack contents reach user space.
	config.flags = 0;
	config.tx_type = priv->hwts_tx_en ? HWTSTAMP_TX_ON_TYPE : HWTSTAMP_TX_OFF_TYPE;
	config.rx_filter = priv->hwts_rx_en ? HWTSTAMP_FILTER_ALL_VALUE : HWTSTAMP_FILTER_NONE_VALUE;
	return _copy_to_user(ifr->ifr_data, &config, sizeof(config)) ? -EFAULT : 0;
}

static int gfar_ioctl(struct net_device *dev, struct ifreq *rq, int cmd)
{
	struct phy_device *phydev = dev->phydev;

	// The PHY is only attached while the device is open, and a timestamping change would restart
	// it, so nothing is served on a closed interface.
	if (!netif_running(dev))
		return -EINVAL;
	if (cmd == SIOCSHWTSTAMP)
		return gfar_hwtstamp_set(dev, rq);
	if (cmd == SIOCGHWTSTAMP)
		return gfar_hwtstamp_get(dev, rq);
	if (!phydev)
		return -ENODEV;
	return phy_mii_ioctl(phydev, rq, cmd);
}

static const struct net_device_ops gfar_netdev_ops = {
	.ndo_open = gfar_enet_open,
	.ndo_stop = gfar_close,
	.ndo_start_xmit = gfar_start_xmit,
	.ndo_set_rx_mode = gfar_set_multi,
	.ndo_set_mac_address = gfar_set_mac_address,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_eth_ioctl = gfar_ioctl,
	.ndo_change_mtu = gfar_change_mtu,
	.ndo_tx_timeout = gfar_timeout,
	.ndo_get_stats64 = gfar_get_stats64,
	.ndo_netpoll_poll = gfar_netpoll,
	.ndo_set_features = gfar_set_features,
	.ndo_change_carrier = fixed_phy_change_carrier,
};

/* Probe and remove. */

static void gfar_free_rx_queues(struct gfar_private *priv)
{
	// Also serves after a partial allocation: entries not reached are null, which kfree accepts.
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		kfree(priv->rx_queue[i]);
		priv->rx_queue[i] = nullptr;
	}
}

static void gfar_free_tx_queues(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		kfree(priv->tx_queue[i]);
		priv->tx_queue[i] = nullptr;
	}
}

// Allocates one zeroed record for each queue. On failure the earlier ones stay in place, and the
// caller frees them with gfar_free_tx_queues.
static int gfar_alloc_tx_queues(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		priv->tx_queue[i] = (struct gfar_priv_tx_q *)kzalloc(sizeof(struct gfar_priv_tx_q), GFP_KERNEL);
		if (!priv->tx_queue[i])
			return -ENOMEM;
		priv->tx_queue[i]->tx_skbuff = nullptr;
		priv->tx_queue[i]->qindex = (u16)i;
		priv->tx_queue[i]->dev = priv->ndev;
	}
	return 0;
}

static int gfar_alloc_rx_queues(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		priv->rx_queue[i] = (struct gfar_priv_rx_q *)kzalloc(sizeof(struct gfar_priv_rx_q), GFP_KERNEL);
		if (!priv->rx_queue[i])
			return -ENOMEM;
		priv->rx_queue[i]->qindex = (u16)i;
		priv->rx_queue[i]->ndev = priv->ndev;
	}
	return 0;
}

static void unmap_group_regs(struct gfar_private *priv)
{
	// Goes through every possible group, not just num_grps, because a group that failed after its
	// window was mapped has not been counted yet.
	for (unsigned int i = 0; i < MAXGROUPS; i++)
		if (priv->gfargrp[i].regs)
			iounmap(priv->gfargrp[i].regs);
}

static void free_gfar_dev(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < MAXGROUPS; i++)
		for (unsigned int j = 0; j < GFAR_NUM_IRQS; j++) {
			kfree(priv->gfargrp[i].irqinfo[j]);
			priv->gfargrp[i].irqinfo[j] = nullptr;
		}
	// The private record is part of the net_device, so this must come last; priv is invalid
	// afterwards.
	free_netdev(priv->ndev);
}

// Removes the NAPI contexts from the device. The contexts live in the private record, so this has
// to happen before free_gfar_dev.
static void disable_napi(struct gfar_private *priv)
{
	for (unsigned int i = 0; i < priv->num_grps; i++) {
		netif_napi_del(&priv->gfargrp[i].napi_rx);
		netif_napi_del(&priv->gfargrp[i].napi_tx);
	}
}

// Fills the next group record from its node: register window, interrupts and the queues it serves.
// The queues must be allocated already. On failure it leaves what it took, for gfar_of_init to
// release.
static int gfar_parse_group(struct device_node *np, struct gfar_private *priv, const char *model)
{
	struct gfar_priv_grp *grp = &priv->gfargrp[priv->num_grps];

	for (int i = 0; i < GFAR_NUM_IRQS; i++) {
		grp->irqinfo[i] = (struct gfar_irqinfo *)kzalloc(sizeof(struct gfar_irqinfo), GFP_KERNEL);
		if (!grp->irqinfo[i])
			return -ENOMEM;
	}
	grp->regs = (u32 *)of_iomap(np, 0);
	if (!grp->regs)
		return -ENOMEM;

	grp->irqinfo[GFAR_TX]->irq = irq_of_parse_and_map(np, 0);
	// Any model but FEC has separate receive and error interrupts, and then all three must be
	// present.
	if (model && strcasecmp(model, "FEC")) {
		grp->irqinfo[GFAR_RX]->irq = irq_of_parse_and_map(np, 1);
		grp->irqinfo[GFAR_ER]->irq = irq_of_parse_and_map(np, 2);
		if (!grp->irqinfo[GFAR_TX]->irq || !grp->irqinfo[GFAR_RX]->irq || !grp->irqinfo[GFAR_ER]->irq)
			return -EINVAL;
	}

	grp->priv = priv;
	// Bit i of the map selects queue i.
	u8 qmap = priv->mode == MQ_MG_MODE ? (u8)(GFAR_MQ_MG_QMAP >> priv->num_grps) : (u8)GFAR_SQ_SG_QMAP;
	// The hardware numbers queues from the most significant bit, while the loops below test from
	// bit 0, so the map is reversed. A qmap of 0x40 becomes 0x02, which selects queue 1.
	grp->rx_bit_map = bitrev8(qmap);
	grp->tx_bit_map = bitrev8(qmap);

	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		if (!(grp->rx_bit_map & (1UL << i)))
			continue;
		if (!grp->rx_queue)
			grp->rx_queue = priv->rx_queue[i];
		grp->num_rx_queues++;
		grp->rstat |= RSTAT_CLEAR_RHALT >> i;
		// Collects the enable bits that gfar_start writes to RQUEUE. Queue 0 contributes
		// 0x00800080 and queue 1 contributes 0x00400040.
		priv->rqueue |= (0x00800080u >> i);
		priv->rx_queue[i]->grp = grp;
	}
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		if (!(grp->tx_bit_map & (1UL << i)))
			continue;
		if (!grp->tx_queue)
			grp->tx_queue = priv->tx_queue[i];
		grp->num_tx_queues++;
		grp->tstat |= TSTAT_CLEAR_THALT >> i;
		priv->tqueue |= (0x00008000u >> i);
		priv->tx_queue[i]->grp = grp;
	}
	// Counted only when complete, so num_grps covers fully set up groups; the count also picks the
	// record and the queue map for the next one.
	priv->num_grps++;
	return 0;
}

static int gfar_of_group_count(struct device_node *np)
{
	struct device_node *child;
	int num = 0;

	// Uses the same filter as the loop in gfar_of_init. The two must agree, since this count fixes
	// the number of queues and was checked against MAXGROUPS.
	for_each_available_child_of_node(np, child)
		if (of_node_name_eq(child, "queue-group"))
			num++;
	return num;
}

static phy_interface_t gfar_get_interface(struct net_device *dev)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	// Used when the device tree names no interface: the mode is read from ECNTRL. Group 0 must be
	// mapped and the model flags set, as the last choice, GMII or MII, rests on the gigabit flag.
	u32 ecntrl = gfar_read(base_regs(priv), GFAR_ECNTRL);

	if (ecntrl & ECNTRL_SGMII)
		return PHY_INTERFACE_MODE_SGMII;
	if (ecntrl & ECNTRL_TBI) {
		if (ecntrl & ECNTRL_REDUCED)
			return PHY_INTERFACE_MODE_RTBI;
		return PHY_INTERFACE_MODE_TBI;
	}
	if (ecntrl & ECNTRL_REDUCED) {
		if (ecntrl & ECNTRL_RPM)
			return PHY_INTERFACE_MODE_RMII;
		return PHY_INTERFACE_MODE_RGMII;
	}
	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_GIGABIT)
		return PHY_INTERFACE_MODE_GMII;
	return PHY_INTERFACE_MODE_MII;
}

// Reads the node into the private record: groups, queues, address, model
// flags and PHY; on failure everything it took is given back.
static int gfar_of_init(struct platform_device *ofdev, struct net_device **pdev)
{
	struct device_node *np = ofdev->dev.of_node;
	const char *model = nullptr;
	struct gfar_private *priv;
	struct net_device *dev;
	unsigned int num_tx_qs, num_rx_qs;
	unsigned short mode;
	u32 stash_len = 0, stash_idx = 0;
	int err, num_grps;

	if (of_device_is_compatible(np, "fsl,etsec2")) {
		mode = MQ_MG_MODE;
		num_grps = gfar_of_group_count(np);
		if (num_grps == 0 || num_grps > MAXGROUPS) {
			dev_err(&ofdev->dev, "Invalid # of int groups(%d)\n", num_grps);
			pr_err("gianfar_driver: Cannot do alloc_etherdev, aborting\n");
			return -EINVAL;
		}
		// One transmit and one receive queue for each interrupt group.
		num_tx_qs = num_rx_qs = (unsigned int)num_grps;
	} else {
		mode = SQ_SG_MODE;
		num_tx_qs = num_rx_qs = 1;
	}

	*pdev = alloc_etherdev_mqs(sizeof(*priv), num_tx_qs, num_rx_qs);
	dev = *pdev;
	if (!dev)
		return -ENOMEM;
	priv = (struct gfar_private *)netdev_priv(dev);
	priv->ndev = dev;
	priv->mode = mode;
	priv->num_tx_queues = num_tx_qs;
	netif_set_real_num_rx_queues(dev, num_rx_qs);
	priv->num_rx_queues = num_rx_qs;

	err = gfar_alloc_tx_queues(priv);
	if (err)
		goto tx_alloc_failed;
	err = gfar_alloc_rx_queues(priv);
	if (err)
		goto rx_alloc_failed;

	err = of_property_read_string(np, "model", &model);
	if (err) {
		pr_err("gianfar_driver: Device model property missing, aborting\n");
		goto rx_alloc_failed;
	}

	INIT_LIST_HEAD(&priv->rx_list_head);
	priv->rx_list_count = 0;
	mutex_init(&priv->rx_queue_access);
	for (unsigned int i = 0; i < MAXGROUPS; i++)
		priv->gfargrp[i].regs = nullptr;

	if (priv->mode == MQ_MG_MODE) {
		struct device_node *child;

		for_each_available_child_of_node(np, child) {
			if (!of_node_name_eq(child, "queue-group"))
				continue;
			err = gfar_parse_group(child, priv, model);
			if (err) {
				// The iterator holds a reference on the current child and drops it when it moves
				// on; leaving the loop early means dropping it by hand.
				of_node_put(child);
				goto err_grp_init;
			}
		}
	} else {
		err = gfar_parse_group(np, priv, model);
		if (err)
			goto err_grp_init;
	}

	if (of_property_read_bool(np, "bd-stash")) {
		priv->device_flags |= FSL_GIANFAR_DEV_HAS_BD_STASHING;
		priv->bd_stash_en = 1;
	}
	if (!of_property_read_u32(np, "rx-stash-len", &stash_len))
		priv->rx_stash_size = stash_len;
	if (!of_property_read_u32(np, "rx-stash-idx", &stash_idx))
		priv->rx_stash_index = stash_idx;
	if (stash_len || stash_idx)
		priv->device_flags |= FSL_GIANFAR_DEV_HAS_BUF_STASHING;

	err = of_get_ethdev_address(np, dev);
	if (err) {
		u8 addr[ETH_ADDR_LEN];

		get_random_bytes(addr, ETH_ADDR_LEN);
		// The lowest bit of the first byte marks multicast and the next a locally administered
		// address. A random 0x35 becomes 0x34 and then 0x36.
		addr[0] &= 0xfe; /* unicast */
		addr[0] |= 0x02; /* locally administered */
		dev_addr_set(dev, addr);
		dev->addr_assign_type = ADDR_RANDOM;
		dev_info(&ofdev->dev, "Using random MAC address: %pM\n", dev->dev_addr);
	}

	if (model && !strcasecmp(model, "TSEC"))
		priv->device_flags |= GFAR_MODEL_TSEC_FLAGS;
	if (model && !strcasecmp(model, "eTSEC"))
		priv->device_flags |= GFAR_MODEL_ETSEC_FLAGS;

	err = of_get_phy_mode(np, &priv->interface);
	if (err)
		priv->interface = gfar_get_interface(dev);

	if (of_property_read_bool(np, "fsl,magic-packet"))
		priv->device_flags |= FSL_GIANFAR_DEV_HAS_MAGIC_PACKET;
	if (of_property_read_bool(np, "fsl,wake-on-filer"))
		priv->device_flags |= FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER;

	priv->phy_node = of_parse_phandle(np, "phy-handle", 0);
	if (!priv->phy_node && of_phy_is_fixed_link(np)) {
		err = of_phy_register_fixed_link(np);
		if (err)
			goto err_grp_init;
		priv->phy_node = np;
	}
	priv->tbi_node = of_parse_phandle(np, "tbi-handle", 0);
	return 0;

// The labels fall through, so each one releases its own stage and everything taken before it.
err_grp_init:
	unmap_group_regs(priv);
rx_alloc_failed:
	gfar_free_rx_queues(priv);
tx_alloc_failed:
	gfar_free_tx_queues(priv);
	free_gfar_dev(priv);
	return err;
}

// Brings the controller into a known state once, at probe. The halt comes first because firmware
// may have left DMA running, and a reset in the middle of a transfer must be avoided.
static void gfar_hw_init(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	u32 attrs;

	gfar_halt(priv);
	gfar_mac_reset(priv);

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
		for (unsigned int off = 0; off < GFAR_RMON_BYTES; off += 4)
			gfar_write(regs, GFAR_RMON_FIRST + off, 0);
		// Masks all carry interrupts and then clears carries already latched by writing ones.
		// gfar_probe later unmasks the one the driver counts.
		gfar_write(regs, GFAR_CAM1, 0xffffffff);
		gfar_write(regs, GFAR_CAM2, 0xffffffff);
		gfar_write(regs, GFAR_CAR1, 0xffffffff);
		gfar_write(regs, GFAR_CAR2, 0xffffffff);
	}

	gfar_write(regs, GFAR_ECNTRL, ECNTRL_INIT);

	// Length goes in the upper half and index in the lower: a length of 96 and an index of 2 give
	// 0x00600002.
	attrs = ((priv->rx_stash_size & 0xffff) << 16) | (priv->rx_stash_index & 0xffff);
	gfar_write(regs, GFAR_ATTRELI, attrs);
	attrs = ATTR_INIT;
	if (priv->bd_stash_en)
		attrs |= ATTR_BDSTASH;
	if (priv->rx_stash_size != 0)
		attrs |= ATTR_BUFSTASH;
	gfar_write(regs, GFAR_ATTR, attrs);

	gfar_write(regs, GFAR_FIFO_TX_THR, DEFAULT_FIFO_TX_THR);
	gfar_write(regs, GFAR_FIFO_TX_STARVE, DEFAULT_FIFO_TX_STARVE);
	gfar_write(regs, GFAR_FIFO_TX_STARVE_SHUTOFF, DEFAULT_FIFO_TX_STARVE_OFF);

	if (priv->num_grps > 1) {
		for (unsigned int g = 0; g < priv->num_grps; g++) {
			// Routes each queue's interrupts to its group, transmit bits from bit 31 down and
			// receive bits from bit 23 down. A group that serves only queue 1 in both directions
			// gets 0x40400000.
			u32 isrg = 0;
			for (unsigned int q = 0; q < priv->num_tx_queues; q++)
				if (priv->gfargrp[g].tx_bit_map & (1UL << q))
					isrg |= 0x80000000u >> q;
			for (unsigned int q = 0; q < priv->num_rx_queues; q++)
				if (priv->gfargrp[g].rx_bit_map & (1UL << q))
					isrg |= 0x00800000u >> q;
			gfar_write(regs, GFAR_ISRG(g), isrg);
		}
	}
}

// Binds one controller: reads its node, sets the defaults, initialises the hardware and registers
// the interface. The hardware setup reads errata, features, hash layout, ring and queue settings,
// so those are filled in before gfar_hw_init.
int gfar_probe(struct platform_device *ofdev)
{
	struct net_device *dev = nullptr;
	struct gfar_private *priv;
	int err;

	err = gfar_of_init(ofdev, &dev);
	if (err)
		return err;

	priv = (struct gfar_private *)netdev_priv(dev);
	priv->ndev = dev;
	priv->ofdev = ofdev;
	priv->dev = &ofdev->dev;
	dev->dev.parent = &ofdev->dev;
	INIT_WORK(&priv->reset_task, gfar_reset_task);
	platform_set_drvdata(ofdev, priv);

	// Must precede gfar_hw_init, whose halt and MAC reset already depend on the errata flags.
	gfar_detect_errata(priv);

	dev->watchdog_timeo = GFAR_TX_TIMEOUT;
	dev->mtu = 1500;
	dev->mtu_min = GFAR_MIN_MTU;
	dev->mtu_max = GFAR_JUMBO_MTU;
	dev->device_ops = &gfar_netdev_ops;
	dev->ethtool_handlers = &gfar_ethtool_ops;

	for (unsigned int i = 0; i < priv->num_grps; i++) {
		netif_napi_add_weight(dev, &priv->gfargrp[i].napi_rx, gfar_poll_rx_sq, GFAR_DEV_WEIGHT);
		// Set before the context is added, because adding it is when the core decides whether it
		// can be busy-polled.
		set_bit(NAPI_BIT_NO_BUSY_POLL, &priv->gfargrp[i].napi_tx.state);
		netif_napi_add_weight(dev, &priv->gfargrp[i].napi_tx, gfar_poll_tx_sq, GFAR_TX_WEIGHT);
	}

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_CSUM) {
		dev->changeable_features = NETDEV_FEAT_TX_SG | NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT(RX_CSUM);
		dev->features |= NETDEV_FEAT_TX_SG | NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT(RX_CSUM) |
				 NETDEV_FEAT(HIGHDMA);
	}
	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_VLAN) {
		dev->changeable_features |= NETDEV_FEAT(TX_VLAN_HW_INSERT) | NETDEV_FEAT(RX_VLAN_HW_PARSE);
		dev->features |= NETDEV_FEAT(RX_VLAN_HW_PARSE);
	}
	dev->priv_flags |= PRIV_LIVE_ADDR_CHANGE;

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH) {
		// Nine bits index 512 hash positions, so both register banks form one table, the IADDR
		// bank first. The other case uses eight bits, 256 positions, in the GADDR bank alone.
		priv->extended_hash = 1;
		priv->hash_width = 9;
		for (int i = 0; i < 8; i++) {
			priv->hash_regs[i] = (u32 *)((u8 *)base_regs(priv) + GFAR_IADDR(i));
			priv->hash_regs[i + 8] = (u32 *)((u8 *)base_regs(priv) + GFAR_GADDR(i));
		}
	} else {
		priv->extended_hash = 0;
		priv->hash_width = 8;
		for (int i = 0; i < 8; i++)
			priv->hash_regs[i] = (u32 *)((u8 *)base_regs(priv) + GFAR_GADDR(i));
	}

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER) {
		priv->padding = GFAR_TIMER_PADDING;
		dev->extra_headroom = GFAR_NEEDED_HEADROOM;
	} else if (dev->features & NETDEV_FEAT_TX_CSUM_IPV4) {
		dev->extra_headroom = GFAR_NEEDED_HEADROOM;
	}

	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		priv->tx_queue[i]->tx_ring_size = DEFAULT_TX_RING_SIZE;
		priv->tx_queue[i]->num_txbdfree = DEFAULT_TX_RING_SIZE;
		priv->tx_queue[i]->txcoalescing = true;
		priv->tx_queue[i]->txic = DEFAULT_TXIC;
	}
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		priv->rx_queue[i]->rx_ring_size = DEFAULT_RX_RING_SIZE;
		priv->rx_queue[i]->rxcoalescing = 0;
		priv->rx_queue[i]->rxic = DEFAULT_RXIC;
	}

	priv->rx_filer_enable = (priv->device_flags & FSL_GIANFAR_DEV_HAS_RX_FILER) ? 1 : 0;
	priv->msg_enable = GFAR_MSG_DEFAULT;
	if (priv->num_tx_queues == 1)
		priv->prio_sched_en = 1;
	// The device starts out down; startup_gfar clears this bit, and stop_gfar relies on it to know
	// whether polling was enabled.
	set_bit(GFAR_DOWN, &priv->state);

	gfar_hw_init(priv);

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) {
		// Done after gfar_hw_init, which masks every carry. Clearing bit 0 lets the dropped-frame
		// counter's carry through, and imask adds the matching event to later interrupt masks.
		priv->rmon_overflow.imask = IEVENT_MSRO;
		gfar_write(base_regs(priv), GFAR_CAM1, gfar_read(base_regs(priv), GFAR_CAM1) & ~1u);
	}

	// No link is reported until the PHY finds one, so the interface must not appear connected at
	// registration.
	netif_carrier_off(dev);
	err = register_netdev(dev);
	if (err) {
		pr_err("gianfar_driver: %s: Cannot register net device, aborting\n", dev->name);
		goto register_fail;
	}

	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET)
		priv->wol_supported |= GFAR_WOL_MAGIC;
	if ((priv->device_flags & FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER) && priv->rx_filer_enable)
		priv->wol_supported |= GFAR_WOL_FILER_UCAST;
	device_set_wakeup_capable(&ofdev->dev, priv->wol_supported);

	for (unsigned int i = 0; i < priv->num_grps; i++) {
		struct gfar_priv_grp *grp = &priv->gfargrp[i];

		if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
			// The interface name is final only after registration. On eth0, group 1's transmit
			// interrupt is named eth0_g1_tx.
			snprintf(grp->irqinfo[GFAR_TX]->name, sizeof(grp->irqinfo[GFAR_TX]->name), "%s%s%c%s", dev->name,
				 "_g", '0' + i, "_tx");
			snprintf(grp->irqinfo[GFAR_RX]->name, sizeof(grp->irqinfo[GFAR_RX]->name), "%s%s%c%s", dev->name,
				 "_g", '0' + i, "_rx");
			snprintf(grp->irqinfo[GFAR_ER]->name, sizeof(grp->irqinfo[GFAR_ER]->name), "%s%s%c%s", dev->name,
				 "_g", '0' + i, "_er");
		} else {
			snprintf(grp->irqinfo[GFAR_TX]->name, 16, "%s", dev->name);
		}
	}

	gfar_init_filer_table(priv);

	netdev_info(dev, "mac: %pM\n", dev->dev_addr);
	netdev_info(dev, "Running with NAPI enabled\n");
	for (unsigned int i = 0; i < priv->num_rx_queues; i++)
		netdev_info(dev, "RX BD ring size for Q[%d]: %d\n", i, priv->rx_queue[i]->rx_ring_size);
	for (unsigned int i = 0; i < priv->num_tx_queues; i++)
		netdev_info(dev, "TX BD ring size for Q[%d]: %d\n", i, priv->tx_queue[i]->tx_ring_size);
	return 0;

register_fail:
	if (of_phy_is_fixed_link(ofdev->dev.of_node))
		of_phy_deregister_fixed_link(ofdev->dev.of_node);
	unmap_group_regs(priv);
	gfar_free_rx_queues(priv);
	gfar_free_tx_queues(priv);
	of_node_put(priv->phy_node);
	of_node_put(priv->tbi_node);
	disable_napi(priv);
	free_gfar_dev(priv);
	return err;
}

void gfar_remove(struct platform_device *ofdev)
{
	struct gfar_private *priv = (struct gfar_private *)platform_get_drvdata(ofdev);
	struct device_node *np = ofdev->dev.of_node;

	of_node_put(priv->phy_node);
	of_node_put(priv->tbi_node);
	// Unregistering closes the interface if it is open, which stops DMA and frees the interrupts.
	// It must come before the register windows, queues and NAPI contexts go away, as the close
	// still uses them.
	unregister_netdev(priv->ndev);
	gfar_free_rules(priv);
	if (of_phy_is_fixed_link(np))
		of_phy_deregister_fixed_link(np);
	unmap_group_regs(priv);
	gfar_free_rx_queues(priv);
	gfar_free_tx_queues(priv);
	disable_napi(priv);
	free_gfar_dev(priv);
}

// The second compatible string is also what gfar_of_init tests to choose the mode with several
// groups. The empty entry ends the list.
static const struct of_device_id gfar_match[] = {
	{.name = "", .type = "network", .compatible = "gianfar", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,etsec2", .data = nullptr},
	{},
};

static struct platform_driver gfar_driver;

// The structure is filled before it is registered, because registration can call gfar_probe at
// once for devices that already exist.
int gfar_driver_init(void)
{
	gfar_driver.probe = gfar_probe;
	gfar_driver.remove_void = gfar_remove;
	gfar_driver.driver.name = DRV_NAME;
	gfar_driver.driver.of_match_table = gfar_match;
	return platform_driver_register(&gfar_driver);
}
device_initcall(gfar_driver_init);
