// AF_UNIX data from user mode: a stream pair's out-of-band byte, the
// datagram queue limit, a tmpfs file read through a passed descriptor,
// the sender's credentials, and two sockets that hold each other's last
// descriptor in flight, gone from /proc/net/unix once the collector has
// run (started by the release of another AF_UNIX socket).
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0100

static char text[16384];

static int fail(const char *what, long r)
{
	printf("unix: %s %ld\n", what, r);
	return 1;
}

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }

// Sends one byte with a control message of the type carrying words.
static long send_cmsg(int fd, int type, const int *words, int n)
{
	union {
		struct cmsghdr h;
		unsigned char b[CMSG_SPACE(3 * sizeof(int))];
	} ctl;
	struct iovec iov = {"c", 1};
	struct msghdr m;

	memset(&m, 0, sizeof(m));
	memset(&ctl, 0, sizeof(ctl));
	ctl.h.cmsg_len = CMSG_LEN(n * sizeof(int));
	ctl.h.cmsg_level = SOL_SOCKET;
	ctl.h.cmsg_type = type;
	memcpy(CMSG_DATA(&ctl.h), words, n * sizeof(int));
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = &ctl;
	m.msg_controllen = CMSG_SPACE(n * sizeof(int));
	return sendmsg(fd, &m, 0);
}

// Receives one byte and the first control message's words (up to 3): their count, or the error.
// It blocks: the byte is there, but a stream may first pass the marker its read out-of-band byte left.
static long recv_cmsg(int fd, int *words)
{
	unsigned char ctl[64];
	char c;
	struct iovec iov = {&c, 1};
	struct msghdr m;

	memset(&m, 0, sizeof(m));
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = sizeof(ctl);
	long r = recvmsg(fd, &m, 0);
	if (r < 0)
		return r;
	struct cmsghdr *h = cmsg_first(&m);
	if (!h)
		return 0;
	int n = (int)((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
	memcpy(words, CMSG_DATA(h), n * sizeof(int));
	return n;
}

// The lines of /proc/net/unix after its header, or the open's error.
static long unix_lines(void)
{
	long fd = sys_open("/proc/net/unix", O_RDONLY, 0), n, lines = 0;
	size_t have = 0;

	if (fd < 0)
		return fd;
	while (have < sizeof(text) - 1 && (n = read((int)fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += (size_t)n;
	close((int)fd);
	for (size_t i = 0; i < have; i++)
		lines += text[i] == '\n';
	return lines - 1;
}

int main(void)
{
	int sv[2], dv[2], words[3];
	char buf[16];
	long r;

	// One out-of-band byte.
	if ((r = socketpair(AF_UNIX, SOCK_STREAM, 0, sv)))
		return fail("socketpair", r);
	if ((r = send(sv[0], "ab", 2, MSG_OOB)) != 2)
		return fail("send oob", r);
	long plain = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
	char a = buf[0];
	long oob = recv(sv[1], buf + 1, 1, MSG_OOB);
	long again = recv(sv[1], buf + 2, 1, MSG_OOB);
	if (plain != 1 || oob != 1)
		return fail("oob reads", plain * 10 + oob);
	printf("unix: oob %c %c %ld\n", a, buf[1], again);

	// The datagram queue limit.
	struct sockaddr_un rname = {AF_UNIX, "/dg.sock"};
	int rcv = socket(AF_UNIX, SOCK_DGRAM, 0), snd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if ((r = bind(rcv, (struct sockaddr *)&rname, sizeof(rname))) || (r = connect(snd, (struct sockaddr *)&rname, sizeof(rname))))
		return fail("dgram bind or connect", r);
	int queued = 0;
	while (queued < 20 && (r = send(snd, "d", 1, MSG_DONTWAIT)) == 1)
		queued++;
	printf("unix: dgram %d queued, 12th %ld\n", queued, r);
	close(snd);
	close(rcv);

	// A file read through a passed descriptor.
	long wfd = sys_open("/hello.txt", O_WRONLY | O_CREAT, 0644);
	if (wfd < 0 || write((int)wfd, "hello", 5) != 5)
		return fail("making /hello.txt", wfd);
	close((int)wfd);
	int file = (int)sys_open("/hello.txt", O_RDONLY, 0);
	if ((r = send_cmsg(sv[0], SCM_RIGHTS, &file, 1)) != 1)
		return fail("send SCM_RIGHTS", r);
	close(file);
	if ((r = recv_cmsg(sv[1], words)) != 1)
		return fail("recv SCM_RIGHTS", r);
	memset(buf, 0, sizeof(buf));
	r = read(words[0], buf, 5);
	printf("unix: passed fd reads %s\n", r == 5 ? buf : "nothing");
	close(words[0]);

	// The sender's credentials, asked for by the receiver.
	int on = 1;
	int creds[3] = {getpid(), 0, 0};
	if ((r = setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on))))
		return fail("SO_PASSCRED", r);
	if ((r = send_cmsg(sv[0], SCM_CREDENTIALS, creds, 3)) != 1)
		return fail("send SCM_CREDENTIALS", r);
	if ((r = recv_cmsg(sv[1], words)) != 3)
		return fail("recv SCM_CREDENTIALS", r);
	printf("unix: cred pid %d uid %d\n", words[0], words[1]);
	close(sv[0]);
	close(sv[1]);

	// Two sockets holding each other's last descriptor.
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	if ((r = socketpair(AF_UNIX, SOCK_DGRAM, 0, dv)))
		return fail("socketpair", r);
	if ((r = send_cmsg(dv[0], SCM_RIGHTS, &dv[0], 1)) != 1 || (r = send_cmsg(dv[1], SCM_RIGHTS, &dv[1], 1)) != 1)
		return fail("cross passing", r);
	long before = unix_lines();
	close(dv[0]);
	close(dv[1]);
	// Any release with sockets in flight starts a run.
	close(socket(AF_UNIX, SOCK_STREAM, 0));
	long after = before;
	for (int i = 0; i < 100 && after > before - 2; i++) {
		struct timespec ts = {0, 10000000};
		clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
		after = unix_lines();
	}
	printf("unix: collected %ld\n", before - after);
	return before - after == 2 ? 0 : 1;
}
