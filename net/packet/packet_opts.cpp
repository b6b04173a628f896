// Packet socket options (level 263), memberships that put devices into
// promiscuous or all-multicast mode or add addresses to their filters,
// statistics, and /proc/net/packet.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <net/af_packet.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/socket_numbers.h>

/* ---- Memberships ---- */

static int membership_apply(struct net_device *dev, const struct membership_entry *i, int what)
{
	// what is 1 to add and -1 to remove. Any kind not listed here touches no device and succeeds.
	switch (i->type) {
	case PACKET_MEMBER_MULTICAST:
	case PACKET_MEMBER_UNICAST:
		// membership_add lets a shorter address through; for the two address kinds the exact
		// length is enforced here.
		if (i->alen != dev->addr_len)
			return -EINVAL;
		if (i->type == PACKET_MEMBER_MULTICAST)
			return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	case PACKET_MEMBER_PROMISC:
		// The device counts its promiscuity requests, so the mode lasts until each holder has
		// given its own back.
		return dev_set_promiscuity(dev, what);
	case PACKET_MEMBER_ALLMULTI:
		return dev_set_allmulti(dev, what);
	}
	return 0;
}

void packet_drop_device_memberships(struct net_device *dev, struct membership_entry **mlp)
{
	struct membership_entry *ml;

	// mlp points at the link leading to the current entry, so the head and later entries are
	// unlinked the same way. After a removal it stays put, because that link already leads to the
	// next entry.
	while ((ml = *mlp) != nullptr) {
		if (ml->ifindex == dev->ifindex) {
			// One removal is enough whatever count says, since membership_add told the device
			// once.
			membership_apply(dev, ml, -1);
			*mlp = ml->next;
			kfree(ml);
		} else {
			mlp = &ml->next;
		}
	}
}

static bool membership_matches(const struct membership_entry *ml, const struct packet_membership_req *mreq,
			    const unsigned char *addr)
{
	// The length is compared before the bytes, so memcmp reads no more than both sides declared.
	return ml->ifindex == mreq->ifindex && ml->type == mreq->kind && ml->alen == mreq->alen &&
	       !memcmp(ml->addr, addr, ml->alen);
}

static int membership_add(struct sock *sk, const struct packet_membership_req *mreq, const unsigned char *addr)
{
	struct packet_sock *po = packet_sk_of(sk);
	int err;

	// The rtnl lock guards the membership list and the device's address and mode settings, and
	// keeps dev from being unregistered meanwhile.
	rtnl_lock();
	err = -ENODEV;
	struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->ifindex);
	if (!dev)
		goto done;
	err = -EINVAL;
	// Bounds the copy into the entry below by the device's address length.
	if (mreq->alen > dev->addr_len)
		goto done;
	{
		err = -ENOBUFS;
		auto *i = (struct membership_entry *)kzalloc(sizeof(struct membership_entry), GFP_KERNEL);
		if (!i)
			goto done;
		err = 0;
		for (struct membership_entry *ml = po->memberships; ml; ml = ml->next) {
			if (membership_matches(ml, mreq, addr)) {
				// A repeated request raises the count and leaves the device alone. Two adds
				// therefore need two drops before the device is told.
				ml->count++;
				kfree(i);
				goto done;
			}
		}
		i->type = mreq->kind;
		i->ifindex = mreq->ifindex;
		i->alen = mreq->alen;
		memcpy(i->addr, addr, i->alen);
		i->count = 1;
		i->next = po->memberships;
		po->memberships = i;
		// The entry is linked first and taken out again if the device refuses. It is still the
		// head then, as the rtnl lock keeps others from adding.
		err = membership_apply(dev, i, 1);
		if (err) {
			po->memberships = i->next;
			kfree(i);
		}
	}
done:
	rtnl_unlock();
	return err;
}

