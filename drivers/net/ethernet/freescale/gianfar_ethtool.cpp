// The eTSEC's ethtool operations: driver information, register dump,
// statistics, rings, pause and coalescing, time stamping, and receive flow
// classification, which turns user rules into filer table entries.
#include <zelvo/types.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/log2.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/phy.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <uapi/ethtool.h>
#include <uapi/if.h>
#include <uapi/net_tstamp.h>
#include <uapi/socket.h>

#include "gianfar.h"

// Lets user space inspect and tune one network port: the callbacks, gathered in the ops table at
// the end, recover the private state from the net_device and work on that, on the queues or on the
// registers of group 0. Changes that need the port rebuilt are made while the resetting bit is
// held, then a restart or a MAC reset applies them. Classification rules live in a list sorted by
// location, from which the whole filer table is rebuilt after each change. Hash settings instead
// edit a shadow copy of that table and write it through entry by entry. The mutex rx_queue_access
// covers both kinds of filer update.
static const char stat_gstrings[][ETH_GSTRING_LEN] = {
	"rx-allocation-errors", "rx-large-frame-errors", "rx-short-frame-errors", "rx-non-octet-errors",
	"rx-crc-errors", "rx-overrun-errors", "rx-busy-errors", "rx-babbling-errors", "rx-truncated-frames",
	"ethernet-bus-error", "tx-babbling-errors", "tx-underrun-errors", "tx-timeout-errors",
	"tx-rx-64-frames", "tx-rx-65-127-frames", "tx-rx-128-255-frames", "tx-rx-256-511-frames",
	"tx-rx-512-1023-frames", "tx-rx-1024-1518-frames", "tx-rx-1519-1522-good-vlan", "rx-bytes",
	"rx-packets", "rx-fcs-errors", "receive-multicast-packet", "receive-broadcast-packet",
	"rx-control-frame-packets", "rx-pause-frame-packets", "rx-unknown-op-code", "rx-alignment-error",
	"rx-frame-length-error", "rx-code-error", "rx-carrier-sense-error", "rx-undersize-packets",
	"rx-oversize-packets", "rx-fragmented-frames", "rx-jabber-frames", "rx-dropped-frames",
	"tx-byte-counter", "tx-packets", "tx-multicast-packets", "tx-broadcast-packets",
	"tx-pause-control-frames", "tx-deferral-packets", "tx-excessive-deferral-packets",
	"tx-single-collision-packets", "tx-multiple-collision-packets", "tx-late-collision-packets",
	"tx-excessive-collision-packets", "tx-total-collision", "reserved", "tx-dropped-frames",
	"tx-jabber-frames", "tx-fcs-errors", "tx-control-frames", "tx-oversize-frames", "tx-undersize-frames",
	"tx-fragmented-frames",
};
#define GFAR_RMON_LEN (GFAR_RMON_BYTES / 4)
// Names and values are paired by position alone, so a name added without its counter, or a counter
// without its name, has to fail the build.
static_assert(sizeof(stat_gstrings) / ETH_GSTRING_LEN == GFAR_EXTRA_STATS_LEN + GFAR_RMON_LEN);
// The last register gfar_fill_stats reads, first + 4 * (GFAR_RMON_LEN - 1), must be the one at
// offset 0x72c.
static_assert(GFAR_RMON_FIRST + GFAR_RMON_BYTES - 4 == 0x72c);

#define GFAR_REGS_LEN 4096
#define GFAR_ARBITRARY_L4_BYTES 0xc0c1c2c3

static u32 *base_regs(struct gfar_private *priv) { return priv->gfargrp[0].regs; }

// The rules of a list. A rule is 8-byte aligned and the list head is not
// one: the entry is formed only for real members.
#define for_each_rule(r, head)                                                                    \
	for (struct list_head *_p = (head)->next;                                                 \
	     _p != (head) && ((r) = list_entry(_p, struct gfar_flow_rule, list), true); _p = _p->next)

static void gfar_gstrings(struct net_device *dev, u32 stringset, u8 *buf)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	if (stringset != ETH_SS_STATS)
		return;
	// The RMON names stand behind the driver's own, so a device without those counters gets only
	// the front of the table. The same flag must decide the length here, in gfar_sset_count and in
	// gfar_fill_stats, or names and values would drift apart.
	unsigned int n = (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON) ? GFAR_EXTRA_STATS_LEN + GFAR_RMON_LEN
									   : GFAR_EXTRA_STATS_LEN;
	memcpy(buf, stat_gstrings, n * ETH_GSTRING_LEN);
}

static void gfar_fill_stats(struct net_device *dev, struct ethtool_stats *, u64 *buf)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	// The struct is walked as an array of atomic64_t, which holds only while its first
	// GFAR_EXTRA_STATS_LEN members are such counters, in the order of the names.
	const atomic64_t *extra = (const atomic64_t *)&priv->extra_stats;

	for (unsigned int i = 0; i < GFAR_EXTRA_STATS_LEN; i++)
		*buf++ = (u64)atomic64_read(&extra[i]);
	// buf has already moved past the driver's own counters, so the 32-bit registers fill the u64
	// slots right behind them.
	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON)
		for (unsigned int i = 0; i < GFAR_RMON_LEN; i++)
			*buf++ = gfar_read(base_regs(priv), GFAR_RMON_FIRST + 4 * i);
}

// The ethtool core sizes the string and value buffers from this count; the two functions that fill
// them do no bounds check of their own.
static int gfar_sset_count(struct net_device *dev, int sset)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	if (sset != ETH_SS_STATS)
		return -EOPNOTSUPP;
	if (priv->device_flags & FSL_GIANFAR_DEV_HAS_RMON)
		return GFAR_EXTRA_STATS_LEN + GFAR_RMON_LEN;
	return GFAR_EXTRA_STATS_LEN;
}

static void gfar_gdrvinfo(struct net_device *, struct ethtool_drvinfo *drvinfo)
{
	strscpy(drvinfo->driver, "gfar-enet", sizeof(drvinfo->driver));
}

