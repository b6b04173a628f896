// The device files of each namespace's /proc/net: "dev" (counters per
// device), "softnet_stat" (the processor's receive counters), "ptype" (the
// packet handlers) and "dev_mcast" (the multicast lists).
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <net/net_namespace.h>

/* Positions are the header (0), then bucket << 23 | place in the bucket's chain (from 1). */
#define DEV_POS_BUCKET_BITS 23
#define DEV_INDEX_BUCKETS 256
#define get_bucket(pos) ((pos) >> DEV_POS_BUCKET_BITS)
#define get_offset(pos) ((pos) & ((1ULL << DEV_POS_BUCKET_BITS) - 1))
#define set_bucket_offset(b, o) ((loff_t)(b) << DEV_POS_BUCKET_BITS | (o))

static struct net_namespace *seq_net(struct seq_file *seq)
{
	return ((struct seq_netns_state *)seq->private_)->net;
}

static struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
	struct hlist_head *h = &seq_net(seq)->dev_index_hash[get_bucket(*pos)];
	struct net_device *dev;
	loff_t offset = 1;

	hlist_for_each_entry_rcu(dev, h, index_link) {
		if (offset++ == (loff_t)get_offset(*pos))
			return dev;
	}
	return nullptr;
}

static struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
	while (get_bucket(*pos) < DEV_INDEX_BUCKETS) {
		struct net_device *dev = dev_from_same_bucket(seq, pos);
		if (dev)
			return dev;
		*pos = set_bucket_offset(get_bucket(*pos) + 1, 1);
	}
	return nullptr;
}

static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	if (get_bucket(*pos) >= DEV_INDEX_BUCKETS)
		return nullptr;
	return dev_from_bucket(seq, pos);
}

static void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	++*pos;
	return dev_from_bucket(seq, pos);
}

static void dev_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq, (void)v;
	rcu_read_unlock();
}

static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

	seq_printf(seq,
		   "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
		   dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
		   stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
		   stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
		   stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
		   stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
		   stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
			   stats->tx_heartbeat_errors,
		   stats->tx_compressed);
}

static int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
			      "drop fifo colls carrier compressed\n");
	else
		dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

static const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

/* ---- softnet_stat: one processor, one line ---- */

static void *softnet_seq_start(struct seq_file *seq, loff_t *pos)
{
	(void)seq;
	return *pos == 0 ? &softnet_data : nullptr;
}

static void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	++*pos;
	return softnet_seq_start(seq, pos);
}

static void softnet_seq_stop(struct seq_file *seq, void *v) { (void)seq, (void)v; }

static int softnet_seq_show(struct seq_file *seq, void *v)
{
	const struct softnet_data *sd = (const struct softnet_data *)v;
	u32 input_qlen = READ_ONCE(sd->rx_input_queue.qlen);
	u32 process_qlen = READ_ONCE(sd->rx_process_queue.qlen);

	seq_printf(seq,
		   "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n",
		   sd->processed_count, sd->dropped_count, sd->squeeze_count, 0, 0, 0, 0, 0, 0,
		   sd->steered_count, 0, input_qlen + process_qlen, (unsigned int)seq->index, input_qlen,
		   process_qlen);
	return 0;
}

static const struct seq_operations softnet_seq_ops = {
	.start = softnet_seq_start,
	.stop = softnet_seq_stop,
	.next = softnet_seq_next,
	.show = softnet_seq_show,
};

/* ---- ptype: device taps, global taps, then the protocol buckets ---- */

// Positions after the header count every handler, shown or not, in walk order.
static struct packet_type *ptype_get_idx(struct seq_file *seq, loff_t pos)
{
	struct net_namespace *net = seq_net(seq);
	struct packet_type *pt;
	struct net_device *dev;
	loff_t i = 0;

	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		list_for_each_entry_rcu(pt, &dev->tap_list, link) {
			if (i++ == pos)
				return pt;
		}
	}
	list_for_each_entry_rcu(pt, &ptype_all, link) {
		if (i++ == pos)
			return pt;
	}
	for (int h = 0; h <= PTYPE_HASH_MASK; h++) {
		list_for_each_entry_rcu(pt, &ptype_base[h], link) {
			if (i++ == pos)
				return pt;
		}
	}
	return nullptr;
}

