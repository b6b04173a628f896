// Nexthop objects, in the least form routes need until their own
// configuration interface is built: objects are found by id among those
// registered in a namespace, a group picks a member by the flow hash,
// and a route's scope is checked against the object.
#include <net/nexthop.h>
#include <net/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/errno.h>
#include <zelvo/atomic.h>

static struct rb_root nexthop_ids = RB_ROOT;

struct nexthop *nexthop_find_by_id(struct net_namespace *net, u32 id)
{
	struct rb_node *n = nexthop_ids.node;

	while (n) {
		struct nexthop *nh = rb_entry(n, struct nexthop, rb_node);

		if (id < nh->id || (id == nh->id && (unsigned long)net < (unsigned long)nh->net))
			n = n->left;
		else if (id > nh->id || net != nh->net)
			n = n->right;
		else
			return nh;
	}
	return nullptr;
}

int nexthop_register(struct net_namespace *net, struct nexthop *nh)
{
	struct rb_node **pp = &nexthop_ids.node, *parent = nullptr;

	nh->net = net;
	while (*pp) {
		struct nexthop *cur = rb_entry(*pp, struct nexthop, rb_node);

		parent = *pp;
		if (nh->id < cur->id || (nh->id == cur->id && (unsigned long)net < (unsigned long)cur->net))
			pp = &(*pp)->left;
		else if (nh->id > cur->id || net != cur->net)
			pp = &(*pp)->right;
		else
			return -EEXIST;
	}
	rb_link_node(&nh->rb_node, parent, pp);
	rb_insert_color(&nh->rb_node, &nexthop_ids);
	return 0;
}

void nexthop_unregister(struct nexthop *nh) { rb_erase(&nh->rb_node, &nexthop_ids); }

// The object's owner frees it; the last route reference only drops the count.
void nexthop_put(struct nexthop *nh) { refcount_dec(&nh->refcnt); }

struct nexthop *nexthop_select_path(struct nexthop *nh, int hash)
{
	struct nexthop_group *grp;

	if (!nh->is_group)
		return nh;
	grp = nh->nh_grp;
	for (int i = 0; i < grp->num_nh; i++) {
		struct nh_grp_entry *nhge = &grp->nh_entries[i];

		if (hash > atomic_read(&nhge->upper_bound))
			continue;
		return nhge->nh;
	}
	return grp->num_nh ? grp->nh_entries[0].nh : nullptr;
}

int nexthop_check_ipv4_route(struct nexthop *nh, u8 scope, struct netlink_ext_ack *extack)
{
	struct nexthop_info *nhi;

	if (nh->is_group) {
		struct nexthop_group *grp = nh->nh_grp;

		if (grp->fdb_nh) {
			nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
			return -EINVAL;
		}
		if (scope == RT_SCOPE_HOST) {
			nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
			return -EINVAL;
		}
		nh = grp->nh_entries[0].nh;
	}
	nhi = nh->nh_info;
	if (nhi->fdb_nh) {
		nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
		return -EINVAL;
	}
	if (scope == RT_SCOPE_HOST && nhi->fib_nhc.nhc_gw_family) {
		nl_set_err_msg(extack, "Route with host scope can not have a gateway");
		return -EINVAL;
	}
	if ((nhi->fib_nhc.nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
		nl_set_err_msg(extack, "Scope mismatch with nexthop");
		return -EINVAL;
	}
	return 0;
}
