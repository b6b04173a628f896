// Qdisc and class requests over a routing socket of the test's own, and
// a one-class kind the tests nest to build trees ("tnest": its class 1
// holds one child, packets go through it).
#pragma once
#include <string>
#include <vector>

#include "sched_env.h"
#include "support/kfs.h"
#include "support/krtnl.h"
#include <net/netlink.h>
#include <uapi/rtnetlink.h>

// Builds routing netlink requests as byte strings, sends them through tc_socket and picks the
// replies apart attribute by attribute. ask() reads until the acknowledgement and gathers the
// messages that came before it; dump() reads until a done or error message. A tnest instance
// passes packets to its child and keeps its own queue length and backlog alongside. tc_boot() has
// to run before a socket is opened or a tnest qdisc is requested.
struct tc_answer {
	// An acknowledgement carries zero or a negative errno, so this positive start shows that none
	// arrived.
	int error = 1;
	std::string text;
	// Everything else the kernel sent before the acknowledgement.
	std::vector<std::string> msgs;
};

inline std::string tc_hdr(int ifindex, u32 parent, u32 handle)
{
	struct tcmsg t = {};
	t.tcm_ifindex = ifindex;
	t.tcm_parent = parent;
	t.tcm_handle = handle;
	return std::string((const char *)&t, sizeof(t));
}

inline std::string tc_kind(const char *kind) { return nl_attr(TCA_KIND, std::string(kind, strlen(kind) + 1)); }

inline std::string tc_limit(u32 limit) { return nl_attr(TCA_OPTIONS, nl_u32(limit)); }

inline u32 u32_at(const std::string &p)
{
	u32 v = 0;
	// Bytes that a short payload lacks stay zero, so the empty string returned for an absent
	// attribute reads as 0.
	memcpy(&v, p.data(), p.size() < 4 ? p.size() : 4);
	return v;
}

inline struct tcmsg tc_msg_hdr(const std::string &m)
{
	struct tcmsg t;
	memcpy(&t, m.data() + 16, sizeof(t));
	return t;
}

// The first attribute of type t of a qdisc or class message ("" when absent).
inline std::string tc_msg_attr(const std::string &m, int type, bool *found = nullptr)
{
	size_t off = 16 + NLMSG_ALIGN(sizeof(struct tcmsg));
	if (found)
		*found = false;
	while (off + 4 <= m.size()) {
		struct nlattr h;
		memcpy(&h, m.data() + off, 4);
		// A length under 4 would not cover the header itself, and one past the end would overrun
		// the message.
		if (h.nla_len < 4 || off + h.nla_len > m.size())
			break;
		if ((h.nla_type & NLA_TYPE_MASK) == type) {
			if (found)
				*found = true;
			return m.substr(off + 4, h.nla_len - 4);
		}
		// Padding is not in nla_len: an attribute of length 5 at offset 36 puts the next one at
		// 44.
		off += NLA_ALIGN(h.nla_len);
	}
	return "";
}

// A nested attribute's member of type t.
inline std::string tc_nested(const std::string &payload, int type)
{
	size_t off = 0;
	while (off + 4 <= payload.size()) {
		struct nlattr h;
		memcpy(&h, payload.data() + off, 4);
		if (h.nla_len < 4 || off + h.nla_len > payload.size())
			break;
		if ((h.nla_type & NLA_TYPE_MASK) == type)
			return payload.substr(off + 4, h.nla_len - 4);
		off += NLA_ALIGN(h.nla_len);
	}
	return "";
}

struct tc_socket {
	struct socket *s = nullptr;

	void open()
	{
		// Socket options come from the simulated user range.
		host_user_reset();
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
	}
	void close()
	{
		if (s)
			sock_release(s);
		s = nullptr;
	}
	tc_answer ask(u16 type, u16 flags, const std::string &payload)
	{
		tc_answer a;
		EXPECT_GT(nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true, 0, 0), 0);
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s)) {
			for (auto &m : nl_split(r.data)) {
				if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR) {
					a.msgs.push_back(m);
					continue;
				}
				a.error = nl_s32(m, 16);
				struct nlmsghdr h = nl_hdr(m);
				// After the 16-byte header and the 4-byte error comes the echoed request, just its
				// header when capped, else all of it. The attributes thus start at 36 when capped,
				// or at 20 + 40 = 60 after a 37-byte request.
				size_t start = 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED)
							     ? 16
							     : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
				while (start + 4 <= m.size()) {
					struct nlattr at;
					memcpy(&at, m.data() + start, 4);
					if (at.nla_len < 4 || start + at.nla_len > m.size())
						break;
					if (at.nla_type == NLERR_ATTR_MSG)
						a.text = std::string(m.c_str() + start + 4);
					start += NLA_ALIGN(at.nla_len);
				}
				return a;
			}
		}
		ADD_FAILURE() << "no acknowledgement";
		return a;
	}
	std::vector<std::string> dump(u16 type, const std::string &payload)
	{
		std::vector<std::string> all;
		EXPECT_GT(nl_send(s, nl_msg(type, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, payload), true, 0, 0), 0);
		// The cap turns an endless dump into a failure; a read that returns nothing before the end
		// message fails the same way.
		for (int part = 0; part < 1000; part++) {
			nl_received r = nl_recv(s, 4096);
			if (r.ret <= 0)
				break;
			for (auto &m : nl_split(r.data)) {
				// A refused dump also returns here, with no failure raised, so the caller sees
				// just a short or empty list.
				if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE || nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
					return all;
				all.push_back(m);
			}
		}
		ADD_FAILURE() << "dump without end";
		return all;
	}
};

