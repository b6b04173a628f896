// Flow labels sockets reserve: one table for every namespace (each label
// remembers its own), counted by the sockets holding them, lingering after
// the last one lets go and reaped by a timer. A label may carry extension
// headers that sends using it add.
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/pid.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <zelvo/fs.h>
#include <net/flow.h>
#include <uapi/in.h>
#include <uapi/in6.h>

#define FL_BUCKETS 256
// The bucket is the low byte of the label in host order: label 0x12345 lands in bucket 0x45, or
// 69. The mask works only while the bucket count is a power of two.
#define FL_HASH(l) (ntohl(l) & (FL_BUCKETS - 1))
// Seconds: lifetimes below the minimum are raised to it; above the maximum they need the capability.
#define FL_MIN_LINGER 6
#define FL_MAX_LINGER 150
#define FL_MAX_SIZE 4096
#define FL_MAX_PER_SOCK 32
#define FL_MAX_OPT_LEN 65536
// Added to jiffies as it stands, so it counts ticks, unlike the lifetimes above.
#define FL_GC_RETRY 150

// Chains are changed under fl6_lock and read either under it or inside an RCU read section, which
// is why entries are freed through call_rcu.
static struct flow_label_entry *fl6_hash[FL_BUCKETS];
static atomic_t fl6_count;
// Labels currently alive that are shared by mode or carry headers, over all namespaces. fl6_new
// counts one up at its very end and fl6_free counts it down.
atomic_t fl6_exclusive_count;
// The table and the lifetimes; the per-socket lists. Never nested.
static DEFINE_SPINLOCK(fl6_lock);
static DEFINE_SPINLOCK(fl6_sock_lock);
static struct timer_list fl6_gc_timer;

// The namespace's own state.
struct fl6_net {
	// Set once a label shared by mode or carrying headers was made here; never cleared.
	u8 has_exclusive_labels;
};
static unsigned int fl6_net_id;
static struct fl6_net *fl6_pernet(const struct net_namespace *net)
{
	return (struct fl6_net *)net_generic_ptr(net, fl6_net_id);
}

// True for the three modes that limit who may use a label. fl6_new and fl6_free must both judge by
// this and by the headers, or the exclusive count drifts.
static bool fl6_shared_exclusive(const struct flow_label_entry *fl)
{
	return fl->share == IPV6_FL_S_SOLE || fl->share == IPV6_FL_S_PROC || fl->share == IPV6_FL_S_UID;
}

bool fl6_exclusive_in_use(const struct net_namespace *net)
{
	// The count first: it is non-zero only once start-up made the namespace state.
	return atomic_read(&fl6_exclusive_count) > 0 && READ_ONCE(fl6_pernet(net)->has_exclusive_labels);
}

// Caller holds fl6_lock. Unlike fl6_find it also returns lingering labels and takes no reference,
// so the caller must add a user before unlocking.
static struct flow_label_entry *fl6_lookup_locked(const struct net_namespace *net, __be32 label)
{
	for (struct flow_label_entry *fl = fl6_hash[FL_HASH(label)]; fl; fl = fl->next)
		if (fl->label == label && fl->netns == net)
			return fl;
	return nullptr;
}

// A label of the namespace with one more user; a lingering one (no users) is not revived.
static struct flow_label_entry *fl6_find(struct net_namespace *net, __be32 label)
{
	label &= htonl(IPV6_FLOWLABEL_MASK);
	rcu_read_lock();
	struct flow_label_entry *fl = rcu_dereference(fl6_hash[FL_HASH(label)]);
	for (; fl; fl = rcu_dereference(fl->next))
		if (fl->label == label && fl->netns == net)
			break;
	// A count of zero means the sweep may already be unlinking the entry, so the reference is
	// taken only if another user still holds one.
	if (fl && !atomic_inc_not_zero(&fl->users))
		fl = nullptr;
	rcu_read_unlock();
	return fl;
}

// Runs after a grace period, when no RCU reader can still be walking through this entry or its
// next pointer. The process reference taken in fl6_new is given back here.
static void fl6_free_rcu(struct callback_head *head)
{
	struct flow_label_entry *fl = container_of(head, struct flow_label_entry, rcu);

	if (fl->share == IPV6_FL_S_PROC)
		put_pid(fl->owner.pid);
	kfree(fl->options);
	kfree(fl);
}

