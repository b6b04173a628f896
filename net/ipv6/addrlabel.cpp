// The address-label policy table of each namespace: ordered (prefix,
// interface) rules that give source selection a label for an address, and
// the routing-netlink messages that change and read them.
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>
#include <uapi/netlink_numbers.h>

/* Address-label messages: their body and attributes. */
#define RTM_NEWADDRLABEL 72
#define RTM_DELADDRLABEL 73
#define RTM_GETADDRLABEL 74

struct ifaddrlblmsg {
	u8 ifal_family;
	u8 __ifal_reserved;
	u8 ifal_prefixlen;
	u8 ifal_flags;
	u32 ifal_index;
	u32 ifal_seq;
};
// Four one-byte fields and two u32 give 4 + 8 = 12 bytes without padding. This layout travels over
// netlink, so changing it would break userspace.
static_assert(sizeof(struct ifaddrlblmsg) == 12);

enum {
	IFAL_ADDRESS = 1,
	IFAL_LABEL = 2,
	IFAL_MAX = IFAL_LABEL,
};

// One rule. Its matching fields and label are not changed once it is on a list; a replacement
// swaps in a whole new entry, so RCU readers never see a half-updated rule.
struct ip6addrlbl_entry {
	// Stored with the bits beyond prefixlen cleared, so two rules can be compared by whole
	// address.
	struct in6_addr prefix;
	int prefixlen;
	// Zero matches on every interface.
	int ifindex;
	// Zero matches every address type; otherwise one of the mapped, IPv4-compatible or loopback
	// bits.
	int addrtype;
	u32 label;
	struct list_head list;
	struct callback_head rcu;
};

// Readers walk the list under RCU; writers take the lock. List order decides which rule wins, so
// insertion must keep it sorted.
struct ip6addrlbl_table {
	struct list_head head;
	spinlock_t lock;
	// Raised by each successful add and copied into replies, so userspace can notice that rules
	// were added.
	u32 seq;
};

static unsigned int ip6addrlbl_net_id;

static struct ip6addrlbl_table *lbl_table(const struct net_namespace *net)
{
	return (struct ip6addrlbl_table *)net_generic_ptr(net, ip6addrlbl_net_id);
}

static const struct {
	struct in6_addr prefix;
	int prefixlen;
	u32 label;
} ip6addrlbl_init_table[] = {
	{{}, 0, 1},							       /* ::/0 */
	{{{{0xfc}}}, 7, 5},						       /* fc00::/7 */
	{{{{0xfe, 0xc0}}}, 10, 11},					       /* fec0::/10 */
	{{{{0x20, 0x02}}}, 16, 2},					       /* 2002::/16 */
	{{{{0x3f, 0xfe}}}, 16, 12},					       /* 3ffe::/16 */
	{{{{0x20, 0x01}}}, 32, 6},					       /* 2001::/32 */
	{{{{0x20, 0x01, 0x00, 0x10}}}, 28, 7},				       /* 2001:10::/28 */
	{{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}}}, 96, 4},	       /* ::ffff:0:0/96 */
	{{}, 96, 3},							       /* ::/96 */
	{{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 128, 0}, /* ::1/128 */
};

static void prefix_mask(struct in6_addr *out, const struct in6_addr *in, int plen)
{
	for (int i = 0; i < 16; i++) {
		int bits = plen - i * 8;
		// The shift leaves the wanted high bits in the low byte. For a /10, byte 0 has 10 bits
		// left and gets 0xff, byte 1 has 2 and gets 0xc0 (0xff00 >> 2 is 0x3fc0), and later bytes
		// get 0.
		u8 mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : (u8)(0xff00 >> bits);
		out->s6_addr[i] = in->s6_addr[i] & mask;
	}
}

static bool lbl_match(const struct ip6addrlbl_entry *p, const struct in6_addr *addr, int addrtype, int ifindex)
{
	if (p->ifindex && p->ifindex != ifindex)
		return false;
	// An exact comparison, so callers must first mask the type down to the three bits a rule can
	// hold.
	if (p->addrtype && p->addrtype != addrtype)
		return false;
	return ipv6_addr_prefix_match(addr, &p->prefix, (unsigned int)p->prefixlen);
}

