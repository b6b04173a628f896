// Netlink sockets from user programs: open one, send a request to the
// kernel and receive its reply to the end.
#include <ulib/errno.h>
#include <ulib/netlink.h>
#include <ulib/syscalls.h>

int nl_open(int protocol, uint32_t groups)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);

	if (fd < 0)
		return fd;
	struct netlink_sockaddr addr = {.nl_family = AF_NETLINK, .nl_groups = groups};
	int err = bind(fd, (const struct sockaddr *)&addr, sizeof(addr));
	if (err) {
		close(fd);
		return err;
	}
	return fd;
}

int nl_send(int fd, struct nl_request *req)
{
	int len = nl_request_finish(req);

	if (len < 0)
		return len;
	struct netlink_sockaddr kernel = {.nl_family = AF_NETLINK};
	return (int)sendto(fd, req->buf, (size_t)len, 0, (const struct sockaddr *)&kernel, sizeof(kernel));
}

int nl_recv_reply(int fd, struct nl_reply *reply, void *buf, size_t size)
{
	for (;;) {
		ssize_t n = recv(fd, buf, size, 0);

		if (n < 0)
			return (int)n;
		// A closed or empty read cannot end a reply.
		if (n == 0)
			return -EBADMSG;
		int r = nl_reply_walk(reply, buf, (size_t)n);
		if (r != NL_REPLY_MORE)
			return r;
	}
}

int nl_transact(int fd, struct nl_request *req, struct nl_reply *reply)
{
	// As large as the largest buffer the kernel fills for one read.
	static unsigned char buf[32768];
	struct nlmsghdr *h = nl_request_header(req);

	if (req->error)
		return req->error;
	if ((h->nlmsg_flags & NLM_F_DUMP_REQ) != NLM_F_DUMP_REQ)
		h->nlmsg_flags |= NLM_F_WANT_ACK;
	int err = nl_send(fd, req);
	if (err < 0)
		return err;
	return nl_recv_reply(fd, reply, buf, sizeof(buf));
}