/* "tnest": one class (minor 1) holding one child; a packet goes to the child. */
struct tnest_priv {
	struct Qdisc *child;
};

inline struct tnest_priv *tnest_of(struct Qdisc *sch) { return (struct tnest_priv *)qdisc_priv(sch); }

inline int tnest_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	struct Qdisc *child = tnest_of(sch)->child;
	// Read first, because the child may free the packet or hand it on.
	unsigned int len = qdisc_pkt_len(skb);
	int ret = child->enqueue(skb, child, to_free);
	if (ret == QDISC_XMIT_SUCCESS || ret == QDISC_XMIT_CN) {
		sch->q.qlen++;
		sch->qstats.backlog += len;
	}
	return ret;
}

inline struct sk_buff *tnest_dequeue(struct Qdisc *sch)
{
	struct Qdisc *child = tnest_of(sch)->child;
	struct sk_buff *skb = child->dequeue(child);
	if (skb) {
		sch->q.qlen--;
		sch->qstats.backlog -= qdisc_pkt_len(skb);
	}
	return skb;
}

inline int tnest_init(struct Qdisc *sch, struct nlattr *, struct netlink_ext_ack *)
{
	// With graft also replacing null by noop_qdisc, the packet paths need no null check on child.
	tnest_of(sch)->child = &noop_qdisc;
	return 0;
}

inline void tnest_destroy(struct Qdisc *sch) { qdisc_put(tnest_of(sch)->child); }

// The replaced child goes back through old and is the caller's to release; destroy puts just the
// current one.
inline int tnest_graft(struct Qdisc *sch, unsigned long, struct Qdisc *child, struct Qdisc **old,
		       struct netlink_ext_ack *)
{
	*old = tnest_of(sch)->child;
	tnest_of(sch)->child = child ? child : &noop_qdisc;
	return 0;
}

inline struct Qdisc *tnest_leaf(struct Qdisc *sch, unsigned long) { return tnest_of(sch)->child; }
// The handle is 1 for the one class: classid 0x10001 gives 1, while 0x10002 gives 0, meaning no
// such class.
inline unsigned long tnest_find(struct Qdisc *, u32 classid) { return TC_H_MIN(classid) == 1 ? 1 : 0; }
inline void tnest_walk(struct Qdisc *sch, struct qdisc_walker *w)
{
	if (w->stop)
		return;
	if (w->count >= w->skip && w->fn(sch, 1, w) < 0) {
		w->stop = 1;
		return;
	}
	w->count++;
}

inline const struct Qdisc_class_ops tnest_class_ops = {
	.graft = tnest_graft,
	.leaf = tnest_leaf,
	.find = tnest_find,
	.walk = tnest_walk,
};

inline struct Qdisc_ops tnest_ops = {
	.cl_ops = &tnest_class_ops,
	.id = "tnest",
	.priv_size = sizeof(struct tnest_priv),
	.enqueue = tnest_enqueue,
	.dequeue = tnest_dequeue,
	.peek = tnest_dequeue,
	.init = tnest_init,
	.destroy = tnest_destroy,
};

// Routing netlink, the qdisc kinds and the test kinds, once per program.
inline void tc_boot()
{
	// Sockets need the VFS, whose hashes come from the kernel's first memory.
	ktest_vfs_boot();
	fake_netdev_boot();
	krtnl_boot();
	static bool done;
	if (done)
		return;
	// Guards just the registrations; it is set first, so a failed one is not tried again.
	done = true;
	register_qdisc(&fq_codel_qdisc_ops);
	register_qdisc(&blackhole_qdisc_ops);
	ASSERT_EQ(register_qdisc(&tnest_ops), 0);
}