// For labels that fl6_new finished, whether or not they reached the table. The caller must have
// unlinked a published one first and must not touch it afterwards. Null is accepted.
static void fl6_free(struct flow_label_entry *fl)
{
	if (!fl)
		return;
	if (fl6_shared_exclusive(fl) || fl->options)
		atomic_dec(&fl6_exclusive_count);
	call_rcu(&fl->rcu, fl6_free_rcu);
}

// Gives back one user. The last one leaves the entry in the table and starts its linger period;
// removal is left to fl6_gc or fl6_purge_net.
static void fl6_release(struct flow_label_entry *fl)
{
	spin_lock_bh(&fl6_lock);
	fl->last_used = jiffies;
	if (atomic_dec_and_test(&fl->users)) {
		// The label stays until the later of its promised expiry and now plus linger. With a
		// linger of 6 seconds, an expiry 2 seconds away moves out to 6, while one 60 seconds away
		// stays at 60.
		unsigned long ttd = fl->last_used + fl->linger;

		if (time_after(ttd, fl->expires))
			fl->expires = ttd;
		ttd = fl->expires;
		// An exclusive label's headers serve nobody else.
		if (fl->options && fl->share == IPV6_FL_S_SOLE) {
			struct ipv6_txoptions *opt = fl->options;

			fl->options = nullptr;
			kfree(opt);
			// It stays counted as exclusive by its sharing mode.
		}
		// The one timer serves the whole table, so it is only ever pulled forward here. If it is
		// due in 5 seconds and this label in 20, it stays, and the sweep rearms itself for the 20.
		if (!timer_pending(&fl6_gc_timer) || time_after(fl6_gc_timer.expires, ttd))
			mod_timer(&fl6_gc_timer, ttd);
	}
	spin_unlock_bh(&fl6_lock);
}

void fl6_sock_release(struct flow_label_entry *fl)
{
	if (fl)
		fl6_release(fl);
}

// Timer callback: frees unused labels whose time is up and rearms for the earliest of the rest.
// Held labels are skipped, since fl6_release arms the timer when their last user goes.
static void fl6_gc(struct timer_list *)
{
	unsigned long now = jiffies, sched = 0;

	// The timer runs in softirq context, so the plain lock is enough here. Process context takes
	// it with the _bh form; otherwise this callback could interrupt a holder on the same CPU and
	// spin forever.
	spin_lock(&fl6_lock);
	for (int i = 0; i < FL_BUCKETS; i++) {
		struct flow_label_entry *fl, **flp = &fl6_hash[i];

		while ((fl = *flp) != nullptr) {
			if (atomic_read(&fl->users) == 0) {
				unsigned long ttd = fl->last_used + fl->linger;

				if (time_after(ttd, fl->expires))
					fl->expires = ttd;
				ttd = fl->expires;
				if (time_after_eq(now, ttd)) {
					*flp = fl->next;
					fl6_free(fl);
					atomic_dec(&fl6_count);
					// flp already points at the successor after the unlink. Advancing it as well
					// would step through the removed entry.
					continue;
				}
				if (!sched || time_before(ttd, sched))
					sched = ttd;
			}
			flp = &fl->next;
		}
	}
	// Nothing is waiting to expire but labels remain, so all of them were in use; look again after
	// a fixed delay.
	if (!sched && atomic_read(&fl6_count))
		sched = now + FL_GC_RETRY;
	if (sched)
		mod_timer(&fl6_gc_timer, sched);
	spin_unlock(&fl6_lock);
}

// Labels of a departing namespace that nobody holds go at once.
static void fl6_purge_net(struct net_namespace *net)
{
	spin_lock_bh(&fl6_lock);
	for (int i = 0; i < FL_BUCKETS; i++) {
		struct flow_label_entry *fl, **flp = &fl6_hash[i];

		while ((fl = *flp) != nullptr) {
			// The table is shared, so the namespace must be compared; the same label value may
			// also exist in another one. Labels still held are left for their users to release.
			if (fl->netns == net && atomic_read(&fl->users) == 0) {
				*flp = fl->next;
				fl6_free(fl);
				atomic_dec(&fl6_count);
				continue;
			}
			flp = &fl->next;
		}
	}
	spin_unlock_bh(&fl6_lock);
}

