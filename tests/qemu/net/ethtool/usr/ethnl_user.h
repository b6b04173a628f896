/*
 * The ethtool family for the user programs of these tests: a request of
 * the family started in one buffer, the attributes of a reply, and the
 * family found through "nlctrl".
 */
#pragma once

#include <ulib/netlink.h>
#include <ulib/string.h>

#include "../../../../../include/uapi/genetlink.h"
#include "../../../../../include/uapi/ethtool_netlink.h"

static unsigned char ethnl_req_buf[512];
static uint32_t ethnl_seq = 1;

static inline const struct nlattr *ethnl_attrs_of(const struct nlmsghdr *m)
{
	return (const struct nlattr *)((const char *)m + 20);
}
static inline int ethnl_attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

/* A request of the family (or of "nlctrl") with the next sequence number. */
static inline void ethnl_start(struct nl_request *req, uint16_t type, uint8_t cmd)
{
	struct genlmsghdr g = {cmd, 1, 0};

	nl_request_init(req, ethnl_req_buf, sizeof(ethnl_req_buf), type, NLM_F_IS_REQUEST, ++ethnl_seq);
	nl_request_put(req, &g, sizeof(g));
}

/* What "nlctrl" said of the family: its id and its name as the reply gives it. */
struct ethnl_family {
	int id;
	char name[16];
};

static inline int ethnl_on_family(const struct nlmsghdr *m, void *arg)
{
	struct ethnl_family *f = arg;
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	size_t n;

	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, ethnl_attrs_of(m), ethnl_attrs_len(m)) || !tb[NLCTRL_ATTR_FAMILY_ID] ||
	    !tb[NLCTRL_ATTR_FAMILY_NAME])
		return -74;
	f->id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	n = strlen(nla_data(tb[NLCTRL_ATTR_FAMILY_NAME]));
	if (n > sizeof(f->name) - 1)
		n = sizeof(f->name) - 1;
	memcpy(f->name, nla_data(tb[NLCTRL_ATTR_FAMILY_NAME]), n);
	f->name[n] = '\0';
	return 0;
}

/* Finds "ethtool": 0, or the error; the id must be a family's. */
static inline int ethnl_resolve(int fd, struct ethnl_family *f)
{
	struct nl_request req;
	struct nl_reply reply;
	int err;

	memset(f, 0, sizeof(*f));
	ethnl_start(&req, GENL_CTRL_ID, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME);
	nl_reply_init(&reply, ethnl_seq, ethnl_on_family, f);
	err = nl_transact(fd, &req, &reply);
	if (!err && f->id < GENL_FIRST_FREE_ID)
		err = -74;
	return err;
}