static int membership_drop(struct sock *sk, const struct packet_membership_req *mreq, const unsigned char *addr)
{
	rtnl_lock();
	for (struct membership_entry **mlp = &packet_sk_of(sk)->memberships, *ml; (ml = *mlp) != nullptr; mlp = &ml->next) {
		if (!membership_matches(ml, mreq, addr))
			continue;
		// Drops one request; the entry goes when the last one does. It is unlinked before the
		// device lookup, so it is freed even if the device no longer exists.
		if (--ml->count == 0) {
			*mlp = ml->next;
			struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
			if (dev)
				membership_apply(dev, ml, -1);
			kfree(ml);
		}
		break;
	}
	rtnl_unlock();
	// A request that matches no entry also ends in success.
	return 0;
}

void packet_drop_memberships(struct sock *sk)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct membership_entry *ml;

	// Sockets without memberships skip the rtnl lock, which the whole network configuration
	// shares.
	if (!READ_ONCE(po->memberships))
		return;
	rtnl_lock();
	// Each entry is taken off the head before it is freed. Its count is ignored, as the socket
	// gives up all its requests at once.
	while ((ml = po->memberships) != nullptr) {
		po->memberships = ml->next;
		struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
		if (dev)
			membership_apply(dev, ml, -1);
		kfree(ml);
	}
	rtnl_unlock();
}

/* ---- Set ---- */

static bool packet_has_rings(const struct packet_sock *po) { return po->rx_ring.pages || po->tx_ring.pages; }

