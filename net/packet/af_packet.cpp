// Packet sockets: creation, release, binding and the receive hook, names,
// ioctls, the device notifier and each namespace's socket list.
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/user_namespace.h>
#include <net/af_packet.h>
#include <net/datagram.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/if.h>
#include <uapi/ioctls.h>
#include <net/inet_sock.h>
#include <uapi/socket_numbers.h>

// Decides when a packet socket receives frames. Creation, bind, release and the device notifier
// all go through register_hook_locked and unregister_hook, which keep the RUNNING flag, the hook
// and one socket reference in step. Once the socket is on its namespace's list, the bound device
// and the hook change under bind_lock, and num tells the notifier what to hook in again when the
// device returns. Release runs the other way: off the list, unhooked, memberships, fanout and
// rings torn down, then a grace period before the queue is emptied.
void packet_flag_set(struct packet_sock *po, int bit, bool on)
{
	// bit is a bit number, not a mask: 3 changes the value 8. The atomic operations leave other
	// flags in the word alone even when those change at the same time.
	if (on)
		atomic_or(1 << bit, &po->flags);
	else
		atomic_and(~(1 << bit), &po->flags);
}

/* ---- The receive hook ---- */

static void register_hook_locked(struct sock *sk)
{
	struct packet_sock *po = packet_sk_of(sk);

	// Adding a hook twice would corrupt the handler list and take a reference that unregister_hook
	// drops just once.
	if (packet_flag(po, PACKET_FLAG_RUNNING))
		return;
	// Fanout groups hook themselves in with their members; a plain socket hooks alone.
	if (po->fanout)
		fanout_link(sk);
	else
		dev_add_pack(&po->receive_hook);
	// The hook leads back to the socket through owner_priv, so being hooked in counts as a
	// reference.
	sock_hold(sk);
	packet_flag_set(po, PACKET_FLAG_RUNNING, true);
}

void register_hook(struct sock *sk) { register_hook_locked(sk); }

// Under the bind lock; with sync it lets go of it while receive-path readers finish.
void unregister_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = packet_sk_of(sk);

	if (!packet_flag(po, PACKET_FLAG_RUNNING))
		return;
	packet_flag_set(po, PACKET_FLAG_RUNNING, false);
	if (po->fanout)
		fanout_unlink(sk);
	else
		__dev_remove_pack(&po->receive_hook);
	// Drops the reference register_hook_locked took. __sock_put never frees, so the caller must
	// hold another one.
	__sock_put(sk);
	// synchronize_net sleeps, which a spinlock forbids. What bind_lock guards can change during
	// the gap, so a caller passing true has to prepare for it, as packet_bind_common does.
	if (sync) {
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

/* ---- Creation and release ---- */

extern struct proto packet_proto;

// Runs when the last reference is gone. sock_orphan in packet_release sets the dead flag, so a
// socket without it got here by a stray put and is logged.
static void packet_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_error_queue);
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		pr_err("af_packet: Attempt to release alive packet socket: %p\n", sk);
		return;
	}
}

static int packet_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	// The argument is already in network byte order, so it is narrowed without a swap.
	__be16 proto = (__be16)protocol;

	if (!ns_capable(net->owner_user_ns, CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;

	struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_legacy_ops : &packet_ops;
	struct packet_sock *po = packet_sk_of(sk);
	po->rx_ring.pending_refcnt = nullptr;
	// One in-flight count per processor; this system has one.
	po->tx_ring.pending_refcnt = (unsigned int *)kzalloc(sizeof(unsigned int), GFP_KERNEL);
	// sock_init_data has not yet tied sock and sk together, so freeing sk is enough.
	if (!po->tx_ring.pending_refcnt) {
		sk_free(sk);
		return -ENOBUFS;
	}
	sock_init_data(sock, sk);
	init_completion(&po->tx_completion);
	sk->skc_family = AF_PACKET;
	po->num = proto;
	po->cached_dev = nullptr;
	sk->sk_destruct = packet_destruct;
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->ring_lock);
	po->rollover = nullptr;
	po->type_mask = PACKET_TYPE_MASK_ALL;
	// fanout_receive calls the handler through this field too, so it matters even while the
	// socket's own hook is not in the device layer's list.
	po->receive_hook.handler = sock->type == SOCK_PACKET ? packet_legacy_rcv : packet_queue_rcv;
	// The socket as the hook's owner: the device layer never hands it its own frames.
	po->receive_hook.owner_priv = sk;
	po->receive_hook.owner_net = net;
	// Protocol 0 leaves the socket deaf until a bind names one. bind_lock is not needed yet:
	// neither the notifier nor the creating process can reach the socket.
	if (proto) {
		po->receive_hook.type = proto;
		register_hook_locked(sk);
	}

	mutex_lock(&net->packet.sklist_lock);
	// The list has no tail pointer, so the walk finds the last node. Appending keeps
	// /proc/net/packet in creation order.
	struct hlist_node *last = nullptr;
	for (struct hlist_node *n = net->packet.sklist.first; n; n = n->next)
		last = n;
	if (last)
		hlist_add_behind(&sk->skc_node, last);
	else
		hlist_add_head_rcu(&sk->skc_node, &net->packet.sklist);
	mutex_unlock(&net->packet.sklist_lock);
	sock_prot_inuse_add(net, &packet_proto, 1);
	return 0;
}