static struct ip6addrlbl_entry *lbl_lookup(struct net_namespace *net, const struct in6_addr *addr, int type,
					   int ifindex)
{
	struct ip6addrlbl_entry *p;

	// The first match is the answer: longer prefixes come first, and at equal length
	// interface-bound rules precede unbound ones. Callers hold the RCU read lock while they use
	// the entry.
	list_for_each_entry_rcu(p, &lbl_table(net)->head, list) {
		if (lbl_match(p, addr, type, ifindex))
			return p;
	}
	return nullptr;
}

u32 ipv6_addr_label(struct net_namespace *net, const struct in6_addr *addr, int type, int ifindex)
{
	// Drops scope and unicast bits, which would make the equality test in lbl_match fail.
	type &= IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK;
	// The id is zero until the per-namespace storage is registered, and without it there is no
	// table to read.
	if (!ip6addrlbl_net_id)
		return IPV6_ADDR_LABEL_DEFAULT;
	rcu_read_lock();
	struct ip6addrlbl_entry *p = lbl_lookup(net, addr, type, ifindex);
	// The label is copied out before the unlock, since the entry may be freed afterwards.
	u32 label = p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
	rcu_read_unlock();
	return label;
}

static struct ip6addrlbl_entry *ip6addrlbl_alloc(const struct in6_addr *prefix, int prefixlen, int ifindex,
						 u32 label)
{
	int addrtype;

	switch (ipv6_addr_type(prefix) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)) {
	case IPV6_ADDR_MAPPED:
		// Inside the mapped range only the /96 as a whole, or something wider, can be a rule; a
		// /120 is refused before anything is allocated.
		if (prefixlen > 96)
			return (struct ip6addrlbl_entry *)ERR_PTR(-EINVAL);
		// A prefix shorter than 96 also covers addresses that are not mapped, so it must not be
		// tied to that type.
		addrtype = prefixlen < 96 ? 0 : IPV6_ADDR_MAPPED;
		break;
	case IPV6_ADDR_COMPATv4:
		addrtype = prefixlen == 96 ? IPV6_ADDR_COMPATv4 : 0;
		break;
	case IPV6_ADDR_LOOPBACK:
		// ::1/128 is tied to loopback, while ::1/64 also covers other addresses and matches any
		// type.
		addrtype = prefixlen == 128 ? IPV6_ADDR_LOOPBACK : 0;
		break;
	default:
		addrtype = 0;
	}
	auto *newp = (struct ip6addrlbl_entry *)kmalloc(sizeof(struct ip6addrlbl_entry), GFP_KERNEL);
	if (!newp)
		return (struct ip6addrlbl_entry *)ERR_PTR(-ENOMEM);
	// Clears host bits now, because the duplicate test and ip6addrlbl_del compare complete
	// addresses.
	prefix_mask(&newp->prefix, prefix, prefixlen);
	newp->prefixlen = prefixlen;
	newp->ifindex = ifindex;
	newp->addrtype = addrtype;
	newp->label = label;
	INIT_LIST_HEAD(&newp->list);
	return newp;
}

static void lbl_free_rcu(struct callback_head *head) { kfree(container_of(head, struct ip6addrlbl_entry, rcu)); }

// Places newp in sorted order, or swaps it for an equal rule met on the way. The caller holds
// t->lock, and on -EEXIST still owns newp.
static int __ip6addrlbl_add(struct ip6addrlbl_table *t, struct ip6addrlbl_entry *newp, bool replace)
{
	struct ip6addrlbl_entry *p;

	list_for_each_entry(p, &t->head, list) {
		if (p->prefixlen == newp->prefixlen && p->ifindex == newp->ifindex &&
		    ipv6_addr_same(&p->prefix, &newp->prefix)) {
			if (!replace)
				return -EEXIST;
			// Readers see either the old rule or the new one at this position, never a gap; the
			// old one is freed after a grace period.
			list_replace_rcu(&p->list, &newp->list);
			call_rcu(&p->rcu, lbl_free_rcu);
			return 0;
		}
		// With /32, /16 and /0 unbound on the list, a /28 passes the /32 and goes in front of the
		// /16.
		if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
			// Before p: longer prefixes first, interface-bound rules before unbound ones.
			list_add_tail_rcu(&newp->list, &p->list);
			return 0;
		}
	}
	// Reached when the list is empty or nothing on it has to follow the new rule.
	list_add_tail_rcu(&newp->list, &t->head);
	return 0;
}