// Seconds to ticks with the limits applied; 0 when the caller may not ask for that long.
static unsigned long fl6_lifetime(unsigned long secs)
{
	// A request of 0 or 3 seconds becomes 6. The result is therefore non-zero whenever the request
	// is allowed, which lets 0 stand for refusal.
	if (secs < FL_MIN_LINGER)
		return FL_MIN_LINGER * HZ;
	if (secs > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
		return 0;
	return secs * HZ;
}

// Lifetimes only grow; a shorter request leaves the label as it was. Both values are checked
// before anything is changed, so a refusal has no partial effect. The caller must hold the label
// or be inside an RCU read section.
static int fl6_extend(struct flow_label_entry *fl, unsigned long linger, unsigned long expires)
{
	linger = fl6_lifetime(linger);
	if (!linger)
		return -EPERM;
	expires = fl6_lifetime(expires);
	if (!expires)
		return -EPERM;

	spin_lock_bh(&fl6_lock);
	fl->last_used = jiffies;
	if (fl->linger < linger)
		fl->linger = linger;
	// The expiry may not come before the linger ends. For a new label with linger 20 and expires
	// 3, the 3 is first raised to 6 and then to 20, giving an expiry 20 seconds from now.
	if (expires < fl->linger)
		expires = fl->linger;
	if (time_before(fl->expires, fl->last_used + expires))
		fl->expires = fl->last_used + expires;
	spin_unlock_bh(&fl6_lock);
	return 0;
}

// Moves the pointer on while keeping its kind, so the copy helpers still choose between a plain
// copy and a user access.
static struct ukptr ukptr_offset(struct ukptr p, size_t off)
{
	if (p.is_kernel)
		return ukptr_kernel((u8 *)p.kernel + off);
	return ukptr_user((u8 __user *)p.user + off);
}

static int fl6_copy_out(struct ukptr dst, const void *src, size_t len)
{
	if (dst.is_kernel) {
		memcpy(dst.kernel, src, len);
		return 0;
	}
	return copy_to_user(dst.user, src, len) ? -EFAULT : 0;
}

// For a candidate that fl6_new gave up on: it was neither published nor counted as exclusive, so
// it is freed at once and without touching the count.
static void fl6_entry_drop(struct flow_label_entry *fl)
{
	if (fl->share == IPV6_FL_S_PROC)
		put_pid(fl->owner.pid);
	kfree(fl->options);
	kfree(fl);
}

// A candidate label from a request and the ancillary data behind it; null with *err on failure.
static struct flow_label_entry *fl6_new(struct net_namespace *net, struct sock *sk,
					struct ipv6_flowlabel_request *freq, struct ukptr optval, int optlen, int *err)
{
	int olen = optlen - (int)sizeof(*freq);

	*err = -EINVAL;
	if (olen > FL_MAX_OPT_LEN)
		return nullptr;
	*err = -ENOMEM;
	struct flow_label_entry *fl = (struct flow_label_entry *)kzalloc(sizeof(*fl), GFP_KERNEL);
	if (!fl)
		return nullptr;
	// Set first so a failure below frees without a process reference.
	fl->share = IPV6_FL_S_ALL;

	if (olen > 0) {
		// One allocation holds the option header followed by the raw ancillary data. The parsed
		// header pointers refer into that tail, so a single kfree releases everything.
		struct ipv6_txoptions *opt =
			(struct ipv6_txoptions *)kmalloc(sizeof(*opt) + (size_t)olen, GFP_KERNEL);

		*err = -ENOMEM;
		if (!opt)
			goto done;
		fl->options = opt;
		memset(opt, 0, sizeof(*opt));
		refcount_set(&opt->refcnt, 1);
		opt->tot_len = (int)sizeof(*opt) + olen;
		*err = -EFAULT;
		if (copy_from_ukptr(opt + 1, ukptr_offset(optval, sizeof(*freq)), (size_t)olen))
			goto done;

		struct msghdr msg = {};
		struct flowi6 flowi6 = {};
		struct ipcm6_cookie ipc6;

		msg.msg_controllen = (unsigned int)olen;
		msg.msg_control = (void *)(opt + 1);
		ipcm6_init(&ipc6);
		// The parser writes its results into this same opt, which is what the length checks below
		// read.
		ipc6.opt = opt;
		*err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, &ipc6);
		if (*err)
			goto done;
		// Headers repeated in every fragment cannot belong to a label.
		*err = -EINVAL;
		if (opt->opt_flen)
			goto done;
		// The ancillary data held no extension headers, so the label is treated as having none and
		// is not counted as exclusive on their account.
		if (opt->opt_nflen == 0) {
			kfree(opt);
			fl->options = nullptr;
		}
	}
	fl->netns = net;
	// Starting from now lets fl6_extend, which only moves the expiry forward, set the real value.
	fl->expires = jiffies;
	*err = fl6_extend(fl, freq->linger, freq->expires);
	if (*err)
		goto done;
	*err = -EINVAL;
	{
		int addr_type = ipv6_addr_type(&freq->dst);
		if ((addr_type & IPV6_ADDR_MAPPED) || addr_type == IPV6_ADDR_ANY)
			goto done;
	}
	fl->dst = freq->dst;
	// The one user is the requesting socket. It is set before the label is published, so the sweep
	// never sees a new entry as unused.
	atomic_set(&fl->users, 1);
	switch (freq->share) {
	case IPV6_FL_S_SOLE:
	case IPV6_FL_S_ALL:
		break;
	case IPV6_FL_S_PROC:
		// The thread group's pid, so all threads of the process count as the owner. The reference
		// keeps the structure from being reused for another process while the label lives.
		fl->owner.pid = get_task_pid(current, PIDTYPE_TGID);
		break;
	case IPV6_FL_S_UID:
		fl->owner.uid = (u32)current_euid();
		break;
	default:
		goto done;
	}
	fl->share = freq->share;
	// From here the label must be given up through fl6_free, which undoes this count.
	if (fl6_shared_exclusive(fl) || fl->options) {
		WRITE_ONCE(fl6_pernet(net)->has_exclusive_labels, 1);
		atomic_inc(&fl6_exclusive_count);
	}
	*err = 0;
	return fl;
done:
	fl6_entry_drop(fl);
	return nullptr;
}

