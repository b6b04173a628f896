// Express-data-path programs: generic mode, which runs a device's program
// on socket buffers in the receive core, and the attachment of programs
// to a device in generic, driver or hardware mode, directly or through a
// BPF link.
#include <net/xdp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/filter.h>
#include <zelvo/jump_label.h>
#include <zelvo/irqflags.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>

/* ---- Generic mode ---- */

u32 bpf_prog_run_generic_xdp(struct sk_buff *skb, struct xdp_buff *xdp, struct bpf_prog *xdp_prog)
{
	struct net_device *dev = skb->dev;
	struct dev_rx_queue *rxqueue = dev->rx_queues;
	static bool queue_warned;

	// queue_mapping holds the receive queue plus one, so 0 means none was recorded and the first
	// queue stands in. A value of 3 gives index 2, which needs at least three active queues; an
	// index out of range also falls back to the first queue.
	if (skb->queue_mapping) {
		u32 index = skb->queue_mapping - 1u;

		if (index < dev->real_num_rx_queues) {
			rxqueue += index;
		} else if (dev->real_num_rx_queues > 1 && !queue_warned) {
			queue_warned = true;
			pr_warn("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
				dev->real_num_rx_queues);
		}
	}

	// The program expects the frame from its link-layer header on, while skb->data already points
	// past it. With a 14-byte header, data moves back by 14 and end lies at data + 14 + the linear
	// length, which is where the linear part stops.
	u32 mac_len = (u32)(skb->data - skb_mac_header(skb));
	xdp->buffer_size = skb_end_offset(skb) + XDP_SHINFO_SIZE;
	xdp->rx_queue = &rxqueue->xdp_rxq;
	// The transmit side is the caller's: a device-map entry's program sees its device.
	xdp->flags = 0;
	xdp->hard_start = skb->head;
	xdp->data = skb->data - mac_len;
	// The metadata area starts empty; a gap between meta and data after the run is the program's
	// doing.
	xdp->meta = xdp->data;
	xdp->end = (u8 *)xdp->data + skb_headlen(skb) + mac_len;

	// Taken before the run because the program may move both pointers and rewrite the header. What
	// the buffer has to catch up with is found by comparing against these.
	void *orig_data = xdp->data;
	void *orig_end = xdp->end;
	const struct ethhdr *eth = (const struct ethhdr *)xdp->data;
	__be16 orig_eth_type = eth->h_proto;
	bool orig_host = ether_addr_equal(eth->h_dest, dev->dev_addr);
	bool orig_bcast = is_multicast_ether_addr(eth->h_dest);

	// A target named by an earlier run must not steer this one.
	if (bpf_redirect_info.map_id || bpf_redirect_info.map_type) {
		bpf_redirect_info.map_id = 0;
		bpf_redirect_info.map_type = 0;
	}
	u32 act;
	// The clock is read only while statistics are on; the program call is the same in both
	// branches.
	if (bpf_stats_on()) {
		u64 start = local_clock();

		act = bpf_dispatcher_xdp_func(xdp, xdp_prog->insns, xdp_prog->entry);
		bpf_prog_stats_add(xdp_prog, start);
	} else {
		act = bpf_dispatcher_xdp_func(xdp, xdp_prog->insns, xdp_prog->entry);
	}
	// A TX verdict on a bonding slave is replaced by whatever xdp_master_redirect returns, so the
	// code below and the caller may act on another verdict.
	if (static_key_enabled(&xdp_master_redirect_users) && act == XDP_VERDICT_TX &&
	    (dev->flags & IFFLAG_SLAVE) && (dev->priv_flags & PRIV_BONDING))
		act = xdp_master_redirect(xdp);

	// Positive when the program cut bytes from the front, negative when it added some. Adding a
	// 4-byte tag gives -4: data moves 4 bytes down, len grows by 4, and mac_header, an offset from
	// the head, drops by 4 too.
	int off = (int)((u8 *)xdp->data - (u8 *)orig_data);
	if (off) {
		if (off > 0) {
			skb->data += off;
			skb->len -= (unsigned int)off;
		} else {
			skb->data -= -off;
			skb->len += (unsigned int)-off;
		}
		skb->mac_header = (u16)(skb->mac_header + off);
		skb_reset_network_header(skb);
	}

	// The tail follows the program's end: the buffer's data stays tail - data long.
	off = (int)((u8 *)xdp->end - (u8 *)orig_end);
	// Cutting 20 bytes from the end gives -20, so a len of 100 becomes 80. The sum is done in
	// signed arithmetic because the offset can be negative.
	if (off) {
		skb->tail = (unsigned char *)xdp->end;
		skb->len = (unsigned int)((int)skb->len + off);
	}

	eth = (const struct ethhdr *)xdp->data;
	// The protocol and packet type were derived from the old header. If the type or the kind of
	// destination changed, they are derived again; eth_type_trans pulls the Ethernet header
	// itself, so it has to be pushed back first.
	if (eth->h_proto != orig_eth_type || ether_addr_equal(eth->h_dest, dev->dev_addr) != orig_host ||
	    is_multicast_ether_addr(eth->h_dest) != orig_bcast) {
		skb->data -= ETH_HDR_LEN;
		skb->len += ETH_HDR_LEN;
		skb->pkt_type = PKT_TYPE_HOST;
		skb->protocol = eth_type_trans(skb, dev);
	}

	switch (act) {
	case XDP_VERDICT_PASS: {
		u32 metalen = (u32)((u8 *)xdp->data - (u8 *)xdp->meta);

		if (metalen)
			skb_shinfo(skb)->meta_len = (u8)metalen;
		break;
	}
	case XDP_VERDICT_TX:
	case XDP_VERDICT_REDIRECT:
		// These two send the buffer out as a whole frame, so data must point at the link-layer
		// header again. PASS leaves it past the header, as the receive path had it.
		skb->data -= mac_len;
		skb->len += mac_len;
		break;
	}
	return act;
}

