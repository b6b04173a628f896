// Policy rules: the per-namespace registry of rule families, the lookup
// walk, device tracking by name, the replay to FIB notifiers, and the
// rule messages that add, delete and list rules for every family.
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/flow.h>
#include <net/l3mdev.h>
#include <net/ip_tunnels.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/module_ref.h>
#include <zelvo/spinlock.h>
#include <zelvo/cred.h>
#include <zelvo/uidgid.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>

// Family registration's duplicate check and insertion.
static DEFINE_SPINLOCK(rules_mod_lock);

// The full range lets every uid through uid_in_range, while its end, the invalid uid, makes
// uid_range_set report it as unset. The lookup thus needs no special case, and messages leave the
// range out.
static const struct fib_rule_uid_range fib_kuid_range_unset = {0, 0xffffffffu};

static bool uid_range_set(const struct fib_rule_uid_range *r)
{
	return uid_valid(r->start) && uid_valid(r->end);
}

// True for a rule without restrictions in the common fields tested here. An index of -1, for a
// device that is absent, counts as a restriction. Selectors in a family's own part are not seen.
bool fib_rule_matchall(const struct fib_rule *rule)
{
	return !rule->iif_index && !rule->oif_index && !rule->fwmark && !rule->tunnel_id && !rule->flags &&
	       rule->suppress_group == -1 && rule->suppress_plen == -1 &&
	       rule->uid_range.start == fib_kuid_range_unset.start && rule->uid_range.end == fib_kuid_range_unset.end &&
	       !fib_rule_port_range_set(&rule->sport_range) && !fib_rule_port_range_set(&rule->dport_range);
}

static void fib_rule_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct fib_rule, rcu));
}

// The list owns one reference and lookups may take more. After the last one the memory still waits
// for a grace period, because fib_rules_lookup walks the rules under RCU alone.
void fib_rule_put(struct fib_rule *rule)
{
	if (refcount_dec_and_test(&rule->refcount))
		call_rcu(&rule->rcu, fib_rule_free_rcu);
}

static void fib_rule_init_common(struct fib_rule *r, struct net_namespace *net)
{
	refcount_set(&r->refcount, 1);
	r->rule_net = net;
	r->uid_range = fib_kuid_range_unset;
	// Zero is a real value for both suppressors, so -1 stands for unset.
	r->suppress_group = -1;
	r->suppress_plen = -1;
}

int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	struct fib_rule *r = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL);

	if (!r)
		return -ENOMEM;
	fib_rule_init_common(r, ops->ops_net);
	r->action = FR_ACT_TO_TBL;
	r->prio = pref;
	r->table = table;
	r->flags = flags;
	r->origin_protocol = 2;
	// Families add their defaults in order before anyone can see the list.
	list_add_tail(&r->rule_link, &ops->rules);
	return 0;
}

// Returns the family with a module reference held, which callers rely on after the RCU section
// ends; rules_ops_put gives it back. A family whose module is being unloaded counts as absent.
static struct fib_rules_ops *lookup_rules_ops(struct net_namespace *net, int family)
{
	struct fib_rules_ops *ops;

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rule_families, ops_link) {
		if (ops->family == family) {
			if (!try_module_get(ops->owner))
				ops = nullptr;
			rcu_read_unlock();
			return ops;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

static void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}

struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net_namespace *net)
{
	struct fib_rules_ops *ops = (struct fib_rules_ops *)kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL);
	struct fib_rules_ops *o;
	int err = 0;

	if (!ops)
		return (struct fib_rules_ops *)ERR_PTR(-ENOMEM);
	// The copied list head still holds the template's pointers, so it has to be set up anew.
	INIT_LIST_HEAD(&ops->rules);
	ops->ops_net = net;
	// These five operations are called without a null test; the others, such as suppress and
	// delete_rule, are tested at each call. The cast keeps the comparison signed, so a negative
	// rule_size fails too.
	if (ops->rule_size < (int)sizeof(struct fib_rule) || !ops->match || !ops->configure || !ops->compare ||
	    !ops->fill || !ops->action) {
		kfree(ops);
		return (struct fib_rules_ops *)ERR_PTR(-EINVAL);
	}
	spin_lock(&rules_mod_lock);
	list_for_each_entry(o, &net->rule_families, ops_link) {
		if (o->family == ops->family)
			err = -EEXIST;
	}
	if (!err)
		list_add_tail_rcu(&ops->ops_link, &net->rule_families);
	spin_unlock(&rules_mod_lock);
	if (err) {
		kfree(ops);
		return (struct fib_rules_ops *)ERR_PTR(err);
	}
	return ops;
}

static void fib_rules_ops_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct fib_rules_ops, rcu));
}