// Whether the table has room for one more label of this socket.
static int fl6_room(struct ipv6_pinfo *np)
{
	int room = FL_MAX_SIZE - atomic_read(&fl6_count);
	int count = 0;

	// With fewer than 32 labels in the table the request passes without walking the socket's list:
	// 31 labels leave room for 4065, above 4064.
	if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
		return 0;
	rcu_read_lock();
	for (struct sock_flow_label *sfl = rcu_dereference(np->flow_labels); sfl; sfl = rcu_dereference(sfl->next))
		count++;
	rcu_read_unlock();
	// A full table refuses everybody. Otherwise, without the capability, a socket is refused at 32
	// labels of its own, a socket that already has one once the table exceeds 2048, and any socket
	// once it exceeds 3072.
	if (room <= 0 ||
	    ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4) &&
	     !capable(CAP_NET_ADMIN)))
		return -ENOBUFS;
	return 0;
}

// Puts the candidate in the table: null, or the equal label already there with one more user.
static struct flow_label_entry *fl6_insert(struct net_namespace *net, struct flow_label_entry *fl, __be32 label)
{
	spin_lock_bh(&fl6_lock);
	fl->label = label & htonl(IPV6_FLOWLABEL_MASK);
	if (!label) {
		// Draws until the value is non-zero and free in this namespace. Lingering labels count as
		// taken. Zero is excluded because it means no label.
		for (;;) {
			fl->label = htonl(get_random_u32()) & htonl(IPV6_FLOWLABEL_MASK);
			if (fl->label && !fl6_lookup_locked(net, fl->label))
				break;
		}
	} else {
		struct flow_label_entry *lfl = fl6_lookup_locked(net, fl->label);
		if (lfl) {
			// A plain increment is right even from zero: fl6_lock keeps the sweep out, so this is
			// where a lingering label comes back into use.
			atomic_inc(&lfl->users);
			spin_unlock_bh(&fl6_lock);
			return lfl;
		}
	}
	fl->last_used = jiffies;
	fl->next = fl6_hash[FL_HASH(fl->label)];
	// Published last, after label and next are set, because RCU readers may follow the pointer at
	// once.
	rcu_assign_pointer(fl6_hash[FL_HASH(fl->label)], fl);
	atomic_inc(&fl6_count);
	spin_unlock_bh(&fl6_lock);
	return nullptr;
}

// Takes over both the list node and one user of the label; fl6_drop or fl6_release_all gives them
// back.
static void fl6_link(struct ipv6_pinfo *np, struct sock_flow_label *sfl, struct flow_label_entry *fl)
{
	spin_lock_bh(&fl6_sock_lock);
	sfl->fl = fl;
	sfl->next = np->flow_labels;
	rcu_assign_pointer(np->flow_labels, sfl);
	spin_unlock_bh(&fl6_sock_lock);
}