void generic_xdp_tx(struct sk_buff *skb, struct bpf_prog *xdp_prog)
{
	(void)xdp_prog;
	// The buffer is used up here in either case: the driver takes it, or it is counted as a
	// transmit drop and freed.
	struct net_device *dev = skb->dev;
	struct netdev_queue *txq = pick_tx_queue(dev, skb, nullptr);
	bool lockless = dev->features & NETDEV_FEAT(TX_LOCKLESS);
	bool gone = false;

	if (!lockless)
		WRITE_ONCE(txq->xmit_lock_owner, 0);
	// Nothing is queued for later: a stopped or frozen queue means the packet is dropped.
	if (!netif_xmit_frozen_or_drv_stopped(txq)) {
		// Tells the driver that no further packet follows at once, so it has no reason to delay
		// starting the hardware.
		softnet_data.xmit_more = false;
		int rc = dev->device_ops->ndo_start_xmit(skb, dev);

		if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
			WRITE_ONCE(txq->trans_start, jiffies);
		// A return code such as busy means the driver did not take the buffer, which leaves it to
		// be freed below.
		gone = dev_xmit_complete(rc);
	}
	if (!lockless)
		WRITE_ONCE(txq->xmit_lock_owner, -1);
	if (!gone) {
		dev_core_stats_tx_dropped_inc(dev);
		kfree_skb(skb);
	}
}