void fib_rules_unregister(struct fib_rules_ops *ops)
{
	struct fib_rule *rule, *tmp;

	spin_lock(&rules_mod_lock);
	list_del_rcu(&ops->ops_link);
	spin_unlock(&rules_mod_lock);
	list_for_each_entry_safe(rule, tmp, &ops->rules, rule_link) {
		list_del_rcu(&rule->rule_link);
		if (ops->delete_rule)
			ops->delete_rule(rule);
		fib_rule_put(rule);
	}
	call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}

/* ---- Lookup ---- */

static bool uid_in_range(const struct fib_rule_uid_range *range, u32 uid)
{
	return uid >= range->start && uid <= range->end;
}

// A zero selector matches everything. The first mismatch leaves ret at 0, and the inversion at the
// end applies to the combined result, not to single selectors.
static int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi_common *fl, int flags,
			  struct rule_lookup_arg *arg)
{
	int ret = 0;

	// An absent device has index -1, which equals no real index, so this selector fails until
	// attach_rules fills the index in.
	if (rule->iif_index && rule->iif_index != fl->iif)
		goto out;
	if (rule->oif_index && rule->oif_index != fl->oif)
		goto out;
	// Only bits in the mask count. With mark 0x10 and mask 0xf0, a packet marked 0x1f matches, as
	// the difference 0x0f lies outside the mask; 0x25 does not.
	if ((rule->fwmark ^ fl->mark) & rule->fwmark_mask)
		goto out;
	if (rule->tunnel_id && rule->tunnel_id != fl->tunnel_id)
		goto out;
	if (rule->use_l3mdev && !l3mdev_rule_match(rule->rule_net, fl, arg))
		goto out;
	if (!uid_in_range(&rule->uid_range, fl->uid))
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi_common *fl, int flags, struct rule_lookup_arg *arg)
{
	struct fib_rule *rule;
	int err;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules, rule_link) {
jumped:
		if (!fib_rule_match(rule, ops, fl, flags, arg))
			continue;
		if (rule->action == FR_ACT_GOTO) {
			struct fib_rule *target = rcu_dereference(rule->goto_rule);

			// A goto without a target at present is passed over like a rule that did not match.
			if (!target)
				continue;
			// The walk goes on from the target, skipping the rules in between, and the target's
			// own selectors are still tested. It ends because targets lie further down the list.
			rule = target;
			goto jumped;
		}
		if (rule->action == FR_ACT_NOP)
			continue;
		err = ops->action(rule, fl, flags, arg);
		// suppress can turn down a route that was found; the walk then goes on as if the table had
		// held none.
		if (!err && ops->suppress && ops->suppress(rule, flags, arg))
			continue;
		// -EAGAIN means that this rule gave no answer. Any other error is final and ends the walk.
		if (err == -EAGAIN)
			continue;
		// With FIB_LOOKUP_NOREF the caller's own protection must keep the rule alive. Otherwise a
		// count already at zero means that the rule is being deleted, and the lookup fails.
		if (!(arg->flags & FIB_LOOKUP_NOREF) && !refcount_inc_not_zero(&rule->refcount))
			err = -ESRCH;
		arg->rule = rule;
		rcu_read_unlock();
		return err;
	}
	rcu_read_unlock();
	return -ESRCH;
}

/* ---- FIB notifier replay ---- */

static int call_fib_rule_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_rule *rule,
				  int family, struct netlink_ext_ack *extack)
{
	struct fib_rule_notifier_info info = {};

	info.info.family = family;
	info.info.extack = extack;
	info.rule = rule;
	return call_fib_notifier(nb, event_type, &info.info);
}

static int call_fib_rule_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib_rule *rule,
				   struct fib_rules_ops *ops, struct netlink_ext_ack *extack)
{
	struct fib_rule_notifier_info info = {};

	info.info.family = ops->family;
	info.info.extack = extack;
	info.rule = rule;
	// Raised before the listeners hear of the change, and kept even if one refuses.
	// fib_rules_seq_read hands it out, so a replay that overlapped the change can be told apart.
	ops->change_seq++;
	return call_fib_notifiers(net, event_type, &info.info);
}

int fib_rules_dump(struct net_namespace *net, struct notifier_block *nb, int family, struct netlink_ext_ack *extack)
{
	struct fib_rules_ops *ops = lookup_rules_ops(net, family);
	struct fib_rule *rule;
	int err = 0;

	if (!ops)
		return -EAFNOSUPPORT;
	// No RCU lock is taken here: the caller must be in a read section, as fib_replay_all is when
	// it calls a family's replay.
	list_for_each_entry_rcu(rule, &ops->rules, rule_link) {
		err = call_fib_rule_notifier(nb, FIB_EVENT_RULE_ADD, rule, family, extack);
		if (err)
			break;
	}
	rules_ops_put(ops);
	return err;
}

unsigned int fib_rules_seq_read(struct net_namespace *net, int family)
{
	ASSERT_RTNL();
	struct fib_rules_ops *ops = lookup_rules_ops(net, family);
	if (!ops)
		return 0;
	unsigned int seq = ops->change_seq;
	rules_ops_put(ops);
	return seq;
}

/* ---- Rule messages ---- */