static void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return *pos ? ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	++*pos;
	return ptype_get_idx(seq, *pos - 1);
}

static void ptype_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq, (void)v;
	rcu_read_unlock();
}

static int ptype_seq_show(struct seq_file *seq, void *v)
{
	struct net_namespace *net = seq_net(seq);
	struct packet_type *pt = (struct packet_type *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Type Device      Function\n");
		return 0;
	}
	if ((pt->owner_net && pt->owner_net != net) || (pt->dev && dev_net(pt->dev) != net))
		return 0;
	if (pt->type == htons(PACKET_TYPE_ALL))
		seq_puts(seq, "ALL ");
	else
		seq_printf(seq, "%04x", ntohs(pt->type));
	seq_printf(seq, " %-8s %ps\n", pt->dev ? pt->dev->name : "", (void *)pt->handler);
	return 0;
}

static const struct seq_operations ptype_seq_ops = {
	.start = ptype_seq_start,
	.stop = ptype_seq_stop,
	.next = ptype_seq_next,
	.show = ptype_seq_show,
};

/* ---- dev_mcast ---- */

static int dev_mc_seq_show(struct seq_file *seq, void *v)
{
	struct net_device *dev = (struct net_device *)v;
	struct netdev_hw_addr *ha;

	if (v == SEQ_START_TOKEN)
		return 0;
	spin_lock_bh(&dev->addr_list_lock);
	list_for_each_entry(ha, &dev->multicast_addrs.list, list) {
		seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount,
			   ha->global_ref ? 1 : 0, (int)dev->addr_len, ha->addr);
	}
	spin_unlock_bh(&dev->addr_list_lock);
	return 0;
}

static const struct seq_operations dev_mc_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_mc_seq_show,
};

/* ---- Per namespace ---- */

static int dev_proc_net_init(struct net_namespace *net)
{
	if (!proc_create_net_data("dev", 0444, net->proc_dir, &dev_seq_ops, sizeof(struct seq_netns_state), nullptr))
		goto out;
	if (!proc_create_seq("softnet_stat", 0444, net->proc_dir, &softnet_seq_ops))
		goto out_dev;
	if (!proc_create_net_data("ptype", 0444, net->proc_dir, &ptype_seq_ops, sizeof(struct seq_netns_state),
				  nullptr))
		goto out_softnet;
	return 0;
out_softnet:
	remove_proc_entry("softnet_stat", net->proc_dir);
out_dev:
	remove_proc_entry("dev", net->proc_dir);
out:
	return -ENOMEM;
}

static void dev_proc_net_exit(struct net_namespace *net)
{
	remove_proc_entry("ptype", net->proc_dir);
	remove_proc_entry("softnet_stat", net->proc_dir);
	remove_proc_entry("dev", net->proc_dir);
}

static struct pernet_operations dev_proc_ops = {
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

static int dev_mc_net_init(struct net_namespace *net)
{
	if (!proc_create_net_data("dev_mcast", 0444, net->proc_dir, &dev_mc_seq_ops, sizeof(struct seq_netns_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

static void dev_mc_net_exit(struct net_namespace *net) { remove_proc_entry("dev_mcast", net->proc_dir); }

static struct pernet_operations dev_mc_proc_ops = {
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
};

int dev_proc_init(void)
{
	int ret = register_pernet_subsys(&dev_proc_ops);

	if (!ret)
		ret = register_pernet_subsys(&dev_mc_proc_ops);
	return ret;
}
subsys_initcall(dev_proc_init);