int do_xdp_generic(struct bpf_prog *xdp_prog, struct sk_buff **pskb)
{
	// PASS leaves the buffer with the caller. DROP means it is gone, whether it was transmitted,
	// redirected or freed, and the caller must not touch it again.
	struct sk_buff *skb = *pskb;
	struct xdp_buff xdp = {};

	if (!xdp_prog || skb->redirected)
		return XDP_VERDICT_PASS;

	// The program may write anywhere in the packet and grow it at the front, so it needs an
	// unshared, linear buffer with enough headroom.
	if (skb_cloned(skb) || skb_shinfo(skb)->nr_frags || skb_headroom(skb) < XDP_GENERIC_HEADROOM) {
		// hroom is the missing headroom, troom the part of the fragment data that the tailroom
		// cannot take. A shortfall of 100 bytes in front is rounded up to 128; one of 72 at the
		// tail becomes 200 with the 128 spare bytes.
		int hroom = (int)XDP_GENERIC_HEADROOM - (int)skb_headroom(skb);
		int troom = (int)(skb->tail + skb->data_len - skb->end);

		hroom = hroom > 0 ? (hroom + 63) & ~63 : 0;
		troom = troom > 0 ? troom + 128 : 0;
		// The receive path cannot sleep, hence the atomic allocation. On failure the packet is
		// dropped, since passing it on would let it skip the program.
		if (pskb_expand_head(skb, hroom, troom, GFP_ATOMIC))
			goto drop;
		if (skb_shinfo(skb)->nr_frags && !__pskb_pull_tail(skb, (int)skb->data_len))
			goto drop;
	}

	switch (u32 act = bpf_prog_run_generic_xdp(skb, &xdp, xdp_prog)) {
	case XDP_VERDICT_PASS:
		return XDP_VERDICT_PASS;
	case XDP_VERDICT_TX:
		generic_xdp_tx(skb, xdp_prog);
		return XDP_VERDICT_DROP;
	case XDP_VERDICT_REDIRECT:
		// A nonzero result means the redirect did not take the buffer, so it is freed here.
		if (xdp_do_generic_redirect(skb->dev, skb, &xdp, xdp_prog))
			kfree_skb_reason(skb, DROP_REASON_XDP);
		return XDP_VERDICT_DROP;
	case XDP_VERDICT_ABORTED:
	case XDP_VERDICT_DROP:
		break;
	default:
		// An unknown verdict is reported and then treated as a drop.
		bpf_warn_invalid_xdp_action(skb->dev, xdp_prog, act);
		break;
	}
drop:
	kfree_skb(skb);
	return XDP_VERDICT_DROP;
}

/* ---- Attachment ---- */

enum xdp_attach_mode xdp_mode_of(struct net_device *dev, u32 flags)
{
	// The first flag found wins. xdp_attach refuses several mode flags at once, but
	// dev_change_xdp_fd calls this before that check. With no flag, a driver that has ndo_bpf gets
	// driver mode and any other device generic mode.
	if (flags & XDP_ATTACH_HARDWARE)
		return XDP_MODE_HARDWARE;
	if (flags & XDP_ATTACH_DRIVER)
		return XDP_MODE_DRIVER;
	if (flags & XDP_ATTACH_GENERIC)
		return XDP_MODE_GENERIC;
	return dev->device_ops && dev->device_ops->ndo_bpf ? XDP_MODE_DRIVER : XDP_MODE_GENERIC;
}

static xdp_control_t xdp_control_of(struct net_device *dev, enum xdp_attach_mode mode)
{
	if (mode == XDP_MODE_GENERIC)
		return xdp_generic_install;
	// Null tells the caller that the driver cannot run programs; generic mode needs no driver
	// support.
	return dev->device_ops ? dev->device_ops->ndo_bpf : nullptr;
}

static struct bpf_prog *xdp_mode_prog(struct net_device *dev, enum xdp_attach_mode mode)
{
	// A mode is held either by a link or by a bare program; this gives the program in effect for
	// both cases.
	struct xdp_link *link = dev->xdp_state[mode].link;

	return link ? link->link.prog : dev->xdp_state[mode].prog;
}

u8 dev_xdp_prog_count(struct net_device *dev)
{
	// Counts modes in use, not packets or references: a hardware and a driver program together
	// give 2, which xdp_attach treats as ambiguous when no mode flag is given.
	u8 count = 0;

	for (const auto &m : dev->xdp_state)
		if (m.prog || m.link)
			count++;
	return count;
}