static int gfar_reglen(struct net_device *) { return GFAR_REGS_LEN; }

static void gfar_get_regs(struct net_device *dev, struct ethtool_regs *regs, void *regbuf)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	u32 *buf = (u32 *)regbuf;

	regs->version = 0;
	// The length is in bytes and a register is 32 bits wide: 4096 / 4 = 1024 reads, the last one
	// at offset 4092.
	for (unsigned int i = 0; i < GFAR_REGS_LEN / 4; i++)
		buf[i] = gfar_read(base_regs(priv), 4 * i);
}

static u32 gfar_get_msglevel(struct net_device *dev)
{
	return ((struct gfar_private *)netdev_priv(dev))->msg_enable;
}

static void gfar_set_msglevel(struct net_device *dev, u32 data)
{
	((struct gfar_private *)netdev_priv(dev))->msg_enable = data;
}

/* Coalescing. */

// New settings take effect: a running port restarts, a stopped one has its
// MAC reset. The caller holds the resetting bit; it is released here.
static int gfar_apply_and_release(struct gfar_private *priv)
{
	struct net_device *dev = priv->ndev;
	int err = 0;

	if (dev->flags & IFFLAG_UP) {
		stop_gfar(dev);
		err = startup_gfar(dev);
	} else {
		gfar_mac_reset(priv);
	}
	// The bit is released even when startup_gfar failed; otherwise gfar_set_nfc would answer
	// -EBUSY from then on.
	gfar_release_resetting(priv);
	return err;
}

// The frame count sits in bits 21 to 28 and the timer ticks in bits 0 to 15. A value of 0x02000020
// thus gives 16 frames here and 32 ticks from ic_ticks.
static inline u32 ic_frames(u32 ic) { return (ic >> 21) & 0xff; }
static inline u32 ic_ticks(u32 ic) { return ic & 0xffff; }

static int gfar_gcoalesce(struct net_device *dev, struct ethtool_coalesce *cvals, struct kernel_ethtool_coalesce *,
			  struct netlink_ext_ack *)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_COALESCE))
		return -EOPNOTSUPP;
	if (!dev->phydev)
		return -ENODEV;
	// Queue 0 can speak for all queues because gfar_scoalesce writes the same setting to each of
	// them.
	u32 rxic = priv->rx_queue[0]->rxic, txic = priv->tx_queue[0]->txic;

	cvals->rx_coalesce_usecs = gfar_ticks2usecs(priv, ic_ticks(rxic));
	cvals->rx_max_coalesced_frames = ic_frames(rxic);
	cvals->tx_coalesce_usecs = gfar_ticks2usecs(priv, ic_ticks(txic));
	cvals->tx_max_coalesced_frames = ic_frames(txic);
	return 0;
}

// Microseconds and frames against the register fields' limits.
static int gfar_coalesce_check(struct net_device *dev, u32 usecs, u32 frames)
{
	if (usecs > GFAR_MAX_COAL_USECS) {
		netdev_info(dev, "Coalescing is limited to %d microseconds\n", GFAR_MAX_COAL_USECS);
		return -EINVAL;
	}
	if (frames > GFAR_MAX_COAL_FRAMES) {
		netdev_info(dev, "Coalescing is limited to %d frames\n", GFAR_MAX_COAL_FRAMES);
		return -EINVAL;
	}
	return 0;
}

static int gfar_scoalesce(struct net_device *dev, struct ethtool_coalesce *cvals, struct kernel_ethtool_coalesce *,
			  struct netlink_ext_ack *)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	int err = 0;

	if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_COALESCE))
		return -EOPNOTSUPP;
	if (!dev->phydev)
		return -ENODEV;
	// Both directions are checked before the resetting bit is taken or a queue is touched, so a
	// refused request changes nothing.
	err = gfar_coalesce_check(dev, cvals->rx_coalesce_usecs, cvals->rx_max_coalesced_frames);
	if (err)
		return err;
	err = gfar_coalesce_check(dev, cvals->tx_coalesce_usecs, cvals->tx_max_coalesced_frames);
	if (err)
		return err;

	gfar_take_resetting(priv);
	for (unsigned int i = 0; i < priv->num_rx_queues; i++) {
		struct gfar_priv_rx_q *q = priv->rx_queue[i];

		// Zero in either the time or the frame count switches coalescing off for the queue. The
		// register value is composed all the same, so this flag, not IC_ICEN in rxic, records
		// whether coalescing is wanted.
		q->rxcoalescing = cvals->rx_coalesce_usecs && cvals->rx_max_coalesced_frames;
		q->rxic = IC_ICEN | mk_ic_icft(cvals->rx_max_coalesced_frames) |
			  mk_ic_ictt(gfar_usecs2ticks(priv, cvals->rx_coalesce_usecs));
	}
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		struct gfar_priv_tx_q *q = priv->tx_queue[i];

		q->txcoalescing = cvals->tx_coalesce_usecs && cvals->tx_max_coalesced_frames;
		q->txic = IC_ICEN | mk_ic_icft(cvals->tx_max_coalesced_frames) |
			  mk_ic_ictt(gfar_usecs2ticks(priv, cvals->tx_coalesce_usecs));
	}
	return gfar_apply_and_release(priv);
}

/* Rings and pause. */

static void gfar_gringparam(struct net_device *dev, struct ethtool_ringparam *rvals, struct kernel_ethtool_ringparam *,
			    struct netlink_ext_ack *)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	rvals->rx_max_pending = GFAR_RX_MAX_RING_SIZE;
	rvals->rx_mini_max_pending = GFAR_RX_MAX_RING_SIZE;
	rvals->rx_jumbo_max_pending = GFAR_RX_MAX_RING_SIZE;
	rvals->tx_max_pending = GFAR_TX_MAX_RING_SIZE;
	// The mini and jumbo figures repeat the one receive ring size, and queue 0 stands for all
	// queues since gfar_sringparam gives them equal sizes.
	rvals->rx_pending = priv->rx_queue[0]->rx_ring_size;
	rvals->rx_mini_pending = priv->rx_queue[0]->rx_ring_size;
	rvals->rx_jumbo_pending = priv->rx_queue[0]->rx_ring_size;
	rvals->tx_pending = priv->tx_queue[0]->tx_ring_size;
}

