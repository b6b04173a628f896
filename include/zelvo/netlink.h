/*
 * The extended acknowledgement through which request handlers and the
 * attribute validator report what was wrong with a netlink request.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/netlink.h>

struct nla_policy;

#define NETLINK_MAX_COOKIE_LEN 20
#define NETLINK_MAX_FMTMSG_LEN 80

struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
	const struct nlattr *miss_nest;
	u16 miss_type;
	u8 cookie[NETLINK_MAX_COOKIE_LEN];
	u8 cookie_len;
	char _msg_buf[NETLINK_MAX_FMTMSG_LEN];
};
static_assert(offsetof(struct netlink_ext_ack, bad_attr) == 4);
static_assert(offsetof(struct netlink_ext_ack, policy) == 8);
static_assert(offsetof(struct netlink_ext_ack, miss_nest) == 12);
static_assert(offsetof(struct netlink_ext_ack, miss_type) == 16);
static_assert(offsetof(struct netlink_ext_ack, cookie) == 18);
static_assert(offsetof(struct netlink_ext_ack, cookie_len) == 38);
static_assert(offsetof(struct netlink_ext_ack, _msg_buf) == 39);
static_assert(sizeof(struct netlink_ext_ack) == 120);

/* Tracing hook for every message set on an extended ack; empty in this system. */
void do_trace_netlink_extack(const char *msg);

/* Every message passes the hook; only an ack that exists keeps it. */
static inline void nl_set_err_msg(struct netlink_ext_ack *extack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack)
		extack->_msg = msg;
}

static inline void nl_set_bad_attr(struct netlink_ext_ack *extack, const struct nlattr *attr,
				   const struct nla_policy *policy)
{
	if (extack) {
		extack->bad_attr = attr;
		extack->policy = policy;
	}
}

static inline void nl_set_err_msg_attr(struct netlink_ext_ack *extack, const struct nlattr *attr,
				       const struct nla_policy *policy, const char *msg)
{
	nl_set_err_msg(extack, msg);
	nl_set_bad_attr(extack, attr, policy);
}
