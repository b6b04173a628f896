// Bridge link messages. Until the bridge family's link messages exist,
// port changes announce nothing and the link kind "bridge" only creates
// and deletes bridges.
#include <zelvo/br_private.h>
#include <zelvo/rtnetlink.h>

void br_link_notify(int, struct net_bridge *, struct net_bridge_port *) {}

static int br_link_newlink(struct net_namespace *, struct net_device *dev, struct nlattr **, struct nlattr **,
			   struct netlink_ext_ack *)
{
	return register_netdevice(dev);
}

static void br_link_dellink(struct net_device *dev, struct list_head *head) { br_bridge_delete(dev, head); }

static struct rtnl_link_ops br_link_ops = {
	.kind = "bridge",
	.priv_size = sizeof(struct net_bridge),
	.setup = br_device_setup,
	.newlink = br_link_newlink,
	.dellink = br_link_dellink,
};

int br_netlink_init(void) { return rtnl_link_register(&br_link_ops); }

void br_netlink_fini(void) { rtnl_link_unregister(&br_link_ops); }

/* ---- VLAN-range request helpers ---- */
// One VLAN of a set-link, delete-link or VLAN request, and the ranges of
// them with the announcements of the VLANs that changed.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/netlink.h>
#include <uapi/rtnetlink.h>

int br_vlan_request_apply(struct net_bridge *br, struct net_bridge_port *p, int cmd, struct bridge_vid_info *vinfo,
			  bool *changed, struct netlink_ext_ack *extack)
{
	// Range and options-only bits describe the request, never the entry.
	u16 flags = vinfo->flags & ~(VLINFO_RANGE_BEGIN | VLINFO_RANGE_END | VLINFO_ONLY_OPTS);
	bool curr_change = false;
	int err = 0;

	switch (cmd) {
	case RTM_SETLINK:
		if (p) {
			err = br_vlan_port_add(p, vinfo->vid, flags, &curr_change, extack);
		} else {
			vinfo->flags |= VLINFO_BRENTRY;
			err = br_vlan_bridge_add(br, vinfo->vid, flags | VLINFO_BRENTRY, &curr_change, extack);
		}
		if (curr_change)
			*changed = true;
		break;
	case RTM_LINK_DEL:
		if (p) {
			if (!br_vlan_port_del(p, vinfo->vid))
				*changed = true;
			if ((vinfo->flags & VLINFO_MASTER) && !br_vlan_bridge_del(p->br, vinfo->vid))
				*changed = true;
		} else if (!br_vlan_bridge_del(br, vinfo->vid)) {
			*changed = true;
		}
		break;
	}
	return err;
}

int br_vlan_request_range(struct net_bridge *br, struct net_bridge_port *p, int cmd, struct bridge_vid_info *vinfo,
			  struct bridge_vid_info **open_start, bool *changed, struct netlink_ext_ack *extack)
{
	int rtm_cmd = cmd == RTM_SETLINK ? RTM_NEWVLAN : cmd == RTM_LINK_DEL ? RTM_DELVLAN : 0;
	bool curr_change = false;
	int err;

	if (!br_vlan_valid_id(vinfo->vid)) {
		nl_set_err_msg(extack, "bridge: Vlan id is invalid");
		return -EINVAL;
	}
	if (vinfo->flags & VLINFO_RANGE_BEGIN) {
		if (vinfo->flags & VLINFO_PVID) {
			nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
			return -EINVAL;
		}
		if (*open_start) {
			nl_set_err_msg(extack, "bridge: Found a new vlan range start while processing one");
			return -EINVAL;
		}
		*open_start = vinfo;
		return 0;
	}
	if (*open_start) {
		struct bridge_vid_info tmp = **open_start;
		u16 run_start = 0;
		u32 v;

		if (vinfo->flags & VLINFO_PVID) {
			nl_set_err_msg(extack, "bridge: Pvid isn't allowed in a range");
			return -EINVAL;
		}
		if (!(vinfo->flags & VLINFO_RANGE_END)) {
			nl_set_err_msg(extack, "bridge: Vlan range end flag is missing");
			return -EINVAL;
		}
		if (vinfo->vid <= tmp.vid) {
			nl_set_err_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
			return -EINVAL;
		}
		err = 0;
		for (v = tmp.vid; v <= vinfo->vid; v++) {
			struct bridge_vid_info one = tmp;
			one.vid = (u16)v;
			curr_change = false;
			err = br_vlan_request_apply(br, p, cmd, &one, &curr_change, extack);
			if (err)
				break;
			if (curr_change) {
				*changed = true;
				if (!run_start)
					run_start = (u16)v;
			} else if (run_start) {
				if (rtm_cmd)
					br_vlan_notify_change(br, p, run_start, (u16)(v - 1), rtm_cmd);
				run_start = 0;
			}
			cond_resched();
		}
		if (run_start && rtm_cmd)
			br_vlan_notify_change(br, p, run_start, (u16)(v - 1), rtm_cmd);
		*open_start = nullptr;
		return err;
	}
	err = br_vlan_request_apply(br, p, cmd, vinfo, &curr_change, extack);
	if (curr_change) {
		*changed = true;
		if (rtm_cmd)
			br_vlan_notify_change(br, p, vinfo->vid, 0, rtm_cmd);
	}
	return err;
}