u32 xdp_attached_prog_id(struct net_device *dev, enum xdp_attach_mode mode)
{
	struct bpf_prog *prog = xdp_mode_prog(dev, mode);

	return prog ? prog->aux->id : 0;
}

static void xdp_set_mode(struct net_device *dev, enum xdp_attach_mode mode, struct xdp_link *link,
			 struct bpf_prog *prog)
{
	// The program slot stays null under a link, so the reference belongs to the link or to the
	// slot, not to both.
	dev->xdp_state[mode].link = link;
	dev->xdp_state[mode].prog = link ? nullptr : prog;
}

int xdp_install(struct net_device *dev, enum xdp_attach_mode mode, xdp_control_t op, struct netlink_ext_ack *extack,
		u32 flags, struct bpf_prog *prog)
{
	struct xdp_command cmd = {mode == XDP_MODE_HARDWARE ? XDP_CMD_SET_PROG_HW : XDP_CMD_SET_PROG, flags, {prog},
				  extack};

	// This reference is for the installer: xdp_generic_install, for one, stores the pointer
	// without taking its own and puts the program it replaces. It is taken back if the
	// installation fails.
	if (prog)
		bpf_prog_inc(prog);
	int err = op(dev, &cmd);
	if (err) {
		if (prog)
			bpf_prog_put(prog);
		return err;
	}
	// The outgoing program is read from the mode's state, so callers must install before they
	// change that state or the link's program.
	if (mode != XDP_MODE_HARDWARE)
		bpf_prog_change_xdp(xdp_mode_prog(dev, mode), prog);
	return 0;
}

int xdp_generic_install(struct net_device *dev, struct xdp_command *cmd)
{
	if (cmd->command != XDP_CMD_SET_PROG)
		return -EINVAL;
	struct bpf_prog *old = dev->xdp_generic_prog;
	struct bpf_prog *prog = cmd->prog;

	// Publishes the pointer with release ordering, so a reader that sees it also sees the program
	// it points to.
	rcu_assign_pointer(dev->xdp_generic_prog, prog);
	// Readers still running the old one are covered by its RCU-deferred free.
	if (old)
		bpf_prog_put(old);
	if (!old && prog) {
		static_key_fast_inc_not_disabled(&generic_xdp_needed_key);
		// Merged packets would reach the program as one, so both kinds of hardware merging are
		// turned off at the first attachment. Swapping one program for another skips this, and
		// removal does not turn them on again.
		dev_disable_lro(dev);
		hw_gro_disable(dev);
	} else if (old && !prog) {
		static_key_slow_dec(&generic_xdp_needed_key);
	}
	return 0;
}

static bool xdp_upper_has_prog(struct net_device *dev)
{
	struct list_head *iter = &dev->upper_adjacent;
	struct net_device *upper;
	bool found = false;

	// The RCU read lock keeps the list of upper devices walkable; the walk ends at the first one
	// with a program in any mode.
	rcu_read_lock();
	while (!found && (upper = netdev_upper_get_next_dev_rcu(dev, &iter)))
		found = dev_xdp_prog_count(upper) != 0;
	rcu_read_unlock();
	return found;
}

int xdp_attach(struct net_device *dev, struct netlink_ext_ack *extack, struct xdp_link *link,
	       struct bpf_prog *new_prog, struct bpf_prog *old_prog, u32 flags)
{
	unsigned int modes = flags & XDP_ATTACH_MODES;