static int ip6addrlbl_add(struct net_namespace *net, const struct in6_addr *prefix, int prefixlen, int ifindex,
			  u32 label, bool replace)
{
	struct ip6addrlbl_table *t = lbl_table(net);
	// Allocated before the lock is taken, since GFP_KERNEL may sleep and a spinlock holder must
	// not.
	struct ip6addrlbl_entry *newp = ip6addrlbl_alloc(prefix, prefixlen, ifindex, label);
	int ret;

	if (IS_ERR(newp))
		return (int)PTR_ERR(newp);
	spin_lock(&t->lock);
	ret = __ip6addrlbl_add(t, newp, replace);
	if (!ret)
		t->seq++;
	spin_unlock(&t->lock);
	// The entry was never on the list, so no reader can hold it and it needs no grace period.
	if (ret)
		kfree(newp);
	return ret;
}

static int ip6addrlbl_del(struct net_namespace *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	struct ip6addrlbl_table *t = lbl_table(net);
	struct ip6addrlbl_entry *p, *n;
	struct in6_addr prefix_buf;
	int ret = -ESRCH;

	// Masked like the stored prefixes, so host bits in the request do not prevent a match.
	prefix_mask(&prefix_buf, prefix, prefixlen);
	spin_lock(&t->lock);
	list_for_each_entry_safe(p, n, &t->head, list) {
		if (p->prefixlen == prefixlen && p->ifindex == ifindex && ipv6_addr_same(&p->prefix, &prefix_buf)) {
			// Unlinking leaves the entry's forward pointer intact for readers standing on it,
			// which is why the free is deferred.
			list_del_rcu(&p->list);
			call_rcu(&p->rcu, lbl_free_rcu);
			ret = 0;
			break;
		}
	}
	spin_unlock(&t->lock);
	return ret;
}

static void lbl_flush(struct ip6addrlbl_table *t)
{
	struct ip6addrlbl_entry *p, *n;

	spin_lock(&t->lock);
	// The safe form fetches the next entry before the current one is unlinked.
	list_for_each_entry_safe(p, n, &t->head, list) {
		list_del_rcu(&p->list);
		call_rcu(&p->rcu, lbl_free_rcu);
	}
	spin_unlock(&t->lock);
}

static int ip6addrlbl_net_init(struct net_namespace *net)
{
	struct ip6addrlbl_table *t = lbl_table(net);

	INIT_LIST_HEAD(&t->head);
	spin_lock_init(&t->lock);
	t->seq = 0;
	// The order of the defaults does not matter for matching, as each add sorts by length: ::1/128
	// ends up first and ::/0 last. The ten adds leave seq at 10.
	for (const auto &d : ip6addrlbl_init_table) {
		int err = ip6addrlbl_add(net, &d.prefix, d.prefixlen, 0, d.label, false);
		if (err) {
			// Removes the defaults already added, so a failed namespace setup leaves no entries
			// behind.
			lbl_flush(t);
			return err;
		}
	}
	return 0;
}

static void ip6addrlbl_net_exit(struct net_namespace *net) { lbl_flush(lbl_table(net)); }

// Registration assigns the id and gives each namespace zone for one table; init then fills it and
// exit empties it.
static struct pernet_operations ipv6_addr_label_ops = {
	.init = ip6addrlbl_net_init,
	.exit = ip6addrlbl_net_exit,
	.id = &ip6addrlbl_net_id,
	.size = sizeof(struct ip6addrlbl_table),
};

int ipv6_addr_label_init(void) { return register_pernet_subsys(&ipv6_addr_label_ops); }

void ipv6_addr_label_cleanup(void) { unregister_pernet_subsys(&ipv6_addr_label_ops); }

/* ---- Messages ---- */

