/*
 * Netlink sockets for the tests: the family booted once, user sockets
 * opened and driven through the kernel's own socket calls (options through
 * the simulated user range), messages built byte by byte, and a kernel
 * socket of a spare protocol whose input runs the request loop with a
 * handler that records each request and answers as told. Include after
 * the system headers.
 */
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ksockfamily.h"
#include <zelvo/net.h>
#include <zelvo/netlink.h>
#include <zelvo/uio.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <arch/uaccess.h>
#include <uapi/socket_numbers.h>

/* A protocol no subsystem serves. */
constexpr int NL_SPARE = 25;

inline void knetlink_boot()
{
	static bool done;
	ksockfs_boot();
	if (done)
		return;
	done = true;
	ASSERT_EQ(netlink_init(), 0);
}

/* A user socket of the protocol, or null with *err. */
inline struct socket *nl_open(int protocol, int type = SOCK_RAW, int *err = nullptr)
{
	struct socket *sock = nullptr;
	int e = sock_create(AF_NETLINK, type, protocol, &sock);
	if (err)
		*err = e;
	return e ? nullptr : sock;
}

inline struct netlink_sockaddr nl_addr(u32 pid, u32 groups)
{
	struct netlink_sockaddr a = {};
	a.nl_family = AF_NETLINK;
	a.nl_pid = pid;
	a.nl_groups = groups;
	return a;
}

inline int nl_bind(struct socket *s, u32 pid, u32 groups, int len = sizeof(struct netlink_sockaddr))
{
	struct netlink_sockaddr a = nl_addr(pid, groups);
	return kernel_bind(s, (struct sockaddr *)&a, len);
}

inline int nl_connect(struct socket *s, int family, u32 pid, u32 groups)
{
	struct netlink_sockaddr a = nl_addr(pid, groups);
	a.nl_family = (unsigned short)family;
	return kernel_connect(s, (struct sockaddr *)&a, sizeof(a), 0);
}

inline struct netlink_sockaddr nl_name(struct socket *s, bool peer = false)
{
	struct sockaddr_storage ss = {};
	int n = s->ops->getname(s, (struct sockaddr *)&ss, peer);
	EXPECT_EQ(n, 12);
	struct netlink_sockaddr a;
	memcpy(&a, &ss, sizeof(a));
	return a;
}

inline u32 nl_portid(struct socket *s) { return nl_name(s).nl_pid; }

/* A message: header, then payload padded to 4 bytes. */
inline std::string nl_msg(u16 type, u16 flags, u32 seq, const std::string &payload = "", u32 pid = 0)
{
	struct nlmsghdr h = {(u32)(16 + payload.size()), type, flags, seq, pid};
	std::string m((const char *)&h, sizeof(h));
	m += payload;
	m.resize(NLMSG_ALIGN(m.size()), '\0');
	return m;
}

/* Sends bytes; to (pid, groups) when with_addr. */
inline int nl_send(struct socket *s, const std::string &bytes, bool with_addr = false, u32 pid = 0, u32 groups = 0,
		   int flags = MSG_DONTWAIT)
{
	struct netlink_sockaddr a = nl_addr(pid, groups);
	struct msghdr msg = {};
	struct kvec v = {(void *)bytes.data(), bytes.size()};
	if (with_addr) {
		msg.msg_name = &a;
		msg.msg_namelen = sizeof(a);
	}
	msg.msg_flags = (unsigned int)flags;
	return kernel_sendmsg(s, &msg, &v, 1, bytes.size());
}

struct nl_received {
	int ret = 0;
	std::string data;
	unsigned int msg_flags = 0;
	struct netlink_sockaddr from = {};
};

inline nl_received nl_recv(struct socket *s, size_t size = 65536, int flags = MSG_DONTWAIT)
{
	nl_received r;
	std::string buf(size, '\0');
	struct sockaddr_storage from = {};
	struct msghdr msg = {};
	struct kvec v = {buf.data(), size};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	r.ret = kernel_recvmsg(s, &msg, &v, 1, size, flags);
	if (r.ret >= 0)
		buf.resize(std::min<size_t>((size_t)r.ret, size));
	r.data = r.ret >= 0 ? buf : "";
	r.msg_flags = msg.msg_flags;
	memcpy(&r.from, &from, sizeof(r.from));
	return r;
}

