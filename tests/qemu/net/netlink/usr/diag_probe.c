// Socket diagnostics from user mode: a SOCK_DIAG_BY_FAMILY request for
// AF_UNIX (no handler in the image, so not found after the module request)
// and one whose payload is a single byte (refused).
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#define NETLINK_SOCK_DIAG 4
#define SOCK_DIAG_BY_FAMILY 20

static char reply_buf[4096];

static int diag_request(int fd, const unsigned char *payload, size_t len, uint32_t seq)
{
	unsigned char buf[64];
	struct nl_request req;
	struct nl_reply reply;

	nl_request_init(&req, buf, sizeof(buf), SOCK_DIAG_BY_FAMILY, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, payload, len);
	int n = nl_request_finish(&req);
	if (n < 0)
		return n;
	// The length is the header and the payload as given, unpadded.
	nl_request_header(&req)->nlmsg_len = (uint32_t)(NLMSG_HDRLEN + len);
	struct netlink_sockaddr kernel = {AF_NETLINK, 0, 0, 0};
	n = (int)sendto(fd, buf, NLMSG_HDRLEN + len, 0, (const struct sockaddr *)&kernel, sizeof(kernel));
	if (n < 0)
		return n;
	nl_reply_init(&reply, seq, 0, 0);
	return nl_recv_reply(fd, &reply, reply_buf, sizeof(reply_buf));
}

int main(void)
{
	int fd = nl_open(NETLINK_SOCK_DIAG, 0);
	if (fd < 0) {
		printf("diag: socket %d\n", fd);
		return 1;
	}
	const unsigned char unix_req[4] = {AF_UNIX, 0, 0, 0}, short_req[1] = {AF_UNIX};
	int unix_err = diag_request(fd, unix_req, sizeof(unix_req), 1);
	int short_err = diag_request(fd, short_req, sizeof(short_req), 2);
	printf("diag: unix %d short %d\n", unix_err, short_err);
	close(fd);
	return unix_err == -2 && short_err == -22 ? 0 : 1;
}