static constexpr auto ifal_policy_table = [] {
	// A plain array cannot be returned from a function, so it is wrapped in a struct to be built
	// at compile time.
	struct {
		struct nla_policy p[IFAL_MAX + 1];
	} t = {};
	// The handlers read 16 and 4 bytes from these attributes without checking the length
	// themselves, so they depend on these sizes.
	t.p[IFAL_ADDRESS] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr));
	t.p[IFAL_LABEL] = nla_pol(NLA_UNSPEC, sizeof(u32));
	return t;
}();
static const struct nla_policy *const ifal_policy = ifal_policy_table.p;

static int ifal_msg_size() { return (int)nlmsg_msg_size(sizeof(struct ifaddrlblmsg)); }

static int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	struct ifaddrlblmsg *ifal;
	const struct in6_addr *pfx;
	u32 label;
	int err;

	// Must precede the parse and the header reads, which assume a full 12-byte body.
	if (nlh->nlmsg_len < (u32)ifal_msg_size()) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, sizeof(*ifal)), nlmsg_attrlen(nlh, sizeof(*ifal)),
			  ifal_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128)
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	pfx = (const struct in6_addr *)nla_data(tb[IFAL_ADDRESS]);
	// Required for deletion as well, although ip6addrlbl_del matches without looking at the label.
	if (!tb[IFAL_LABEL])
		return -EINVAL;
	label = nla_get_u32(tb[IFAL_LABEL]);
	// This value is what ipv6_addr_label returns when nothing matches, so a rule carrying it could
	// not be told from no rule.
	if (label == IPV6_ADDR_LABEL_DEFAULT)
		return -EINVAL;

	switch (nlh->nlmsg_type) {
	case RTM_NEWADDRLABEL:
		if (ifal->ifal_index && !__dev_get_by_index(net, (int)ifal->ifal_index))
			return -EINVAL;
		return ip6addrlbl_add(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index, label,
				      nlh->nlmsg_flags & NLM_F_REPLACE);
	// The interface is not looked up here, so a rule can still be removed after its device has
	// gone.
	case RTM_DELADDRLABEL:
		return ip6addrlbl_del(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index);
	default:
		return -EOPNOTSUPP;
	}
}

static int ip6addrlbl_fill(struct sk_buff *skb, const struct ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq,
			   int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg), (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	auto *ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
	ifal->ifal_family = AF_INET6;
	ifal->__ifal_reserved = 0;
	ifal->ifal_prefixlen = (u8)p->prefixlen;
	ifal->ifal_flags = 0;
	ifal->ifal_index = (u32)p->ifindex;
	ifal->ifal_seq = lseq;
	// If either attribute does not fit, the begun message is cut off again, so the buffer holds
	// only complete messages.
	if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) < 0 || nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

static int ip6addrlbl_valid_get_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				    struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)ifal_msg_size()) {
		nl_set_err_msg(extack, "ipv6: Invalid header for addrlabel get request");
		return -EINVAL;
	}
	// Sockets that did not ask for strict checking get the lenient parse, and the header fields
	// tested below are then ignored.
	if (!netlink_strict_get_check(skb))
		return __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, sizeof(struct ifaddrlblmsg)),
				   nlmsg_attrlen(nlh, sizeof(struct ifaddrlblmsg)), ifal_policy, NL_VALIDATE_LIBERAL,
				   extack);
	auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->__ifal_reserved || ifal->ifal_flags || ifal->ifal_seq) {
		nl_set_err_msg(extack, "ipv6: Invalid values in header for addrlabel get request");
		return -EINVAL;
	}
	int err = __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, sizeof(struct ifaddrlblmsg)),
			      nlmsg_attrlen(nlh, sizeof(struct ifaddrlblmsg)), ifal_policy, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	// Only the address may be given; a label in a get request would otherwise be silently ignored.
	for (int i = 0; i <= IFAL_MAX; i++) {
		if (!tb[i] || i == IFAL_ADDRESS)
			continue;
		nl_set_err_msg(extack, "ipv6: Unsupported attribute in addrlabel get request");
		return -EINVAL;
	}
	return 0;
}