	ASSERT_RTNL();
	if (link && (new_prog || old_prog))
		return -EINVAL;
	if (link && (flags & ~XDP_ATTACH_MODES)) {
		nl_set_err_msg(extack, "Invalid XDP flags for BPF link attachment");
		return -EINVAL;
	}
	// Clearing the lowest set bit leaves something only if several were set: binary 110 & 101
	// gives 100 and is refused, 100 & 011 gives 0.
	if (modes && (modes & (modes - 1))) {
		nl_set_err_msg(extack, "Only one XDP mode flag can be set");
		return -EINVAL;
	}
	if (!modes && dev_xdp_prog_count(dev) > 1) {
		nl_set_err_msg(extack, "More than one program loaded, unset mode is ambiguous");
		return -EINVAL;
	}
	if (old_prog && !(flags & XDP_ATTACH_REPLACE)) {
		nl_set_err_msg(extack, "XDP_FLAGS_REPLACE is not specified");
		return -EINVAL;
	}

	enum xdp_attach_mode mode = xdp_mode_of(dev, flags);
	// A link's program changes only through the link itself, by update or release.
	if (dev->xdp_state[mode].link) {
		nl_set_err_msg(extack, "Can't replace active BPF XDP link");
		return -EBUSY;
	}
	if (xdp_upper_has_prog(dev)) {
		nl_set_err_msg(extack, "Cannot attach when an upper device already has a program");
		return -EEXIST;
	}
	struct bpf_prog *cur = dev->xdp_state[mode].prog;
	if (link && cur) {
		nl_set_err_msg(extack, "Can't replace active XDP program with BPF link");
		return -EBUSY;
	}
	// Works as compare and swap: with the replace flag and no old program, the mode must be empty.
	if ((flags & XDP_ATTACH_REPLACE) && cur != old_prog) {
		nl_set_err_msg(extack, "Active program does not match expected");
		return -EEXIST;
	}
	// From here both kinds of attachment look alike. A null new_prog is a removal and skips the
	// checks on the program.
	if (link)
		new_prog = link->link.prog;
	if (new_prog) {
		if ((flags & XDP_ATTACH_IF_NONE) && cur) {
			nl_set_err_msg(extack, "XDP program already attached");
			return -EBUSY;
		}
		// Hardware mode may stand beside either of the others, but generic and driver mode exclude
		// each other.
		if (mode != XDP_MODE_HARDWARE) {
			enum xdp_attach_mode other = mode == XDP_MODE_GENERIC ? XDP_MODE_DRIVER : XDP_MODE_GENERIC;

			if (xdp_mode_prog(dev, other)) {
				nl_set_err_msg(extack, "Native and generic XDP can't be active at the same time");
				return -EEXIST;
			}
			if (new_prog->aux->offload_requested) {
				nl_set_err_msg(extack, "Using offloaded program without HW_MODE flag is not supported");
				return -EINVAL;
			}
		}
		if (new_prog->aux->dev_bound) {
			if (!bpf_offload_dev_match(new_prog, dev)) {
				nl_set_err_msg(extack, "Program bound to different device");
				return -EINVAL;
			}
			if (mode == XDP_MODE_GENERIC) {
				nl_set_err_msg(extack, "Can't attach device-bound programs in generic mode");
				return -EINVAL;
			}
		}
		if (new_prog->expected_attach_type == BPF_XDP_DEVMAP) {
			nl_set_err_msg(extack, "BPF_XDP_DEVMAP programs can not be attached to a device");
			return -EINVAL;
		}
		if (new_prog->expected_attach_type == BPF_XDP_CPUMAP) {
			nl_set_err_msg(extack, "BPF_XDP_CPUMAP programs can not be attached to a device");
			return -EINVAL;
		}
	}
	if (new_prog != cur) {
		xdp_control_t op = xdp_control_of(dev, mode);

		if (!op) {
			nl_set_err_msg(extack, "Underlying driver does not support XDP in native mode");
			return -EOPNOTSUPP;
		}
		// A failure returns before the recorded state changes, so the old program stays in place
		// with its reference.
		int err = xdp_install(dev, mode, op, extack, flags, new_prog);
		if (err)
			return err;
	}
	xdp_set_mode(dev, mode, link, new_prog);
	// Drops the reference the slot held. When the same program is attached again, the caller's
	// reference has just become the slot's, so the count still balances.
	if (cur)
		bpf_prog_put(cur);
	return 0;
}

