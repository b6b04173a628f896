// The test-only rule family (rule_fixture.h). Kernel code only, so that
// the network test images build it as well as the host tests.
#include "rule_fixture.h"

#include <net/fib_notifier.h>
#include <net/netlink.h>
#include <zelvo/err.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

// Implements a small rule family whose answers a test can set. A lookup passes a flow to the rules
// framework, which calls back to match the prefixes, run the rule's action and possibly suppress
// the answer; the action takes the prefix length from the table map here. The map, the delete
// refusal and the notifier record are globals, shared by every family registered, so tests that
// change them affect later lookups. Slots with id 0 are empty.
struct rule_fixture_table rule_fixture_tables[RULE_FIXTURE_TABLES] = {{255, 32}, {254, 0}, {253, 0}};
int rule_fixture_delete_refusal;

// The cast holds because the common rule is the first member of rule_fixture_rule; it must stay
// first.
static struct rule_fixture_rule *fx(struct fib_rule *r) { return (struct rule_fixture_rule *)r; }

static bool prefix_match(__be32 rule_addr, u8 len, __be32 addr)
{
	if (!len)
		return true;
	// A length of 24 gives ~0x000000ff, that is 0xffffff00. Lengths of 32 and up are taken apart
	// because shifting a 32-bit value by 32 is undefined.
	u32 mask = len >= 32 ? ~0u : ~(~0u >> len);
	return ((__builtin_bswap32(rule_addr) ^ __builtin_bswap32(addr)) & mask) == 0;
}

static int fx_match(struct fib_rule *rule, struct flowi_common *flc, int flags)
{
	struct rule_fixture_flow *fl = (struct rule_fixture_flow *)flc;
	struct rule_fixture_rule *r = fx(rule);

	(void)flags;
	return prefix_match(r->src, r->src_len, fl->saddr) && prefix_match(r->dst, r->dst_len, fl->daddr);
}

static int fx_action(struct fib_rule *rule, struct flowi_common *fl, int flags, struct rule_lookup_arg *arg)
{
	(void)fl, (void)flags;
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	default:
		return -EINVAL;
	}
	for (auto &t : rule_fixture_tables) {
		// The id test keeps a rule with table 0 from matching an empty slot.
		if (t.id && t.id == rule->table) {
			arg->table = t.id;
			*(int *)arg->result = t.plen;
			return 0;
		}
	}
	// Tells the walk to go on with the next rule, unlike the errors above, which end it.
	return -EAGAIN;
}

// An answer no more specific than the rule's limit is not taken.
static bool fx_suppress(struct fib_rule *rule, int flags, struct rule_lookup_arg *arg)
{
	(void)flags;
	// A negative limit means none. With limit 0, table 254's initial answer (length 0) is
	// suppressed and table 255's (length 32) is kept.
	return rule->suppress_plen >= 0 && *(int *)arg->result <= rule->suppress_plen;
}

static int fx_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
			struct netlink_ext_ack *extack)
{
	struct rule_fixture_rule *r = fx(rule);

	(void)skb, (void)extack;
	// A zero length matches any address, so the address attribute is read for a non-zero length
	// alone.
	if (frh->src_len)
		memcpy(&r->src, nla_data(tb[ra_src]), 4);
	if (frh->dst_len)
		memcpy(&r->dst, nla_data(tb[ra_dst]), 4);
	r->src_len = frh->src_len;
	r->dst_len = frh->dst_len;
	r->tos = frh->tos;
	return 0;
}

static int fx_delete(struct fib_rule *rule)
{
	(void)rule;
	return rule_fixture_delete_refusal;
}

static int fx_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct rule_fixture_rule *r = fx(rule);

	// Selectors the request leaves at zero are not compared: a request with just a source prefix
	// matches a rule whatever its destination and tos. The result is 1 for a match, 0 otherwise.
	if (frh->src_len && (r->src_len != frh->src_len || memcmp(&r->src, nla_data(tb[ra_src]), 4)))
		return 0;
	if (frh->dst_len && (r->dst_len != frh->dst_len || memcmp(&r->dst, nla_data(tb[ra_dst]), 4)))
		return 0;
	if (frh->tos && r->tos != frh->tos)
		return 0;
	return 1;
}