static int gfar_ring_check(struct net_device *dev, u32 pending, u32 max)
{
	if (pending > max)
		return -EINVAL;
	// Zero is refused here as well, not being a power of two. Among sizes within the limit, 256
	// passes this test and 300 does not.
	if (!is_power_of_2(pending)) {
		netdev_err(dev, "Ring sizes must be a power of 2\n");
		return -EINVAL;
	}
	return 0;
}

static int gfar_sringparam(struct net_device *dev, struct ethtool_ringparam *rvals, struct kernel_ethtool_ringparam *,
			   struct netlink_ext_ack *)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	int err = gfar_ring_check(dev, rvals->rx_pending, GFAR_RX_MAX_RING_SIZE);

	if (!err)
		err = gfar_ring_check(dev, rvals->tx_pending, GFAR_TX_MAX_RING_SIZE);
	if (err)
		return err;

	// Taken only after both sizes have passed, so the early error return has nothing to release.
	gfar_take_resetting(priv);
	// Read once and kept, so that the stop before the change and the start after it stay paired.
	bool up = dev->flags & IFFLAG_UP;
	if (up)
		stop_gfar(dev);
	for (unsigned int i = 0; i < priv->num_rx_queues; i++)
		priv->rx_queue[i]->rx_ring_size = (u16)rvals->rx_pending;
	for (unsigned int i = 0; i < priv->num_tx_queues; i++) {
		priv->tx_queue[i]->tx_ring_size = (u16)rvals->tx_pending;
		// The free count has to follow the size: a ring that holds no frames has all its
		// descriptors free.
		priv->tx_queue[i]->num_txbdfree = rvals->tx_pending;
	}
	if (up)
		err = startup_gfar(dev);
	gfar_release_resetting(priv);
	return err;
}

static void gfar_gpauseparam(struct net_device *dev, struct ethtool_pauseparam *epause)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	epause->autoneg = !!priv->pause_aneg_en;
	epause->rx_pause = !!priv->rx_pause_en;
	epause->tx_pause = !!priv->tx_pause_en;
}

static int gfar_spauseparam(struct net_device *dev, struct ethtool_pauseparam *epause)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	struct phy_device *phydev = dev->phydev;

	if (!phydev)
		return -ENODEV;
	if (!phy_validate_pause(phydev, epause))
		return -EINVAL;

	// Both flags are cleared first and then set only for the directions asked for, so nothing of
	// the former setting survives.
	priv->rx_pause_en = priv->tx_pause_en = 0;
	phy_set_asym_pause(phydev, epause->rx_pause, epause->tx_pause);
	if (epause->rx_pause)
		priv->rx_pause_en = 1;
	if (epause->tx_pause)
		priv->tx_pause_en = 1;
	priv->pause_aneg_en = epause->autoneg ? 1 : 0;

	// With autonegotiation off there is no result to wait for, so the flow control bits go
	// straight into MACCFG1, and tx_actual_en is set to match the transmit bit. With it on, the
	// register is not touched here.
	if (!epause->autoneg) {
		u32 cfg = gfar_read(base_regs(priv), GFAR_MACCFG1) & ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);

		priv->tx_actual_en = epause->tx_pause ? 1 : 0;
		if (epause->tx_pause)
			cfg |= MACCFG1_TX_FLOW;
		if (epause->rx_pause)
			cfg |= MACCFG1_RX_FLOW;
		gfar_write(base_regs(priv), GFAR_MACCFG1, cfg);
	}
	return 0;
}

int gfar_set_features(struct net_device *dev, netdev_features_t features)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	// XOR leaves a one for each feature that differs. If none of the three tested below is among
	// them, the port is left running undisturbed.
	netdev_features_t changed = dev->features ^ features;

	if (!(changed & (NETDEV_FEAT(RX_CSUM) | NETDEV_FEAT(RX_VLAN_HW_PARSE) | NETDEV_FEAT(TX_VLAN_HW_INSERT))))
		return 0;

	gfar_take_resetting(priv);
	// Stored before the restart, so that the port comes up with the new features already in place.
	dev->features = features;
	return gfar_apply_and_release(priv);
}

static int gfar_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	// No driver for the "fsl,etsec-ptp" timer exists here, so no clock
	// index can be named: -1 in both cases.
	info->phc_index = -1;
	if (!(priv->device_flags & FSL_GIANFAR_DEV_HAS_TIMER)) {
		info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
					SOF_TIMESTAMPING_SOFTWARE;
		return 0;
	}
	info->so_timestamping = 0x5f;
	// Transmit stamping off (0) and on (1); receive filters none (0) and all (1).
	info->tx_types = (1u << 0) | (1u << 1);
	info->rx_filters = (1u << 0) | (1u << 1);
	return 0;
}

/* Receive flow classification. */

// The user's masks select the bits to compare; the rule list keeps them
// inverted, the form the filer conversion works in. Applying it twice
// gives the user's form back.
void gfar_invert_masks(struct ethtool_rx_flow_spec *flow)
{
	// The union is flipped as raw bytes, which covers every flow type's mask without a switch on
	// the type.
	for (unsigned int i = 0; i < sizeof(flow->m_u); i++)
		flow->m_u.hdata[i] ^= 0xff;
	flow->m_ext.vlan_etype ^= (__be16)0xffff;
	flow->m_ext.vlan_tci ^= (__be16)0xffff;
	flow->m_ext.data[0] ^= (__be32)0xffffffff;
	flow->m_ext.data[1] ^= (__be32)0xffffffff;
}

static void filer_add(struct filer_table *tab, u32 ctrl, u32 prop)
{
	// There is no bounds check here. gfar_filer_from_rules tests the index after each rule, and
	// the table has spare entries for one whole rule beyond that limit.
	tab->fe[tab->index].ctrl = ctrl;
	tab->fe[tab->index].prop = prop;
	tab->index++;
}

