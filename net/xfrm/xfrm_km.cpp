// Key managers: loadable components that negotiate SAs and hear about SA
// and policy events. None is built in; with an empty list every
// notification goes nowhere and every query fails.
#include <net/xfrm.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/module.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/slab.h>
#include <zelvo/ukptr.h>
#include <net/sock.h>

// Managers are called in registration order. The spinlock only serialises writers; readers walk
// the list under RCU, so a manager's callback runs inside a read-side section and must not sleep.
static LIST_HEAD(xfrm_km_list);
static DEFINE_SPINLOCK(xfrm_km_lock);

void xfrm_register_km(struct xfrm_mgr *km)
{
	spin_lock_bh(&xfrm_km_lock);
	list_add_tail_rcu(&km->list, &xfrm_km_list);
	spin_unlock_bh(&xfrm_km_lock);
}
EXPORT_SYMBOL(xfrm_register_km);

// Call this only where sleeping is allowed, because synchronize_rcu blocks until the walks in
// progress have ended.
void xfrm_unregister_km(struct xfrm_mgr *km)
{
	spin_lock_bh(&xfrm_km_lock);
	list_del_rcu(&km->list);
	spin_unlock_bh(&xfrm_km_lock);
	// The manager's module may go once no reader can still call it.
	synchronize_rcu();
}
EXPORT_SYMBOL(xfrm_unregister_km);

void km_state_notify(struct xfrm_state *x, const struct km_event *c)
{
	struct xfrm_mgr *km;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->notify)
			km->notify(x, c);
	rcu_read_unlock();
}
EXPORT_SYMBOL(km_state_notify);

void km_state_expired(struct xfrm_state *x, int hard, u32 portid)
{
	struct km_event c = {};

	c.data = (u32)hard;
	c.portid = portid;
	c.event = XFRM_MSG_EXPIRE;
	km_state_notify(x, &c);
}
EXPORT_SYMBOL(km_state_expired);

void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	struct xfrm_mgr *km;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->notify_policy)
			km->notify_policy(xp, dir, c);
	rcu_read_unlock();
}
EXPORT_SYMBOL(km_policy_notify);

// hard travels in the event's data: the policy timer passes 0 when a soft limit has passed and 1
// after it has deleted the policy.
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid)
{
	struct km_event c = {};

	c.data = (u32)hard;
	c.portid = portid;
	c.event = XFRM_MSG_POLEXPIRE;
	km_policy_notify(pol, dir, &c);
}
EXPORT_SYMBOL(km_policy_expired);

// Every manager is asked, even after one accepted.
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol)
{
	// Stays -EINVAL when the list is empty or each manager refuses; one acceptance makes it 0.
	// acquire is called unchecked, so a manager has to provide it, unlike report or notify.
	int err = -EINVAL;
	struct xfrm_mgr *km;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (!km->acquire(x, t, pol))
			err = 0;
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_query);

int km_report(struct net_namespace *net, u8 proto, struct xfrm_selector *sel, union xfrm_address *addr)
{
	int err = -EINVAL;
	struct xfrm_mgr *km;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list)
		if (km->report && !km->report(net, proto, sel, addr))
			err = 0;
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_report);

int km_new_mapping(struct xfrm_state *x, union xfrm_address *ipaddr, __be16 sport)
{
	int err = -EINVAL;
	struct xfrm_mgr *km;

	// A peer whose port stays put is reported once per mapping_maxage seconds.
	if (x->mapping_maxage) {
		u32 now = (u32)(jiffies / HZ);

		// With mapping_maxage 60 and mapping_time 1000, the same port at 1060 gives 60 > 60,
		// false, and returns 0 without telling anyone. At 1061, or with another port, the mapping
		// is recorded and reported.
		if (now - x->mapping_time > x->mapping_maxage || x->mapping_sport != sport) {
			x->mapping_sport = sport;
			x->mapping_time = now;
		} else {
			return 0;
		}
	}
	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (!km->new_mapping)
			continue;
		// The first manager that accepts ends the walk. If none does, the last one's error is
		// returned.
		err = km->new_mapping(x, ipaddr, sport);
		if (!err)
			break;
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(km_new_mapping);

bool km_any_alive(const struct km_event *c)
{
	struct xfrm_mgr *km;
	bool alive = false;

	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (km->is_alive && km->is_alive(c)) {
			alive = true;
			break;
		}
	}
	rcu_read_unlock();
	return alive;
}
EXPORT_SYMBOL(km_any_alive);

// The per-socket policy option: data a key manager compiles into the
// socket's policy for one direction, or (null, 0) to clear both.
int xfrm_user_policy(struct sock *sk, int optname, struct ukptr optval, int optlen)
{
	struct xfrm_policy *pol = nullptr;
	struct xfrm_mgr *km;
	bool null_ptr = optval.is_kernel ? !optval.kernel : !optval.user;
	u8 *data;
	int err;

	// Tested before the length check, which would turn the clearing call's zero length into
	// -EMSGSIZE.
	if (null_ptr && !optlen) {
		xfrm_sk_policy_insert(sk, XFRM_POLICY_IN, nullptr);
		xfrm_sk_policy_insert(sk, XFRM_POLICY_OUT, nullptr);
		sk_dst_reset(sk);
		return 0;
	}
	if (optlen <= 0 || optlen > XFRM_USER_POLICY_MAX)
		return -EMSGSIZE;
	data = (u8 *)kmalloc((size_t)optlen, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	// The allocation and the copy from the caller may sleep, so both are done before
	// rcu_read_lock.
	if (copy_from_ukptr(data, optval, (size_t)optlen)) {
		kfree(data);
		return -EFAULT;
	}
	err = -EINVAL;
	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		// compile_policy reports through err: a direction, 0 or above, ends the search and later
		// selects the socket's slot; a negative value lets the next manager try.
		pol = km->compile_policy(sk, optname, data, optlen, &err);
		if (err >= 0)
			break;
	}
	rcu_read_unlock();
	if (err >= 0) {
		xfrm_sk_policy_insert(sk, err, pol);
		// The insert took its own reference; this drops the one that came with the compiled
		// policy. Resetting the cached route makes the next packet look up again and meet the
		// policy.
		xfrm_pol_put(pol);
		sk_dst_reset(sk);
		err = 0;
	}
	kfree(data);
	return err;
}
EXPORT_SYMBOL(xfrm_user_policy);
