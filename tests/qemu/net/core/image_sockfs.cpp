// Test image: socket files on the running system. It registers a test
// family, makes a kernel socket of it and that socket's file, and checks
// the file's name on sockfs ("socket:[inode]"), its dentry name (the
// protocol's) and that closing the file releases the socket through the
// family. Then it sends 5 bytes through a kernel socket of the family and
// reads them back with nanosecond receive stamps.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/err.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/datagram.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/timekeeping.h>
#include <zelvo/unaligned.h>
#include <uapi/socket_numbers.h>
#include "image_thread.h"

// Two checks share one test family whose sends land on the sender's own queue. The first wraps a
// kernel socket in a file, compares names, inode and owner, then closes the file and looks at the
// release counter. The second sends and reads through a fresh socket and decodes the control
// message by hand. The counter is compared before the second check starts, since that one releases
// a socket too.
#define TEST_FAMILY 45

// Counts calls of the family's release; exactly 1 is expected after the file is closed.
static int released;

static void testproto_close(struct sock *sk, long timeout) { (void)timeout; }

static struct proto testproto = {
	.close = testproto_close,
	.obj_size = sizeof(struct sock),
	.owner = nullptr,
	.name = "TESTPROTO",
};

static int testfam_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	released++;
	// The sock is detached from its socket first, because the put may free it.
	sock_orphan(sk);
	sock_put(sk);
	return 0;
}

/* A send loops back to the sender's own receive queue. */
static int testfam_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);

	if (!skb)
		return -ENOMEM;
	skb_put(skb, len);
	if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	// The stamp has to be set before queueing: from then on a reader may take and free the buffer.
	if (sock_flag(sk, SK_FLAG_RCVTSTAMP))
		skb->tstamp = (s64)ktime_get_real();
	int err = sock_queue_rcv_skb(sk, skb);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return (int)len;
}

static int testfam_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, &err);

	if (!skb)
		return err;
	// The shorter of datagram and request: 5 bytes queued and 8 asked for gives 5.
	size_t copied = skb->len < len ? skb->len : len;
	// The control data is written only after a good copy, and before the buffer holding the stamp
	// is freed.
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (!err)
		sock_recv_cmsgs_gate(msg, sk, skb);
	skb_free_datagram(sk, skb);
	return err ? err : (int)copied;
}

static const struct proto_ops testfam_ops = {
	.family = TEST_FAMILY,
	.owner = nullptr,
	.release = testfam_release,
	.bind = sock_no_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = sock_no_getname,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.sendmsg = testfam_sendmsg,
	.recvmsg = testfam_recvmsg,
	.mmap = sock_no_mmap,
};

static int testfam_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	struct sock *sk = sk_alloc(net, TEST_FAMILY, GFP_KERNEL, &testproto, kern);

	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	sock->ops = &testfam_ops;
	return 0;
}

static const struct net_proto_family testfam = {
	.family = TEST_FAMILY,
	.create = testfam_create,
	.owner = nullptr,
};

/* 5 bytes out and back, read with an SO_TIMESTAMPNS stamp between the send and the read. */
static void msg_run(void)
{
	struct socket *sock;
	char out[5] = {'z', 'e', 'l', 'v', 'o'}, in[8] = {};
	u8 control[64];
	struct msghdr msg = {};
	struct kvec vec;

	int err = sock_create_kern(&init_net, TEST_FAMILY, SOCK_DGRAM, 0, &sock);
	if (err) {
		pr_info("msg: FAILED to create: %d\n", err);
		return;
	}
	// Enabled ahead of the send, because the send handler stamps a buffer only if the sock's flag
	// is already set.
	sock_enable_timestamps(sock->sk);
	s64 before = (s64)ktime_get_real();
	vec = {out, sizeof(out)};
	int sent = kernel_sendmsg(sock, &msg, &vec, 1, sizeof(out));
	// Cleared so that nothing of the send's state reaches the receive, which needs its own control
	// buffer.
	msg = {};
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	vec = {in, sizeof(in)};
	// The send has already queued the datagram on this same sock, so a missing one shows up as an
	// error instead of a hang.
	int got = kernel_recvmsg(sock, &msg, &vec, 1, sizeof(in), MSG_DONTWAIT);
	s64 after = (s64)ktime_get_real();
	// The control message is read as big-endian 32-bit words: length at 0, type at 8, seconds at
	// 12, nanoseconds at 16. That makes 12 bytes of header and 8 of stamp, so the length is 20 and
	// 64 - 20 = 44 bytes of the control space remain.
	u32 clen = get_unaligned_be32(control);
	int type = (int)get_unaligned_be32(control + 8);
	s64 stamp = (s64)(s32)get_unaligned_be32(control + 12) * 1000000000LL + (s32)get_unaligned_be32(control + 16);
	bool ok = sent == 5 && got == 5 && !memcmp(in, out, 5) && clen == 20 && type == SO_TIMESTAMPNS_OLD &&
		  msg.msg_controllen == sizeof(control) - 20 && stamp >= before && stamp <= after;
	if (ok)
		pr_info("msg: %d stamped ok\n", got);
	else
		pr_info("msg: FAILED: sent %d, read %d, control %u type %d\n", sent, got, clen, type);
	sock_release(sock);
}

static int sockfs_run(void)
{
	struct socket *sock;
	char buf[64], want[32];
	bool ok;

	if (proto_register(&testproto, 0) || sock_register(&testfam)) {
		pr_info("sockfs: FAILED to register\n");
		return 0;
	}
	int err = sock_create_kern(&init_net, TEST_FAMILY, SOCK_DGRAM, 0, &sock);
	if (err) {
		pr_info("sockfs: FAILED to create: %d\n", err);
		return 0;
	}
	// With no name given, the dentry takes the protocol's name, compared below. From here the
	// socket is released through its file.
	struct file *file = sock_alloc_file(sock, 0, nullptr);
	if (IS_ERR(file)) {
		pr_info("sockfs: FAILED to make the file: %ld\n", PTR_ERR(file));
		return 0;
	}
	unsigned long ino = file_inode(file)->i_number;
	char *name = d_path(&file->f_path, buf, sizeof(buf));
	// The longest 64-bit inode number has 20 digits: 8 + 20 + 1 and the terminator make 30 bytes,
	// within the 32 of want.
	snprintf(want, sizeof(want), "socket:[%lu]", ino);
	ok = !IS_ERR(name) && !strcmp(name, want) && sock_from_file(file) == sock &&
	     !strcmp((const char *)file->f_path.dentry->d_name.name, "TESTPROTO") &&
	     sock->sk->sk_uid == file_inode(file)->i_owner_uid;
	// The synchronous form runs the release before it returns, so the counter can be read at once.
	// The name stays printable, as d_path built it in buf.
	__fput_sync(file);
	ok = ok && released == 1;
	if (ok)
		pr_info("sockfs: %s %s ok\n", name, "TESTPROTO");
	else
		pr_info("sockfs: FAILED: name %s, released %d\n", IS_ERR(name) ? "?" : name, released);
	msg_run();
	// The family goes first, so no new sock can be made from the protocol while that is being
	// unregistered.
	sock_unregister(TEST_FAMILY);
	proto_unregister(&testproto);
	return 0;
}

// Returns 0 whatever the outcome; the verdict is in the log lines.
static int sockfs_tests(void)
{
	image_run_in_thread("sockfs-test", sockfs_run);
	return 0;
}
late_initcall(sockfs_tests);