static constexpr auto fib_rule_policy = [] {
	// A function cannot return an array, so a struct carries it, and the table is built at compile
	// time. ra_src and ra_dst have no entry, because their length depends on the family;
	// fib_rule_from_msg checks them against addr_size.
	struct {
		struct nla_policy p[RA_MAX + 1];
	} t = {};
	auto pol = [](u8 type, u16 len = 0) {
		struct nla_policy p = {};
		p.type = type;
		p.len = len;
		return p;
	};
	t.p[ra_iifname] = pol(NLA_STRING, 15);
	t.p[ra_oifname] = pol(NLA_STRING, 15);
	t.p[ra_priority] = pol(NLA_U32);
	t.p[ra_fwmark] = pol(NLA_U32);
	t.p[ra_flow] = pol(NLA_U32);
	t.p[ra_tun_id] = pol(NLA_U64);
	t.p[ra_fwmask] = pol(NLA_U32);
	t.p[ra_table] = pol(NLA_U32);
	t.p[ra_suppress_prefixlen] = pol(NLA_U32);
	t.p[ra_suppress_ifgroup] = pol(NLA_U32);
	t.p[ra_goto] = pol(NLA_U32);
	t.p[ra_l3mdev] = pol(NLA_U8);
	// For this type the length is a minimum, so the fixed-size memcpy of the payload stays inside
	// the attribute.
	t.p[ra_uid_range] = pol(NLA_UNSPEC, sizeof(struct fib_rule_uid_range));
	t.p[ra_protocol] = pol(NLA_U8);
	t.p[ra_ip_proto] = pol(NLA_U8);
	t.p[ra_sport_range] = pol(NLA_UNSPEC, sizeof(struct fib_rule_port_range));
	t.p[ra_dport_range] = pol(NLA_UNSPEC, sizeof(struct fib_rule_port_range));
	return t;
}();

#define FRH_LEN ((int)sizeof(struct fib_rule_hdr))

static u32 ra_u32(const struct nlattr *a) { return nla_get_u32(a); }
static u8 ra_u8(const struct nlattr *a) { return *(const u8 *)nla_data(a); }

static bool fib_rule_port_range_valid(const struct fib_rule_port_range *r)
{
	// 80-80 is a valid single port. 0-80, 90-80 and ranges ending at 65535 are refused.
	return r->start && r->end > 0 && r->end < 0xffff && r->start <= r->end;
}

static int fib_port_range_from(const struct nlattr *a, struct fib_rule_port_range *out)
{
	struct fib_rule_port_range r;

	memcpy(&r, nla_data(a), sizeof(r));
	if (!fib_rule_port_range_valid(&r))
		return -EINVAL;
	*out = r;
	return 0;
}

// The device a rule names: its index, or -1 while no device has that name.
static int fib_rule_dev_index(struct net_namespace *net, const struct nlattr *a, char *name)
{
	nla_strscpy(name, a, 16);
	struct net_device *dev = __dev_get_by_name(net, name);
	return dev ? dev->ifindex : -1;
}

