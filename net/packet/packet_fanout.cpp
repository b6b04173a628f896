// Fanout groups: packet sockets of one namespace share one receive hook,
// and each frame goes to one member chosen by the group's mode, moving on
// to a member with room when rollover is asked for.
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/random.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <net/af_packet.h>
#include <zelvo/uaccess.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <net/ip.h>
#include <net/flow_dissector.h>
#include <net/sock.h>

// The reassembly queues of packet sockets, apart from local delivery's.
#define PACKET_DEFRAG_USER 196613u

// Spreads frames over a group of sockets. fanout_join finds or builds a group and swaps the
// socket's own hook for the group's; from then on fanout_receive picks a member for each frame and
// calls that member's handler. refs counts the sockets belonging to a group, num_members those now
// hooked in, and fanout_link and fanout_unlink move just the latter as devices come and go.
// fanout_mutex covers this list, the id counter and refs. Receivers take no lock, so
// fanout_release waits for them before it frees a group.
static LIST_HEAD(fanout_list);
static DEFINE_MUTEX(fanout_mutex);
static u16 fanout_next_id;

// A group's tap belongs to every member: a packet socket of the tap's
// namespace that joined the group.
static bool tap_owner_match(struct packet_type *pt, struct sock *sk)
{
	auto *f = (struct fanout_group *)pt->owner_priv;
	return sk->skc_family == AF_PACKET && sock_net(sk) == pt->owner_net && packet_sk_of(sk)->fanout == f;
}

// The room check that also keeps the member's pressure flag.
static int room_with_pressure(struct packet_sock *po, struct sk_buff *skb)
{
	int room = ring_room(po, skb);
	bool pressed = room != RING_ROOM_NORMAL;

	if (packet_flag(po, PACKET_FLAG_PRESSURE) != pressed)
		packet_flag_set(po, PACKET_FLAG_PRESSURE, pressed);
	return room;
}

// A flow that fills more than half of the recent history counts as huge.
static bool flow_is_huge(struct rollover_state *r, struct sk_buff *skb)
{
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash(skb);
	u32 hash = skb->hash;
	int count = 0;

	// The count is taken before this frame is recorded. With a history of 16 entries, 9 would have
	// to match.
	for (unsigned int i = 0; i < ROLLOVER_HISTORY; i++)
		if (READ_ONCE(r->history[i]) == hash)
			count++;
	// Overwriting a random entry makes a flow's share of the history follow its share of recent
	// frames.
	unsigned int victim = get_random_u32_below(ROLLOVER_HISTORY);
	if (READ_ONCE(r->history[victim]) != hash)
		WRITE_ONCE(r->history[victim], hash);
	return count > ROLLOVER_HISTORY / 2;
}

// Returns idx if try_self is set and that member can take the frame, else the first other member
// with normal room, walking round from last_member, else idx again. With n = 4, idx = 1,
// last_member = 3 and member 3 full, i goes from 3 to 0; if member 0 has room, 0 is returned and
// remembered.
unsigned int rollover_pick(struct fanout_group *f, struct sk_buff *skb, unsigned int idx, bool try_self,
			   unsigned int n)
{
	struct packet_sock *po = f->members[idx], *po_next;
	int room = RING_ROOM_NONE;

	if (try_self) {
		room = room_with_pressure(po, skb);
		if (room == RING_ROOM_NORMAL || (room == RING_ROOM_LOW && !flow_is_huge(po->rollover, skb)))
			return idx;
	}
	unsigned int j = (unsigned int)READ_ONCE(po->rollover->last_member);
	// The group may have shrunk since last_member was stored.
	if (j > n - 1)
		j = n - 1;
	unsigned int i = j;
	do {
		po_next = f->members[i];
		if (po_next != po && !packet_flag(po_next, PACKET_FLAG_PRESSURE) &&
		    room_with_pressure(po_next, skb) == RING_ROOM_NORMAL) {
			if (i != j)
				WRITE_ONCE(po->rollover->last_member, (int)i);
			atomic_inc(&po->rollover->rollovers);
			// RING_ROOM_LOW here means a huge flow, as a smaller one returned idx above.
			if (room == RING_ROOM_LOW)
				atomic_inc(&po->rollover->huge_rollovers);
			return i;
		}
		if (++i == n)
			i = 0;
	} while (i != j);
	atomic_inc(&po->rollover->failed_rollovers);
	return idx;
}