// Works in two passes. The first switch finishes options with an argument shape of their own and
// reads an int into val for the others. The second applies val: simple settings at once, those
// that affect ring layout under the socket lock.
int packet_setsockopt(struct socket *sock, int level, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	const void __user *uval = (const void __user *)optval;
	int val, ret;

	if (level != PACKET_LEVEL)
		return -ENOPROTOOPT;

	switch (optname) {
	case PACKET_OPT_ADD_MEMBERSHIP:
	case PACKET_OPT_DROP_MEMBERSHIP: {
		// The request and up to 32 address bytes; what the request names is what is read.
		union {
			struct packet_membership_req mreq;
			unsigned char bytes[PACKET_MEMBERSHIP_REQ_MAX];
		} req = {};
		unsigned int len = optlen;
		if (len < sizeof(struct packet_membership_req))
			return -EINVAL;
		// Extra bytes are ignored rather than refused.
		if (len > sizeof(req))
			len = sizeof(req);
		if (copy_from_user(&req, uval, len))
			return -EFAULT;
		// The declared address must lie within what was copied: alen 6 needs the fixed part plus 6
		// bytes. Otherwise zeros from the initializer would pass for address bytes.
		if (len < req.mreq.alen + offsetof(struct packet_membership_req, address))
			return -EINVAL;
		const unsigned char *addr = req.bytes + offsetof(struct packet_membership_req, address);
		return optname == PACKET_OPT_ADD_MEMBERSHIP ? membership_add(sk, &req.mreq, addr)
							: membership_drop(sk, &req.mreq, addr);
	}
	case PACKET_OPT_RX_RING:
	case PACKET_OPT_TX_RING: {
		struct ring_request req = {};
		unsigned int need = po->ring_version == RING_VERSION_3 ? sizeof(req) : RING_REQUEST_V1_SIZE;
		if (sock->type == SOCK_PACKET || optlen < need)
			return -EINVAL;
		if (copy_from_user(&req, uval, need))
			return -EFAULT;
		lock_sock(sk);
		ret = ring_setup(sk, &req, false, optname == PACKET_OPT_TX_RING);
		release_sock(sk);
		return ret;
	}
	case PACKET_OPT_FANOUT: {
		struct {
			u16 type_flags;
			u16 id;
			u32 max_members;
		} arg = {};
		// The 4-byte form leaves max_members at 0, which fanout_join takes as 256 for a new group
		// and as no demand on an existing one.
		if (optlen != 4 && optlen != 8)
			return -EINVAL;
		if (copy_from_user(&arg, uval, optlen))
			return -EFAULT;
		return fanout_join(sk, arg.id, arg.type_flags, arg.max_members);
	}
	case PACKET_OPT_FANOUT_DATA:
		if (!po->fanout)
			return -EINVAL;
		return fanout_set_program(sk, uval, optlen);
	case PACKET_OPT_COPY_THRESH:
	case PACKET_OPT_VERSION:
	case PACKET_OPT_RESERVE:
	case PACKET_OPT_LOSS:
	case PACKET_OPT_TIMESTAMP:
	case PACKET_OPT_TX_HAS_OFF:
	case PACKET_OPT_QDISC_BYPASS:
	case PACKET_OPT_IGNORE_OUTGOING:
	case PACKET_OPT_TYPE_MASK:
		// These take exactly one int.
		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, uval, sizeof(val)))
			return -EFAULT;
		break;
	// Unlike the group above, these accept a longer buffer and use its first int.
	case PACKET_OPT_AUXDATA:
	case PACKET_OPT_ORIGDEV:
	case PACKET_OPT_VNET_HDR:
	case PACKET_OPT_VNET_HDR_SZ:
		if (optlen < sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, uval, sizeof(val)))
			return -EFAULT;
		break;
	default:
		// Options 0, 3, 4, 6, 11, 16 and 21 cannot be set.
		return -ENOPROTOOPT;
	}

	switch (optname) {
	case PACKET_OPT_COPY_THRESH:
		WRITE_ONCE(po->copy_thresh, val);
		return 0;
	case PACKET_OPT_AUXDATA:
		// packet_flag_set takes a bool, so any nonzero val, negative ones included, switches the
		// flag on.
		packet_flag_set(po, PACKET_FLAG_AUXDATA, val);
		return 0;
	case PACKET_OPT_ORIGDEV:
		packet_flag_set(po, PACKET_FLAG_ARRIVAL_DEV, val);
		return 0;
	case PACKET_OPT_TIMESTAMP:
		WRITE_ONCE(po->ring_tstamp, (u32)val);
		return 0;
	case PACKET_OPT_QDISC_BYPASS:
		packet_flag_set(po, PACKET_FLAG_BYPASS, val);
		return 0;
	case PACKET_OPT_IGNORE_OUTGOING:
		if (val < 0 || val > 1)
			return -EINVAL;
		// Acts on the socket's own hook. A fanout group's hook has a setting of its own, fixed by
		// the flags when the group is made.
		WRITE_ONCE(po->receive_hook.skip_outgoing, !!val);
		return 0;
	case PACKET_OPT_TYPE_MASK:
		// Looped-back frames are never delivered.
		WRITE_ONCE(po->type_mask, (u32)val & PACKET_TYPE_MASK_ALL);
		return 0;
	}

	// The rest change what rings would be laid out with: refused while one exists.
	if ((optname == PACKET_OPT_VNET_HDR || optname == PACKET_OPT_VNET_HDR_SZ) && sock->type != SOCK_RAW)
		return -EINVAL;
	// The lock spans both the ring check and the change, so ring_setup, called under the same
	// lock, cannot build a ring in between.
	lock_sock(sk);
	ret = 0;
	if (packet_has_rings(po)) {
		ret = -EBUSY;
	} else {
		switch (optname) {
		case PACKET_OPT_VERSION:
			// Versions count from 0, so 2 is the third layout, the one that packet_getsockopt
			// answers with the longer statistics.
			if (val < 0 || val > 2)
				ret = -EINVAL;
			else
				po->ring_version = (u32)val;
			break;
		case PACKET_OPT_RESERVE:
			if (val < 0)
				ret = -EINVAL;
			else
				po->ring_reserve = (u32)val;
			break;
		case PACKET_OPT_LOSS:
			packet_flag_set(po, PACKET_FLAG_LOSS, val);
			break;
		case PACKET_OPT_TX_HAS_OFF:
			packet_flag_set(po, PACKET_FLAG_TX_OFFSET, val);
			break;
		case PACKET_OPT_VNET_HDR:
			// An on/off form of the size option: any nonzero val means 10 bytes. A 12-byte header
			// has to be asked for through PACKET_OPT_VNET_HDR_SZ.
			WRITE_ONCE(po->vnet_hdr_sz, val ? 10 : 0);
			break;
		case PACKET_OPT_VNET_HDR_SZ:
			if (val != 0 && val != 10 && val != 12)
				ret = -EINVAL;
			else
				WRITE_ONCE(po->vnet_hdr_sz, (u8)val);
			break;
		}
	}
	release_sock(sk);
	// Setting the transmit offset with a ring is not refused: it changes nothing.
	return optname == PACKET_OPT_TX_HAS_OFF && ret == -EBUSY ? 0 : ret;
}