static bool fl6_owner_matches(const struct flow_label_entry *fl)
{
	if (fl->share == IPV6_FL_S_PROC) {
		struct pid *me = get_task_pid(current, PIDTYPE_TGID);
		// Comparing pointers is enough, since the label's own reference keeps its pid structure
		// from being recycled.
		bool same = me == fl->owner.pid;
		put_pid(me);
		return same;
	}
	if (fl->share == IPV6_FL_S_UID)
		return fl->owner.uid == (u32)current_euid();
	return true;
}

// Builds a candidate first, then looks for an existing label in the socket's list, in the table,
// and once more while inserting. If one is found and may be shared, the socket joins it and the
// candidate is discarded; otherwise the candidate itself becomes the label.
static int fl6_take(struct sock *sk, struct ipv6_pinfo *np, struct ipv6_flowlabel_request *freq, struct ukptr optval,
		    int optlen)
{
	struct net_namespace *net = sock_net(sk);
	struct flow_label_entry *fl, *fl1 = nullptr;
	struct sock_flow_label *sfl1;
	int err;

	// Reflecting is a flag on the socket rather than a table entry, so it returns before any label
	// is built.
	if (freq->flags & IPV6_FL_F_REFLECT) {
		if (READ_ONCE(net->ipv6.sysctl.flowlabel_consistency)) {
			pr_info_ratelimited("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
			return -EPERM;
		}
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		np->reflect_label = 1;
		return 0;
	}
	if (freq->label & ~htonl(IPV6_FLOWLABEL_MASK))
		return -EINVAL;
	if (READ_ONCE(net->ipv6.sysctl.flowlabel_state_ranges) && (freq->label & htonl(IPV6_FLOWLABEL_STATELESS_FLAG)))
		return -ERANGE;

	fl = fl6_new(net, sk, freq, optval, optlen, &err);
	if (!fl)
		return err;
	// The result is checked only where a node is needed, so that -EEXIST, -ENOENT and -EPERM are
	// reported ahead of -ENOMEM. kfree accepts the null on the way out.
	sfl1 = (struct sock_flow_label *)kmalloc(sizeof(*sfl1), GFP_KERNEL);

	if (freq->label) {
		err = -EEXIST;
		rcu_read_lock();
		for (struct sock_flow_label *sfl = rcu_dereference(np->flow_labels); sfl;
		     sfl = rcu_dereference(sfl->next)) {
			if (sfl->fl->label != freq->label)
				continue;
			if (freq->flags & IPV6_FL_F_SOLE) {
				rcu_read_unlock();
				goto done;
			}
			fl1 = sfl->fl;
			// The socket's entry may be on its way out in another thread. The table is then tried
			// instead, where another socket may hold the same value.
			if (!atomic_inc_not_zero(&fl1->users))
				fl1 = nullptr;
			break;
		}
		rcu_read_unlock();
		if (!fl1)
			fl1 = fl6_find(net, freq->label);
		if (fl1)
			goto recheck;
	}

	err = -ENOENT;
	// A lingering label was not found above, so without this flag it gives -ENOENT; with the flag
	// fl6_insert revives it.
	if (!(freq->flags & IPV6_FL_F_NEW))
		goto done;
	err = -ENOMEM;
	if (!sfl1)
		goto done;
	err = fl6_room(np);
	if (err)
		goto done;
	// The lock was not held during the searches above, so another socket may have added the same
	// label meanwhile. The insert checks again under the lock and hands that one back.
	fl1 = fl6_insert(net, fl, freq->label);
	if (fl1)
		goto recheck;
	if (!freq->label) {
		// The caller learns the label it was given; a fault here loses nothing.
		(void)fl6_copy_out(ukptr_offset(optval, offsetof(struct ipv6_flowlabel_request, label)), &fl->label,
				    sizeof(fl->label));
	}
	fl6_link(np, sfl1, fl);
	return 0;

// fl1 carries a user taken for this request. It either passes to the socket's list or is returned
// at release.
recheck:
	err = -EEXIST;
	if (freq->flags & IPV6_FL_F_SOLE)
		goto release;
	err = -EPERM;
	// An exclusive label is never joined, not even by its creator. The others need the same
	// sharing mode and, for process or user sharing, the same owner.
	if (fl1->share == IPV6_FL_S_SOLE || freq->share != fl1->share || !fl6_owner_matches(fl1))
		goto release;
	err = -ENOMEM;
	if (!sfl1)
		goto release;
	// Joining can lengthen the existing label's lifetimes but not shorten them. Its destination
	// and headers stay, and the candidate's are discarded with it.
	spin_lock_bh(&fl6_lock);
	if (fl->linger > fl1->linger)
		fl1->linger = fl->linger;
	// The signed difference keeps the comparison right when jiffies wraps.
	if ((long)(fl->expires - fl1->expires) > 0)
		fl1->expires = fl->expires;
	spin_unlock_bh(&fl6_lock);
	fl6_link(np, sfl1, fl1);
	fl6_free(fl);
	return 0;

release:
	fl6_release(fl1);
done:
	fl6_free(fl);
	kfree(sfl1);
	return err;
}

static void fl6_sfl_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct sock_flow_label, rcu));
}