// Builds a rule that is on no list yet, either to be added or to serve as the pattern of a delete.
// On success the caller owns it; on failure nothing stays allocated and *rule is untouched.
static int fib_rule_from_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
			     struct fib_rules_ops *ops, struct nlattr *tb[], struct fib_rule **rule, bool *user_priority)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rule *r;
	int err = -EINVAL;

	// A prefix length needs an address of exactly the family's size: with addr_size 4, lengths up
	// to 32 pass and 33 fails. With length 0 the address attribute is not looked at here.
	if (frh->src_len && (!tb[ra_src] || frh->src_len > ops->addr_size * 8 || nla_len(tb[ra_src]) != ops->addr_size)) {
		nl_set_err_msg(extack, "Invalid source address");
		return -EINVAL;
	}
	if (frh->dst_len && (!tb[ra_dst] || frh->dst_len > ops->addr_size * 8 || nla_len(tb[ra_dst]) != ops->addr_size)) {
		nl_set_err_msg(extack, "Invalid dst address");
		return -EINVAL;
	}
	r = (struct fib_rule *)kzalloc(ops->rule_size, GFP_KERNEL_ACCOUNT);
	if (!r)
		return -ENOMEM;
	fib_rule_init_common(r, net);

	if (tb[ra_priority]) {
		r->prio = ra_u32(tb[ra_priority]);
		*user_priority = true;
	} else {
		// Just before the second rule: in front of the usual defaults, behind the first.
		struct list_head *pos = ops->rules.next;

		// With priorities 0, 32766 and 32767 listed, the new rule gets 32765. With fewer than two
		// rules, or a second one at priority 0, it stays at 0.
		if (pos != &ops->rules && pos->next != &ops->rules) {
			struct fib_rule *second = list_entry(pos->next, struct fib_rule, rule_link);

			if (second->prio)
				r->prio = second->prio - 1;
		}
	}
	r->origin_protocol = tb[ra_protocol] ? ra_u8(tb[ra_protocol]) : 0;
	if (tb[ra_iifname])
		r->iif_index = fib_rule_dev_index(net, tb[ra_iifname], r->iif_name);
	if (tb[ra_oifname])
		r->oif_index = fib_rule_dev_index(net, tb[ra_oifname], r->oif_name);
	if (tb[ra_fwmark]) {
		r->fwmark = ra_u32(tb[ra_fwmark]);
		// A mark alone compares all of it.
		if (r->fwmark)
			r->fwmark_mask = 0xffffffffu;
	}
	// An explicit mask replaces the full one. It counts without a mark too: mark 0 with mask 0xf
	// matches packets whose low four bits are clear.
	if (tb[ra_fwmask])
		r->fwmark_mask = ra_u32(tb[ra_fwmask]);
	// Netlink aligns payloads to 4 bytes only, so the 64-bit value is copied, not read in place.
	if (tb[ra_tun_id])
		memcpy(&r->tunnel_id, nla_data(tb[ra_tun_id]), sizeof(r->tunnel_id));
	if (tb[ra_l3mdev]) {
		r->use_l3mdev = ra_u8(tb[ra_l3mdev]);
		if (r->use_l3mdev != 1) {
			nl_set_err_msg(extack, "Invalid l3mdev attribute");
			goto errout;
		}
	}
	r->action = frh->action;
	r->flags = frh->flags;
	// The header's table field holds 8 bits; higher numbers arrive in the attribute, which wins.
	r->table = tb[ra_table] ? ra_u32(tb[ra_table]) : frh->table;
	// 0xffffffff turns into -1, that is unset, which is also how fib_rule_fill reports a rule
	// without this suppressor.
	if (tb[ra_suppress_prefixlen])
		r->suppress_plen = (int)ra_u32(tb[ra_suppress_prefixlen]);
	if (tb[ra_suppress_ifgroup])
		r->suppress_group = (int)ra_u32(tb[ra_suppress_ifgroup]);
	// The priority has to be settled by now, given or derived, because the target is compared with
	// it: from priority 100, a goto to 100 is refused and one to 101 accepted.
	if (tb[ra_goto]) {
		if (r->action != FR_ACT_GOTO) {
			nl_set_err_msg(extack, "Unexpected goto");
			goto errout;
		}
		r->goto_prio = ra_u32(tb[ra_goto]);
		// Gotos lead only further down the list: no loops.
		if (r->goto_prio <= r->prio) {
			nl_set_err_msg(extack, "Backward goto not supported");
			goto errout;
		}
	} else if (r->action == FR_ACT_GOTO) {
		nl_set_err_msg(extack, "Missing goto target for action goto");
		goto errout;
	}
	// With l3mdev the table follows from the device at lookup time, so a fixed table would
	// contradict it.
	if (r->use_l3mdev && r->table) {
		nl_set_err_msg(extack, "l3mdev and table are mutually exclusive");
		goto errout;
	}
	if (tb[ra_uid_range]) {
		struct fib_rule_uid_range in;

		// The ids are read in the requester's user namespace, which must be the one that owns the
		// network namespace.
		if (current_user_ns() != net->owner_user_ns) {
			nl_set_err_msg(extack, "No permission to set uid");
			err = -EPERM;
			goto errout;
		}
		memcpy(&in, nla_data(tb[ra_uid_range]), sizeof(in));
		r->uid_range.start = make_kuid(current_user_ns(), in.start);
		r->uid_range.end = make_kuid(current_user_ns(), in.end);
		// An id without a mapping comes back from make_kuid as the invalid uid, which
		// uid_range_set refuses.
		if (!uid_range_set(&r->uid_range) || r->uid_range.start > r->uid_range.end) {
			nl_set_err_msg(extack, "Invalid uid range");
			goto errout;
		}
	}
	if (tb[ra_ip_proto])
		r->ip_protocol = ra_u8(tb[ra_ip_proto]);
	if (tb[ra_sport_range] && fib_port_range_from(tb[ra_sport_range], &r->sport_range)) {
		nl_set_err_msg(extack, "Invalid sport range");
		goto errout;
	}
	if (tb[ra_dport_range] && fib_port_range_from(tb[ra_dport_range], &r->dport_range)) {
		nl_set_err_msg(extack, "Invalid dport range");
		goto errout;
	}
	*rule = r;
	return 0;
errout:
	kfree(r);
	return err;
}

static bool port_range_eq(const struct fib_rule_port_range *a, const struct fib_rule_port_range *b)
{
	return a->start == b->start && a->end == b->end;
}

