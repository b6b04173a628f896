// VLAN devices: registration into the real device's group, the old VLAN
// ioctl, the per-namespace state, the device notifier that keeps every
// VLAN device in step with its real device, and the start-up.
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/etherdevice.h>
#include <zelvo/module.h>
#include <zelvo/init.h>
#include <zelvo/net.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>

static unsigned int vlan_net_id;

// The hardware type of Ethernet devices, the only ones VLANs stack on.
enum { VLAN_REAL_DEV_TYPE_ETHER = 1 };

struct vlan_net *vlan_net_of(const struct net_namespace *net)
{
	return (struct vlan_net *)net_generic_ptr(net, vlan_net_id);
}

static void vlan_group_set_device(struct vlan_group *vg, __be16 proto, u16 vid, struct net_device *dev)
{
	int pidx = vlan_proto_idx(proto);

	if (pidx < 0)
		return;
	struct net_device **array = vg->vlan_devices_arrays[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN];
	WRITE_ONCE(array[vid % VLAN_GROUP_ARRAY_PART_LEN], dev);
}

static int vlan_group_prealloc_vid(struct vlan_group *vg, __be16 proto, u16 vid)
{
	int pidx = vlan_proto_idx(proto);

	if (pidx < 0)
		return -EINVAL;
	struct net_device ***slot = &vg->vlan_devices_arrays[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN];
	if (*slot)
		return 0;
	struct net_device **array =
		(struct net_device **)kzalloc(sizeof(struct net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL);
	if (!array)
		return -ENOBUFS;
	// The receive path may look at the block at once: it must read zeroes.
	smp_wmb();
	WRITE_ONCE(*slot, array);
	return 0;
}

static void vlan_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev,
					    const struct vlan_dev_priv *vlan)
{
	if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
		netif_stacked_transfer_operstate(rootdev, dev);
}

void unregister_vlan_dev(struct net_device *dev, struct list_head *head)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct net_device *real_dev = vlan->real_dev;
	struct vlan_info *vlan_info;
	struct vlan_group *grp;
	u16 vlan_id = vlan->vlan_id;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_raw(real_dev->vlan_data);
	if (WARN_ON(!vlan_info))
		return;
	grp = &vlan_info->grp;
	grp->nr_vlan_devs--;
	vlan_group_set_device(grp, vlan->vlan_proto, vlan_id, nullptr);
	netdev_upper_dev_unlink(real_dev, dev);
	// The device is freed after a grace period, so receive-path readers never see it freed.
	unregister_netdevice_queue(dev, head);
	// The last reference may free vlan_info: nothing of it is used after this.
	vlan_vid_del(real_dev, vlan->vlan_proto, vlan_id);
}

int vlan_check_real_dev(struct net_device *real_dev, __be16 protocol, u16 vlan_id, struct netlink_ext_ack *extack)
{
	const char *name = real_dev->name;

	if ((real_dev->features & NETDEV_FEAT(VLAN_CHALLENGED)) || real_dev->type != VLAN_REAL_DEV_TYPE_ETHER) {
		pr_info("8021q: VLANs not supported on %s\n", name);
		nl_set_err_msg(extack, "8021q: VLANs not supported on device");
		return -EOPNOTSUPP;
	}
	if (vlan_find_dev(real_dev, protocol, vlan_id)) {
		nl_set_err_msg(extack, "8021q: VLAN device already exists");
		return -EEXIST;
	}
	return 0;
}

int register_vlan_dev(struct net_device *dev, struct netlink_ext_ack *extack)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
	struct net_device *real_dev = vlan->real_dev;
	u16 vlan_id = vlan->vlan_id;
	struct vlan_info *vlan_info;
	struct vlan_group *grp;
	int err;

	err = vlan_vid_add(real_dev, vlan->vlan_proto, vlan_id);
	if (err)
		return err;
	vlan_info = rcu_dereference_raw(real_dev->vlan_data);
	grp = &vlan_info->grp;
	err = vlan_group_prealloc_vid(grp, vlan->vlan_proto, vlan_id);
	if (err < 0)
		goto out_vid_del;
	err = register_netdevice(dev);
	if (err < 0)
		goto out_vid_del;
	err = netdev_upper_dev_link(real_dev, dev, extack);
	if (err)
		goto out_unregister_netdev;
	vlan_stacked_transfer_operstate(real_dev, dev, vlan);
	linkwatch_fire_event(dev);
	vlan_group_set_device(grp, vlan->vlan_proto, vlan_id, dev);
	grp->nr_vlan_devs++;
	return 0;

