// The test-only "tp" devices: pairs of Ethernet devices wired to each
// other, for network proofs in the image where QEMU's board offers no
// Ethernet controller. A frame sent on one is queued for its peer, whose
// NAPI context, scheduled as a receive interrupt would schedule it, hands
// it to the receive core from the receive softirq. A control file per
// device makes the wire lose, repeat, reorder or delay frames.
#include "tp_pair.h"
#include <net/xdp.h>
#include <net/filter_xdp.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>

#ifndef ZELVO_TP_DEVICES
#error "the tp devices are test-image code: a test image asks for them with TESTPAIRS"
#endif

#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/debugfs.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kstrtox.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/uaccess.h>
#include <net/dst.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "tp."

// The most devices a test image gets (tp0 .. tp15).
#define TP_MAX_DEVICES 16
#define TP_NAPI_WEIGHT 64
// The wire carries frames of any size a test asks for.
#define TP_MTU_MAX (65535 - ETH_HDR_LEN)
#define TP_RING_MAX 4096
#define TP_RING_SIZE 256
// What a device may be told to offer: the segmentation and checksum offloads.
#define TP_FEATURES_OFFERABLE                                                                                 \
	(NETDEV_FEAT_TX_SG | NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT_TX_CSUM_GENERIC | NETDEV_FEAT_TX_CSUM_IPV6 | \
	 NETDEV_FEAT_TX_SG_FRAGLIST | NETDEV_FEAT_GSO_SOFTWARE | NETDEV_FEAT(RX_CSUM) | NETDEV_FEAT(RX_GRO_HW))

// Room a driver leaves in front of a received frame for XDP.
#define XDP_PACKET_HEADROOM 256u

struct tp_priv {
	struct net_device *dev;
	struct net_device *peer;
	unsigned int index;
	struct napi_struct napi;
	// Frames on the wire towards this device, waiting for its poll.
	struct sk_buff_head rx_queue;
	// What the control file asked of the next frames sent.
	spinlock_t lock;
	unsigned int drop_next;
	unsigned int duplicate_next;
	unsigned int reorder_next;
	unsigned int delay_next;
	unsigned int delay_ms;
	// A frame held back to arrive after the one sent next.
	struct sk_buff *held;
	// Frames held back by delay, with the time each is due.
	struct sk_buff_head delayed;
	struct timer_list delay_timer;
	struct tp_counters counters;
	struct dentry *control;
	// What the ethtool settings hold, changed under RTNL only.
	u32 msglevel;
	struct ethtool_wolinfo wol;
	u32 priv_flags;
	// Ring sizes and combined channels a set chose (0: the built ones), coalescing and flow control.
	u32 rx_ring, tx_ring, combined;
	u32 rx_usecs;
	struct ethtool_pauseparam pause;
	// Native XDP, for test images: the program, the queue it sees, the frames sent by redirect.
	struct bpf_prog *xdp_prog;
	struct xdp_rxq_info xdp_rxq;
	u64 xdp_xmit_frames;
};

static struct net_device *tp_devices[TP_MAX_DEVICES];
static unsigned int tp_count;
static struct dentry *tp_debug_dir;

static struct tp_priv *tp_priv(struct net_device *dev) { return (struct tp_priv *)netdev_priv(dev); }

struct net_device *tp_device(unsigned int index) { return index < tp_count ? tp_devices[index] : nullptr; }

void tp_counters_read(struct net_device *dev, struct tp_counters *c)
{
	struct tp_priv *priv = tp_priv(dev);

	spin_lock_bh(&priv->lock);
	*c = priv->counters;
	spin_unlock_bh(&priv->lock);
}

// The frame reaches the peer as a fresh arrival: nothing of the sender's stays on it.
static void tp_wire_deliver(struct tp_priv *priv, struct sk_buff *skb)
{
	struct net_device *peer = priv->peer;
	struct tp_priv *ppriv = tp_priv(peer);

	skb_orphan(skb);
	skb_dst_drop(skb);
	skb->tstamp = 0;
	if (!(peer->flags & IFFLAG_UP) || skb_queue_len(&ppriv->rx_queue) >= TP_RING_MAX) {
		priv->counters.tx_dropped++;
		kfree_skb(skb);
		return;
	}
	skb_queue_tail(&ppriv->rx_queue, skb);
	napi_schedule(&ppriv->napi);
}