static void filer_pair(struct filer_table *tab, u32 id, u32 value, u32 mask)
{
	// One test takes two entries: the first carries the mask, the second names the property and
	// the value to compare. Both carry RQFCR_AND, so the chain goes on until gfar_convert_to_filer
	// clears that bit in the rule's last entry.
	filer_add(tab, RQFCR_AND, mask);
	filer_add(tab, RQFCR_AND | id, value);
}

static void filer_flags(struct filer_table *tab, u32 value, u32 mask)
{
	filer_add(tab, RQFCR_AND, mask);
	filer_add(tab, RQFCR_AND | RQFCR_PID_PARSE, value);
}

// Fills the bits a property does not have with ones: width 12 and mask 0x0fff give 0xffffffff. The
// width must stay below 32, as a shift by 32 is undefined.
static u32 pad_above(u32 mask, unsigned int width) { return mask | ~((1u << width) - 1); }

// A 32-bit property: an all-ones mask selects nothing, a zero one everything.
static void filer_attr32(struct filer_table *tab, u32 id, u32 value, u32 mask)
{
	if (mask == 0xffffffff)
		return;
	filer_pair(tab, id, value, mask ? mask : 0xffffffff);
}

// 16- and 8-bit properties, the mask padded with ones above its width.
static void filer_attr_narrow(struct filer_table *tab, u32 id, u32 value, u32 mask, unsigned int width)
{
	// Padding lets one comparison serve each width: a 16-bit 0xffff becomes 0xffffffff, meaning
	// the user selected nothing, and no entries are added.
	if (pad_above(mask, width) == 0xffffffff)
		return;
	filer_pair(tab, id, value, mask ? pad_above(mask, width) : 0xffffffff);
}

// MAC halves, VLAN id and priority: nothing to compare when both are 0.
static void filer_attr_field(struct filer_table *tab, u32 id, u32 value, u32 mask, unsigned int width)
{
	// Unlike the two helpers above, this one does not widen a zero mask. The callers do that
	// first: filer_mac for an address, gfar_convert_to_filer for the VLAN tag.
	if (!value && !mask)
		return;
	filer_pair(tab, id, value, pad_above(mask, width));
}

static void filer_basic_ipv4(struct filer_table *tab, const struct ethtool_tcpip4_spec *v,
			     const struct ethtool_tcpip4_spec *m)
{
	filer_attr32(tab, RQFCR_PID_SIA, be32_to_cpu(v->ip4src), be32_to_cpu(m->ip4src));
	filer_attr32(tab, RQFCR_PID_DIA, be32_to_cpu(v->ip4dst), be32_to_cpu(m->ip4dst));
	filer_attr_narrow(tab, RQFCR_PID_DPT, be16_to_cpu(v->pdst), be16_to_cpu(m->pdst), 16);
	filer_attr_narrow(tab, RQFCR_PID_SPT, be16_to_cpu(v->psrc), be16_to_cpu(m->psrc), 16);
	filer_attr_narrow(tab, RQFCR_PID_TOS, v->tos, m->tos, 8);
}

static void filer_usr_ipv4(struct filer_table *tab, const struct ethtool_usrip4_spec *v,
			   const struct ethtool_usrip4_spec *m)
{
	filer_attr32(tab, RQFCR_PID_SIA, be32_to_cpu(v->ip4src), be32_to_cpu(m->ip4src));
	filer_attr32(tab, RQFCR_PID_DIA, be32_to_cpu(v->ip4dst), be32_to_cpu(m->ip4dst));
	filer_attr_narrow(tab, RQFCR_PID_TOS, v->tos, m->tos, 8);
	filer_attr_narrow(tab, RQFCR_PID_L4P, v->proto, m->proto, 8);
	filer_attr32(tab, RQFCR_PID_ARB, be32_to_cpu(v->l4_4_bytes), be32_to_cpu(m->l4_4_bytes));
}

// Three bytes in wire order become a 24-bit number: 01 02 03 gives 0x010203. A 6-byte address does
// not fit one 32-bit property, hence the two halves.
static u32 mac_half(const u8 *b) { return (u32)b[0] << 16 | (u32)b[1] << 8 | b[2]; }

static bool all_bytes(const u8 *b, unsigned int n, u8 v)
{
	for (unsigned int i = 0; i < n; i++)
		if (b[i] != v)
			return false;
	return true;
}

// One MAC address as its upper and lower halves, unless the mask selects none of it.
static void filer_mac(struct filer_table *tab, u32 id_upper, u32 id_lower, const u8 *value, const u8 *mask)
{
	u32 mu = 0xffffffff, ml = 0xffffffff;

	// An all-zero inverted mask means the whole address counts, so both halves keep the all-ones
	// mask set above. This also keeps filer_attr_field from dropping a half whose value is 0.
	if (!all_bytes(mask, 6, 0)) {
		mu = mac_half(mask);
		ml = mac_half(mask + 3);
	}
	filer_attr_field(tab, id_upper, mac_half(value), mu, 24);
	filer_attr_field(tab, id_lower, mac_half(value + 3), ml, 24);
}

static void filer_ether(struct filer_table *tab, const struct ethtool_ether_spec *v, const struct ethtool_ether_spec *m)
{
	if (!all_bytes(m->h_source, 6, 0xff))
		filer_mac(tab, RQFCR_PID_SAH, RQFCR_PID_SAL, v->h_source, m->h_source);
	if (!all_bytes(m->h_dest, 6, 0xff)) {
		// An exact match on ff:ff:ff:ff:ff:ff is expressed through the parser's broadcast flag,
		// which takes one pair of entries instead of two.
		if (all_bytes(v->h_dest, 6, 0xff) && all_bytes(m->h_dest, 6, 0))
			filer_flags(tab, RQFPR_EBC, RQFPR_EBC);
		else
			filer_mac(tab, RQFCR_PID_DAH, RQFCR_PID_DAL, v->h_dest, m->h_dest);
	}
	filer_attr_narrow(tab, RQFCR_PID_ETY, be16_to_cpu(v->h_proto), be16_to_cpu(m->h_proto), 16);
}