static int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	struct ip6addrlbl_entry *p;
	struct sk_buff *skb;
	int err;

	err = ip6addrlbl_valid_get_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;
	auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	// A get asks about one complete address, so the only accepted length is 128.
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
		return -EINVAL;
	if (ifal->ifal_index && !__dev_get_by_index(net, (int)ifal->ifal_index))
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	auto *addr = (const struct in6_addr *)nla_data(tb[IFAL_ADDRESS]);

	// Room for 12 bytes of body, 20 for the address and 8 for the label, 40 in all. Allocated
	// before the RCU section, where sleeping is not allowed.
	skb = nlmsg_new(NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + nla_total_size(16) + nla_total_size(4),
			GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// Stays in place when no rule matches, and is overwritten by the result of ip6addrlbl_fill
	// otherwise.
	err = -ESRCH;
	rcu_read_lock();
	p = lbl_lookup(net, addr,
		       ipv6_addr_type(addr) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK),
		       (int)ifal->ifal_index);
	u32 lseq = lbl_table(net)->seq;
	if (p)
		err = ip6addrlbl_fill(skb, p, lseq, NL_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
	rcu_read_unlock();
	if (err < 0) {
		// The buffer was sized for exactly this message, so running out of room means the size
		// above and the fill no longer agree.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

static int ip6addrlbl_valid_dump_req(const struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)ifal_msg_size()) {
		nl_set_err_msg(extack, "ipv6: Invalid header for address label dump request");
		return -EINVAL;
	}
	auto *ifal = (const struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->__ifal_reserved || ifal->ifal_prefixlen || ifal->ifal_flags || ifal->ifal_index || ifal->ifal_seq) {
		nl_set_err_msg(extack, "ipv6: Invalid values in header for address label dump request");
		return -EINVAL;
	}
	// A dump takes no filters, so any attribute bytes after the header are refused.
	if (nlmsg_attrlen(nlh, sizeof(*ifal))) {
		nl_set_err_msg(extack, "ipv6: Invalid data after header for address label dump request");
		return -EINVAL;
	}
	return 0;
}

static int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	struct ip6addrlbl_entry *p;
	// The resume point is a position in the list, not a rule, so changes between two calls can
	// shift what it refers to.
	long idx = 0, s_idx = cb->words[0];
	int err = 0;

	if (cb->strict_check) {
		err = ip6addrlbl_valid_dump_req(nlh, cb->extack);
		if (err < 0)
			return err;
	}
	rcu_read_lock();
	u32 lseq = lbl_table(net)->seq;
	list_for_each_entry_rcu(p, &lbl_table(net)->head, list) {
		if (idx >= s_idx) {
			err = ip6addrlbl_fill(skb, p, lseq, NL_CB(cb->request).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL,
					      NLM_F_MULTI_MSG);
			// Leaves idx on the rule that did not fit. If rules 0 to 5 fit, 6 is saved and the
			// next call starts with rule 6.
			if (err < 0)
				break;
		}
		idx++;
	}
	rcu_read_unlock();
	cb->words[0] = idx;
	// After the last rule a further call skips them all and adds nothing; the zero length then
	// ends the dump.
	return (int)skb->len;
}

// Add and delete share one handler, which tells them apart by message type; the get type has
// separate handlers for a single lookup and a dump.
static const struct rtnl_handler_desc ip6addrlbl_handlers[] = {
	{nullptr, AF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_DOIT_UNLOCKED},
	{nullptr, AF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_DOIT_UNLOCKED},
	{nullptr, AF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, RTNL_DOIT_UNLOCKED},
};

int ipv6_addr_label_rtnl_register(void)
{
	return __rtnl_register_many(ip6addrlbl_handlers, (int)ARRAY_SIZE(ip6addrlbl_handlers));
}

void ipv6_addr_label_rtnl_unregister(void)
{
	__rtnl_unregister_many(ip6addrlbl_handlers, (int)ARRAY_SIZE(ip6addrlbl_handlers));
}

/* For tests and the fuzz target: the sequence number and the rules in list order. */
u32 ip6addrlbl_table_seq(struct net_namespace *net) { return lbl_table(net)->seq; }