static int fx_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct rule_fixture_rule *r = fx(rule);

	frh->src_len = r->src_len;
	frh->dst_len = r->dst_len;
	frh->tos = r->tos;
	if ((r->src_len && nla_put(skb, ra_src, 4, &r->src)) || (r->dst_len && nla_put(skb, ra_dst, 4, &r->dst)))
		return -EMSGSIZE;
	return 0;
}

static size_t fx_payload(struct fib_rule *rule)
{
	(void)rule;
	// Room for both addresses, the most fx_fill adds: each takes a 4-byte header and 4 bytes of
	// data, 16 bytes in all.
	return 2 * nla_total_size(4);
}

const struct fib_rules_ops rule_fixture_ops_template = {
	.family = RULE_FIXTURE_FAMILY,
	.rule_size = sizeof(struct rule_fixture_rule),
	.addr_size = 4,
	.action = fx_action,
	.suppress = fx_suppress,
	.match = fx_match,
	.configure = fx_configure,
	.delete_rule = fx_delete,
	.compare = fx_compare,
	.fill = fx_fill,
	.nlmsg_payload = fx_payload,
	.notify_group = RULE_FIXTURE_GROUP,
};

static unsigned int fx_seq_read(struct net_namespace *net) { return fib_rules_seq_read(net, RULE_FIXTURE_FAMILY); }

static int fx_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	return fib_rules_dump(net, nb, RULE_FIXTURE_FAMILY, extack);
}

static const struct fib_notifier_ops fx_notifier_template = {
	.family = RULE_FIXTURE_FAMILY,
	.read_change_seq = fx_seq_read,
	.replay_state = fx_replay,
};

// The notifier record of the one namespace the fixture is registered in.
static struct fib_notifier_ops *fx_notifier_ops;

struct fib_rules_ops *rule_fixture_register(struct net_namespace *net, int family)
{
	struct fib_rules_ops tmpl = rule_fixture_ops_template;

	tmpl.family = family;
	struct fib_rules_ops *ops = fib_rules_register(&tmpl, net);

	if (IS_ERR(ops))
		return ops;
	// The steps chain on err: the first failure skips the rest and reaches the one clean-up below.
	int err = fib_default_rule_add(ops, 0, 255, 0);
	if (!err)
		err = fib_default_rule_add(ops, 32766, 254, 0);
	if (!err)
		err = fib_default_rule_add(ops, 32767, 253, 0);
	// The notifier callbacks are tied to RULE_FIXTURE_FAMILY, so a second family under another
	// code gets no record.
	if (!err && family == RULE_FIXTURE_FAMILY) {
		fx_notifier_ops = fib_notifier_ops_register(&fx_notifier_template, net);
		if (IS_ERR(fx_notifier_ops)) {
			err = (int)PTR_ERR(fx_notifier_ops);
			// Cleared so that rule_fixture_unregister does not take the error pointer for a
			// registered record.
			fx_notifier_ops = nullptr;
		}
	}
	if (err) {
		rule_fixture_unregister(ops);
		return (struct fib_rules_ops *)ERR_PTR(err);
	}
	return ops;
}

void rule_fixture_unregister(struct fib_rules_ops *ops)
{
	// Takes RTNL itself, so the caller must not hold it; the same goes for the failure path of
	// rule_fixture_register.
	rtnl_lock();
	if (ops->family == RULE_FIXTURE_FAMILY && fx_notifier_ops) {
		fib_notifier_ops_unregister(fx_notifier_ops);
		fx_notifier_ops = nullptr;
	}
	fib_rules_unregister(ops);
	rtnl_unlock();
}

int rule_fixture_lookup(struct fib_rules_ops *ops, struct rule_fixture_flow *fl, u32 *table, struct fib_rule **matched)
{
	int plen = -1;
	struct rule_lookup_arg arg = {};

	// fx_action writes the answer's prefix length here and fx_suppress reads it back; it must
	// point to an int.
	arg.result = &plen;
	// No reference is taken on the matched rule, so the caller has none to drop.
	arg.flags = FIB_LOOKUP_NOREF;
	int err = fib_rules_lookup(ops, &fl->common, 0, &arg);
	if (!err)
		*table = arg.table;
	// -ESRCH means no rule gave an answer. After another error, such as -EACCES from a prohibit
	// rule, the rule that caused it is still handed back.
	if (matched)
		*matched = err == -ESRCH ? nullptr : arg.rule;
	return err;
}