int fanout_receive(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	auto *f = (struct fanout_group *)pt->owner_priv;
	// One reading of the count serves the whole call, so the index stays below the n it was
	// computed from. Zero is turned away because the modulo operations would divide by it.
	unsigned int n = READ_ONCE(f->num_members), idx = 0;

	if (!net_eq(dev_net(dev), f->net) || !n) {
		kfree_skb(skb);
		return 0;
	}
	// Whole datagrams only: every fragment of one then reaches the same member.
	if (f->flags & (FANOUT_FLAG_DEFRAG >> 8)) {
		skb = ip_check_defrag(dev_net(dev), skb, PACKET_DEFRAG_USER);
		// The fragment was kept for reassembly, so there is nothing to deliver yet.
		if (!skb)
			return 0;
	}
	switch (f->mode) {
	case FANOUT_HASH:
		// Scales the 32-bit hash to 0..n-1 without a division: hash 0x80000000 with n = 3 gives
		// 0x180000000 >> 32 = 1.
		idx = (unsigned int)(((u64)__skb_get_hash_symmetric(skb) * n) >> 32);
		break;
	case FANOUT_LB:
		// rr_cur starts at 0 and is raised first, so with three members the order is 1, 2, 0.
		idx = (unsigned int)atomic_inc_return(&f->rr_cur) % n;
		break;
	case FANOUT_CPU:
		idx = smp_processor_id() % n;
		break;
	case FANOUT_ROLLOVER:
		idx = rollover_pick(f, skb, 0, false, n);
		break;
	case FANOUT_RND:
		idx = get_random_u32_below(n);
		break;
	case FANOUT_QM:
		idx = skb->queue_mapping % n;
		break;
	case FANOUT_CBPF:
	case FANOUT_EBPF: {
		rcu_read_lock();
		struct bpf_prog *prog = (struct bpf_prog *)rcu_dereference(f->program);
		// Until fanout_set_program installs a program, member 0 gets the frames.
		idx = prog ? bpf_prog_run_clear_cb(prog, skb) % n : 0;
		rcu_read_unlock();
		break;
	}
	default:
		idx = 0;
		break;
	}
	if (f->flags & (FANOUT_FLAG_ROLLOVER >> 8))
		idx = rollover_pick(f, skb, idx, true, n);
	struct packet_sock *po = f->members[idx];
	// The member's own hook is passed, not the group's, so the handler finds its socket in
	// owner_priv.
	return po->receive_hook.handler(skb, dev, &po->receive_hook, orig_dev);
}

static bool fanout_id_used(struct net_namespace *net, u16 id)
{
	struct fanout_group *f;
	list_for_each_entry(f, &fanout_list, list)
		if (f->id == id && net_eq(f->net, net))
			return true;
	return false;
}

int fanout_join(struct sock *sk, u16 id, u16 type_flags, u32 max_members)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct fanout_group *f = nullptr, *it;
	struct rollover_state *rollover = nullptr;
	u8 mode = type_flags & 0xff;
	unsigned int flags = type_flags >> 8;
	int err;

	// Rollover as a mode already moves on from full members, so the flag on top of it is refused.
	if ((mode == FANOUT_ROLLOVER && (type_flags & FANOUT_FLAG_ROLLOVER)) || mode > FANOUT_EBPF)
		return -EINVAL;

	mutex_lock(&fanout_mutex);
	err = -EALREADY;
	if (po->fanout)
		goto out;
	if (mode == FANOUT_ROLLOVER || (type_flags & FANOUT_FLAG_ROLLOVER)) {
		err = -ENOMEM;
		rollover = (struct rollover_state *)kzalloc(sizeof(*rollover), GFP_KERNEL);
		if (!rollover)
			goto out;
	}
	if (type_flags & FANOUT_FLAG_UNIQUEID) {
		err = -EINVAL;
		if (id)
			goto out;
		err = -ENOMEM;
		u16 cand = fanout_next_id;
		bool found = false;
		// Tries each 16-bit id once, wrapping from 65535 to 0. Starting past the last id handed
		// out puts off the reuse of freed ones.
		for (unsigned int tries = 0; tries < 65536; tries++, cand++) {
			if (!fanout_id_used(sock_net(sk), cand)) {
				found = true;
				break;
			}
		}
		if (!found)
			goto out;
		id = cand;
		fanout_next_id = (u16)(cand + 1);
		// Later members join by the chosen id without this flag; left in, it would fail the flags
		// comparison below.
		flags &= ~(unsigned int)(FANOUT_FLAG_UNIQUEID >> 8);
	}

	list_for_each_entry(it, &fanout_list, list) {
		if (it->id == id && net_eq(it->net, sock_net(sk))) {
			f = it;
			break;
		}
	}
	if (!f) {
		err = -EINVAL;
		if (max_members > 65536)
			goto out;
		if (!max_members)
			max_members = 256;
		err = -ENOMEM;
		f = (struct fanout_group *)kzalloc(sizeof(*f) + max_members * sizeof(f->members[0]), GFP_KERNEL);
		if (!f)
			goto out;
		f->net = sock_net(sk);
		f->max_members = max_members;
		f->id = id;
		f->mode = mode;
		f->flags = (u8)flags;
		atomic_set(&f->rr_cur, 0);
		f->hook.type = po->receive_hook.type;
		f->hook.dev = po->receive_hook.dev;
		f->hook.skip_outgoing = (type_flags & FANOUT_FLAG_IGNORE_OUTGOING) != 0;
		f->hook.handler = fanout_receive;
		f->hook.owner_match = tap_owner_match;
		f->hook.owner_net = f->net;
		f->hook.owner_priv = f;
		list_add(&f->list, &fanout_list);
	}
	err = -EINVAL;
	// A joiner passing 0 for max_members accepts the group's limit whatever it is.
	if (f->flags != flags || (max_members && f->max_members != max_members))
		goto out;
	spin_lock(&po->bind_lock);
	// One hook serves all members, so the socket must be receiving already, with the same protocol
	// and device as the group.
	if (packet_flag(po, PACKET_FLAG_RUNNING) && f->mode == mode && f->hook.type == po->receive_hook.type &&
	    f->hook.dev == po->receive_hook.dev) {
		err = -ENOSPC;
		// refs rather than num_members: a member whose device is down keeps its place.
		if (f->refs < f->max_members) {
			// The RUNNING flag and its socket reference stay and now stand for the place in the
			// group, so unregister_hook later balances them through fanout_unlink.
			__dev_remove_pack(&po->receive_hook);
			po->fanout = f;
			po->rollover = rollover;
			// The socket owns the state now; clearing the pointer keeps the kfree at the end off
			// it.
			rollover = nullptr;
			f->refs++;
			f->members[f->num_members] = po;
			WRITE_ONCE(f->num_members, f->num_members + 1);
			if (f->num_members == 1)
				dev_add_pack(&f->hook);
			err = 0;
		}
	}
	spin_unlock(&po->bind_lock);
