// Netlink sockets from user mode: two protocol-2 sockets exchange a
// unicast and a group-3 multicast (the receiver joined by bind), then a
// socket of the test image's protocol 25 gets an acknowledgement of a
// request that succeeds (capped), one of a request that fails, and a dump
// of three messages with its end. Prints "netlink: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NL_SPARE 25

static char buf[8192];
static int failures;

static void fail(const char *what, long got)
{
	printf("netlink: %s: %ld\n", what, got);
	failures++;
}

static int open_bound(int protocol, uint32_t groups, uint32_t *port)
{
	struct netlink_sockaddr a = {AF_NETLINK, 0, 0, groups};
	socklen_t len = sizeof(a);
	int fd = socket(AF_NETLINK, SOCK_RAW, protocol);

	if (fd < 0) {
		fail("socket", fd);
		return fd;
	}
	int err = bind(fd, (struct sockaddr *)&a, sizeof(a));
	if (err)
		fail("bind", err);
	err = getsockname(fd, (struct sockaddr *)&a, &len);
	if (err || len != sizeof(a))
		fail("getsockname", err ? err : (long)len);
	*port = a.nl_pid;
	return fd;
}

// Sends one message of type and flags to (port, groups).
static long send_msg(int fd, uint16_t type, uint16_t flags, uint32_t seq, uint32_t port, uint32_t groups)
{
	struct nlmsghdr h = {sizeof(h), type, flags, seq, 0};
	struct netlink_sockaddr to = {AF_NETLINK, 0, port, groups};

	return sendto(fd, &h, sizeof(h), 0, (struct sockaddr *)&to, sizeof(to));
}

static long recv_from(int fd, struct netlink_sockaddr *from)
{
	socklen_t len = sizeof(*from);

	return recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)from, &len);
}

static void user_protocol(void)
{
	uint32_t rx_port, tx_port;
	int rx = open_bound(NETLINK_USER_PROTO, 1u << 2, &rx_port);
	int tx = open_bound(NETLINK_USER_PROTO, 0, &tx_port);
	struct netlink_sockaddr from;
	long n;

	if (send_msg(tx, 20, 0, 1, rx_port, 0) != 16)
		fail("unicast send", 0);
	n = recv_from(rx, &from);
	if (n != 16 || from.nl_pid != tx_port || from.nl_groups != 0)
		fail("unicast receive", n);
	else
		printf("netlink: unicast ok\n");
	// Protocol 2 has no kernel socket: the copy for port 0 is refused after the group's.
	n = send_msg(tx, 21, 0, 2, 0, 1u << 2);
	if (n != -111)
		fail("multicast send", n);
	n = recv_from(rx, &from);
	if (n != 16 || from.nl_pid != tx_port || from.nl_groups != (1u << 2))
		fail("multicast receive", n);
	else
		printf("netlink: multicast to group 3\n");
	close(rx);
	close(tx);
}

static void spare_protocol(void)
{
	uint32_t port;
	int fd = open_bound(NL_SPARE, 0, &port);
	struct netlink_sockaddr from;
	struct nlmsghdr h;
	long n;

	if (send_msg(fd, 16, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, 0, 0) != 16)
		fail("request send", 0);
	n = recv_from(fd, &from);
	memcpy(&h, buf, sizeof(h));
	if (n < 20 || h.nlmsg_type != NLMSG_TYPE_ERROR || h.nlmsg_pid != port || h.nlmsg_seq != 1)
		fail("ack", n);
	else
		printf("netlink: ack %d%s\n", *(int *)(buf + 16), h.nlmsg_flags & NLM_F_ACK_CAPPED ? " capped" : "");

	send_msg(fd, 17, NLM_F_IS_REQUEST, 2, 0, 0);
	n = recv_from(fd, &from);
	memcpy(&h, buf, sizeof(h));
	if (n != 36 || h.nlmsg_type != NLMSG_TYPE_ERROR || h.nlmsg_seq != 2)
		fail("error ack", n);
	else
		printf("netlink: ack %d\n", *(int *)(buf + 16));

	send_msg(fd, 18, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 3, 0, 0);
	int messages = 0, done = 0, result = -1;
	while (!done && (n = recv_from(fd, &from)) > 0) {
		for (long off = 0; off + 16 <= n; off += NLMSG_ALIGN(h.nlmsg_len)) {
			memcpy(&h, buf + off, sizeof(h));
			if (h.nlmsg_len < 16 || h.nlmsg_seq != 3 || !(h.nlmsg_flags & NLM_F_MULTI_MSG))
				break;
			if (h.nlmsg_type == NLMSG_TYPE_DONE) {
				result = *(int *)(buf + off + 16);
				done = 1;
				break;
			}
			messages++;
		}
	}
	if (!done)
		fail("dump", n);
	else
		printf("netlink: dump %d done %d\n", messages, result);
	close(fd);
}

int main(void)
{
	user_protocol();
	spare_protocol();
	if (failures)
		return 1;
	printf("netlink: ok\n");
	return 0;
}