// Whether an equal rule is listed already (an exclusive add refuses it).
static bool rule_exists(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rule *rule)
{
	struct fib_rule *r;

	list_for_each_entry(r, &ops->rules, rule_link) {
		// Devices are compared by name, because absent ones share the index -1. Comparing all 16
		// bytes works as the name buffers start out zeroed.
		if (r->action != rule->action || r->table != rule->table || r->prio != rule->prio ||
		    memcmp(r->iif_name, rule->iif_name, 16) || memcmp(r->oif_name, rule->oif_name, 16) ||
		    r->fwmark != rule->fwmark || r->suppress_group != rule->suppress_group ||
		    r->suppress_plen != rule->suppress_plen || r->fwmark_mask != rule->fwmark_mask ||
		    r->tunnel_id != rule->tunnel_id || r->rule_net != rule->rule_net || r->use_l3mdev != rule->use_l3mdev ||
		    r->uid_range.start != rule->uid_range.start || r->uid_range.end != rule->uid_range.end ||
		    r->ip_protocol != rule->ip_protocol || r->origin_protocol != rule->origin_protocol ||
		    !port_range_eq(&r->sport_range, &rule->sport_range) ||
		    !port_range_eq(&r->dport_range, &rule->dport_range))
			continue;
		if (!ops->compare(r, frh, tb))
			continue;
		return true;
	}
	return false;
}

// The first rule matching what the request sets, or null.
static struct fib_rule *rule_find(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb,
				  struct fib_rule *rule, bool user_priority)
{
	struct fib_rule *r;

	// A field the request left unset matches anything, so a delete that names only table 100 takes
	// the first rule with that table. Unset means zero or an empty name, but -1 for the
	// suppressors.
	list_for_each_entry(r, &ops->rules, rule_link) {
		if (rule->action && r->action != rule->action)
			continue;
		if (rule->table && r->table != rule->table)
			continue;
		// Zero is a real priority, and fib_rule_from_msg derives one when none is given, so the
		// flag decides, not the value.
		if (user_priority && r->prio != rule->prio)
			continue;
		if (rule->iif_name[0] && memcmp(r->iif_name, rule->iif_name, 16))
			continue;
		if (rule->oif_name[0] && memcmp(r->oif_name, rule->oif_name, 16))
			continue;
		if (rule->fwmark && r->fwmark != rule->fwmark)
			continue;
		if (rule->suppress_group != -1 && r->suppress_group != rule->suppress_group)
			continue;
		if (rule->suppress_plen != -1 && r->suppress_plen != rule->suppress_plen)
			continue;
		if (rule->fwmark_mask && r->fwmark_mask != rule->fwmark_mask)
			continue;
		if (rule->tunnel_id && r->tunnel_id != rule->tunnel_id)
			continue;
		if (r->rule_net != rule->rule_net)
			continue;
		if (rule->use_l3mdev && r->use_l3mdev != rule->use_l3mdev)
			continue;
		if (uid_range_set(&rule->uid_range) &&
		    (r->uid_range.start != rule->uid_range.start || r->uid_range.end != rule->uid_range.end))
			continue;
		if (rule->ip_protocol && r->ip_protocol != rule->ip_protocol)
			continue;
		if (rule->origin_protocol && r->origin_protocol != rule->origin_protocol)
			continue;
		if (fib_rule_port_range_set(&rule->sport_range) && !port_range_eq(&r->sport_range, &rule->sport_range))
			continue;
		if (fib_rule_port_range_set(&rule->dport_range) && !port_range_eq(&r->dport_range, &rule->dport_range))
			continue;
		// The family compares its own part against the message, as the pattern rule never went
		// through configure.
		if (!ops->compare(r, frh, tb))
			continue;
		return r;
	}
	return nullptr;
}