// Appends the entries of one rule to the table; the masks must be in the inverted form. Returns 0,
// or -1 for a flow type it cannot express, in which case nothing has been added. The rule itself
// is const, because the same stored rule is converted again on each rebuild.
int gfar_convert_to_filer(const struct ethtool_rx_flow_spec *rule, struct filer_table *tab)
{
	u32 vlan = 0, vlan_mask = 0, id = 0, id_mask = 0, prio = 0, prio_mask = 0;
	u32 old_index = tab->index;
	bool has_vlan = false;

	// The VLAN part. A zero tag mask stands for the whole tag; it is
	// widened here, not in the stored rule, so that a later rebuild
	// converts the rule the same way.
	if ((rule->flow_type & FLOW_EXT) && be16_to_cpu(rule->m_ext.vlan_tci) != 0xffff) {
		// An inverted mask of 0xffff would mean that no tag bit was selected, so that case skips
		// the VLAN part. Example: tag 0x3064 with stored mask 0 is compared in full and splits
		// into id 0x064 (100), priority 1 and the CFI bit set.
		u32 tci = be16_to_cpu(rule->h_ext.vlan_tci), tci_mask = be16_to_cpu(rule->m_ext.vlan_tci);

		if (!tci_mask)
			tci_mask = 0xffff;
		has_vlan = true;
		vlan = vlan_mask = RQFPR_VLN;
		id = tci & 0x0fff;
		id_mask = tci_mask & 0x0fff;
		prio = (tci >> 13) & 0x7;
		prio_mask = (tci_mask >> 13) & 0x7;
		// The CFI bit is tested through a parser flag, not as a property. It enters the mask
		// whenever it is selected but the value only when it is set, so a rule can also demand
		// that it be clear.
		if (tci_mask & 0x1000) {
			vlan_mask |= RQFPR_CFI;
			if (tci & 0x1000)
				vlan |= RQFPR_CFI;
		}
	}

	switch (rule->flow_type & ~FLOW_EXT) {
	case TCP_V4_FLOW:
		filer_flags(tab, RQFPR_IPV4 | RQFPR_TCP | vlan, RQFPR_IPV4 | RQFPR_TCP | vlan_mask);
		filer_basic_ipv4(tab, &rule->h_u.tcp_ip4_spec, &rule->m_u.tcp_ip4_spec);
		break;
	case UDP_V4_FLOW:
		filer_flags(tab, RQFPR_IPV4 | RQFPR_UDP | vlan, RQFPR_IPV4 | RQFPR_UDP | vlan_mask);
		filer_basic_ipv4(tab, &rule->h_u.udp_ip4_spec, &rule->m_u.udp_ip4_spec);
		break;
	case SCTP_V4_FLOW:
		filer_flags(tab, RQFPR_IPV4 | vlan, RQFPR_IPV4 | vlan_mask);
		// The flags for this class name only IPv4, so SCTP is recognised by its IP protocol
		// number, 132.
		filer_pair(tab, RQFCR_PID_L4P, 132, 0xffffffff);
		filer_basic_ipv4(tab, &rule->h_u.sctp_ip4_spec, &rule->m_u.sctp_ip4_spec);
		break;
	case IP_USER_FLOW:
		filer_flags(tab, RQFPR_IPV4 | vlan, RQFPR_IPV4 | vlan_mask);
		filer_usr_ipv4(tab, &rule->h_u.usr_ip4_spec, &rule->m_u.usr_ip4_spec);
		break;
	case ETHER_FLOW:
		// Other flow types carry the VLAN flags in their IPv4 pair. This one has no such pair and
		// needs its own, but only when a tag is to be tested.
		if (has_vlan)
			filer_flags(tab, vlan, vlan_mask);
		filer_ether(tab, &rule->h_u.ether_spec, &rule->m_u.ether_spec);
		break;
	default:
		return -1;
	}

	if (has_vlan) {
		filer_attr_field(tab, RQFCR_PID_VID, id, id_mask, 12);
		filer_attr_field(tab, RQFCR_PID_PRI, prio, prio_mask, 3);
	}

	// An Ethernet rule that selects nothing has added no entries. It gets a pair that matches
	// every frame, which also ensures that the last entry fetched below belongs to this rule and
	// not to the one before.
	if (tab->index == old_index) {
		filer_add(tab, RQFCR_AND, 0xffffffff);
		filer_add(tab, RQFCR_CMP_MATCH, 0);
	}

	// The last entry ends the rule: it rejects, or names the queue.
	struct gfar_filer_entry *last = &tab->fe[tab->index - 1];
	// Without RQFCR_AND the chain stops here, and this entry's action applies when all tests
	// before it have matched.
	last->ctrl &= ~RQFCR_AND;
	// The queue number is stored from bit 10 upwards, so cookie 3 adds 0xc00. gfar_set_nfc has
	// already checked it against the number of receive queues.
	if (rule->ring_cookie == RX_CLS_FLOW_DISC)
		last->ctrl |= RQFCR_RJE;
	else
		last->ctrl |= (u32)(rule->ring_cookie << 10);

	// More than one pair is wrapped in a cluster: the compare entry of the first pair opens it and
	// the last entry closes it. A TCP rule on one port gives entries 0 to 3, with RQFCR_CLE on 1
	// and 3. A single pair needs no cluster.
	if (tab->index - old_index > 2) {
		tab->fe[old_index + 1].ctrl |= RQFCR_CLE;
		last->ctrl |= RQFCR_CLE;
	}
	return 0;
}

