// The routing-netlink lock. Buffers whose freeing is asked for under it
// wait on one chain and are freed once it is released, outside the mutex,
// with a reschedule point between them.
#include <zelvo/rtnetlink.h>
#include <zelvo/netdevice.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
// Deferred buffers are freed with a reason code.
#include <net/drop_reasons.h>

static DEFINE_MUTEX(rtnl_mutex);
// Linked through next; written only by the holder of the lock.
static struct sk_buff *rtnl_deferred_skbs;

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }

void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
	if (head && tail) {
		tail->next = rtnl_deferred_skbs;
		rtnl_deferred_skbs = head;
	}
}

void __rtnl_unlock(void)
{
	struct sk_buff *head = rtnl_deferred_skbs;

	rtnl_deferred_skbs = nullptr;
	mutex_unlock(&rtnl_mutex);
	while (head) {
		struct sk_buff *next = head->next;

		kfree_skb_reason(head, DROP_REASON_NOT_SPECIFIED);
		cond_resched();
		head = next;
	}
}

void rtnl_unlock(void) { netdev_run_todo(); }

void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
			const struct nlmsghdr *nlh)
{
	// Nothing listens for link messages before the link messages exist.
	(void)type, (void)dev, (void)change, (void)flags, (void)portid, (void)nlh;
}

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
				       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
	(void)type, (void)dev, (void)change, (void)event, (void)flags, (void)new_nsid, (void)new_ifindex, (void)portid,
		(void)nlh;
	return nullptr;
}

void rtnl_link_notify_send(struct sk_buff *skb, struct net_namespace *net, u32 pid, const struct nlmsghdr *nlh)
{
	(void)net, (void)pid, (void)nlh;
	kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
}