/* ---- Get ---- */

int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = packet_sk_of(sk);
	int len, val = 0;
	// Zeroed at the start, so no stale stack bytes can reach the caller through the structures
	// copied from it.
	union {
		struct packet_statistics_v3 st;
		struct packet_rollover_statistics rs;
		u8 bytes[sizeof(struct packet_rollover_statistics)];
	} st = {};
	// data and size describe the answer. They start out at val, and options that return a
	// structure point them at st instead.
	const void *data = &val;
	unsigned int size = sizeof(val);

	if (level != PACKET_LEVEL)
		return -ENOPROTOOPT;
	if (copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case PACKET_OPT_STATISTICS: {
		spin_lock_bh(&sk->sk_receive_queue.lock);
		// Reading starts a new count. The lock makes the copy and the reset one step, so a frame
		// counted under it lands in one report or the next and in no other.
		u32 packets = po->stats[0], freeze = po->stats[2];
		po->stats[0] = po->stats[1] = po->stats[2] = 0;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		u32 drops = (u32)atomic_xchg(&po->drop_count, 0);
		// The total includes the frames that were dropped: 90 counted in stats and 10 drops are
		// reported as 100 and 10.
		st.st.packets = packets + drops;
		st.st.drop_count = drops;
		st.st.freezes = freeze;
		data = &st;
		size = po->ring_version == 2 ? sizeof(struct packet_statistics_v3) : sizeof(struct packet_statistics);
		break;
	}
	case PACKET_OPT_AUXDATA:
		val = packet_flag(po, PACKET_FLAG_AUXDATA);
		break;
	case PACKET_OPT_ORIGDEV:
		val = packet_flag(po, PACKET_FLAG_ARRIVAL_DEV);
		break;
	case PACKET_OPT_VNET_HDR:
		val = !!READ_ONCE(po->vnet_hdr_sz);
		break;
	case PACKET_OPT_VNET_HDR_SZ:
		val = READ_ONCE(po->vnet_hdr_sz);
		break;
	case PACKET_OPT_VERSION:
		val = (int)po->ring_version;
		break;
	case PACKET_OPT_HDRLEN:
		// Here the buffer is input as well: the caller passes a ring version and gets that
		// version's header length back, so a whole int must be there to read.
		if (len < (int)sizeof(int))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		switch (val) {
		case 0:
			val = 24;
			break;
		case 1:
			val = 32;
			break;
		case 2:
			val = 48;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PACKET_OPT_RESERVE:
		val = (int)po->ring_reserve;
		break;
	case PACKET_OPT_LOSS:
		val = packet_flag(po, PACKET_FLAG_LOSS);
		break;
	case PACKET_OPT_TIMESTAMP:
		val = (int)po->ring_tstamp;
		break;
	case PACKET_OPT_FANOUT: {
		struct fanout_group *f = po->fanout;
		// Packs id, mode and flags into one int: id 5, mode 2 and no flags give 5 + 131072 =
		// 131077. A socket outside any group reads 0.
		val = f ? (int)(f->id + ((u32)f->mode << 16) + ((u32)f->flags << 24)) : 0;
		break;
	}
	case PACKET_OPT_IGNORE_OUTGOING:
		val = READ_ONCE(po->receive_hook.skip_outgoing);
		break;
	case PACKET_OPT_ROLLOVER_STATS:
		// fanout_join allocates this state just for members that asked for rollover, as a mode or
		// as a flag.
		if (!po->rollover)
			return -EINVAL;
		st.rs.rollovers = (u64)atomic_read(&po->rollover->rollovers);
		st.rs.huge_rollovers = (u64)atomic_read(&po->rollover->huge_rollovers);
		st.rs.failed_rollovers = (u64)atomic_read(&po->rollover->failed_rollovers);
		data = &st.rs;
		size = sizeof(st.rs);
		break;
	case PACKET_OPT_TX_HAS_OFF:
		val = packet_flag(po, PACKET_FLAG_TX_OFFSET);
		break;
	case PACKET_OPT_QDISC_BYPASS:
		val = packet_flag(po, PACKET_FLAG_BYPASS);
		break;
	case PACKET_OPT_TYPE_MASK:
		val = (int)READ_ONCE(po->type_mask);
		break;
	default:
		return -ENOPROTOOPT;
	}

	// The answer is cut to the caller's buffer, and the length written back says how much was
	// copied. A buffer of 100 bytes for an int gets 4.
	if ((unsigned int)len > size)
		len = (int)size;
	if (data == &val) {
		// A shorter buffer gets the value's leading bytes as the processor stores them.
		if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, (unsigned int)len))
			return -EFAULT;
		return 0;
	}
	if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, data, (unsigned int)len))
		return -EFAULT;
	return 0;
}

