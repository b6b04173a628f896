// The file side of sockets. Until socket files are made here, this holds
// what the splice path needs: the socket behind a file and the send
// through its family, with pipes written to sockets by reference; the
// signals of asynchronous users; the family table; and the socket layer's
// start-up.
#include <zelvo/net.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/skbuff.h>
#include <zelvo/splice.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/signal.h>
#include <zelvo/bitops.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>

const struct file_operations socket_file_ops = {
	.splice_write = splice_to_socket,
};

struct socket *sock_from_file(struct file *file)
{
	if (file->f_op == &socket_file_ops)
		return (struct socket *)file->private_data;
	return nullptr;
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	if (!sock->ops || !sock->ops->sendmsg)
		return -EOPNOTSUPP;
	return sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
}

// Signals for asynchronous users; the wait record's bits keep a reader
// that already sleeps for data, or a writer that saw no space, from being
// signalled for nothing.
int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	if (!wq || !wq->fasync_list)
		return -1;
	switch (how) {
	case SOCK_WAKE_WAITD:
		if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

// The family table, read under RCU and changed under its lock.
static DEFINE_SPINLOCK(net_family_lock);
static const struct net_proto_family *net_families[NPROTO];

int sock_register(const struct net_proto_family *ops)
{
	int err;

	if (ops->family < 0 || ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	spin_lock(&net_family_lock);
	if (net_families[ops->family]) {
		err = -EEXIST;
	} else {
		rcu_assign_pointer(net_families[ops->family], ops);
		err = 0;
	}
	spin_unlock(&net_family_lock);
	return err;
}

void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	spin_lock(&net_family_lock);
	RCU_INIT_POINTER(net_families[family], nullptr);
	spin_unlock(&net_family_lock);
	synchronize_rcu();
}

bool sock_family_is_registered(int family)
{
	return family >= 0 && family < NPROTO && rcu_access_pointer(net_families[family]);
}

// The socket layer's start-up; so far it makes the socket-buffer caches.
static int sock_init(void)
{
	skb_init();
	return 0;
}
core_initcall(sock_init);
