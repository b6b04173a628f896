// Test image: kernel consumers of the stream services over loopback TCP.
// A thread connects a pair of TCP sockets on 127.0.0.1, reads three
// length-prefixed messages the client writes through a stream parser on
// the server socket, then asks for a TLS handshake on the client socket,
// retrying while no agent listens yet; the user-mode agent (tlshd_probe)
// accepts it and reports it done, which reaches the callback here.
#include <zelvo/completion.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/uio.h>
#include <net/handshake.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/strparser.h>
#include <uapi/in.h>

#define HS_PORT 7001

static struct strparser hs_strp;
static int hs_messages;
static DECLARE_COMPLETION(hs_three);
static DECLARE_COMPLETION(hs_done);
static int hs_status = -1;
static key_serial_t hs_peer = -1;

static int hs_parse(struct strparser *strp, struct sk_buff *skb)
{
	struct parser_msg *stm = strp_msg(skb);
	u8 len;

	if (skb->len - (unsigned int)stm->offset < 1)
		return 0;
	if (skb_copy_bits(skb, stm->offset, &len, 1))
		return -EINVAL;
	return 1 + len;
}

static void hs_rcv(struct strparser *strp, struct sk_buff *skb)
{
	kfree_skb(skb);
	if (++hs_messages == 3)
		complete(&hs_three);
}

static void hs_data_ready(struct sock *sk) { strp_data_ready(&hs_strp); }

static const struct parser_callbacks hs_cb = {
	.parse_msg = hs_parse,
	.rcv_msg = hs_rcv,
	.read_sock = nullptr,
	.read_sock_done = nullptr,
	.abort_parser = nullptr,
	.lock = nullptr,
	.unlock = nullptr,
};

// Runs inside the agent's done request, so its line comes before the
// agent hears back (a waiting thread might run only after the agent ended).
static void hs_tls_done(void *data, int status, key_serial_t peerid)
{
	hs_status = status;
	hs_peer = peerid;
	pr_info("handshake: done %d peer %d\n", hs_status, hs_peer);
	complete(&hs_done);
}

static struct sockaddr_in hs_loopback(void)
{
	struct sockaddr_in sin = {};

	sin.sin_family = AF_INET;
	sin.sin_port = htons(HS_PORT);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

static int hs_send(struct socket *sock, const char *bytes, size_t len)
{
	struct msghdr msg = {};
	struct kvec iov = {(void *)bytes, len};

	return kernel_sendmsg(sock, &msg, &iov, 1, len);
}

static struct socket *hs_lsn, *hs_cli, *hs_srv;

// The pair and the parser, before the handshake: the parser's line comes
// before the agent hears of the request.
static int hs_stream(void)
{
	struct socket *lsn = nullptr, *cli = nullptr, *srv = nullptr;
	struct sockaddr_in sin = hs_loopback();
	static const char stream[] = "\x03one\x03two\x05three";
	int err;

	rtnl_lock();
	err = dev_open(init_net.loopback, nullptr);
	rtnl_unlock();
	if (err ||
	    sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) ||
	    kernel_bind(lsn, (struct sockaddr *)&sin, sizeof(sin)) || kernel_listen(lsn, 1) ||
	    sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) ||
	    kernel_connect(cli, (struct sockaddr *)&sin, sizeof(sin), 0) || kernel_accept(lsn, &srv, 0)) {
		pr_info("hs: FAILED to connect (%d)\n", err);
		return -EIO;
	}

	if (strp_init(&hs_strp, srv->sk, &hs_cb)) {
		pr_info("hs: FAILED strp_init\n");
		return -EIO;
	}
	lock_sock(srv->sk);
	srv->sk->sk_data_ready = hs_data_ready;
	release_sock(srv->sk);
	if (hs_send(cli, stream, sizeof(stream) - 1) != (int)sizeof(stream) - 1)
		pr_info("hs: FAILED send\n");
	if (!wait_for_completion_timeout(&hs_three, 5 * HZ))
		pr_info("strp: FAILED after %d messages\n", hs_messages);
	else
		pr_info("strp: %d messages\n", hs_messages);
	lock_sock(srv->sk);
	srv->sk->sk_data_ready = sk_default_data_ready;
	strp_stop(&hs_strp);
	release_sock(srv->sk);
	strp_done(&hs_strp);
	hs_lsn = lsn;
	hs_cli = cli;
	hs_srv = srv;
	return 0;
}

static int hs_consumer(void *)
{
	struct socket *cli;
	struct file *file;
	int err = 0;

	if (hs_stream())
		return 0;
	cli = hs_cli;

	// The agent needs a socket file to take over as a descriptor.
	file = sock_alloc_file(cli, 0, nullptr);
	if (IS_ERR(file)) {
		pr_info("hs: FAILED socket file\n");
		return 0;
	}
	struct tls_hello_args args = {};
	args.ta_sock = cli;
	args.ta_done = hs_tls_done;
	// Until the agent joins its group, nobody would hear of the request.
	for (int tries = 0; tries < 300; tries++) {
		err = tls_client_hello_anon(&args, GFP_KERNEL);
		if (err != -ESRCH)
			break;
		msleep(50);
	}
	if (err)
		pr_info("handshake: FAILED submit %d\n", err);
	else if (!wait_for_completion_timeout(&hs_done, 15 * HZ))
		pr_info("handshake: FAILED no done\n");
	fput(file);
	sock_release(hs_srv);
	sock_release(hs_lsn);
	return 0;
}

static int hs_start(void)
{
	if (IS_ERR(kthread_run(hs_consumer, nullptr, "hs-consumer")))
		pr_info("hs: FAILED thread\n");
	return 0;
}
late_initcall(hs_start);