static void tp_delay_expired(struct timer_list *t)
{
	struct tp_priv *priv = from_timer(priv, t, delay_timer);
	struct sk_buff *skb;

	spin_lock_bh(&priv->lock);
	while ((skb = skb_peek(&priv->delayed))) {
		unsigned long due = *(unsigned long *)skb->cb;

		if (time_before(jiffies, due)) {
			mod_timer(&priv->delay_timer, due);
			break;
		}
		__skb_unlink(skb, &priv->delayed);
		tp_wire_deliver(priv, skb);
	}
	spin_unlock_bh(&priv->lock);
}

static netdev_tx_t tp_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct tp_priv *priv = tp_priv(dev);
	struct sk_buff *held = nullptr;

	spin_lock_bh(&priv->lock);
	priv->counters.tx_frames++;
	priv->counters.tx_bytes += skb->len;
	if (priv->drop_next) {
		priv->drop_next--;
		priv->counters.tx_dropped++;
		spin_unlock_bh(&priv->lock);
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	if (priv->delay_next) {
		priv->delay_next--;
		priv->counters.tx_delayed++;
		unsigned long due = jiffies + msecs_to_jiffies(priv->delay_ms);
		*(unsigned long *)skb->cb = due;
		__skb_queue_tail(&priv->delayed, skb);
		if (!timer_pending(&priv->delay_timer))
			mod_timer(&priv->delay_timer, due);
		spin_unlock_bh(&priv->lock);
		return NETDEV_TX_OK;
	}
	if (priv->duplicate_next) {
		struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);

		priv->duplicate_next--;
		if (copy) {
			priv->counters.tx_duplicated++;
			tp_wire_deliver(priv, copy);
		}
	}
	// The frame held back goes right after this one.
	held = priv->held;
	priv->held = nullptr;
	if (!held && priv->reorder_next) {
		priv->reorder_next--;
		priv->counters.tx_reordered++;
		priv->held = skb;
		spin_unlock_bh(&priv->lock);
		return NETDEV_TX_OK;
	}
	tp_wire_deliver(priv, skb);
	if (held)
		tp_wire_deliver(priv, held);
	spin_unlock_bh(&priv->lock);
	return NETDEV_TX_OK;
}

/*
 * Native XDP: the frame is copied into a page of its own with the headroom
 * and tailroom a driver leaves, and the program runs on that buffer. True
 * when the program took the frame (redirected or dropped it).
 */
static bool tp_xdp_run(struct tp_priv *priv, struct sk_buff *skb, bool *redirected)
{
	struct bpf_prog *prog = READ_ONCE(priv->xdp_prog);

	if (!prog || skb->len + XDP_PACKET_HEADROOM + XDP_SHINFO_SIZE > PAGE_SIZE)
		return false;
	struct page *page = alloc_page(GFP_ATOMIC);
	if (!page)
		return false;
	u8 *start = (u8 *)page_address(page);
	struct xdp_buff xdp = {};
	xdp.hard_start = start;
	xdp.data = start + XDP_PACKET_HEADROOM;
	xdp.meta = xdp.data;
	xdp.end = (u8 *)xdp.data + skb->len;
	xdp.rx_queue = &priv->xdp_rxq;
	xdp.buffer_size = PAGE_SIZE;
	memcpy(xdp.data, skb->data, skb->len);
	u32 act = bpf_prog_run_xdp(prog, &xdp);
	switch (act) {
	case XDP_VERDICT_PASS:
		put_page(page);
		return false;
	case XDP_VERDICT_REDIRECT:
		if (xdp_do_redirect(priv->dev, &xdp, prog))
			put_page(page);
		else
			*redirected = true;
		break;
	default:
		bpf_warn_invalid_xdp_action(priv->dev, prog, act);
		fallthrough;
	case XDP_VERDICT_ABORTED:
	case XDP_VERDICT_DROP:
		put_page(page);
		break;
	}
	kfree_skb(skb);
	return true;
}