static int fib_rule_fill(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
			 struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, FRH_LEN, flags);

	if (!nlh)
		return -EMSGSIZE;
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	frh->family = (u8)ops->family;
	frh->dst_len = frh->src_len = frh->tos = 0;
	// Table 254 fits the header; table 1000 appears there as FIB_RULE_TABLE_COMPAT, and only
	// ra_table carries the real number.
	frh->table = rule->table < 256 ? (u8)rule->table : FIB_RULE_TABLE_COMPAT;
	frh->res1 = frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	if (nla_put_u32(skb, ra_table, rule->table) || nla_put_u32(skb, ra_suppress_prefixlen, (u32)rule->suppress_plen) ||
	    nla_put_u8(skb, ra_protocol, rule->origin_protocol))
		goto nla_put_failure;
	if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->goto_rule))
		frh->flags |= FIB_RULE_UNRESOLVED;
	if (rule->iif_name[0]) {
		if (nla_put_string(skb, ra_iifname, rule->iif_name))
			goto nla_put_failure;
		if (rule->iif_index == -1)
			frh->flags |= FIB_RULE_IIF_DETACHED;
	}
	if (rule->oif_name[0]) {
		if (nla_put_string(skb, ra_oifname, rule->oif_name))
			goto nla_put_failure;
		if (rule->oif_index == -1)
			frh->flags |= FIB_RULE_OIF_DETACHED;
	}
	// Unset values are left out. The mask is sent beside a mark even when it is zero, because a
	// mark alone would be read back as having a full mask.
	if ((rule->prio && nla_put_u32(skb, ra_priority, rule->prio)) ||
	    (rule->fwmark && nla_put_u32(skb, ra_fwmark, rule->fwmark)) ||
	    ((rule->fwmark_mask || rule->fwmark) && nla_put_u32(skb, ra_fwmask, rule->fwmark_mask)) ||
	    (rule->goto_prio && nla_put_u32(skb, ra_goto, rule->goto_prio)) ||
	    (rule->tunnel_id && nla_put_64bit(skb, ra_tun_id, sizeof(rule->tunnel_id), &rule->tunnel_id, ra_pad)) ||
	    (rule->use_l3mdev && nla_put_u8(skb, ra_l3mdev, rule->use_l3mdev)))
		goto nla_put_failure;
	if (uid_range_set(&rule->uid_range)) {
		struct fib_rule_uid_range out = {from_kuid_munged(current_user_ns(), rule->uid_range.start),
						 from_kuid_munged(current_user_ns(), rule->uid_range.end)};

		if (nla_put(skb, ra_uid_range, sizeof(out), &out))
			goto nla_put_failure;
	}
	if ((fib_rule_port_range_set(&rule->sport_range) &&
	     nla_put(skb, ra_sport_range, sizeof(rule->sport_range), &rule->sport_range)) ||
	    (fib_rule_port_range_set(&rule->dport_range) &&
	     nla_put(skb, ra_dport_range, sizeof(rule->dport_range), &rule->dport_range)) ||
	    (rule->ip_protocol && nla_put_u8(skb, ra_ip_proto, rule->ip_protocol)) ||
	    (rule->suppress_group != -1 && nla_put_u32(skb, ra_suppress_ifgroup, (u32)rule->suppress_group)))
		goto nla_put_failure;
	if (ops->fill(rule, skb, frh) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	// Takes back the half-written message, so a dump keeps the complete ones before it and can
	// resume at this rule.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The largest of every attribute the fill writes, after the rule header.
#define FIB_RULE_MSG_ATTRS 172

static void fib_rule_notify(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh,
			    u32 pid)
{
	struct net_namespace *net = ops->ops_net;
	size_t payload = NLMSG_ALIGN(FRH_LEN) + FIB_RULE_MSG_ATTRS;
	int err = -ENOBUFS;

	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	struct sk_buff *skb = nlmsg_new(payload, GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_rule_fill(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
	if (err < 0) {
		// The size above fell short of what the fill writes.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, (u32)ops->notify_group, nlh, GFP_KERNEL);
	return;
errout:
	// Listeners that miss a notification get the error on their sockets, which tells them to read
	// the rules anew.
	rtnl_set_sk_err(net, (u32)ops->notify_group, err);
}

// On success the caller holds the family's module reference and must end with rules_ops_put; on
// failure nothing is held. The entries of tb point into the message and are valid no longer than
// it.
static int fib_rule_request_start(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
				  struct fib_rules_ops **opsp, struct nlattr **tb)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(FRH_LEN)) {
		nl_set_err_msg(extack, "Invalid msg length");
		return -EINVAL;
	}
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rules_ops *ops = lookup_rules_ops(sock_net(skb->sk), frh->family);
	if (!ops) {
		nl_set_err_msg(extack, "Rule family not supported");
		return -EAFNOSUPPORT;
	}
	int err = __nla_parse(tb, RA_MAX, nlmsg_attrdata(nlh, FRH_LEN), nlmsg_attrlen(nlh, FRH_LEN), fib_rule_policy.p,
			      NL_VALIDATE_LIBERAL, extack);
	if (err < 0) {
		nl_set_err_msg(extack, "Error parsing msg");
		rules_ops_put(ops);
		return err;
	}
	*opsp = ops;
	return 0;
}

int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	// Only an address so far: it may be read after fib_rule_request_start has checked the length.
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct nlattr *tb[RA_MAX + 1];
	struct fib_rules_ops *ops;
	struct fib_rule *rule = nullptr, *r, *last = nullptr;
	bool user_priority = false;

	int err = fib_rule_request_start(skb, nlh, extack, &ops, tb);
	if (err)
		return err;
	err = fib_rule_from_msg(skb, nlh, extack, ops, tb, &rule, &user_priority);
	if (err)
		goto out;
	if ((nlh->nlmsg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
		err = -EEXIST;
		goto out_free;
	}
	err = ops->configure(rule, skb, frh, tb, extack);
	if (err < 0)
		goto out_free;
	// Listeners are asked before the rule is on the list, so a refusal only has to free it.
	err = call_fib_rule_notifiers(net, FIB_EVENT_RULE_ADD, rule, ops, extack);
	if (err < 0)
		goto out_free;

	// Resolved before the rule is listed, as lookups may follow it from then on. Without a rule of
	// that priority goto_rule stays null.
	if (rule->action == FR_ACT_GOTO) {
		list_for_each_entry(r, &ops->rules, rule_link) {
			if (r->prio == rule->goto_prio) {
				rcu_assign_pointer(rule->goto_rule, r);
				break;
			}
		}
	}
	// After every rule of equal priority.
	list_for_each_entry(r, &ops->rules, rule_link) {
		// Into 0, 100, 100, 200 a new 100 goes right before the 200. The lookup order and the
		// gotos depend on this ascending order.
		if (r->prio > rule->prio)
			break;
		last = r;
	}
	if (last)
		list_add_rcu(&rule->rule_link, &last->rule_link);
	else
		list_add_rcu(&rule->rule_link, &ops->rules);

	if (ops->unresolved_count) {
		// Gotos waiting for this priority find it now.
		list_for_each_entry(r, &ops->rules, rule_link) {
			if (r->action == FR_ACT_GOTO && r->goto_prio == rule->prio && !rcu_access_pointer(r->goto_rule)) {
				rcu_assign_pointer(r->goto_rule, rule);
				if (--ops->unresolved_count == 0)
					break;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO) {
		ops->goto_count++;
		if (!rule->goto_rule)
			ops->unresolved_count++;
	}
	// Paired with ip_tunnel_unneed_metadata in fib_nl_delrule, so each such rule must pass here
	// once.
	if (rule->tunnel_id)
		ip_tunnel_need_metadata();
	fib_rule_notify(RTM_NEWRULE, rule, ops, nlh, NL_CB(skb).portid);
	// Cached lookups may rest on the old rules, so they are flushed after the list has changed.
	if (ops->flush_cache)
		ops->flush_cache(ops);
	rules_ops_put(ops);
	return 0;
out_free:
	kfree(rule);
out:
	rules_ops_put(ops);
	return err;
}

int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct nlattr *tb[RA_MAX + 1];
	struct fib_rules_ops *ops;
	struct fib_rule *nlrule = nullptr, *rule, *r;
	struct list_head *next_link;
	bool user_priority = false;

	int err = fib_rule_request_start(skb, nlh, extack, &ops, tb);
	if (err)
		return err;
	err = fib_rule_from_msg(skb, nlh, extack, ops, tb, &nlrule, &user_priority);
	if (err)
		goto out;
	// The request is only a pattern: its unset ranges take no part.
	if (!tb[ra_uid_range])
		nlrule->uid_range.start = nlrule->uid_range.end = INVALID_UID;
	rule = rule_find(ops, frh, tb, nlrule, user_priority);
	if (!rule) {
		err = -ENOENT;
		goto out_free;
	}
	if (rule->flags & FIB_RULE_PERMANENT) {
		err = -EPERM;
		goto out_free;
	}
	// The family can still refuse here, so this must come before anything is undone or unlinked.
	if (ops->delete_rule) {
		err = ops->delete_rule(rule);
		if (err)
			goto out_free;
	}
	if (rule->tunnel_id)
		ip_tunnel_unneed_metadata();
	next_link = rule->rule_link.next;
	list_del_rcu(&rule->rule_link);
	if (rule->action == FR_ACT_GOTO) {
		ops->goto_count--;
		if (!rcu_access_pointer(rule->goto_rule))
			ops->unresolved_count--;
	}
	// Gotos to the rule move on to the next of its priority, or wait for one.
	if (ops->goto_count > 0) {
		struct fib_rule *n = nullptr;

		// The list head is no rule, so it has to be ruled out before list_entry. With two rules of
		// priority 200, gotos to the first move to the second; with one, they wait until
		// fib_nl_newrule adds another 200.
		if (next_link != &ops->rules) {
			n = list_entry(next_link, struct fib_rule, rule_link);
			if (n->prio != rule->prio)
				n = nullptr;
		}
		list_for_each_entry(r, &ops->rules, rule_link) {
			if (rcu_access_pointer(r->goto_rule) != rule)
				continue;
			rcu_assign_pointer(r->goto_rule, n);
			if (!n)
				ops->unresolved_count++;
		}
	}
	call_fib_rule_notifiers(net, FIB_EVENT_RULE_DEL, rule, ops, nullptr);
	fib_rule_notify(RTM_DELRULE, rule, ops, nlh, NL_CB(skb).portid);
	// Drops the list's reference. The messages above had to be built first, as this may start the
	// freeing.
	fib_rule_put(rule);
	if (ops->flush_cache)
		ops->flush_cache(ops);
	kfree(nlrule);
	rules_ops_put(ops);
	return 0;
out_free:
	kfree(nlrule);
out:
	rules_ops_put(ops);
	return err;
}

// Consumes the module reference the caller took. words[1] counts the rules already sent: if the
// fourth rule no longer fits, it is left at 3, and the next call skips three.
static int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
	struct fib_rule *rule;
	long idx = 0;
	int err = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules, rule_link) {
		if (idx < cb->words[1]) {
			idx++;
			continue;
		}
		err = fib_rule_fill(skb, rule, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, RTM_NEWRULE,
				    NLM_F_MULTI_MSG, ops);
		if (err)
			break;
		idx++;
	}
	rcu_read_unlock();
	cb->words[1] = idx;
	rules_ops_put(ops);
	return err;
}

static int fib_valid_dumprule_req(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(FRH_LEN)) {
		nl_set_err_msg(extack, "Invalid header for fib rule dump request");
		return -EINVAL;
	}
	const struct fib_rule_hdr *frh = (const struct fib_rule_hdr *)nlmsg_data(nlh);
	if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
	    frh->flags) {
		nl_set_err_msg(extack, "Invalid values in header for fib rule dump request");
		return -EINVAL;
	}
	if (nlmsg_attrlen(nlh, FRH_LEN)) {
		nl_set_err_msg(extack, "Invalid data after header in fib rule dump request");
		return -EINVAL;
	}
	return 0;
}