int gfar_filer_from_rules(struct net_device *dev, struct list_head *rules, struct filer_table *tab)
{
	struct gfar_flow_rule *r;

	// The list is in ascending order of location, so rules with lower locations land earlier in
	// the table.
	for_each_rule(r, rules) {
		if (gfar_convert_to_filer(&r->fs, tab)) {
			netdev_err(dev, "Rule not added: Unsupported Flow-type!\n");
			return -1;
		}
		// One rule adds at most GFAR_RULE_MAX_ENTRIES: checked after
		// every rule, the table cannot overflow.
		if (tab->index > MAX_FILER_IDX * 2 - 1) {
			netdev_err(dev, "Rule not added: No free space!\n");
			return -EBUSY;
		}
	}
	return 0;
}
// A rule may start at index MAX_FILER_IDX * 2 - 1 at the latest, so the array must hold that many
// entries plus the longest rule.
static_assert(MAX_FILER_IDX * 2 - 1 + GFAR_RULE_MAX_ENTRIES <= sizeof(((struct filer_table *)nullptr)->fe) /
								     sizeof(struct gfar_filer_entry));

static int gfar_write_filer_table(struct gfar_private *priv, struct filer_table *tab)
{
	unsigned int i = 0;

	// The work table is larger than the hardware's, so the real limit is applied here, before the
	// first write. A refusal leaves the table in the hardware as it was.
	if (tab->index > MAX_FILER_IDX - 1) {
		netdev_err(priv->ndev, "Rule not added: No free space!\n");
		return -EBUSY;
	}
	// The first all-zero entry marks the end, which relies on the caller having allocated the
	// table zeroed.
	while (i < MAX_FILER_IDX && (tab->fe[i].ctrl | tab->fe[i].prop)) {
		gfar_write_filer(priv, i, tab->fe[i].ctrl, tab->fe[i].prop);
		i++;
	}
	// Unused entries are overwritten with ones that cannot match, so rules from a former, longer
	// table do not linger.
	for (; i < MAX_FILER_IDX; i++)
		gfar_write_filer(priv, i, RQFCR_CMP_NOMATCH, 0xffffffff);
	// i equals MAX_FILER_IDX here. This final entry matches whatever no rule has claimed and does
	// not reject it, so unclassified frames are still received.
	gfar_write_filer(priv, i, RQFCR_CMP_MATCH, 0);
	return 0;
}

// Rebuilds the whole table from the rule list. Each failure (no memory, unsupported type, no
// space) occurs before the hardware is written, which lets gfar_add_cls undo its list change and
// remain consistent with the filer.
static int gfar_process_filer_changes(struct gfar_private *priv)
{
	struct filer_table *tab = (struct filer_table *)kzalloc(sizeof(*tab), GFP_KERNEL);
	int ret;

	if (!tab)
		return -ENOMEM;
	ret = gfar_filer_from_rules(priv->ndev, &priv->rx_list_head, tab);
	if (!ret)
		ret = gfar_write_filer_table(priv, tab);
	kfree(tab);
	return ret;
}

// Keeps the list in ascending order with unique locations. On -EBUSY the rule is not linked and
// still belongs to the caller.
int gfar_rule_insert(struct net_device *dev, struct list_head *rules, struct gfar_flow_rule *rule)
{
	struct gfar_flow_rule *r;

	for_each_rule(r, rules) {
		if (r->fs.location == rule->fs.location) {
			netdev_err(dev, "Rule not added: ID %d not free!\n", rule->fs.location);
			return -EBUSY;
		}
		if (r->fs.location > rule->fs.location) {
			// Adding at the tail of r's node places the rule directly before r: 3 inserted into 2,
			// 5 gives 2, 3, 5.
			list_add_tail(&rule->list, &r->list);
			return 0;
		}
	}
	list_add_tail(&rule->list, rules);
	return 0;
}

// The first rule needs the filer: the parser must run deep enough.
static int gfar_check_filer_hardware(struct gfar_private *priv)
{
	u32 *regs = base_regs(priv);
	u32 rctrl = gfar_read(regs, GFAR_RCTRL);
	u32 need = RCTRL_PRSDEP_INIT;

	if (gfar_read(regs, GFAR_ECNTRL) & ECNTRL_FIFM) {
		netdev_notice(priv->ndev, "Interface in FIFO mode\n");
		need = RCTRL_PRSDEP_INIT | RCTRL_PRSFM;
	}
	// All the needed bits must be set, not just some of them; the parser setting is only checked
	// here, not changed.
	if ((rctrl & need) != need) {
		netdev_warn(priv->ndev, "Receive Queue Filtering disabled\n");
		return -EOPNOTSUPP;
	}
	netdev_info(priv->ndev, "Receive Queue Filtering enabled\n");
	gfar_write(regs, GFAR_RQFAR, GFAR_ARBITRARY_L4_BYTES);
	return 0;
}

static int gfar_add_cls(struct gfar_private *priv, struct ethtool_rx_flow_spec *flow)
{
	struct net_device *dev = priv->ndev;
	struct gfar_flow_rule *rule = (struct gfar_flow_rule *)kzalloc(sizeof(*rule), GFP_KERNEL);
	int ret;

	if (!rule)
		return -ENOMEM;
	// The rule is a private copy, so inverting its masks leaves the caller's flow in the user's
	// form. The checks below rely on that: a nonzero mask there means the field was asked for.
	memcpy(&rule->fs, flow, sizeof(rule->fs));
	gfar_invert_masks(&rule->fs);

	if (flow->flow_type & FLOW_EXT) {
		// Unsupported fields only cause a warning; the rule is still added, and the conversion
		// ignores them.
		if (flow->m_ext.data[0] || flow->m_ext.data[1])
			netdev_warn(dev, "User-specific data not supported!\n");
		if (flow->m_ext.vlan_etype)
			netdev_warn(dev, "VLAN-etype not supported!\n");
	}
	if ((flow->flow_type & ~FLOW_EXT) == IP_USER_FLOW && flow->h_u.usr_ip4_spec.ip_ver != ETH_RX_NFC_IP4)
		netdev_warn(dev, "IP-Version differing from IPv4 not supported!\n");

	// The hardware is checked only on the way from no rules to one; while the list holds rules,
	// that check has already passed.
	if (list_empty(&priv->rx_list_head)) {
		ret = gfar_check_filer_hardware(priv);
		if (ret)
			goto free;
	}
	ret = gfar_rule_insert(dev, &priv->rx_list_head, rule);
	if (ret)
		goto free;
	priv->rx_list_count++;
	ret = gfar_process_filer_changes(priv);
	// The rule is linked by now, so it must leave the list and the count before it is freed.
	if (ret) {
		list_del(&rule->list);
		priv->rx_list_count--;
		goto free;
	}
	return 0;
// Each path to this label arrives with the rule outside the list, so freeing it leaves no dangling
// link.
free:
	kfree(rule);
	return ret;
}