static int tp_poll(struct napi_struct *napi, int budget)
{
	struct tp_priv *priv = container_of(napi, struct tp_priv, napi);
	struct net_device *dev = priv->dev;
	struct sk_buff *skb;
	bool redirected = false;
	int done = 0;

	while (done < budget && (skb = skb_dequeue(&priv->rx_queue))) {
		if (tp_xdp_run(priv, skb, &redirected)) {
			done++;
			continue;
		}
		skb->protocol = eth_type_trans(skb, dev);
		spin_lock_bh(&priv->lock);
		priv->counters.rx_frames++;
		priv->counters.rx_bytes += skb->len + ETH_HDR_LEN;
		spin_unlock_bh(&priv->lock);
		netif_receive_skb(skb);
		done++;
	}
	// Frames redirected in this poll leave now.
	if (redirected)
		xdp_do_flush();
	if (done < budget && napi_complete_done(napi, done) && !skb_queue_empty(&priv->rx_queue))
		napi_schedule(napi);
	return done;
}

static int tp_bpf(struct net_device *dev, struct xdp_command *cmd)
{
	struct tp_priv *priv = tp_priv(dev);

	if (cmd->command != XDP_CMD_SET_PROG)
		return -EINVAL;
	struct bpf_prog *old = priv->xdp_prog;
	WRITE_ONCE(priv->xdp_prog, cmd->prog);
	// Polls still running the old one are covered by its RCU-deferred free.
	if (old)
		bpf_prog_put(old);
	return 0;
}

// Frames redirected to this device: counted and given back, as a driver's ring would after sending.
static int tp_xdp_xmit(struct net_device *dev, int n, struct xdp_frame **frames, u32 flags)
{
	struct tp_priv *priv = tp_priv(dev);

	(void)flags;
	spin_lock_bh(&priv->lock);
	priv->xdp_xmit_frames += (u64)n;
	spin_unlock_bh(&priv->lock);
	for (int i = 0; i < n; i++)
		xdp_return_frame_rx_napi(frames[i]);
	return n;
}

u64 tp_xdp_xmit_count(struct net_device *dev)
{
	struct tp_priv *priv = tp_priv(dev);

	spin_lock_bh(&priv->lock);
	u64 n = priv->xdp_xmit_frames;
	spin_unlock_bh(&priv->lock);
	return n;
}

static int tp_open(struct net_device *dev)
{
	napi_enable(&tp_priv(dev)->napi);
	return 0;
}

static void tp_purge(struct tp_priv *priv)
{
	timer_delete_sync(&priv->delay_timer);
	spin_lock_bh(&priv->lock);
	kfree_skb(priv->held);
	priv->held = nullptr;
	spin_unlock_bh(&priv->lock);
	skb_queue_purge(&priv->delayed);
	skb_queue_purge(&priv->rx_queue);
}

static int tp_stop(struct net_device *dev)
{
	struct tp_priv *priv = tp_priv(dev);

	napi_disable(&priv->napi);
	tp_purge(priv);
	return 0;
}

static void tp_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	struct tp_counters c;

	tp_counters_read(dev, &c);
	stats->tx_packets = c.tx_frames;
	stats->tx_bytes = c.tx_bytes;
	stats->rx_packets = c.rx_frames;
	stats->rx_bytes = c.rx_bytes;
	stats->tx_dropped = c.tx_dropped;
}

static const struct net_device_ops tp_netdev_ops = {
	.ndo_open = tp_open,
	.ndo_stop = tp_stop,
	.ndo_start_xmit = tp_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_get_stats64 = tp_get_stats64,
	.ndo_bpf = tp_bpf,
	.ndo_xdp_xmit = tp_xdp_xmit,
};

/* ---- ethtool ---- */

static const char tp_stat_names[][ETH_GSTRING_LEN] = {
	"tx_frames", "tx_bytes", "rx_frames", "rx_bytes", "tx_dropped", "tx_duplicated", "tx_reordered", "tx_delayed",
};
static_assert(sizeof(tp_stat_names) / ETH_GSTRING_LEN == sizeof(struct tp_counters) / sizeof(u64));

static void tp_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
	strscpy(info->driver, "tp", sizeof(info->driver));
	strscpy(info->version, "1", sizeof(info->version));
	snprintf(info->bus_info, sizeof(info->bus_info), "tp-pair-%u", tp_priv(dev)->index / 2);
}

static int tp_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	(void)dev;
	cmd->base.speed = 10000;
	cmd->base.duplex = DUPLEX_FULL;
	cmd->base.port = PORT_OTHER;
	cmd->base.autoneg = AUTONEG_DISABLE;
	return 0;
}

static const char tp_priv_flag_names[][ETH_GSTRING_LEN] = { "tp-flag-0", "tp-flag-1" };
#define TP_PRIV_FLAG_COUNT (sizeof(tp_priv_flag_names) / ETH_GSTRING_LEN)

