// Timing of netlink delivery, linked into the netlink test image and run
// under -icount shift=0, where guest time counts instructions (one tick of
// the 400 MHz time base is 2.5 instructions): a 16-byte unicast round trip
// between two protocol-2 sockets, and a dump of 1000 messages read to its
// end. The figures are printed, never checked.
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/net.h>
#include <zelvo/netlink.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <arch/reg.h>
#include <uapi/socket_numbers.h>

// Opens three bound netlink sockets, times two exchanges over them and releases whichever were
// opened. Two sockets bounce a bare header between their ports; the third sends a dump request to
// port 0, the kernel, and walks the replies. Receives never wait, so a message must already be
// queued when its turn to be read comes.
void netlink_image_bench(int protocol);

// Keeps the low 32 bits; unsigned subtraction of two readings still holds across one wrap: from
// 0xfffffff0 to 0x10 is 0x20 ticks.
static u32 tb_now(void) { return (u32)mfspr(SPRN_TBRL); }

static struct socket *bench_open(int protocol, u32 port)
{
	struct socket *sock;
	struct netlink_sockaddr a = {AF_NETLINK, 0, port, 0};

	if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, protocol, &sock))
		return nullptr;
	if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

static int bench_send(struct socket *sock, void *data, size_t len, u32 port)
{
	struct netlink_sockaddr to = {AF_NETLINK, 0, port, 0};
	struct msghdr msg = {};
	struct kvec v = {data, len};

	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	return kernel_sendmsg(sock, &msg, &v, 1, len);
}

static int bench_recv(struct socket *sock, void *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec v = {buf, len};

	return kernel_recvmsg(sock, &msg, &v, 1, len, MSG_DONTWAIT);
}

void netlink_image_bench(int protocol)
{
	static u8 buf[32768];
	struct socket *a = bench_open(NETLINK_USER_PROTO, 7001), *b = bench_open(NETLINK_USER_PROTO, 7002);
	struct socket *d = bench_open(protocol, 7003);

	if (!a || !b || !d) {
		pr_info("bench netlink: no sockets\n");
		goto out;
	}
	{
		struct nlmsghdr h = {16, 20, 0, 0, 0};
		const int rounds = 64;
		int bad = 0;
		u32 start = tb_now();
		for (int i = 0; i < rounds; i++) {
			bad |= bench_send(a, &h, sizeof(h), 7002) != 16;
			bad |= bench_recv(b, buf, sizeof(buf)) != 16;
			bad |= bench_send(b, &h, sizeof(h), 7001) != 16;
			bad |= bench_recv(a, buf, sizeof(buf)) != 16;
		}
		u32 ticks = (tb_now() - start) / rounds;
		pr_info("bench netlink: unicast round trip %u timebase ticks%s\n", ticks, bad ? " (errors)" : "");
	}
	{
		// The length 20 is the 16-byte header plus the 4-byte count.
		struct {
			struct nlmsghdr h;
			u32 count;
		} req = {{20, 19, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 1, 0}, 1000};
		// The result stays -1 until a done message is read, so a dump cut short by an empty queue
		// or an error still prints, with end -1.
		int messages = 0, buffers = 0, result = -1;
		bool done = false;
		u32 start = tb_now();
		if (bench_send(d, &req, sizeof(req), 0) != (int)sizeof(req))
			goto out;
		while (!done) {
			int n = bench_recv(d, buf, 16384);
			if (n <= 0)
				break;
			buffers++;
			// One buffer can hold several messages; the walk stops once fewer than 16 bytes, a
			// header's size, remain.
			for (int off = 0; off + 16 <= n;) {
				struct nlmsghdr *nlh = (struct nlmsghdr *)(buf + off);
				if (nlh->nlmsg_type == NLMSG_TYPE_DONE) {
					result = *(int *)nlmsg_data(nlh);
					done = true;
					break;
				}
				messages++;
				off += (int)NLMSG_ALIGN(nlh->nlmsg_len);
			}
		}
		u32 ticks = tb_now() - start;
		pr_info("bench netlink: dump of %d messages in %d buffers, end %d: %u timebase ticks\n", messages, buffers,
			result, ticks);
	}
// The braces around both measurements close the scope of their initialised locals before this
// label, as C++ forbids a goto that jumps past such declarations into their scope.
out:
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	if (d)
		sock_release(d);
}
