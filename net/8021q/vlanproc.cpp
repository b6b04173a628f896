// /proc/net/vlan: the "config" list of a namespace's VLAN devices and one
// file per VLAN device with its counters and priority maps.
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <zelvo/fs.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

// Shows a namespace's VLAN devices under its proc directory. vlan_proc_init creates the directory
// and the list file and must run before vlan_proc_add_dev, which puts a device's file in that
// directory. Reading the list goes through vlan_seq_ops: start, next and stop share one RCU read
// section and a position, and show prints the header for position 0 and one device for a later
// position. A device's own file is printed in one go by vlandev_seq_show.
static const char name_conf[] = "config";

// Indexed by vn->name_type, so the order has to match the values of that enumeration.
static const char *const vlan_name_type_str[VLAN_NAME_TYPE_HIGHEST] = {
	"VLAN_NAME_TYPE_PLUS_VID",
	"VLAN_NAME_TYPE_RAW_PLUS_VID",
	"VLAN_NAME_TYPE_PLUS_VID_NO_PAD",
	"VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD",
};

static struct net_namespace *vlan_seq_net(struct seq_file *seq)
{
	return ((struct seq_netns_state *)seq->private_)->net;
}

// The VLAN device at position pos (1 is the first), walking the namespace's devices.
static struct net_device *vlan_seq_dev_at(struct net_namespace *net, loff_t pos)
{
	struct net_device *dev;
	loff_t i = 1;

	// Needs the RCU read lock. With lo, eth0, vlan5 and vlan7 on the list, position 2 skips the
	// first two, passes vlan5 as 1 and returns vlan7. A position past the last VLAN device gives
	// null, which ends the sequence.
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		if (!is_vlan_dev(dev))
			continue;
		if (i++ == pos)
			return dev;
	}
	return nullptr;
}

// Takes the lock that vlan_seq_stop releases, which keeps the returned device valid while show
// prints it. It is taken on each path because seq_file calls stop even after start returned null.
static void *vlan_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return vlan_seq_dev_at(vlan_seq_net(seq), *pos);
}

// Searches from the head of the list again instead of going on from v, so the cost grows with the
// position. The position moves on even when no device is left.
static void *vlan_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(void)v;
	++*pos;
	return vlan_seq_dev_at(vlan_seq_net(seq), *pos);
}

static void vlan_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq, (void)v;
	rcu_read_unlock();
}

static int vlan_seq_show(struct seq_file *seq, void *v)
{
	struct net_namespace *net = vlan_seq_net(seq);
	struct vlan_net *vn = vlan_net_of(net);

	if (v == SEQ_START_TOKEN) {
		// A name type outside the table is printed as UNKNOWN instead of being used as an index.
		const char *nmtype = vn->name_type < ARRAY_SIZE(vlan_name_type_str) ? vlan_name_type_str[vn->name_type]
										      : nullptr;

		seq_puts(seq, "VLAN Dev name\t | VLAN ID\n");
		seq_printf(seq, "Name-Type: %s\n", nmtype ? nmtype : "UNKNOWN");
	} else {
		const struct net_device *vlandev = (const struct net_device *)v;
		const struct vlan_dev_priv *vlan = vlan_dev_priv(vlandev);

		seq_printf(seq, "%-15s| %d  | %s\n", vlandev->name, vlan->vlan_id, vlan->real_dev->name);
	}
	return 0;
}

static const struct seq_operations vlan_seq_ops = {
	.start = vlan_seq_start,
	.stop = vlan_seq_stop,
	.next = vlan_seq_next,
	.show = vlan_seq_show,
};

