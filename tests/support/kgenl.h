/*
 * Generic netlink for the tests: the controller started as the boot
 * starts it, families made to order (commands in any of the three forms,
 * groups, policies with nests), requests of protocol 16 built and their
 * answers taken apart, and a monitor device of the tap type whose
 * transmit records what it is given. Include after the system headers.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/kboot.h"
#include "support/knetlink.h"
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/genetlink.h>

inline void kgenl_boot()
{
	static bool done;
	// The socket boot starts the device core too.
	knetlink_boot();
	if (done)
		return;
	done = true;
	ASSERT_EQ(genl_init(), 0);
}

/* ---- Families made to order ---- */

enum { KT_ATTR_U32 = 1, KT_ATTR_NEST = 2, KT_ATTR_STR = 3, KT_ATTR_MAX = 3 };
enum { KT_IN_S8 = 1, KT_IN_DEEP = 2, KT_IN_MAX = 2 };

inline const struct nla_policy kt_deep_policy[] = {
	{},
	{ .type = NLA_FLAG },
};
inline const struct nla_policy kt_inner_policy[] = {
	{},
	{ .type = NLA_S8 },
	{ .type = NLA_NESTED, .len = 1, .nested_policy = kt_deep_policy },
};
/* A policy that reaches two nested ones; attribute 0 and a rejected type are never described. */
inline const struct nla_policy kt_policy[] = {
	{},
	{ .type = NLA_U32 },
	{ .type = NLA_NESTED, .len = KT_IN_MAX, .nested_policy = kt_inner_policy },
	{ .type = NLA_REJECT },
};

/* What the handlers of the test families saw. */
struct kgenl_calls {
	std::vector<std::string> seen;
	int pre_result = 0;
	int do_result = 0;
	int dumps_left = 0;
};
inline kgenl_calls kgenl;

inline int kgenl_doit(struct sk_buff *skb, struct genl_info *info)
{
	std::string s = "do " + std::to_string(info->ghdr->cmd);
	// The table is as long as the family's own policy; a reject-all policy's is not looked at.
	for (u32 t = 1; info->attrs && info->family->policy && t <= info->family->maxattr; t++)
		if (info->attrs[t])
			s += " attr" + std::to_string(t);
	kgenl.seen.push_back(s);
	return kgenl.do_result;
}
inline int kgenl_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	kgenl.seen.push_back("dump");
	return 0;
}
inline int kgenl_pre(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
	kgenl.seen.push_back("pre");
	return kgenl.pre_result;
}
inline void kgenl_post(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
	kgenl.seen.push_back("post");
}

inline struct genl_full_op kgenl_full(u8 cmd, u8 flags = 0, const struct nla_policy *policy = nullptr,
				      u32 maxattr = 0)
{
	struct genl_full_op op = {};
	op.doit = kgenl_doit;
	op.dumpit = kgenl_dumpit;
	op.cmd = cmd;
	op.flags = flags;
	op.policy = policy;
	op.maxattr = maxattr;
	return op;
}

inline struct genl_split_ops kgenl_split(u8 cmd, u8 form)
{
	struct genl_split_ops op = {};
	if (form == GENL_OP_DO)
		op.doit = kgenl_doit;
	else
		op.dumpit = kgenl_dumpit;
	op.cmd = cmd;
	op.flags = form;
	return op;
}

inline struct genl_mcast_group kgenl_group(const char *name, u8 flags = 0)
{
	struct genl_mcast_group g = {};
	strscpy(g.name, name, sizeof(g.name));
	g.flags = flags;
	return g;
}

/* A family whose arrays live with it. */
struct kgenl_family {
	struct genl_family f = {};
	std::vector<struct genl_full_op> ops;
	std::vector<struct genl_split_ops> split;
	std::vector<struct genl_mcast_group> groups;

	explicit kgenl_family(const char *name, unsigned int ngroups = 0)
	{
		strscpy(f.name, name, sizeof(f.name));
		f.version = 1;
		f.ns_aware = 1;
		for (unsigned int i = 0; i < ngroups; i++)
			groups.push_back(kgenl_group(("g" + std::to_string(i)).c_str()));
	}
	struct genl_family *get()
	{
		f.full_ops = ops.data();
		f.full_op_count = (u8)ops.size();
		f.split_op_array = split.data();
		f.split_op_count = (u8)split.size();
		f.group_array = groups.data();
		f.group_count = (u8)groups.size();
		return &f;
	}
	bool registered = false;
	int reg()
	{
		int err = genl_register_family(get());
		registered = !err;
		return err;
	}
	int unreg()
	{
		registered = false;
		return genl_unregister_family(&f);
	}
	~kgenl_family()
	{
		if (registered)
			genl_unregister_family(&f);
	}
};