static struct gfar_flow_rule *gfar_find_rule(struct gfar_private *priv, u32 loc)
{
	struct gfar_flow_rule *r;

	for_each_rule(r, &priv->rx_list_head)
		if (r->fs.location == loc)
			return r;
	return nullptr;
}

static int gfar_del_cls(struct gfar_private *priv, u32 loc)
{
	struct gfar_flow_rule *r = gfar_find_rule(priv, loc);

	if (!r)
		return -EINVAL;
	list_del(&r->list);
	kfree(r);
	priv->rx_list_count--;
	gfar_process_filer_changes(priv);
	return 0;
}

void gfar_free_rules(struct gfar_private *priv)
{
	// for_each_rule cannot be used here: it reads the current entry's next pointer after the loop
	// body, when the entry would already be freed. Only the list is emptied; the filer entries are
	// not rewritten.
	while (!list_empty(&priv->rx_list_head)) {
		struct gfar_flow_rule *r = list_first_entry(&priv->rx_list_head, struct gfar_flow_rule, list);

		list_del(&r->list);
		kfree(r);
	}
	priv->rx_list_count = 0;
}

/* Hash rules: a cluster of hash entries inside a parser class's cluster. */

static void gfar_filer_shadow(struct gfar_private *priv, unsigned int index, u32 ctrl, u32 prop)
{
	// gfar_ethflow_to_filer_table reads the table from these arrays and not from the hardware, so
	// copy and register entry have to change together.
	priv->ftp_rqfcr[index] = ctrl;
	priv->ftp_rqfpr[index] = prop;
	gfar_write_filer(priv, index, ctrl, prop);
}

// Rewrites the cluster of one traffic class so that it hashes the fields chosen in ethflow.
// Returns false for an unsupported class or when the class has no parse rule, in both cases before
// anything is written.
static bool gfar_ethflow_to_filer_table(struct gfar_private *priv, u64 ethflow, u64 flow_type)
{
	u32 local_rqfpr[MAX_FILER_IDX + 1], local_rqfcr[MAX_FILER_IDX + 1];
	unsigned int i, j = MAX_FILER_IDX;
	u32 cmp;

	switch (flow_type) {
	case TCP_V4_FLOW:
		cmp = RQFPR_IPV4 | RQFPR_TCP;
		break;
	case UDP_V4_FLOW:
		cmp = RQFPR_IPV4 | RQFPR_UDP;
		break;
	case TCP_V6_FLOW:
		cmp = RQFPR_IPV6 | RQFPR_TCP;
		break;
	case UDP_V6_FLOW:
		cmp = RQFPR_IPV6 | RQFPR_UDP;
		break;
	default:
		netdev_err(priv->ndev, "Right now this class is not supported\n");
		return false;
	}

	// Save everything up to the class's parse rule, from the top down.
	for (i = 0; i < MAX_FILER_IDX; i++) {
		// j runs down while i runs up, so the saved entries lie in reverse order and j always
		// points at the next free slot.
		local_rqfpr[j] = priv->ftp_rqfpr[i];
		local_rqfcr[j] = priv->ftp_rqfcr[i];
		j--;
		// The class is found by an exact match of both words: a parse test that opens a cluster
		// and carries the class's flags. That entry has already been saved, so it is restored with
		// the others.
		if (priv->ftp_rqfcr[i] == (RQFCR_CLE | RQFCR_AND | RQFCR_PID_PARSE) && priv->ftp_rqfpr[i] == cmp)
			break;
	}
	if (i == MAX_FILER_IDX) {
		netdev_err(priv->ndev, "No parse rule found, can't create hash rules\n");
		return false;
	}

	// The cluster's end becomes a hashing end; old hash entries go.
	for (i++; i < MAX_FILER_IDX; i++) {
		u32 ctrl = priv->ftp_rqfcr[i];

		// A cluster entry without RQFCR_AND is the closing one. It stays in its place, and the new
		// entries are filled in below it.
		if ((ctrl & RQFCR_CLE) && !(ctrl & RQFCR_AND)) {
			gfar_filer_shadow(priv, i, RQFCR_HASHTBL_0 | RQFCR_CLE, 0xffffffff);
			break;
		}
		// Plain chained entries inside the cluster are the former hash fields. Not saving them is
		// what removes them.
		if (!(ctrl & RQFCR_CLE) && (ctrl & RQFCR_AND))
			continue;
		local_rqfpr[j] = priv->ftp_rqfpr[i];
		local_rqfcr[j] = ctrl;
		j--;
	}
	// Filling starts right below the closing entry and works downwards. With the parse rule at 4
	// and the end at 9, source and destination address go to 8 and 7, and the saved entries 4 to 0
	// then move to 6 to 2.
	priv->cur_filer_idx = i == MAX_FILER_IDX ? MAX_FILER_IDX - 1 : i - 1;

	// The destination MAC takes two entries because the filer holds it in halves. The first two
	// bytes of the layer 4 header are the source port, the next two the destination port.
	static const struct {
		u64 field;
		u32 pid;
	} fields[] = {
		{RXH_L2DA, RQFCR_PID_DAH}, {RXH_L2DA, RQFCR_PID_DAL},  {RXH_VLAN, RQFCR_PID_VID},
		{RXH_IP_SRC, RQFCR_PID_SIA}, {RXH_IP_DST, RQFCR_PID_DIA}, {RXH_L3_PROTO, RQFCR_PID_L4P},
		{RXH_L4_B_0_1, RQFCR_PID_SPT}, {RXH_L4_B_2_3, RQFCR_PID_DPT},
	};
	for (auto &f : fields) {
		if (!(ethflow & f.field))
			continue;
		// RQFCR_AND keeps each field chained to the next, up to the hashing end of the cluster.
		u32 ctrl = f.pid | RQFCR_CMP_NOMATCH | RQFCR_HASH | RQFCR_AND | RQFCR_HASHTBL_0;
		gfar_filer_shadow(priv, priv->cur_filer_idx, ctrl, 0xffffffff);
		priv->cur_filer_idx--;
	}

	// The saved entries go back below, the last saved first.
	while (j < MAX_FILER_IDX) {
		j++;
		gfar_filer_shadow(priv, priv->cur_filer_idx, local_rqfcr[j], local_rqfpr[j]);
		// The index is unsigned, so the loop has to stop at entry 0 before the decrement would
		// wrap it around.
		if (priv->cur_filer_idx == 0)
			break;
		priv->cur_filer_idx--;
	}
	return true;
}