/* The messages of one received buffer. */
inline std::vector<std::string> nl_split(const std::string &buf)
{
	std::vector<std::string> out;
	size_t off = 0;
	while (off + 16 <= buf.size()) {
		struct nlmsghdr h;
		memcpy(&h, buf.data() + off, sizeof(h));
		if (h.nlmsg_len < 16 || off + h.nlmsg_len > buf.size())
			break;
		out.push_back(buf.substr(off, h.nlmsg_len));
		off += NLMSG_ALIGN(h.nlmsg_len);
	}
	return out;
}

inline struct nlmsghdr nl_hdr(const std::string &m)
{
	struct nlmsghdr h = {};
	memcpy(&h, m.data(), std::min(m.size(), sizeof(h)));
	return h;
}

inline s32 nl_s32(const std::string &m, size_t off)
{
	s32 v;
	memcpy(&v, m.data() + off, sizeof(v));
	return v;
}

/* Options at level 270 through user memory, as a program passes them. */
inline int nl_setopt(struct socket *s, int name, int val, int level = SOL_NETLINK, unsigned int len = sizeof(int))
{
	allow_user_access();
	memcpy((void *)HOST_USER_START, &val, sizeof(val));
	prevent_user_access();
	return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, len);
}

/* What a get answered: its result, the value written (0x5a5a5a5a when none) and the length written back. */
struct nl_opt {
	int err, val, len;
	bool operator==(const nl_opt &) const = default;
};

inline nl_opt nl_getopt(struct socket *s, int name, int len = sizeof(int), std::string *bytes = nullptr,
			int level = SOL_NETLINK)
{
	char *val = (char *)HOST_USER_START + 0x100;
	int *lenp = (int *)(HOST_USER_START + 0x80);
	allow_user_access();
	memset(val, 0x5a, 64);
	memcpy(lenp, &len, sizeof(len));
	prevent_user_access();
	nl_opt r = {};
	r.err = s->ops->getsockopt(s, level, name, (char __user *)val, (int __user *)lenp);
	allow_user_access();
	memcpy(&r.val, val, sizeof(r.val));
	memcpy(&r.len, lenp, sizeof(r.len));
	if (bytes)
		*bytes = std::string(val, 64);
	prevent_user_access();
	return r;
}

/* An attribute in this processor's order, padded. */
inline std::string nl_attr(u16 type, const std::string &payload)
{
	struct nlattr a = {(u16)(4 + payload.size()), type};
	std::string m((const char *)&a, sizeof(a));
	m += payload;
	m.resize(NLA_ALIGN(m.size()), '\0');
	return m;
}

inline std::string nl_u32(u32 v) { return std::string((const char *)&v, 4); }

/* ---- The spare protocol's kernel socket ---- */

struct knl_state {
	struct sock *sk = nullptr;
	/* The requests the handler was called with. */
	std::vector<std::string> requests;
	/* What it answers, in turn (0 when empty). */
	std::deque<int> results;
	/* Run on each request before the answer (may set the ext-ack or start a dump). */
	std::function<int(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *)> act;
	/* Raw input buffers seen (before the request loop). */
	std::vector<std::string> inputs;
};
inline knl_state knl;

inline int knl_handler(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	knl.requests.emplace_back((const char *)nlh, nlh->nlmsg_len);
	if (knl.act)
		return knl.act(skb, nlh, extack);
	if (knl.results.empty())
		return 0;
	int r = knl.results.front();
	knl.results.pop_front();
	return r;
}

inline void knl_input(struct sk_buff *skb)
{
	knl.inputs.emplace_back((const char *)skb->data, skb->len);
	netlink_rcv_skb(skb, knl_handler);
}

inline struct sock *knl_create(unsigned int groups = 32, unsigned int flags = 0)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = groups;
	cfg.flags = flags;
	cfg.input = knl_input;
	knl = knl_state{};
	knl.sk = netlink_kernel_create(&init_net, NL_SPARE, &cfg);
	return knl.sk;
}

inline void knl_release()
{
	netlink_kernel_release(knl.sk);
	knl.sk = nullptr;
}