int dev_change_xdp_fd(struct net_device *dev, struct netlink_ext_ack *extack, int fd, int expected_fd, u32 flags)
{
	enum xdp_attach_mode mode = xdp_mode_of(dev, flags);
	struct bpf_prog *new_prog = nullptr, *old_prog = nullptr;

	ASSERT_RTNL();
	// A negative fd asks for removal, and a negative expected_fd states no expectation.
	if (fd >= 0) {
		new_prog = bpf_prog_get_type_dev((u32)fd, BPF_PROG_TYPE_XDP, mode != XDP_MODE_GENERIC);
		if (IS_ERR(new_prog))
			return (int)PTR_ERR(new_prog);
	}
	if (expected_fd >= 0) {
		old_prog = bpf_prog_get_type_dev((u32)expected_fd, BPF_PROG_TYPE_XDP, mode != XDP_MODE_GENERIC);
		if (IS_ERR(old_prog)) {
			if (new_prog)
				bpf_prog_put(new_prog);
			return (int)PTR_ERR(old_prog);
		}
	}
	int err = xdp_attach(dev, extack, nullptr, new_prog, old_prog, flags);
	// On success the new program's reference has moved into the device's state. The old program
	// was looked up only for comparison, so its reference is dropped either way.
	if (err && new_prog)
		bpf_prog_put(new_prog);
	if (old_prog)
		bpf_prog_put(old_prog);
	return err;
}

void dev_xdp_uninstall(struct net_device *dev)
{
	ASSERT_RTNL();
	for (int m = XDP_MODE_GENERIC; m < XDP_MODE_COUNT; m++) {
		enum xdp_attach_mode mode = (enum xdp_attach_mode)m;
		struct bpf_prog *prog = xdp_mode_prog(dev, mode);

		if (!prog)
			continue;
		xdp_control_t op = xdp_control_of(dev, mode);
		if (op)
			WARN_ON(xdp_install(dev, mode, op, nullptr, 0, nullptr));
		// A link keeps its own program reference and only loses its device, which makes its later
		// release skip the device. A bare program's reference is dropped here.
		struct xdp_link *link = dev->xdp_state[mode].link;
		if (link)
			link->dev = nullptr;
		else
			bpf_prog_put(prog);
		xdp_set_mode(dev, mode, nullptr, nullptr);
	}
}

/* ---- Links ---- */

static void xdp_link_release(struct bpf_link *link)
{
	struct xdp_link *xdp_link = container_of(link, struct xdp_link, link);

	rtnl_lock();
	// The device is already null after an earlier detach or after dev_xdp_uninstall, and then
	// nothing is left to remove.
	if (xdp_link->dev) {
		struct net_device *dev = xdp_link->dev;
		enum xdp_attach_mode mode = xdp_mode_of(dev, xdp_link->flags);

		if (!WARN_ON(dev->xdp_state[mode].link != xdp_link)) {
			// No program reference is put here because it is the link's own, and the link outlives
			// its attachment.
			WARN_ON(xdp_install(dev, mode, xdp_control_of(dev, mode), nullptr, 0, nullptr));
			xdp_set_mode(dev, mode, nullptr, nullptr);
		}
		xdp_link->dev = nullptr;
	}
	rtnl_unlock();
}

static int xdp_link_detach(struct bpf_link *link)
{
	// The link object survives without a device; a later update then fails with -ENOLINK.
	xdp_link_release(link);
	return 0;
}

static void xdp_link_free(struct bpf_link *link) { kfree(container_of(link, struct xdp_link, link)); }