static int gfar_get_cls(struct gfar_private *priv, struct ethtool_rxnfc *cmd)
{
	struct gfar_flow_rule *r = gfar_find_rule(priv, cmd->fs.location);

	if (!r)
		return -EINVAL;
	memcpy(&cmd->fs, &r->fs, sizeof(cmd->fs));
	// Inverts the copy, not the stored rule, so the user gets back the masks as they were given.
	gfar_invert_masks(&cmd->fs);
	return 0;
}

static int gfar_get_cls_all(struct gfar_private *priv, struct ethtool_rxnfc *cmd, u32 *rule_locs)
{
	struct gfar_flow_rule *r;
	u32 i = 0;

	for_each_rule(r, &priv->rx_list_head) {
		// On entry rule_cnt is the room in rule_locs, on return the number written. The test comes
		// before the store, so a list longer than the array gives -EMSGSIZE instead of writing
		// past its end.
		if (i == cmd->rule_cnt)
			return -EMSGSIZE;
		rule_locs[i++] = r->fs.location;
	}
	// Reports the size of the location space: gfar_set_nfc accepts locations from 0 to
	// MAX_FILER_IDX - 1.
	cmd->data = MAX_FILER_IDX;
	cmd->rule_cnt = i;
	return 0;
}

static int gfar_get_nfc(struct net_device *dev, struct ethtool_rxnfc *cmd, u32 *rule_locs)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);

	switch (cmd->cmd) {
	case ETHTOOL_GET_RX_RINGS:
		cmd->data = priv->num_rx_queues;
		return 0;
	case ETHTOOL_GET_RX_RULE_COUNT:
		cmd->rule_cnt = priv->rx_list_count;
		return 0;
	case ETHTOOL_GET_RX_RULE:
		return gfar_get_cls(priv, cmd);
	case ETHTOOL_GET_RX_RULES:
		return gfar_get_cls_all(priv, cmd, rule_locs);
	default:
		return -EINVAL;
	}
}

static int gfar_set_nfc(struct net_device *dev, struct ethtool_rxnfc *cmd)
{
	struct gfar_private *priv = (struct gfar_private *)netdev_priv(dev);
	int ret;

	// A reset in progress is reported at once instead of being waited for.
	if (test_bit(GFAR_RESETTING, &priv->state))
		return -EBUSY;

	// The rule list, its count and the shadow table change together with the filer, so one request
	// must finish before the next begins.
	mutex_lock(&priv->rx_queue_access);
	switch (cmd->cmd) {
	case ETHTOOL_ADD_RX_RULE:
		// The discard cookie is not a queue number and is exempt from the queue bound. Any other
		// cookie must name an existing queue, as it goes unchecked into the entry's queue field
		// later.
		if ((cmd->fs.ring_cookie != RX_CLS_FLOW_DISC && cmd->fs.ring_cookie >= priv->num_rx_queues) ||
		    cmd->fs.location >= MAX_FILER_IDX) {
			ret = -EINVAL;
			break;
		}
		ret = gfar_add_cls(priv, &cmd->fs);
		break;
	case ETHTOOL_DEL_RX_RULE:
		ret = gfar_del_cls(priv, cmd->fs.location);
		break;
	case ETHTOOL_SET_RX_HASH:
		ret = gfar_ethflow_to_filer_table(priv, cmd->data, cmd->flow_type) ? 0 : -EINVAL;
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&priv->rx_queue_access);
	return ret;
}

// A callback left unset stays null, since the struct starts out zeroed. The strings, statistics
// and count callbacks belong together and must agree on length and order.
const struct ethtool_ops gfar_ethtool_ops = [] {
	struct ethtool_ops ops = {};
	// Receive and transmit microseconds and frames.
	ops.supported_coalesce_params = 0x33;
	ops.get_drvinfo = gfar_gdrvinfo;
	ops.get_regs_len = gfar_reglen;
	ops.get_regs = gfar_get_regs;
	ops.get_msglevel = gfar_get_msglevel;
	ops.set_msglevel = gfar_set_msglevel;
	ops.get_link = ethtool_op_get_link;
	ops.get_coalesce = gfar_gcoalesce;
	ops.set_coalesce = gfar_scoalesce;
	ops.get_ringparam = gfar_gringparam;
	ops.set_ringparam = gfar_sringparam;
	ops.get_pauseparam = gfar_gpauseparam;
	ops.set_pauseparam = gfar_spauseparam;
	ops.get_strings = gfar_gstrings;
	ops.get_ethtool_stats = gfar_fill_stats;
	ops.get_sset_count = gfar_sset_count;
	ops.get_rxnfc = gfar_get_nfc;
	ops.set_rxnfc = gfar_set_nfc;
	ops.get_ts_info = gfar_get_ts_info;
	ops.get_link_ksettings = phy_ethtool_get_link_ksettings;
	ops.set_link_ksettings = phy_ethtool_set_link_ksettings;
	return ops;
}();
