// Test image: the socket system calls from user mode. It registers a
// datagram family whose pairs hand each send to the other end's receive
// queue, then runs /bin/sockcalls with the family's number: the program
// prints the refusals and the pair's round trips.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/net.h>
#include <zelvo/skbuff.h>
#include <zelvo/uio.h>
#include <zelvo/socket.h>
#include <net/sock.h>
#include <net/datagram.h>
#include <net/net_namespace.h>
#include <uapi/socket_numbers.h>
#include "image_thread.h"
#include "image_user_prog.h"

// Sockets of this family keep their pair link in sk_user_data: the socketpair call stores each
// sock in the other, a send follows that pointer and queues a buffer there, and a receive takes
// one off its own sock's queue. Create installs the operation table through which the socket layer
// reaches these handlers. Both registrations have to precede the user program, whose exit status
// decides the verdict.
IMAGE_USER_PROG_EXTERN(sockcalls);

#define PAIR_FAMILY 44

static void pairproto_close(struct sock *sk, long timeout) { (void)timeout; }

static struct proto pairproto = {
	.close = pairproto_close,
	.obj_size = sizeof(struct sock),
	.owner = nullptr,
	.name = "PAIRPROTO",
};

// The other end of a pair: its sock, held while the pair lasts.
static struct sock *pair_peer(struct sock *sk) { return (struct sock *)sk->sk_user_data; }

static int pairfam_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct sock *peer = pair_peer(sk);
	if (peer) {
		pair_peer(peer) == sk ? (void)(peer->sk_user_data = nullptr) : (void)0;
		sock_put(peer);
		sk->sk_user_data = nullptr;
	}
	// Datagrams still unread are freed here. The orphaning precedes the put because the put may
	// free the sock.
	skb_queue_purge(&sk->sk_receive_queue);
	sock_orphan(sk);
	sock_put(sk);
	return 0;
}

static int pairfam_socketpair(struct socket *a, struct socket *b)
{
	sock_hold(a->sk);
	sock_hold(b->sk);
	a->sk->sk_user_data = b->sk;
	b->sk->sk_user_data = a->sk;
	return 0;
}

static int pairfam_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *peer = pair_peer(sock->sk);
	int err;
	if (!peer)
		return -ENOTCONN;
	// The whole message goes into the linear area, so the header length is len and the paged
	// length 0. With MSG_DONTWAIT a full send buffer fails through err instead of sleeping.
	struct sk_buff *skb = sock_alloc_send_pskb(sock->sk, len, 0, msg->msg_flags & MSG_DONTWAIT, &err, 0);
	if (!skb)
		return err;
	// A short copy means the caller's memory faulted; nothing is queued, so the peer never sees
	// part of a datagram.
	if (_copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len) {
		kfree_skb(skb);
		return -EFAULT;
	}
	// Once queued, the buffer belongs to the peer's receive queue; on an error it is still owned
	// here.
	err = sock_queue_rcv_skb(peer, skb);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return (int)len;
}

static int pairfam_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	int err;
	struct sk_buff *skb = skb_recv_datagram(sock->sk, (unsigned int)flags, &err);
	if (!skb)
		return err;
	// One call takes one datagram: a 10-byte one read with len 4 returns 4, and without MSG_PEEK
	// the other 6 bytes go with the buffer.
	int copied = (int)min((size_t)skb->len, len);
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	skb_free_datagram(sock->sk, skb);
	return err ? err : copied;
}

static const struct proto_ops pairfam_ops = {
	.family = PAIR_FAMILY,
	.owner = nullptr,
	.release = pairfam_release,
	.bind = sock_no_bind,
	.connect = sock_no_connect,
	.socketpair = pairfam_socketpair,
	.accept = sock_no_accept,
	.getname = sock_no_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.sendmsg = pairfam_sendmsg,
	.recvmsg = pairfam_recvmsg,
	.mmap = sock_no_mmap,
};

static int pairfam_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	if (sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	struct sock *sk = sk_alloc(net, PAIR_FAMILY, GFP_KERNEL, &pairproto, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	sock->ops = &pairfam_ops;
	return 0;
}

static const struct net_proto_family pairfam = {
	.family = PAIR_FAMILY,
	.create = pairfam_create,
	.owner = nullptr,
};

static int sockcall_run(void)
{
	// The second argument is PAIR_FAMILY in decimal and has to change together with the macro.
	static const char *const argv[] = {"/bin/sockcalls", "44", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"sockcalls", IMAGE_USER_PROG_BYTES(sockcalls), argv, envp};
	pid_t pid;
	int status = -1;

	if (proto_register(&pairproto, 0) || sock_register(&pairfam)) {
		pr_info("test sockcall: FAILED to register\n");
		return 0;
	}
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test sockcall: program %d, status %d\n", err, status);
	pr_info("test sockcall: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int sockcall_tests(void)
{
	image_run_in_thread("sockcall-test", sockcall_run);
	return 0;
}
late_initcall(sockcall_tests);