static int fl6_drop(struct sock *sk, struct ipv6_pinfo *np, struct ipv6_flowlabel_request *freq)
{
	struct sock_flow_label *sfl, **sflp;

	if (freq->flags & IPV6_FL_F_REFLECT) {
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		if (!np->reflect_label)
			return -ESRCH;
		np->reflect_label = 0;
		np->flowinfo_out = 0;
		return 0;
	}
	spin_lock_bh(&fl6_sock_lock);
	for (sflp = &np->flow_labels; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
		if (sfl->fl->label != freq->label)
			continue;
		// The socket was sending with this label. Only the label bits are cleared, so the rest of
		// flowinfo_out survives.
		if (freq->label == (np->flowinfo_out & htonl(IPV6_FLOWLABEL_MASK)))
			np->flowinfo_out &= ~htonl(IPV6_FLOWLABEL_MASK);
		*sflp = sfl->next;
		// fl6_release takes fl6_lock, so the list lock is dropped first. The node is already
		// unlinked, and its memory waits for RCU readers still walking the list.
		spin_unlock_bh(&fl6_sock_lock);
		fl6_release(sfl->fl);
		call_rcu(&sfl->rcu, fl6_sfl_free_rcu);
		return 0;
	}
	spin_unlock_bh(&fl6_sock_lock);
	return -ESRCH;
}

// Tries the socket's own labels first. An administrator of the namespace may also extend a label
// the socket does not hold, provided some socket does and the request names no sharing mode.
static int fl6_renew(struct sock *sk, struct ipv6_pinfo *np, struct ipv6_flowlabel_request *freq)
{
	struct net_namespace *net = sock_net(sk);
	int err;

	rcu_read_lock();
	for (struct sock_flow_label *sfl = rcu_dereference(np->flow_labels); sfl; sfl = rcu_dereference(sfl->next)) {
		if (sfl->fl->label == freq->label) {
			err = fl6_extend(sfl->fl, freq->linger, freq->expires);
			rcu_read_unlock();
			return err;
		}
	}
	rcu_read_unlock();
	if (freq->share == IPV6_FL_S_NONE && ns_capable(net->owner_user_ns, CAP_NET_ADMIN)) {
		struct flow_label_entry *fl = fl6_find(net, freq->label);
		if (fl) {
			// The user taken by fl6_find keeps the label from expiring during the change and must
			// be returned even when the extension is refused.
			err = fl6_extend(fl, freq->linger, freq->expires);
			fl6_release(fl);
			return err;
		}
	}
	return -ESRCH;
}

int fl6_manager_set(struct sock *sk, struct ukptr optval, int optlen)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	struct ipv6_flowlabel_request freq;

	if (optlen < (int)sizeof(freq))
		return -EINVAL;
	// No buffer reads as a fault, as a null user address would.
	if (!optval.kernel || copy_from_ukptr(&freq, optval, sizeof(freq)))
		return -EFAULT;
	switch (freq.action) {
	case IPV6_FL_A_TAKE:
		return fl6_take(sk, np, &freq, optval, optlen);
	case IPV6_FL_A_DROP:
		return fl6_drop(sk, np, &freq);
	case IPV6_FL_A_EXTEND:
		return fl6_renew(sk, np, &freq);
	default:
		return -EINVAL;
	}
}

