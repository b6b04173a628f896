// The socket system calls from user mode. First an AF_UNIX socket (the
// lowest free descriptor: the image gives the program only 1 and 2), then
// the refusals every system gives: an unknown type bit, socketcall outside its
// calls, bind on a descriptor that is no socket and on one not open. With
// a family number as argument (the test image's datagram family) it then
// makes a pair, sends three messages with one sendmmsg, takes them with one
// recvmmsg and sets and reads back a receive buffer and timeout.
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

struct old_timeval {
	int tv_sec;
	int tv_usec;
};

static int refusals(void)
{
	unsigned long args[6] = {0};
	char addr[16] = {0};

	long sock = socket(AF_UNIX, SOCK_DGRAM, 0);
	long type = socket(AF_INET, SOCK_DGRAM | 0x100, 0);
	long call0 = socketcall(0, args);
	long call21 = socketcall(21, args);
	long notsock = bind(1, (struct sockaddr *)addr, sizeof(addr));
	long badf = bind(99, (struct sockaddr *)addr, sizeof(addr));
	printf("sockcalls: socket %ld type %ld call0 %ld call21 %ld notsock %ld badf %ld\n", sock, type, call0, call21,
	       notsock, badf);
	if (sock >= 0)
		close(sock);
	return sock >= 0 && type == -22 && call0 == -22 && call21 == -22 && notsock == -88 && badf == -9;
}

static int pair(int family)
{
	int sv[2] = {-1, -1};
	long r = socketpair(family, SOCK_DGRAM, 0, sv);
	if (r) {
		printf("sockcalls: socketpair %ld\n", r);
		return 0;
	}

	int rcvbuf = 1000;
	socklen_t len = sizeof(rcvbuf);
	r = setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	if (!r)
		r = getsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
	struct old_timeval tv = {1, 999999};
	if (!r)
		r = setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO_OLD, &tv, sizeof(tv));
	len = sizeof(tv);
	if (!r)
		r = getsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO_OLD, &tv, &len);
	if (r) {
		printf("sockcalls: options %ld\n", r);
		return 0;
	}

	char out[3][8] = {"one", "two", "three"}, in[3][8];
	struct iovec oiov[3], iiov[3];
	struct mmsghdr om[3], im[3];
	memset(om, 0, sizeof(om));
	memset(im, 0, sizeof(im));
	for (int i = 0; i < 3; i++) {
		oiov[i].iov_base = out[i];
		oiov[i].iov_len = strlen(out[i]) + 1;
		om[i].msg_hdr.msg_iov = &oiov[i];
		om[i].msg_hdr.msg_iovlen = 1;
		iiov[i].iov_base = in[i];
		iiov[i].iov_len = sizeof(in[i]);
		im[i].msg_hdr.msg_iov = &iiov[i];
		im[i].msg_hdr.msg_iovlen = 1;
	}
	long sent = sendmmsg(sv[0], om, 3, 0);
	long got = recvmmsg(sv[1], im, 3, MSG_DONTWAIT, NULL);
	int same = got == 3;
	for (int i = 0; same && i < 3; i++)
		same = im[i].msg_len == oiov[i].iov_len && !strcmp(in[i], out[i]);
	if (sent != 3 || !same) {
		printf("sockcalls: sendmmsg %ld recvmmsg %ld\n", sent, got);
		return 0;
	}
	printf("sockcalls: pair ok rcvbuf %d timeo %d mmsg %ld\n", rcvbuf, tv.tv_sec * 100 + tv.tv_usec / 10000, got);
	close(sv[0]);
	close(sv[1]);
	return 1;
}

static int number(const char *s)
{
	int n = 0;
	while (*s >= '0' && *s <= '9')
		n = n * 10 + (*s++ - '0');
	return n;
}

int main(int argc, char **argv)
{
	int ok = refusals();
	if (argc > 1)
		ok = pair(number(argv[1])) && ok;
	return ok ? 0 : 1;
}