static int tp_get_sset_count(struct net_device *dev, int sset)
{
	(void)dev;
	if (sset == ETH_SS_PRIV_FLAGS)
		return (int)TP_PRIV_FLAG_COUNT;
	return sset == ETH_SS_STATS ? (int)(sizeof(tp_stat_names) / ETH_GSTRING_LEN) : -EOPNOTSUPP;
}

static void tp_get_strings(struct net_device *dev, u32 stringset, u8 *data)
{
	(void)dev;
	if (stringset == ETH_SS_STATS)
		memcpy(data, tp_stat_names, sizeof(tp_stat_names));
	else if (stringset == ETH_SS_PRIV_FLAGS)
		memcpy(data, tp_priv_flag_names, sizeof(tp_priv_flag_names));
}

static u32 tp_get_msglevel(struct net_device *dev) { return tp_priv(dev)->msglevel; }
static void tp_set_msglevel(struct net_device *dev, u32 mask) { tp_priv(dev)->msglevel = mask; }

// The wire wakes on a magic packet, with or without the password, and on the PHY.
#define TP_WOL_SUPPORTED (WAKE_PHY | WAKE_MAGIC | WAKE_MAGICSECURE)

static void tp_get_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
	const struct ethtool_wolinfo *own = &tp_priv(dev)->wol;

	wol->supported = TP_WOL_SUPPORTED;
	wol->wolopts = own->wolopts;
	memcpy(wol->sopass, own->sopass, SOPASS_MAX);
}

static int tp_set_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
	struct ethtool_wolinfo *own = &tp_priv(dev)->wol;

	if (wol->wolopts & ~TP_WOL_SUPPORTED)
		return -EINVAL;
	own->wolopts = wol->wolopts;
	memcpy(own->sopass, wol->sopass, SOPASS_MAX);
	return 0;
}

static u32 tp_get_priv_flags(struct net_device *dev) { return tp_priv(dev)->priv_flags; }

static int tp_set_priv_flags(struct net_device *dev, u32 flags)
{
	if (flags & ~((1u << TP_PRIV_FLAG_COUNT) - 1))
		return -EINVAL;
	tp_priv(dev)->priv_flags = flags;
	return 0;
}

// A fixed RSS configuration: eight entries over the one queue, a 16-byte key, the first hash function.
#define TP_RSS_INDIR_SIZE 8
#define TP_RSS_KEY_SIZE 16

static u32 tp_get_rxfh_indir_size(struct net_device *dev)
{
	(void)dev;
	return TP_RSS_INDIR_SIZE;
}

static u32 tp_get_rxfh_key_size(struct net_device *dev)
{
	(void)dev;
	return TP_RSS_KEY_SIZE;
}

static int tp_get_rxfh(struct net_device *dev, u32 *indir, u8 *key, u8 *hfunc)
{
	(void)dev;
	if (indir)
		memset(indir, 0, TP_RSS_INDIR_SIZE * sizeof(u32));
	for (unsigned int i = 0; key && i < TP_RSS_KEY_SIZE; i++)
		key[i] = (u8)(0x10 + i);
	if (hfunc)
		*hfunc = 1;
	return 0;
}

static void tp_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *stats, u64 *data)
{
	struct tp_counters c;

	(void)stats;
	tp_counters_read(dev, &c);
	memcpy(data, &c, sizeof(c));
}

// The IEEE 802.3 MAC counters the pair keeps: the frames each side sent and took in.
static void tp_get_eth_mac_stats(struct net_device *dev, struct ethtool_eth_mac_stats *mac)
{
	struct tp_counters c;

	tp_counters_read(dev, &c);
	mac->FramesTransmittedOK = c.tx_frames;
	mac->FramesReceivedOK = c.rx_frames;
}

static void tp_get_ringparam(struct net_device *dev, struct ethtool_ringparam *ring,
			     struct kernel_ethtool_ringparam *kernel_ring, struct netlink_ext_ack *extack)
{
	struct tp_priv *priv = tp_priv(dev);

	(void)kernel_ring, (void)extack;
	ring->rx_max_pending = ring->tx_max_pending = TP_RING_MAX;
	ring->rx_pending = priv->rx_ring ? priv->rx_ring : TP_RING_SIZE;
	ring->tx_pending = priv->tx_ring ? priv->tx_ring : TP_RING_SIZE;
}

