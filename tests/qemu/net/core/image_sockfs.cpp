// Test image: socket files on the running system. It registers a test
// family, makes a kernel socket of it and that socket's file, and checks
// the file's name on sockfs ("socket:[inode]"), its dentry name (the
// protocol's) and that closing the file releases the socket through the
// family.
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
#include <uapi/socket_numbers.h>
#include "image_thread.h"

#define TEST_FAMILY 45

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
	sock_orphan(sk);
	sock_put(sk);
	return 0;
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
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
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
	struct file *file = sock_alloc_file(sock, 0, nullptr);
	if (IS_ERR(file)) {
		pr_info("sockfs: FAILED to make the file: %ld\n", PTR_ERR(file));
		return 0;
	}
	unsigned long ino = file_inode(file)->i_number;
	char *name = d_path(&file->f_path, buf, sizeof(buf));
	snprintf(want, sizeof(want), "socket:[%lu]", ino);
	ok = !IS_ERR(name) && !strcmp(name, want) && sock_from_file(file) == sock &&
	     !strcmp((const char *)file->f_path.dentry->d_name.name, "TESTPROTO") &&
	     sock->sk->sk_uid == file_inode(file)->i_owner_uid;
	__fput_sync(file);
	ok = ok && released == 1;
	if (ok)
		pr_info("sockfs: %s %s ok\n", name, "TESTPROTO");
	else
		pr_info("sockfs: FAILED: name %s, released %d\n", IS_ERR(name) ? "?" : name, released);
	sock_unregister(TEST_FAMILY);
	proto_unregister(&testproto);
	return 0;
}

static int sockfs_tests(void)
{
	image_run_in_thread("sockfs-test", sockfs_run);
	return 0;
}
late_initcall(sockfs_tests);