/* ---- Requests and answers ---- */

inline std::string genl_hdr(u8 cmd, u8 version = 1, u16 reserved = 0)
{
	struct genlmsghdr h = { cmd, version, reserved };
	return std::string((const char *)&h, sizeof(h));
}
inline std::string nl_u16(u16 v) { return std::string((const char *)&v, 2); }
inline std::string nl_str(const char *s) { return std::string(s, strlen(s) + 1); }

/* Attributes of a payload by type (flags dropped), in order. */
inline std::vector<std::pair<int, std::string>> nl_attrs(const std::string &payload)
{
	std::vector<std::pair<int, std::string>> out;
	size_t off = 0;
	while (off + 4 <= payload.size()) {
		struct nlattr a;
		memcpy(&a, payload.data() + off, 4);
		if (a.nla_len < 4 || off + a.nla_len > payload.size())
			break;
		out.emplace_back(a.nla_type & NLA_TYPE_MASK, payload.substr(off + 4, a.nla_len - 4u));
		off += NLA_ALIGN(a.nla_len);
	}
	return out;
}
inline std::map<int, std::string> nl_attr_map(const std::string &payload)
{
	std::map<int, std::string> m;
	for (auto &[t, p] : nl_attrs(payload))
		m[t] = p;
	return m;
}
inline u32 nl_get_u32(const std::string &p)
{
	u32 v = 0;
	memcpy(&v, p.data(), std::min<size_t>(4, p.size()));
	return v;
}
inline u64 nl_get_u64(const std::string &p)
{
	u64 v = 0;
	memcpy(&v, p.data(), std::min<size_t>(8, p.size()));
	return v;
}
inline u16 nl_get_u16(const std::string &p)
{
	u16 v = 0;
	memcpy(&v, p.data(), std::min<size_t>(2, p.size()));
	return v;
}
/* The attributes after the message and generic headers. */
inline std::string genl_payload(const std::string &msg) { return msg.size() > 20 ? msg.substr(20) : ""; }

/* ---- A monitor device whose transmit records what it gets ---- */

struct kgenl_tx {
	int pkt_type;
	u16 protocol;
	std::string data;
};
inline std::vector<kgenl_tx> kgenl_transmitted;

inline netdev_tx_t kgenl_tap_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kgenl_transmitted.push_back({ skb->pkt_type, skb->protocol, std::string((const char *)skb->data, skb->len) });
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops kgenl_tap_ops = { .ndo_start_xmit = kgenl_tap_xmit };
inline void kgenl_tap_setup(struct net_device *dev)
{
	dev->type = NL_TAP_DEV_TYPE;
	dev->device_ops = &kgenl_tap_ops;
	dev->mtu = 65535;
}

/* What one request to a family brought back. */
struct genl_answer {
	std::vector<std::string> msgs;	/* the family's messages */
	int buffers = 0;		/* buffers that held any of them */
	int err = 1;			/* the acknowledgement's (or the dump's end) error, 1 when none came */
	std::string ext_msg;
	std::map<int, std::string> ack;	/* the acknowledgement's attributes */
	bool done = false;		/* a multi-part answer's closing message came */
};

/* Every message waiting on the socket, the family's kept, the acknowledgement taken apart. */
inline genl_answer genl_read_all(struct socket *s, u16 family_id, size_t bufsize = 65536)
{
	genl_answer a;
	for (;;) {
		nl_received r = nl_recv(s, bufsize);
		if (r.ret <= 0)
			break;
		bool any = false;
		for (auto &m : nl_split(r.data)) {
			u16 type = nl_hdr(m).nlmsg_type;
			if (type == family_id) {
				a.msgs.push_back(m);
				any = true;
			} else if (type == NLMSG_TYPE_ERROR) {
				a.err = nl_s32(m, 16);
				size_t off = (nl_hdr(m).nlmsg_flags & NLM_F_ACK_CAPPED) ? 36 : 16 + 4 + nl_hdr(m.substr(20)).nlmsg_len;
				a.ack = nl_attr_map(m.substr(NLMSG_ALIGN(off)));
				if (a.ack.count(NLERR_ATTR_MSG))
					a.ext_msg = a.ack[NLERR_ATTR_MSG].c_str();
			} else if (type == NLMSG_TYPE_DONE) {
				a.done = true;
				a.err = nl_s32(m, 16);
				// A dump's end may carry the extended acknowledgement's message.
				if (m.size() > 20) {
					a.ack = nl_attr_map(m.substr(20));
					if (a.ack.count(NLERR_ATTR_MSG))
						a.ext_msg = a.ack[NLERR_ATTR_MSG].c_str();
				}
			}
		}
		a.buffers += any;
	}
	return a;
}