static int tp_set_ringparam(struct net_device *dev, struct ethtool_ringparam *ring,
			    struct kernel_ethtool_ringparam *kernel_ring, struct netlink_ext_ack *extack)
{
	struct tp_priv *priv = tp_priv(dev);

	(void)kernel_ring, (void)extack;
	if (!ring->rx_pending || !ring->tx_pending)
		return -EINVAL;
	priv->rx_ring = ring->rx_pending;
	priv->tx_ring = ring->tx_pending;
	return 0;
}

/* Receive delay only. */
#define TP_COALESCE_PARAMS 0x1

static int tp_get_coalesce(struct net_device *dev, struct ethtool_coalesce *coal,
			   struct kernel_ethtool_coalesce *kernel_coal, struct netlink_ext_ack *extack)
{
	(void)kernel_coal, (void)extack;
	coal->rx_coalesce_usecs = tp_priv(dev)->rx_usecs;
	return 0;
}

static int tp_set_coalesce(struct net_device *dev, struct ethtool_coalesce *coal,
			   struct kernel_ethtool_coalesce *kernel_coal, struct netlink_ext_ack *extack)
{
	(void)kernel_coal, (void)extack;
	tp_priv(dev)->rx_usecs = coal->rx_coalesce_usecs;
	return 0;
}

static void tp_get_pauseparam(struct net_device *dev, struct ethtool_pauseparam *pause)
{
	const struct ethtool_pauseparam *p = &tp_priv(dev)->pause;

	pause->autoneg = p->autoneg;
	pause->rx_pause = p->rx_pause;
	pause->tx_pause = p->tx_pause;
}

static int tp_set_pauseparam(struct net_device *dev, struct ethtool_pauseparam *pause)
{
	tp_priv(dev)->pause = *pause;
	return 0;
}

/* Four combined channels of eight, and one classification rule (location 1) on queue 3. */
#define TP_COMBINED 4
#define TP_COMBINED_MAX 8
#define TP_RULE_QUEUE 3

static int tp_get_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs)
{
	struct tp_priv *priv = tp_priv(dev);

	switch (info->cmd) {
	case ETHTOOL_GET_RX_RINGS:
		info->data = priv->combined ? priv->combined : TP_COMBINED;
		return 0;
	case ETHTOOL_GET_RX_RULE_COUNT:
		info->rule_cnt = 1;
		info->data = 16;
		return 0;
	case ETHTOOL_GET_RX_RULE:
		if (info->fs.location != 1)
			return -ENOENT;
		info->fs.flow_type = TCP_V4_FLOW;
		info->fs.ring_cookie = TP_RULE_QUEUE;
		return 0;
	case ETHTOOL_GET_RX_RULES:
		if (info->rule_cnt < 1)
			return -EMSGSIZE;
		rule_locs[0] = 1;
		info->rule_cnt = 1;
		info->data = 16;
		return 0;
	}
	return -EOPNOTSUPP;
}

static void tp_get_channels(struct net_device *dev, struct ethtool_channels *ch)
{
	struct tp_priv *priv = tp_priv(dev);

	ch->max_combined = TP_COMBINED_MAX;
	ch->combined_count = priv->combined ? priv->combined : TP_COMBINED;
}

static int tp_set_channels(struct net_device *dev, struct ethtool_channels *ch)
{
	if (ch->rx_count || ch->tx_count || ch->other_count)
		return -EINVAL;
	tp_priv(dev)->combined = ch->combined_count;
	return 0;
}

/* A 10000-byte EEPROM whose byte i is i mod 251, so a read of any range shows where it came from. */
#define TP_EEPROM_LEN 10000
static u8 tp_eeprom_byte(u32 i) { return (u8)(i % 251); }

static int tp_get_eeprom_len(struct net_device *dev)
{
	(void)dev;
	return TP_EEPROM_LEN;
}

static int tp_get_eeprom(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data)
{
	(void)dev;
	ee->magic = 0x7470;
	for (u32 i = 0; i < ee->len; i++)
		data[i] = tp_eeprom_byte(ee->offset + i);
	return 0;
}

/* The sum the boot prints, for a program reading the whole EEPROM to compare with. */
static u32 tp_eeprom_sum(void)
{
	u32 sum = 0;

	for (u32 i = 0; i < TP_EEPROM_LEN; i++)
		sum += tp_eeprom_byte(i);
	return sum;
}