static int xdp_link_update(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	struct xdp_link *xdp_link = container_of(link, struct xdp_link, link);
	int err = 0;

	rtnl_lock();
	if (!xdp_link->dev) {
		err = -ENOLINK;
		goto out;
	}
	// The caller may name the program it believes is attached; a mismatch leaves the link
	// unchanged.
	if (old_prog && link->prog != old_prog) {
		err = -EPERM;
		goto out;
	}
	if (new_prog->type != link->prog->type || new_prog->expected_attach_type != link->prog->expected_attach_type) {
		err = -EINVAL;
		goto out;
	}
	if (new_prog == link->prog) {
		// The caller's reference is not needed: the link already holds one.
		bpf_prog_put(new_prog);
		goto out;
	}
	{
		struct net_device *dev = xdp_link->dev;
		enum xdp_attach_mode mode = xdp_mode_of(dev, xdp_link->flags);

		// Must come before the exchange below: xdp_install finds the outgoing program through
		// link->prog.
		err = xdp_install(dev, mode, xdp_control_of(dev, mode), nullptr, xdp_link->flags, new_prog);
		if (err)
			goto out;
		// The caller's reference passes to the link and the old program's is dropped. On the error
		// paths the caller keeps its reference.
		struct bpf_prog *old = __atomic_exchange_n(&link->prog, new_prog, __ATOMIC_ACQ_REL);
		bpf_prog_put(old);
	}
out:
	rtnl_unlock();
	return err;
}

static u32 xdp_link_ifindex(const struct bpf_link *link)
{
	const struct xdp_link *xdp_link = container_of(link, struct xdp_link, link);
	u32 ifindex;

	// The lock keeps the device from being detached between the test and the read. Index 0 reports
	// a link without a device.
	rtnl_lock();
	ifindex = xdp_link->dev ? (u32)xdp_link->dev->ifindex : 0;
	rtnl_unlock();
	return ifindex;
}

static void xdp_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	seq_printf(seq, "ifindex:\t%u\n", xdp_link_ifindex(link));
}

static int xdp_link_fill_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	info->xdp.ifindex = xdp_link_ifindex(link);
	return 0;
}

static const struct bpf_link_ops xdp_link_lops = {
	.release = xdp_link_release,
	.dealloc = xdp_link_free,
	.dealloc_deferred = nullptr,
	.detach = xdp_link_detach,
	.update_prog = xdp_link_update,
	.show_fdinfo = xdp_link_show_fdinfo,
	.fill_link_info = xdp_link_fill_info,
};

int bpf_xdp_link_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct net_namespace *net = current->nsproxy->net_ns;
	struct bpf_link_primer primer;
	struct netlink_ext_ack extack = {};
	int err;

	rtnl_lock();
	struct net_device *dev = dev_get_by_index(net, (int)attr->link_create.target_ifindex);
	if (!dev) {
		rtnl_unlock();
		return -EINVAL;
	}
	struct xdp_link *link = (struct xdp_link *)kzalloc(sizeof(*link), GFP_USER);
	if (!link) {
		err = -ENOMEM;
		goto unlock;
	}
	bpf_link_init(&link->link, BPF_LINK_TYPE_XDP, &xdp_link_lops, prog);
	link->dev = dev;
	link->flags = attr->link_create.flags;
	err = bpf_link_prime(&link->link, &primer);
	// An unprimed link can simply be freed; once priming has succeeded, failure has to go through
	// bpf_link_cleanup.
	if (err) {
		kfree(link);
		goto unlock;
	}
	err = xdp_attach(dev, &extack, link, nullptr, nullptr, link->flags);
	rtnl_unlock();
	// The link keeps a plain pointer without a reference; dev_xdp_uninstall clears it when the
	// device goes.
	netdev_ref_put(dev);
	if (err) {
		// Without a device, a release of this link leaves alone whatever else is attached there.
		link->dev = nullptr;
		bpf_link_cleanup(&primer);
		return err;
	}
	return bpf_link_settle(&primer);
unlock:
	rtnl_unlock();
	netdev_ref_put(dev);
	return err;
}