// Reports the peer's label, the reflected one, or the details of the label the socket sends with.
// The first two fill in only the label and leave the other fields as the caller set them.
int fl6_manager_get(struct sock *sk, struct ipv6_flowlabel_request *freq, int flags)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;

	if (flags & IPV6_FL_F_PEER) {
		freq->label = np->flowinfo_in & htonl(IPV6_FLOWLABEL_MASK);
		return 0;
	}
	if (np->reflect_label) {
		freq->label = np->flowinfo_out;
		return 0;
	}
	// No table entry has label 0, so a socket without an outgoing label ends in -ENOENT.
	__be32 want = np->flowinfo_out & htonl(IPV6_FLOWLABEL_MASK);
	rcu_read_lock();
	for (struct sock_flow_label *sfl = rcu_dereference(np->flow_labels); sfl; sfl = rcu_dereference(sfl->next)) {
		struct flow_label_entry *fl = sfl->fl;

		if (fl->label != want)
			continue;
		// Expiry and linger change under this lock, so the caller gets values that belong
		// together. Both are reported in whole seconds.
		spin_lock_bh(&fl6_lock);
		freq->label = fl->label;
		freq->dst = fl->dst;
		freq->share = fl->share;
		freq->expires = (u16)((long)(fl->expires - jiffies) / HZ);
		freq->linger = (u16)(fl->linger / HZ);
		spin_unlock_bh(&fl6_lock);
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return -ENOENT;
}

// Finds a label among those this socket holds and adds a user, which the caller returns with
// fl6_sock_release. Null means the socket does not hold it.
struct flow_label_entry *__fl6_sock_lookup(struct sock *sk, __be32 label)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;

	label &= htonl(IPV6_FLOWLABEL_MASK);
	rcu_read_lock();
	for (struct sock_flow_label *sfl = rcu_dereference(np->flow_labels); sfl; sfl = rcu_dereference(sfl->next)) {
		struct flow_label_entry *fl = sfl->fl;

		if (fl->label == label && atomic_inc_not_zero(&fl->users)) {
			fl->last_used = jiffies;
			rcu_read_unlock();
			return fl;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

// Headers ahead of the fragment header come from the label, those repeated in every fragment from
// fopt. With 8 bytes in the label and 16 repeated in fopt, the result has opt_nflen 8 and opt_flen
// 16. The header pointers are borrowed, so the label and fopt must outlive the result, which may
// be either input, opt_space or null.
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct flow_label_entry *fl,
					 struct ipv6_txoptions *fopt)
{
	struct ipv6_txoptions *fl_opt = fl ? fl->options : nullptr;

	if (!fopt || fopt->opt_flen == 0)
		return fl_opt;
	if (fl_opt) {
		opt_space->hopopt = fl_opt->hopopt;
		opt_space->dst0opt = fl_opt->dst0opt;
		opt_space->srcrt = fl_opt->srcrt;
		opt_space->opt_nflen = fl_opt->opt_nflen;
	} else {
		// fopt has only repeated headers and can be used unchanged. Otherwise its other headers
		// are left out by clearing those fields in opt_space.
		if (fopt->opt_nflen == 0)
			return fopt;
		opt_space->hopopt = nullptr;
		opt_space->dst0opt = nullptr;
		opt_space->srcrt = nullptr;
		opt_space->opt_nflen = 0;
	}
	opt_space->dst1opt = fopt->dst1opt;
	opt_space->opt_flen = fopt->opt_flen;
	opt_space->tot_len = fopt->tot_len;
	return opt_space;
}

// Empties the socket's list, returning one user for each label. Labels that others hold stay in
// use; the rest begin to linger.
void fl6_release_all(struct sock *sk)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	struct sock_flow_label *sfl;

	if (!np || !rcu_access_pointer(np->flow_labels))
		return;
	spin_lock_bh(&fl6_sock_lock);
	while ((sfl = np->flow_labels) != nullptr) {
		np->flow_labels = sfl->next;
		// The lock is dropped for each node because fl6_release takes the table lock. The head is
		// read afresh every round, so no pointer into the list is kept across the gap.
		spin_unlock_bh(&fl6_sock_lock);
		fl6_release(sfl->fl);
		call_rcu(&sfl->rcu, fl6_sfl_free_rcu);
		spin_lock_bh(&fl6_sock_lock);
	}
	spin_unlock_bh(&fl6_sock_lock);
}