static int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	struct fib_rules_ops *ops;
	int family = 0;

	if (cb->strict_check) {
		int err = fib_valid_dumprule_req(nlh, cb->extack);
		if (err < 0)
			return err;
	}
	// A bare netlink header carries no family, and 0 then means every family.
	if (nlh->nlmsg_len > (u32)NLMSG_HDRLEN)
		family = ((const struct fib_rule_hdr *)nlmsg_data(nlh))->family;
	if (family) {
		ops = lookup_rules_ops(net, family);
		if (!ops)
			return -EAFNOSUPPORT;
		// The result is not needed: netlink keeps calling while the returned length is above zero,
		// and a call that adds nothing ends the dump.
		dump_rules(skb, cb, ops);
		return (int)skb->len;
	}
	long idx = 0;
	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rule_families, ops_link) {
		if (idx < cb->words[0] || !try_module_get(ops->owner))
			goto skip;
		// A full buffer stops the walk before idx is raised, so the next call returns to this
		// family, with words[1] naming the rule.
		if (dump_rules(skb, cb, ops) < 0)
			break;
		cb->words[1] = 0;
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->words[0] = idx;
	return (int)skb->len;
}

/* ---- Device tracking ---- */

static void attach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, rule_link) {
		// Lookups read these indexes without a lock, hence WRITE_ONCE; only rules still waiting at
		// -1 are touched.
		if (rule->iif_index == -1 && !strcmp(dev->name, rule->iif_name))
			WRITE_ONCE(rule->iif_index, dev->ifindex);
		if (rule->oif_index == -1 && !strcmp(dev->name, rule->oif_name))
			WRITE_ONCE(rule->oif_index, dev->ifindex);
	}
}