out_unregister_netdev:
	unregister_netdevice(dev);
out_vid_del:
	vlan_vid_del(real_dev, vlan->vlan_proto, vlan_id);
	return err;
}

// The name an ioctl-created device gets, by the namespace's naming scheme.
static void vlan_ioctl_name(char *name, const struct vlan_net *vn, const struct net_device *real_dev, u16 vlan_id)
{
	switch (vn->name_type) {
	case VLAN_NAME_TYPE_RAW_PLUS_VID:
		snprintf(name, IFNAMSIZ, "%s.%.4i", real_dev->name, vlan_id);
		break;
	case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
		snprintf(name, IFNAMSIZ, "vlan%i", vlan_id);
		break;
	case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
		snprintf(name, IFNAMSIZ, "%s.%i", real_dev->name, vlan_id);
		break;
	default:
		snprintf(name, IFNAMSIZ, "vlan%.4i", vlan_id);
		break;
	}
}

static int register_vlan_device(struct net_device *real_dev, u16 vlan_id)
{
	struct net_namespace *net = dev_net(real_dev);
	struct vlan_net *vn = vlan_net_of(net);
	struct net_device *new_dev;
	struct vlan_dev_priv *vlan;
	char name[IFNAMSIZ];
	int err;

	if (vlan_id > VLAN_MAX_VID)
		return -ERANGE;
	err = vlan_check_real_dev(real_dev, cpu_to_be16(ETHERTYPE_8021Q), vlan_id, nullptr);
	if (err < 0)
		return err;
	vlan_ioctl_name(name, vn, real_dev, vlan_id);
	new_dev = alloc_netdev(sizeof(struct vlan_dev_priv), name, NAME_UNKNOWN, vlan_setup);
	if (!new_dev)
		return -ENOBUFS;
	new_dev->nd_net = net;
	new_dev->mtu = real_dev->mtu;
	vlan = vlan_dev_priv(new_dev);
	vlan->vlan_proto = cpu_to_be16(ETHERTYPE_8021Q);
	vlan->vlan_id = vlan_id;
	vlan->real_dev = real_dev;
	vlan->dent = nullptr;
	vlan->flags = VLAN_FLAG_REORDER_HDR;
	new_dev->rtnl_link_ops = &vlan_link_ops;
	err = register_vlan_dev(new_dev, nullptr);
	if (err < 0) {
		free_netdev(new_dev);
		return err;
	}
	return 0;
}