static int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	struct net_namespace *net = sock_net(sk);
	struct packet_sock *po = packet_sk_of(sk);

	// The list holds no reference of its own. Leaving it first hides the socket from new walks,
	// and synchronize_net below waits for those already under way.
	mutex_lock(&net->packet.sklist_lock);
	hlist_del_init_rcu(&sk->skc_node);
	mutex_unlock(&net->packet.sklist_lock);
	sock_prot_inuse_add(net, sk->skc_prot, -1);

	spin_lock(&po->bind_lock);
	unregister_hook(sk, false);
	WRITE_ONCE(po->cached_dev, nullptr);
	if (po->receive_hook.dev) {
		netdev_ref_put(po->receive_hook.dev);
		po->receive_hook.dev = nullptr;
	}
	spin_unlock(&po->bind_lock);

	packet_drop_memberships(sk);
	fanout_release(sk);
	{
		struct ring_request none = {};
		// ring_setup runs under the socket lock, here as in packet_setsockopt. Its last argument
		// picks the ring: false for receive, true for transmit.
		lock_sock(sk);
		if (po->rx_ring.pages)
			ring_setup(sk, &none, true, false);
		if (po->tx_ring.pages)
			ring_setup(sk, &none, true, true);
		release_sock(sk);
	}
	// A handler still running could queue a frame after the purge below, so all of them must
	// finish first.
	synchronize_net();

	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	kfree(po->tx_ring.pending_refcnt);
	po->tx_ring.pending_refcnt = nullptr;
	sock_put(sk);
	return 0;
}

/* ---- Binding ---- */

static bool dev_listed(struct net_device *dev)
{
	return dev->reg_state == REG_REGISTERED;
}