out:
	// Groups joined earlier have at least one reference, so this one was made by this call and was
	// never hooked in.
	if (err && f && !f->refs) {
		list_del(&f->list);
		kfree(f);
	}
	kfree(rollover);
	mutex_unlock(&fanout_mutex);
	return err;
}

// The socket's hook leaves the receive path: it leaves the member array too.
void fanout_unlink(struct sock *sk)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct fanout_group *f = po->fanout;

	for (unsigned int i = 0; i < f->num_members; i++) {
		if (f->members[i] != po)
			continue;
		// The last member fills the gap, so order is not kept: removing A from A, B, C leaves C,
		// B.
		f->members[i] = f->members[f->num_members - 1];
		WRITE_ONCE(f->num_members, f->num_members - 1);
		if (!f->num_members)
			__dev_remove_pack(&f->hook);
		return;
	}
}

// Hooks the socket back into its group (when its device comes back).
void fanout_link(struct sock *sk)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct fanout_group *f = po->fanout;

	f->members[f->num_members] = po;
	WRITE_ONCE(f->num_members, f->num_members + 1);
	if (f->num_members == 1)
		dev_add_pack(&f->hook);
}

void fanout_release(struct sock *sk)
{
	struct packet_sock *po = packet_sk_of(sk);
	struct fanout_group *f;

	mutex_lock(&fanout_mutex);
	f = po->fanout;
	if (f) {
		po->fanout = nullptr;
		// Only the last socket to leave keeps f, and with it the duty to free the group after the
		// wait.
		if (--f->refs == 0)
			list_del(&f->list);
		else
			f = nullptr;
	}
	mutex_unlock(&fanout_mutex);
	synchronize_net();
	kfree(po->rollover);
	po->rollover = nullptr;
	if (f && (f->mode == FANOUT_CBPF || f->mode == FANOUT_EBPF))
		bpf_prog_destroy((struct bpf_prog *)f->program);
	kfree(f);
}

int fanout_set_program(struct sock *sk, const void __user *data, unsigned int len)
{
	struct fanout_group *f = packet_sk_of(sk)->fanout;
	struct bpf_prog *prog, *old;
	int err;

	if (!f || (f->mode != FANOUT_CBPF && f->mode != FANOUT_EBPF))
		return -EINVAL;
	// Locking the socket's filter also locks the group's program against changes through this
	// socket.
	if (sock_flag(sk, SK_FLAG_FILTER_LOCKED))
		return -EPERM;
	if (f->mode == FANOUT_CBPF) {
		struct sock_fprog_user fprog;

		err = copy_bpf_fprog_from_user(&fprog, USER_SOCKOPT((void __user *)data), (int)len);
		if (err)
			return err;
		struct sock_fprog uprog = {fprog.len, 0, (u32)(unsigned long)fprog.filter};
		err = bpf_prog_create_from_user(&prog, &uprog, nullptr, false);
		if (err)
			return err;
	} else {
		u32 fd;

		if (len != sizeof(fd))
			return -EINVAL;
		if (copy_from_user(&fd, data, sizeof(fd)))
			return -EFAULT;
		prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_SOCKET_FILTER, false);
		if (IS_ERR(prog))
			return (int)PTR_ERR(prog);
	}
	// The fanout mutex keeps a leaving member from freeing the group meanwhile.
	mutex_lock(&fanout_mutex);
	old = (struct bpf_prog *)f->program;
	rcu_assign_pointer(f->program, (void *)prog);
	mutex_unlock(&fanout_mutex);
	if (old) {
		// Receivers may still be running it.
		synchronize_net();
		bpf_prog_destroy(old);
	}
	return 0;
}