static int vlandev_seq_show(struct seq_file *seq, void *offset)
{
	// The device is the entry data that vlan_proc_add_dev attached.
	struct net_device *vlandev = (struct net_device *)pde_data(file_inode(seq->file));
	static const char fmt64[] = "%30s %12llu\n";
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *stats;
	const struct vlan_dev_priv *vlan;

	(void)offset;
	if (!is_vlan_dev(vlandev))
		return 0;
	vlan = vlan_dev_priv(vlandev);
	stats = dev_get_stats(vlandev, &temp);
	seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %llx\n", vlandev->name, vlan->vlan_id,
		   (int)(vlan->flags & 1), (unsigned long long)vlandev->priv_flags);
	seq_printf(seq, fmt64, "total frames received", (unsigned long long)stats->rx_packets);
	seq_printf(seq, fmt64, "total bytes received", (unsigned long long)stats->rx_bytes);
	seq_printf(seq, fmt64, "Broadcast/Multicast Rcvd", (unsigned long long)stats->multicast);
	seq_puts(seq, "\n");
	seq_printf(seq, fmt64, "total frames transmitted", (unsigned long long)stats->tx_packets);
	seq_printf(seq, fmt64, "total bytes transmitted", (unsigned long long)stats->tx_bytes);
	seq_printf(seq, "Device: %s", vlan->real_dev->name);
	seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n",
		   vlan->ingress_priority_map[0], vlan->ingress_priority_map[1], vlan->ingress_priority_map[2],
		   vlan->ingress_priority_map[3], vlan->ingress_priority_map[4], vlan->ingress_priority_map[5],
		   vlan->ingress_priority_map[6], vlan->ingress_priority_map[7]);
	seq_printf(seq, " EGRESS priority mappings: ");
	// The bound has to stay within egress_priority_map. Unlike vlan_fill_info, this also prints
	// mappings whose vlan_qos is zero; priority 6 with vlan_qos 0xA000 appears as 6:5.
	for (unsigned int i = 0; i < 16; i++) {
		for (const struct vlan_priority_tci_mapping *mp = vlan->egress_priority_map[i]; mp; mp = mp->next)
			seq_printf(seq, "%u:%d ", mp->priority, (mp->vlan_qos >> VLAN_PRIO_SHIFT) & 0x7);
	}
	seq_puts(seq, "\n");
	return 0;
}

// Removes the list before the directory that holds it. The null checks let it clean up after a
// vlan_proc_init that failed halfway, and clearing both pointers makes a second call do nothing.
void vlan_proc_cleanup(struct net_namespace *net)
{
	struct vlan_net *vn = vlan_net_of(net);

	if (vn->proc_vlan_conf)
		remove_proc_entry(name_conf, vn->proc_vlan_dir);
	if (vn->proc_vlan_dir)
		remove_proc_entry("vlan", net->proc_dir);
	vn->proc_vlan_conf = nullptr;
	vn->proc_vlan_dir = nullptr;
}

int vlan_proc_init(struct net_namespace *net)
{
	struct vlan_net *vn = vlan_net_of(net);

	// The files below find their namespace in their directory.
	vn->proc_vlan_dir = proc_mkdir_data("vlan", 0, net->proc_dir, net);
	if (!vn->proc_vlan_dir)
		goto err;
	vn->proc_vlan_conf = proc_create_net_data(name_conf, 0600, vn->proc_vlan_dir, &vlan_seq_ops,
						  sizeof(struct seq_netns_state), nullptr);
	if (!vn->proc_vlan_conf)
		goto err;
	return 0;

err:
	pr_err("8021q: can't create entry in proc filesystem!\n");
	vlan_proc_cleanup(net);
	return -ENOBUFS;
}

int vlan_proc_add_dev(struct net_device *vlandev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(vlandev);
	struct vlan_net *vn = vlan_net_of(dev_net(vlandev));

	// The device's file would take the place of the list.
	if (!strcmp(vlandev->name, name_conf))
		return -EINVAL;
	// The entry keeps a plain pointer to vlandev, so vlan_proc_rem_dev has to run before the
	// device is freed.
	vlan->dent = proc_create_net_single(vlandev->name, 0600, vn->proc_vlan_dir, vlandev_seq_show, vlandev);
	if (!vlan->dent)
		return -ENOBUFS;
	return 0;
}

void vlan_proc_rem_dev(struct net_device *vlandev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(vlandev);

	proc_remove(vlan->dent);
	vlan->dent = nullptr;
}
