// The recording socket family of tests/support/ksockfamily.h.
#include "ktest.h"
#include "support/ksockfamily.h"
#include <net/sock.h>
#include <net/datagram.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/uio.h>

// Builds a protocol family whose own handlers record their calls in the ksock_family object and do
// little else. They reach that object through one file-wide pointer set by the constructor, so
// constructing a second family redirects the calls made on sockets of the first. Once reg() has
// made the family known, socket creation goes through kfam_create, which gives the new socket its
// sock and the ops table.
static ksock_family *current_family;

static ksock_family *family_of(struct socket *sock)
{
	(void)sock;
	return current_family;
}

static int kfam_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	family_of(sock)->releases++;
	// A socket whose create was told to fail has no sock. Otherwise orphaning cuts the sock's link
	// to the socket before the put drops the reference sk_alloc gave.
	if (sk) {
		sock_orphan(sk);
		sock_put(sk);
	}
	return 0;
}

static int kfam_sendmsg(struct socket *sock, struct msghdr *m, size_t len)
{
	family_of(sock)->send_flags.push_back(m->msg_flags);
	// The payload is not kept, but the iterator moves past it to agree with the full length
	// returned.
	iov_iter_advance(&m->msg_iter, len);
	return (int)len;
}

static int kfam_recvmsg(struct socket *sock, struct msghdr *m, size_t len, int flags)
{
	ksock_family *f = family_of(sock);

	f->recvs++;
	f->recv_flags.push_back((unsigned int)flags);
	return 0;
}

static int kfam_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	family_of(sock)->ioctls.push_back(cmd);
	return -ENOIOCTLCMD;
}

static int kfam_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32)
{
	family_of(sock)->stamps.push_back(std::string(timeval ? "tv" : "ns") + (time32 ? "32" : "64"));
	return 0;
}

static int kfam_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	ksock_family *f = current_family;

	// Counted before the forced error, so creates includes the failed attempts.
	f->creates++;
	if (f->create_err)
		return f->create_err;
	struct sock *sk = sk_alloc(net, f->family, GFP_KERNEL, &f->proto.prot, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	sock->ops = &f->ops;
	return 0;
}

ksock_family::ksock_family(int fam, const char *proto_name, bool gettstamp) : family(fam), proto(proto_name)
{
	owner.state = MODULE_STATE_LIVE;
	// Taking a module reference fails on a count of zero, so the owner starts with one.
	atomic_set(&owner.refcnt, 1);
	pf.family = fam;
	pf.create = kfam_create;
	pf.owner = &owner;
	ops.family = fam;
	ops.owner = &owner;
	ops.release = kfam_release;
	ops.bind = sock_no_bind;
	ops.connect = sock_no_connect;
	ops.socketpair = sock_no_socketpair;
	ops.accept = sock_no_accept;
	ops.getname = sock_no_getname;
	ops.poll = datagram_poll;
	ops.ioctl = kfam_ioctl;
	ops.gettstamp = gettstamp ? kfam_gettstamp : nullptr;
	ops.listen = sock_no_listen;
	ops.shutdown = sock_no_shutdown;
	ops.sendmsg = kfam_sendmsg;
	ops.recvmsg = kfam_recvmsg;
	ops.mmap = sock_no_mmap;
	current_family = this;
}

ksock_family::~ksock_family()
{
	if (registered)
		sock_unregister(family);
	// A family constructed later may have taken the pointer over; it must not be cleared then.
	if (current_family == this)
		current_family = nullptr;
}

int ksock_family::reg()
{
	int err = sock_register(&pf);
	registered = !err;
	return err;
}

void ksockfs_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ksock_boot();
	// TCP's start-up registers per-namespace settings under /proc/sys/net.
	ASSERT_EQ(net_sysctl_init(), 0);
	ASSERT_EQ(sock_fs_init(), 0);
}