/* ---- /proc/net/packet ---- */

static struct net_namespace *packet_seq_net(struct seq_file *seq)
{
	return ((struct seq_netns_state *)seq->private_)->net;
}

static void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before any return, since seq_file calls packet_seq_stop even after a null result, and
	// that is where the read section ends.
	rcu_read_lock();
	if (*pos == 0)
		return SEQ_START_TOKEN;
	// Position 0 is the heading, so sockets count from 1. For position 3, n starts at 2, two
	// sockets are passed over and the third is returned.
	loff_t n = *pos - 1;
	struct sock *sk;
	hlist_for_each_entry_rcu(sk, &packet_seq_net(seq)->packet.sklist, skc_node) {
		if (n-- == 0)
			return sk;
	}
	return nullptr;
}

static void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// The position moves on even at the end of the list, so a later read does not start at the
	// last socket again.
	++*pos;
	if (v == SEQ_START_TOKEN) {
		struct hlist_node *first = packet_seq_net(seq)->packet.sklist.first;
		return first ? container_of(first, struct sock, skc_node) : nullptr;
	}
	// The socket v stays valid between calls because the read section opened in packet_seq_start
	// is still held, and packet_release waits for it before dropping its reference.
	struct hlist_node *next = ((struct sock *)v)->skc_node.next;
	return next ? container_of(next, struct sock, skc_node) : nullptr;
}

static void packet_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int packet_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -9, "sk");
		return 0;
	}
	auto *s = (struct sock *)v;
	const struct packet_sock *po = packet_sk_of(s);
	// User ids are shown as the process that opened the file would see them; without a file the
	// initial namespace is used.
	struct user_namespace *ns = seq->file ? seq->file->f_cred->user_ns : &init_user_ns;

	// The protocol is swapped to host order and printed in hex, so a socket for all protocols
	// shows 0003. Iface is the index, not the name: 0 without a device, -1 after the device was
	// unregistered.
	seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, refcount_read(&s->skc_refcnt),
		   s->sk_type, be16_to_cpu(READ_ONCE(po->num)), READ_ONCE(po->ifindex),
		   packet_flag(po, PACKET_FLAG_RUNNING), (unsigned int)sk_rmem_alloc_get(s),
		   from_kuid_munged(ns, sock_i_uid(s)), sock_i_ino(s));
	return 0;
}

static const struct seq_operations packet_seq_ops = {
	.start = packet_seq_start,
	.stop = packet_seq_stop,
	.next = packet_seq_next,
	.show = packet_seq_show,
};

int packet_proc_init(struct net_namespace *net)
{
	// The size given here makes seq_file allocate the per-open state that packet_seq_net reads the
	// namespace from.
	if (!proc_create_net_data("packet", 0, net->proc_dir, &packet_seq_ops, sizeof(struct seq_netns_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

void packet_proc_exit(struct net_namespace *net) { remove_proc_entry("packet", net->proc_dir); }