/* The wire needs no FEC: it is off, configured and active. */
static int tp_get_fecparam(struct net_device *dev, struct ethtool_fecparam *fec)
{
	(void)dev;
	fec->fec = ETHTOOL_FEC_OFF;
	fec->active_fec = ETHTOOL_FEC_OFF;
	return 0;
}

static const struct ethtool_ops tp_ethtool_ops = {
	.supported_coalesce_params = TP_COALESCE_PARAMS,
	.get_drvinfo = tp_get_drvinfo,
	.get_wol = tp_get_wol,
	.set_wol = tp_set_wol,
	.get_msglevel = tp_get_msglevel,
	.set_msglevel = tp_set_msglevel,
	.get_link = ethtool_op_get_link,
	.get_eeprom_len = tp_get_eeprom_len,
	.get_eeprom = tp_get_eeprom,
	.get_coalesce = tp_get_coalesce,
	.set_coalesce = tp_set_coalesce,
	.get_ringparam = tp_get_ringparam,
	.set_ringparam = tp_set_ringparam,
	.get_pauseparam = tp_get_pauseparam,
	.set_pauseparam = tp_set_pauseparam,
	.get_strings = tp_get_strings,
	.get_ethtool_stats = tp_get_ethtool_stats,
	.get_priv_flags = tp_get_priv_flags,
	.set_priv_flags = tp_set_priv_flags,
	.get_sset_count = tp_get_sset_count,
	.get_rxnfc = tp_get_rxnfc,
	.get_rxfh_key_size = tp_get_rxfh_key_size,
	.get_rxfh_indir_size = tp_get_rxfh_indir_size,
	.get_rxfh = tp_get_rxfh,
	.get_channels = tp_get_channels,
	.set_channels = tp_set_channels,
	.get_ts_info = ethtool_op_get_ts_info,
	.get_link_ksettings = tp_get_link_ksettings,
	.get_fecparam = tp_get_fecparam,
	.get_eth_mac_stats = tp_get_eth_mac_stats,
};

/* ---- the control file ---- */

int tp_control(struct net_device *dev, const char *cmd)
{
	struct tp_priv *priv = tp_priv(dev);
	unsigned int n, ms;
	unsigned long long features;
	int err = 0;

	if (sscanf(cmd, "drop %u", &n) == 1) {
		spin_lock_bh(&priv->lock);
		priv->drop_next = n;
		spin_unlock_bh(&priv->lock);
	} else if (sscanf(cmd, "duplicate %u", &n) == 1) {
		spin_lock_bh(&priv->lock);
		priv->duplicate_next = n;
		spin_unlock_bh(&priv->lock);
	} else if (sscanf(cmd, "reorder %u", &n) == 1) {
		spin_lock_bh(&priv->lock);
		priv->reorder_next = n;
		spin_unlock_bh(&priv->lock);
	} else if (sscanf(cmd, "delay %u %u", &n, &ms) == 2) {
		spin_lock_bh(&priv->lock);
		priv->delay_next = n;
		priv->delay_ms = ms;
		spin_unlock_bh(&priv->lock);
	} else if (sscanf(cmd, "mtu %u", &n) == 1) {
		rtnl_lock();
		err = dev_set_mtu(dev, (int)n);
		rtnl_unlock();
	} else if (sscanf(cmd, "features %llx", &features) == 1) {
		if (features & ~TP_FEATURES_OFFERABLE)
			return -EINVAL;
		// Offered and asked for: the feature negotiation turns them on.
		rtnl_lock();
		dev->changeable_features = (dev->changeable_features & ~TP_FEATURES_OFFERABLE) | features;
		dev->requested_features = (dev->requested_features & ~TP_FEATURES_OFFERABLE) | features;
		netdev_update_features(dev);
		rtnl_unlock();
	} else {
		err = -EINVAL;
	}
	return err;
}

static ssize_t tp_control_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	struct net_device *dev = (struct net_device *)file->private_data;
	char cmd[64];

	if (len >= sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(cmd, ubuf, len))
		return -EFAULT;
	cmd[len] = '\0';
	int err = tp_control(dev, strim(cmd));
	return err ? err : (ssize_t)len;
}