// Takes the old hook out, rewrites the binding and hooks in again. Without a name or index the
// socket listens on every device, and protocol 0 keeps the current one.
static int packet_bind_common(struct sock *sk, const char *name, int ifindex, __be16 proto)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct net_device *dev = nullptr;
	bool need_rehook, unlisted = false;
	int ret = 0;

	lock_sock(sk);
	spin_lock(&po->bind_lock);
	rcu_read_lock();
	if (!proto)
		proto = po->num;
	// A member receives through its group's hook, whose type and device were fixed when the group
	// was made.
	if (po->fanout) {
		ret = -EINVAL;
		goto out_unlock;
	}
	if (name) {
		dev = dev_get_by_name_rcu(sock_net(sk), name);
		if (!dev) {
			ret = -ENODEV;
			goto out_unlock;
		}
	} else if (ifindex) {
		dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
		if (!dev) {
			ret = -ENODEV;
			goto out_unlock;
		}
	}
	need_rehook = po->receive_hook.type != proto || po->receive_hook.dev != dev;
	if (need_rehook) {
		// This reference keeps dev alive across the wait in unregister_hook, outside RCU and the
		// lock. The one taken further down belongs to the hook.
		if (dev)
			netdev_ref_hold(dev);
		if (packet_flag(po, PACKET_FLAG_RUNNING)) {
			// synchronize_net would wait for this very reader if the RCU section stayed open.
			rcu_read_unlock();
			// A zero protocol keeps the notifier from hooking the socket in again meanwhile.
			WRITE_ONCE(po->num, 0);
			unregister_hook(sk, true);
			rcu_read_lock();
			// The device may have been unregistered during the wait. Its notifier call is then
			// past, and nothing would later give up a binding made now.
			if (dev)
				unlisted = !dev_listed(dev);
		}
		WRITE_ONCE(po->num, proto);
		po->receive_hook.type = proto;
		if (po->receive_hook.dev)
			netdev_ref_put(po->receive_hook.dev);
		if (unlisted) {
			po->receive_hook.dev = nullptr;
			// No device has index -1, so the notifier's NETDEV_UP case leaves this socket alone.
			WRITE_ONCE(po->ifindex, -1);
			WRITE_ONCE(po->cached_dev, nullptr);
		} else {
			if (dev)
				netdev_ref_hold(dev);
			po->receive_hook.dev = dev;
			WRITE_ONCE(po->ifindex, dev ? dev->ifindex : 0);
			WRITE_ONCE(po->cached_dev, dev);
		}
		if (dev)
			netdev_ref_put(dev);
	}
	if (proto == 0 || !need_rehook)
		goto out_unlock;
	if (!unlisted && (!dev || (dev->flags & IFFLAG_UP))) {
		register_hook(sk);
	} else {
		// The bind still returns 0; the error waits on the socket. If the device is merely down,
		// num and ifindex are set and NETDEV_UP hooks the socket in.
		sk->sk_err = ENETDOWN;
		if (!sock_flag(sk, SK_FLAG_DEAD))
			sk_error_report(sk);
	}
out_unlock:
	rcu_read_unlock();
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return ret;
}

static int packet_legacy_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	char name[15];

	if (addr_len != 16)
		return -EINVAL;
	// The 14 data bytes of the generic address, terminated, name the device.
	memcpy(name, (const char *)uaddr + 2, 14);
	// A name filling all 14 bytes brings no terminator, hence the fifteenth byte.
	name[14] = 0;
	return packet_bind_common(sock->sk, name, 0, 0);
}

static int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	const auto *sll = (const struct sockaddr_ll *)uaddr;

	if (addr_len < (int)sizeof(struct sockaddr_ll) || sll->sll_family != AF_PACKET)
		return -EINVAL;
	return packet_bind_common(sock->sk, nullptr, sll->sll_index, sll->sll_proto);
}

/* ---- Names and ioctls ---- */

static int packet_legacy_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;

	if (peer)
		return -EOPNOTSUPP;
	auto *out = (u8 *)uaddr;
	unsigned short family = AF_PACKET;
	memcpy(out, &family, 2);
	memset(out + 2, 0, 14);
	rcu_read_lock();
	// An unbound socket has index 0 and finds no device, which leaves the name as the zeros
	// written above.
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(packet_sk_of(sk)->ifindex));
	if (dev)
		strscpy((char *)out + 2, dev->name, 14);
	rcu_read_unlock();
	return 16;
}

static int packet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	auto *sll = (struct sockaddr_ll *)uaddr;

	if (peer)
		return -EOPNOTSUPP;
	int ifindex = READ_ONCE(po->ifindex);
	sll->sll_family = AF_PACKET;
	sll->sll_index = ifindex;
	sll->sll_proto = READ_ONCE(po->num);
	sll->sll_kind = 0;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
	if (dev) {
		sll->sll_hwtype = dev->type;
		sll->sll_addrlen = dev->addr_len;
		memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
	} else {
		sll->sll_hwtype = 0;
		sll->sll_addrlen = 0;
	}
	rcu_read_unlock();
	// The length covers just the address bytes in use: 6 past the fixed part for Ethernet, none
	// without a device.
	return (int)offsetof(struct sockaddr_ll, sll_addr) + sll->sll_addrlen;
}