/* ---- /proc/net/ip6_flowlabel ---- */

struct fl6_iter_state {
	struct seq_netns_state p;
	struct pid_namespace *pid_ns;
	// The chain the walk is in, kept between calls so that the end of one chain leads to the next.
	int bucket;
};

static struct fl6_iter_state *fl6_state(struct seq_file *seq) { return (struct fl6_iter_state *)seq->private_; }

// Returns fl itself if it belongs to the reader's namespace, otherwise the next one that does,
// moving on through the buckets. A null fl just means the current chain has ended.
static struct flow_label_entry *fl6_next_of_net(struct seq_file *seq, struct flow_label_entry *fl)
{
	struct fl6_iter_state *state = fl6_state(seq);
	struct net_namespace *net = state->p.net;

	for (;;) {
		while (fl) {
			if (fl->netns == net)
				return fl;
			fl = rcu_dereference(fl->next);
		}
		if (++state->bucket >= FL_BUCKETS)
			return nullptr;
		fl = rcu_dereference(fl6_hash[state->bucket]);
	}
}

static struct flow_label_entry *fl6_first(struct seq_file *seq)
{
	struct fl6_iter_state *state = fl6_state(seq);

	state->bucket = 0;
	return fl6_next_of_net(seq, rcu_dereference(fl6_hash[0]));
}

static void *fl6_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct fl6_iter_state *state = fl6_state(seq);

	state->pid_ns = task_active_pid_ns(current);
	// Held for the whole pass and released in fl6_seq_stop, so entries stay valid between show and
	// next even when they are unlinked meanwhile.
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	struct flow_label_entry *fl = fl6_first(seq);
	// Position 0 is the heading and position 1 the first label; position 3 therefore takes two
	// steps to reach the third. Labels added or removed between reads can shift the positions.
	for (loff_t p = *pos - 1; fl && p > 0; p--)
		fl = fl6_next_of_net(seq, rcu_dereference(fl->next));
	return fl;
}

static void *fl6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return fl6_first(seq);
	return fl6_next_of_net(seq, rcu_dereference(((struct flow_label_entry *)v)->next));
}

static void fl6_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int fl6_seq_show(struct seq_file *seq, void *v)
{
	struct fl6_iter_state *state = fl6_state(seq);

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
		return 0;
	}
	auto *fl = (struct flow_label_entry *)v;
	struct user_namespace *ns = seq->file ? seq->file->f_cred->user_ns : &init_user_ns;
	int owner = 0;
	// The process number is given as the reader's pid namespace sees it, and 0 if it is not
	// visible there. The user id is translated for whoever opened the file.
	if (fl->share == IPV6_FL_S_PROC)
		owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
	else if (fl->share == IPV6_FL_S_UID)
		owner = (int)from_kuid_munged(ns, (kuid_t)fl->owner.uid);
	seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned int)ntohl(fl->label), fl->share, owner,
		   atomic_read(&fl->users), (long)(fl->linger / HZ), (long)(fl->expires - jiffies) / HZ, &fl->dst,
		   fl->options ? fl->options->opt_nflen : 0);
	return 0;
}

static const struct seq_operations fl6_seq_ops = {
	.start = fl6_seq_start,
	.stop = fl6_seq_stop,
	.next = fl6_seq_next,
	.show = fl6_seq_show,
};

static int ip6_flowlabel_net_init(struct net_namespace *net)
{
	if (!proc_create_net_data("ip6_flowlabel", 0444, net->proc_dir, &fl6_seq_ops, sizeof(struct fl6_iter_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

static void ip6_flowlabel_net_exit(struct net_namespace *net)
{
	fl6_purge_net(net);
	remove_proc_entry("ip6_flowlabel", net->proc_dir);
}

static struct pernet_operations ip6_flowlabel_net_ops = {
	.init = ip6_flowlabel_net_init,
	.exit = ip6_flowlabel_net_exit,
	.id = &fl6_net_id,
	.size = sizeof(struct fl6_net),
};

int ip6_flowlabel_init(void)
{
	// Set up before the namespaces are registered, so the timer is ready before any release can
	// arm it.
	timer_setup(&fl6_gc_timer, fl6_gc, 0);
	return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup(void)
{
	// Waits for a sweep that is already running. Unregistering then runs the exit hook for each
	// namespace, which purges its unused labels.
	timer_delete_sync(&fl6_gc_timer);
	unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