static void vlan_sync_address(struct net_device *dev, struct net_device *vlandev)
{
	struct vlan_dev_priv *vlan = vlan_dev_priv(vlandev);

	if (vlan_dev_inherit_address(vlandev, dev))
		goto out;
	// The VLAN device's own address needs a filter entry only while it differs.
	if (!ether_addr_equal(vlandev->dev_addr, vlan->real_dev_addr) &&
	    ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
		dev_uc_del(dev, vlandev->dev_addr);
	if (ether_addr_equal(vlandev->dev_addr, vlan->real_dev_addr) &&
	    !ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
		dev_uc_add(dev, vlandev->dev_addr);
out:
	memcpy(vlan->real_dev_addr, dev->dev_addr, ETH_ADDR_LEN);
}

static void vlan_transfer_features(struct net_device *dev, struct net_device *vlandev)
{
	netif_inherit_tso_max(vlandev, dev);
	vlan_dev_set_header(vlandev, dev);
	vlandev->priv_flags &= ~PRIV_XMIT_DST_RELEASE;
	vlandev->priv_flags |= dev->priv_flags & PRIV_XMIT_DST_RELEASE;
	const netdev_features_t tunnels = NETDEV_FEAT(TX_GSO_GRE) | NETDEV_FEAT(TX_GSO_GRE_CSUM) |
					  NETDEV_FEAT(TX_GSO_IPXIP4) | NETDEV_FEAT(TX_GSO_IPXIP6) |
					  NETDEV_FEAT(TX_GSO_UDP_TNL) | NETDEV_FEAT(TX_GSO_UDP_TNL_CSUM);
	const netdev_features_t csums = NETDEV_FEAT_TX_CSUM_IPV4 | NETDEV_FEAT_TX_CSUM_GENERIC | NETDEV_FEAT_TX_CSUM_IPV6;
	if ((dev->encap_features & tunnels) && (dev->encap_features & csums))
		vlandev->encap_features =
			(dev->encap_features & (NETDEV_FEAT_GSO_SOFTWARE | tunnels)) | NETDEV_FEAT_TX_CSUM_GENERIC;
	else
		vlandev->encap_features = 0;
	netdev_update_features(vlandev);
}

static int __vlan_device_event(struct net_device *dev, unsigned long event)
{
	int err = 0;

	switch (event) {
	case NETDEV_CHANGENAME:
		vlan_proc_rem_dev(dev);
		err = vlan_proc_add_dev(dev);
		break;
	case NETDEV_REGISTER:
		err = vlan_proc_add_dev(dev);
		break;
	case NETDEV_UNREGISTER:
		vlan_proc_rem_dev(dev);
		break;
	}
	return err;
}

// Every VLAN device of the group, protocol 0x8100 first, VIDs ascending.
#define vlan_group_for_each_dev(grp, i, dev) \
	for ((i) = 0; (i) < VLAN_PROTO_NUM * VLAN_N_VID; (i)++) \
		if (((dev) = __vlan_group_get_device((grp), (i) / VLAN_N_VID, (u16)((i) % VLAN_N_VID))))

int vlan_device_event(struct notifier_block *unused, unsigned long event, void *ptr)
{
	struct netlink_ext_ack *extack = ((struct dev_notifier_info *)ptr)->extack;
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct vlan_group *grp;
	struct vlan_info *vlan_info;
	unsigned int i, flgs;
	struct net_device *vlandev;
	struct vlan_dev_priv *vlan;
	bool last = false;
	LIST_HEAD(list);
	int err;

	(void)unused;
	if (is_vlan_dev(dev)) {
		int ret = __vlan_device_event(dev, event);

		if (ret)
			return notifier_from_errno(ret);
	}

	if (event == NETDEV_UP && (dev->features & NETDEV_FEAT(RX_VLAN_FILTER))) {
		pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
		if (!vlan_vid_add(dev, cpu_to_be16(ETHERTYPE_8021Q), 0))
			rcu_dereference_raw(dev->vlan_data)->auto_vid0 = true;
	}
	if (event == NETDEV_DOWN && dev->vlan_data && rcu_dereference_raw(dev->vlan_data)->auto_vid0) {
		rcu_dereference_raw(dev->vlan_data)->auto_vid0 = false;
		vlan_vid_del(dev, cpu_to_be16(ETHERTYPE_8021Q), 0);
	}

	vlan_info = rcu_dereference_raw(dev->vlan_data);
	if (!vlan_info)
		goto out;
	grp = &vlan_info->grp;

	switch (event) {
	case NETDEV_CHANGE:
		vlan_group_for_each_dev(grp, i, vlandev)
			vlan_stacked_transfer_operstate(dev, vlandev, vlan_dev_priv(vlandev));
		break;

	case NETDEV_CHANGEADDR:
		vlan_group_for_each_dev(grp, i, vlandev) {
			if (!(vlandev->flags & IFFLAG_UP))
				continue;
			if (ether_addr_equal(vlan_dev_priv(vlandev)->real_dev_addr, dev->dev_addr))
				continue;
			vlan_sync_address(dev, vlandev);
		}
		break;

	case NETDEV_CHANGEMTU:
		vlan_group_for_each_dev(grp, i, vlandev) {
			if (vlandev->mtu <= dev->mtu)
				continue;
			dev_set_mtu(vlandev, (int)dev->mtu);
		}
		break;

	case NETDEV_FEAT_CHANGE:
		vlan_group_for_each_dev(grp, i, vlandev)
			vlan_transfer_features(dev, vlandev);
		break;

	case NETDEV_DOWN: {
		vlan_group_for_each_dev(grp, i, vlandev) {
			if (!(vlandev->flags & IFFLAG_UP))
				continue;
			if (vlan_dev_priv(vlandev)->flags & VLAN_FLAG_LOOSE_BINDING)
				continue;
			list_add(&vlandev->close_link, &list);
		}
		dev_close_many(&list, false);
		struct net_device *tmp;
		list_for_each_entry_safe(vlandev, tmp, &list, close_link) {
			vlan_stacked_transfer_operstate(dev, vlandev, vlan_dev_priv(vlandev));
			list_del_init(&vlandev->close_link);
		}
		break;
	}

	case NETDEV_UP:
		vlan_group_for_each_dev(grp, i, vlandev) {
			vlan = vlan_dev_priv(vlandev);
			if (!(vlan->flags & VLAN_FLAG_LOOSE_BINDING)) {
				flgs = vlandev->flags;
				if (flgs & IFFLAG_UP)
					continue;
				dev_change_flags(vlandev, flgs | IFFLAG_UP, extack);
			}
			vlan_stacked_transfer_operstate(dev, vlandev, vlan);
		}
		break;

	case NETDEV_UNREGISTER:
		// Only a real device that is going away takes its VLAN devices along.
		if (dev->reg_state != REG_UNREGISTERING)
			break;
		vlan_group_for_each_dev(grp, i, vlandev) {
			// The removal of the last VID frees the group under us.
			if (vlan_info->nr_vids == 1)
				last = true;
			unregister_vlan_dev(vlandev, &list);
			if (last)
				break;
		}
		unregister_netdevice_many(&list);
		break;

	case NETDEV_PRE_TYPE_CHANGE:
		if (vlan_uses_dev(dev))
			return NOTIFY_BAD;
		break;

	case NETDEV_NOTIFY_PEERS:
	case NETDEV_BONDING_FAILOVER:
	case NETDEV_RESEND_IGMP:
		vlan_group_for_each_dev(grp, i, vlandev)
			call_netdevice_notifiers(event, vlandev);
		break;

	case NETDEV_CVLAN_FILTER_PUSH_INFO:
		err = vlan_filter_push_vids(vlan_info, cpu_to_be16(ETHERTYPE_8021Q));
		if (err)
			return notifier_from_errno(err);
		break;
	case NETDEV_CVLAN_FILTER_DROP_INFO:
		vlan_filter_drop_vids(vlan_info, cpu_to_be16(ETHERTYPE_8021Q));
		break;
	case NETDEV_SVLAN_FILTER_PUSH_INFO:
		err = vlan_filter_push_vids(vlan_info, cpu_to_be16(ETHERTYPE_8021AD));
		if (err)
			return notifier_from_errno(err);
		break;
	case NETDEV_SVLAN_FILTER_DROP_INFO:
		vlan_filter_drop_vids(vlan_info, cpu_to_be16(ETHERTYPE_8021AD));
		break;
	}
out:
	return NOTIFY_DONE;
}

static struct notifier_block vlan_notifier_block = {
	.notifier_call = vlan_device_event,
	.next = nullptr,
	.priority = 0,
};

int vlan_ioctl_handler(struct net_namespace *net, void __user *arg)
{
	struct vlan_ioctl_args args;
	struct vlan_dev_priv *vlan;
	struct net_device *dev = nullptr;
	int err;

	if (copy_from_user(&args, arg, sizeof(args)))
		return -EFAULT;
	args.device1[sizeof(args.device1) - 1] = 0;
	args.u.device2[sizeof(args.u.device2) - 1] = 0;

	rtnl_lock();
	switch (args.cmd) {
	case SET_VLAN_INGRESS_PRIORITY_CMD:
	case SET_VLAN_EGRESS_PRIORITY_CMD:
	case SET_VLAN_FLAG_CMD:
	case ADD_VLAN_CMD:
	case DEL_VLAN_CMD:
	case GET_VLAN_REALDEV_NAME_CMD:
	case GET_VLAN_VID_CMD:
		err = -ENODEV;
		dev = __dev_get_by_name(net, args.device1);
		if (!dev)
			goto out;
		err = -EINVAL;
		if (args.cmd != ADD_VLAN_CMD && !is_vlan_dev(dev))
			goto out;
	}

	switch (args.cmd) {
	case SET_VLAN_INGRESS_PRIORITY_CMD:
		err = -EPERM;
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			break;
		vlan_dev_set_ingress_priority(dev, args.u.skb_priority, (u16)args.vlan_qos);
		err = 0;
		break;
	case SET_VLAN_EGRESS_PRIORITY_CMD:
		err = -EPERM;
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			break;
		err = vlan_dev_set_egress_priority(dev, args.u.skb_priority, (u16)args.vlan_qos);
		break;
	case SET_VLAN_FLAG_CMD:
		err = -EPERM;
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			break;
		err = vlan_dev_change_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
		break;
	case SET_VLAN_NAME_TYPE_CMD:
		err = -EPERM;
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			break;
		if (args.u.name_type < VLAN_NAME_TYPE_HIGHEST) {
			vlan_net_of(net)->name_type = (u16)args.u.name_type;
			err = 0;
		} else {
			err = -EINVAL;
		}
		break;
	case ADD_VLAN_CMD:
		err = -EPERM;
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			break;
		err = register_vlan_device(dev, (u16)args.u.VID);
		break;
	case DEL_VLAN_CMD:
		err = -EPERM;
		if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			break;
		unregister_vlan_dev(dev, nullptr);
		err = 0;
		break;
	case GET_VLAN_REALDEV_NAME_CMD:
		err = 0;
		vlan_dev_get_realdev_name(dev, args.u.device2, sizeof(args.u.device2));
		if (copy_to_user(arg, &args, sizeof(args)))
			err = -EFAULT;
		break;
	case GET_VLAN_VID_CMD:
		err = 0;
		vlan = vlan_dev_priv(dev);
		args.u.VID = vlan->vlan_id;
		if (copy_to_user(arg, &args, sizeof(args)))
			err = -EFAULT;
		break;
	default:
		err = -EOPNOTSUPP;
		break;
	}
out:
	rtnl_unlock();
	return err;
}

static int vlan_init_net(struct net_namespace *net)
{
	struct vlan_net *vn = vlan_net_of(net);

	vn->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
	return vlan_proc_init(net);
}

static void vlan_exit_net(struct net_namespace *net) { vlan_proc_cleanup(net); }

static struct pernet_operations vlan_net_ops = {
	.ops_link = {},
	.init = vlan_init_net,
	.pre_exit = nullptr,
	.exit = vlan_exit_net,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = &vlan_net_id,
	.size = sizeof(struct vlan_net),
};

int __init vlan_proto_init(void)
{
	int err;

	pr_info("8021q: %s v%s\n", "802.1Q VLAN Support", "1.8");
	err = register_pernet_subsys(&vlan_net_ops);
	if (err < 0)
		goto err0;
	err = register_netdevice_notifier(&vlan_notifier_block);
	if (err < 0)
		goto err2;
	err = vlan_netlink_init();
	if (err < 0)
		goto err5;
	vlan_ioctl_set(vlan_ioctl_handler);
	return 0;

err5:
	unregister_netdevice_notifier(&vlan_notifier_block);
err2:
	unregister_pernet_subsys(&vlan_net_ops);
err0:
	return err;
}
device_initcall(vlan_proto_init);
