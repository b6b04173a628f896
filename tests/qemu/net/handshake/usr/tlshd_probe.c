// A handshake agent from user mode: resolves "handshake" and its group
// "tlshd" through "nlctrl", joins the group, waits for the ready
// notification of the test image's consumer, accepts the request (which
// hands over the consumer's socket as a descriptor with the request's
// parameters) and reports the handshake done with status 0.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/genetlink.h"
#include "../../../../../include/uapi/handshake.h"

#define SOL_NETLINK 270
#define NETLINK_JOIN_GROUP 1

static unsigned char req_buf[512];
static unsigned char rsp_buf[4096];
static uint32_t seq = 1;

static const struct nlattr *attrs_of(const struct nlmsghdr *m) { return (const struct nlattr *)((const char *)m + 20); }
static int attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

static void start(struct nl_request *req, uint16_t type, uint16_t flags, uint8_t cmd)
{
	struct genlmsghdr g = {cmd, 1, 0};

	nl_request_init(req, req_buf, sizeof(req_buf), type, flags, ++seq);
	nl_request_put(req, &g, sizeof(g));
}

struct family {
	int id;
	int group;
};

static int on_family(const struct nlmsghdr *m, void *arg)
{
	struct family *f = arg;
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	const struct nlattr *pos;
	int rem;

	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m), attrs_len(m)) || !tb[NLCTRL_ATTR_FAMILY_ID])
		return -74;
	f->id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	if (tb[NLCTRL_ATTR_MCAST_GROUPS]) {
		nla_for_each_nested(pos, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
			const struct nlattr *g[3];
			if (!nla_index(g, 2, nla_data(pos), nla_len(pos)) && g[NLCTRL_NEST_GROUP_NAME] &&
			    g[NLCTRL_NEST_GROUP_NUMBER] && !strcmp(nla_data(g[NLCTRL_NEST_GROUP_NAME]), "tlshd"))
				f->group = (int)nla_get_u32(g[NLCTRL_NEST_GROUP_NUMBER]);
		}
	}
	return 0;
}

struct accepted {
	int fd, type, auth;
};

static int on_accept(const struct nlmsghdr *m, void *arg)
{
	struct accepted *a = arg;
	const struct nlattr *tb[HANDSHAKE_A_ACCEPT_MAX + 1];

	if (nla_index(tb, HANDSHAKE_A_ACCEPT_MAX, attrs_of(m), attrs_len(m)) || !tb[HANDSHAKE_A_ACCEPT_SOCKFD] ||
	    !tb[HANDSHAKE_A_ACCEPT_MESSAGE_TYPE] || !tb[HANDSHAKE_A_ACCEPT_AUTH_MODE])
		return -74;
	a->fd = (int)nla_get_u32(tb[HANDSHAKE_A_ACCEPT_SOCKFD]);
	a->type = (int)nla_get_u32(tb[HANDSHAKE_A_ACCEPT_MESSAGE_TYPE]);
	a->auth = (int)nla_get_u32(tb[HANDSHAKE_A_ACCEPT_AUTH_MODE]);
	return 0;
}

// Done is answered by the acknowledgement alone.
static int on_nothing(const struct nlmsghdr *m, void *arg)
{
	(void)m;
	(void)arg;
	return -74;
}

int main(void)
{
	struct nl_request req;
	struct nl_reply reply;
	struct family fam = {0, -1};
	struct accepted acc = {-1, 0, 0};
	int err, fd = nl_open(NETLINK_GENERIC, 0);

	if (fd < 0) {
		printf("tlshd: FAILED socket %d\n", fd);
		return 1;
	}
	start(&req, GENL_CTRL_ID, NLM_F_IS_REQUEST, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, HANDSHAKE_FAMILY_NAME);
	nl_reply_init(&reply, seq, on_family, &fam);
	err = nl_transact(fd, &req, &reply);
	if (err || fam.id < GENL_FIRST_FREE_ID || fam.group < 0) {
		printf("tlshd: FAILED resolve %d group %d\n", err, fam.group);
		return 1;
	}
	err = setsockopt(fd, SOL_NETLINK, NETLINK_JOIN_GROUP, &fam.group, sizeof(fam.group));
	if (err) {
		printf("tlshd: FAILED join %d\n", err);
		return 1;
	}
	printf("tlshd: joined\n");

	// The consumer announces its request once someone listens: wait for it.
	ssize_t n = recv(fd, rsp_buf, sizeof(rsp_buf), 0);
	const struct nlmsghdr *m = (const struct nlmsghdr *)rsp_buf;
	if (n < 20 || m->nlmsg_type != fam.id ||
	    ((const struct genlmsghdr *)nlmsg_data(m))->cmd != HANDSHAKE_CMD_READY) {
		printf("tlshd: FAILED ready %ld\n", (long)n);
		return 1;
	}
	printf("tlshd: ready\n");

	start(&req, (uint16_t)fam.id, NLM_F_IS_REQUEST, HANDSHAKE_CMD_ACCEPT);
	nl_attr_put_u32(&req, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, HANDSHAKE_HANDLER_CLASS_TLSHD);
	nl_reply_init(&reply, seq, on_accept, &acc);
	err = nl_transact(fd, &req, &reply);
	if (err || acc.fd < 0) {
		printf("tlshd: FAILED accept %d\n", err);
		return 1;
	}
	printf("tlshd: fd %d type %d auth %d\n", acc.fd, acc.type, acc.auth);

	start(&req, (uint16_t)fam.id, NLM_F_IS_REQUEST, HANDSHAKE_CMD_DONE);
	nl_attr_put_u32(&req, HANDSHAKE_A_DONE_STATUS, 0);
	nl_attr_put_u32(&req, HANDSHAKE_A_DONE_SOCKFD, (uint32_t)acc.fd);
	nl_reply_init(&reply, seq, on_nothing, 0);
	err = nl_transact(fd, &req, &reply);
	if (err) {
		printf("tlshd: FAILED done %d\n", err);
		return 1;
	}
	close(acc.fd);
	close(fd);
	printf("tlshd: ok\n");
	return 0;
}