static ssize_t tp_control_read(struct file *file, char __user *ubuf, size_t len, loff_t *ppos)
{
	struct net_device *dev = (struct net_device *)file->private_data;
	struct tp_priv *priv = tp_priv(dev);
	struct tp_counters c;
	char text[256];

	spin_lock_bh(&priv->lock);
	c = priv->counters;
	int n = scnprintf(text, sizeof(text),
			  "drop %u\nduplicate %u\nreorder %u\ndelay %u %u\nmtu %u\nfeatures %llx\n"
			  "tx %llu %llu\nrx %llu %llu\n",
			  priv->drop_next, priv->duplicate_next, priv->reorder_next, priv->delay_next, priv->delay_ms,
			  dev->mtu, (unsigned long long)dev->changeable_features, c.tx_frames, c.tx_bytes, c.rx_frames,
			  c.rx_bytes);
	spin_unlock_bh(&priv->lock);
	return simple_read_from_buffer(ubuf, len, ppos, text, (size_t)n);
}

static const struct file_operations tp_control_fops = {
	.read = tp_control_read,
	.write = tp_control_write,
	.open = simple_open,
};

/* ---- the pairs ---- */

static void tp_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &tp_netdev_ops;
	dev->ethtool_handlers = &tp_ethtool_ops;
	dev->mtu_max = TP_MTU_MAX;
	dev->needs_free = true;
}

static struct net_device *tp_alloc(unsigned int index)
{
	char name[IFNAMSIZ];

	snprintf(name, sizeof(name), "tp%u", index);
	struct net_device *dev = alloc_netdev(sizeof(struct tp_priv), name, NAME_USER, tp_setup);
	if (!dev)
		return nullptr;
	struct tp_priv *priv = tp_priv(dev);
	priv->dev = dev;
	priv->index = index;
	skb_queue_head_init(&priv->rx_queue);
	skb_queue_head_init(&priv->delayed);
	spin_lock_init(&priv->lock);
	timer_setup(&priv->delay_timer, tp_delay_expired, 0);
	netif_napi_add_weight(dev, &priv->napi, tp_poll, TP_NAPI_WEIGHT);
	priv->xdp_rxq.device = dev;
	priv->xdp_rxq.memory = {XDP_MEM_ORDER0, 0};
	const u8 addr[ETH_ADDR_LEN] = {0x02, 0, 0, 0, 0, (u8)(index + 1)};
	dev_addr_set(dev, addr);
	return dev;
}

int tp_pair_create(unsigned int pairs)
{
	unsigned int first = tp_count;
	int err = 0;

	if (pairs > (TP_MAX_DEVICES - tp_count) / 2)
		return -ENOSPC;
	if (!tp_debug_dir)
		tp_debug_dir = debugfs_create_dir("tp", nullptr);
	for (unsigned int i = 0; i < 2 * pairs; i++) {
		struct net_device *dev = tp_alloc(first + i);

		if (!dev) {
			err = -ENOMEM;
			goto undo;
		}
		err = register_netdev(dev);
		if (err) {
			free_netdev(dev);
			goto undo;
		}
		netif_carrier_on(dev);
		tp_devices[tp_count++] = dev;
		tp_priv(dev)->control = debugfs_create_file(dev->name, 0600, tp_debug_dir, dev, &tp_control_fops);
	}
	for (unsigned int i = first; i < tp_count; i += 2) {
		tp_priv(tp_devices[i])->peer = tp_devices[i + 1];
		tp_priv(tp_devices[i + 1])->peer = tp_devices[i];
	}
	return 0;

undo:
	while (tp_count > first) {
		struct net_device *dev = tp_devices[--tp_count];

		debugfs_remove(tp_priv(dev)->control);
		unregister_netdev(dev);
	}
	return err;
}

// "tp.pairs=N" on the command line: the pairs a network test image starts with.
static unsigned int pairs;
module_param(pairs, uint, 0444);

static int tp_boot_pairs(void)
{
	if (!pairs)
		return 0;
	int err = tp_pair_create(pairs);
	if (err) {
		pr_err("tp: %u pairs not created: %d\n", pairs, err);
	} else {
		pr_info("tp: %u pairs, tp0 to tp%u\n", pairs, tp_count - 1);
		pr_info("tp: eeprom %u sum 0x%08x\n", TP_EEPROM_LEN, tp_eeprom_sum());
	}
	return 0;
}
late_initcall(tp_boot_pairs);