static int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int amount;

	switch (cmd) {
	case FIONREAD: {
		spin_lock_bh(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		// Reports the next frame alone, not the whole queue. The lock keeps that frame from being
		// dequeued and freed while its length is read.
		amount = skb ? (int)skb->len : 0;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		break;
	}
	case 0x40047473: // bytes not yet sent
		amount = sk_wmem_alloc_get(sk);
		break;
	case 0x890B: // route add and delete
	case 0x890C:
	case 0x8914 ... 0x891C: // interface addresses and flags
	case 0x8953 ... 0x8955: // ARP entries
		// Tools that keep only a packet socket configure IPv4 through it.
		return inet_ioctl(sock, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
	return copy_to_user((void __user *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
}

/* ---- Operation tables ---- */

const struct proto_ops packet_legacy_ops = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_legacy_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_legacy_getname,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.sendmsg = packet_legacy_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
};

const struct proto_ops packet_ops = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
};

static const struct net_proto_family packet_family_ops = {
	.family = AF_PACKET,
	.create = packet_create,
	.owner = nullptr,
};

// sk_alloc takes the object size from here, which is what lets packet_sk_of treat the sock as a
// packet_sock.
struct proto packet_proto = {
	.obj_size = sizeof(struct packet_sock),
	.owner = nullptr,
	.name = "PACKET",
};

/* ---- The device notifier ---- */

static int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	struct net_namespace *net = dev_net(dev);
	struct sock *sk;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &net->packet.sklist, skc_node) {
		struct packet_sock *po = packet_sk_of(sk);

		switch (msg) {
		case NETDEV_UNREGISTER:
			// Memberships may name a device other than the bound one, so they are dropped before
			// the ifindex check.
			if (po->memberships)
				packet_drop_device_memberships(dev, &po->memberships);
			fallthrough;
		case NETDEV_DOWN:
			if (dev->ifindex == po->ifindex) {
				spin_lock(&po->bind_lock);
				if (packet_flag(po, PACKET_FLAG_RUNNING)) {
					unregister_hook(sk, false);
					sk->sk_err = ENETDOWN;
					if (!sock_flag(sk, SK_FLAG_DEAD))
						sk_error_report(sk);
				}
				// Going down keeps the binding for a later NETDEV_UP. Unregistering must give up
				// the device reference, since the device cannot go away while it is held.
				if (msg == NETDEV_UNREGISTER) {
					WRITE_ONCE(po->cached_dev, nullptr);
					WRITE_ONCE(po->ifindex, -1);
					if (po->receive_hook.dev)
						netdev_ref_put(po->receive_hook.dev);
					po->receive_hook.dev = nullptr;
				}
				spin_unlock(&po->bind_lock);
			}
			break;
		case NETDEV_UP:
			if (dev->ifindex == po->ifindex) {
				spin_lock(&po->bind_lock);
				// num is 0 for a socket without a protocol and for one in the middle of a bind;
				// neither may be hooked in here.
				if (po->num)
					register_hook(sk);
				spin_unlock(&po->bind_lock);
			}
			break;
		}
	}
	rcu_read_unlock();
	return NOTIFY_DONE;
}

static struct notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

/* ---- Namespaces and start-up ---- */

static int packet_net_init(struct net_namespace *net)
{
	mutex_init(&net->packet.sklist_lock);
	INIT_HLIST_HEAD(&net->packet.sklist);
	return packet_proc_init(net) ? -ENOMEM : 0;
}

static void packet_net_exit(struct net_namespace *net)
{
	packet_proc_exit(net);
	// Each socket leaves the list in packet_release, so one still here has outlived its namespace.
	WARN_ON_ONCE(net->packet.sklist.first);
}

static struct pernet_operations packet_net_ops = {
	.ops_link = LIST_HEAD_INIT(packet_net_ops.ops_link),
	.init = packet_net_init,
	.pre_exit = nullptr,
	.exit = packet_net_exit,
};

// The family is registered last, so no socket can be created before the socket lists, notifier and
// proto exist. On failure the labels undo the finished steps in reverse.
int packet_init(void)
{
	int rc = register_pernet_subsys(&packet_net_ops);

	if (rc)
		return rc;
	rc = register_netdevice_notifier(&packet_netdev_notifier);
	if (rc)
		goto out_pernet;
	rc = proto_register(&packet_proto, 0);
	if (rc)
		goto out_notifier;
	rc = sock_register(&packet_family_ops);
	if (rc)
		goto out_proto;
	return 0;

out_proto:
	proto_unregister(&packet_proto);
out_notifier:
	unregister_netdevice_notifier(&packet_netdev_notifier);
out_pernet:
	unregister_pernet_subsys(&packet_net_ops);
	return rc;
}
device_initcall(packet_init);
