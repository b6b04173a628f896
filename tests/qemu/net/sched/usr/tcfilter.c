// Filter requests from user mode: a dump of lo's filters over a routing
// socket. lo's root holds no filter block, so the dump is empty; prints
// "tcfilter: <error> <messages>".
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#define RTM_GETTFILTER 46

struct tcmsg {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t ifindex;
	uint32_t handle, parent, info;
};

static unsigned char req_buf[256];

static int any(const struct nlmsghdr *m, void *arg)
{
	(void)m;
	(*(int *)arg)++;
	return 0;
}

int main(void)
{
	struct nl_request req;
	struct nl_reply reply;
	struct tcmsg t = {0};
	int seen = 0;
	int fd = nl_open(NETLINK_ROUTE, 0);

	if (fd < 0) {
		printf("tcfilter: socket %d\n", fd);
		return 1;
	}
	t.ifindex = 1;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETTFILTER, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 1);
	nl_request_put(&req, &t, sizeof(t));
	nl_reply_init(&reply, 1, any, &seen);
	int err = nl_transact(fd, &req, &reply);
	printf("tcfilter: %d %d\n", err, seen);
	close(fd);
	return err == 0 && seen == 0 ? 0 : 1;
}