static void detach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, rule_link) {
		// The name stays, so a later device of that name attaches again.
		if (rule->iif_index == dev->ifindex)
			WRITE_ONCE(rule->iif_index, -1);
		if (rule->oif_index == dev->ifindex)
			WRITE_ONCE(rule->oif_index, -1);
	}
}

static int fib_rules_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct net_namespace *net = dev_net(dev);
	struct fib_rules_ops *ops;

	(void)nb;
	ASSERT_RTNL();
	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &net->rule_families, ops_link)
			attach_rules(&ops->rules, dev);
		break;
	case NETDEV_CHANGENAME:
		list_for_each_entry(ops, &net->rule_families, ops_link) {
			// Detaching must come first. After a rename from eth0 to wan0, rules for eth0 go to -1
			// and those for wan0 get the index; the other order would undo the fresh attachment.
			detach_rules(&ops->rules, dev);
			attach_rules(&ops->rules, dev);
		}
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &net->rule_families, ops_link)
			detach_rules(&ops->rules, dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_rules_notifier = {
	.notifier_call = fib_rules_event,
};

static int fib_rules_net_init(struct net_namespace *net)
{
	INIT_LIST_HEAD(&net->rule_families);
	return 0;
}

static void fib_rules_net_exit(struct net_namespace *net)
{
	WARN_ON_ONCE(!list_empty(&net->rule_families));
}

static struct pernet_operations fib_rules_net_ops = {
	.init = fib_rules_net_init,
	.exit = fib_rules_net_exit,
};

int fib_rules_init(void)
{
	// Registered for the unspecified family, so these handlers serve rule messages of families
	// without handlers of their own.
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);

	int err = register_pernet_subsys(&fib_rules_net_ops);
	if (err < 0)
		goto fail;
	// The notifier walks rule_families, so the per-namespace setup has to be in place first; the
	// error path undoes the steps in reverse.
	err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0)
		goto fail_unregister;
	return 0;
fail_unregister:
	unregister_pernet_subsys(&fib_rules_net_ops);
fail:
	rtnl_unregister(RTNL_FAMILY_UNSPEC, RTM_NEWRULE);
	rtnl_unregister(RTNL_FAMILY_UNSPEC, RTM_DELRULE);
	rtnl_unregister(RTNL_FAMILY_UNSPEC, RTM_GETRULE);
	return err;
}
subsys_initcall(fib_rules_init);
