// Service access points: opened once per value, found with a reference,
// closed when the last reference goes; and the type handler slots.
#include <net/llc.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

// Keeps the SAP list and the handler pointers that llc_rcv reads. Writers change the list under
// the spinlock while lookups walk it under RCU, so a SAP must be complete before it is linked and
// is freed only after a grace period. Handlers are swapped with single stores, and removal waits
// for receivers to leave.
LIST_HEAD(llc_sap_list);
static DEFINE_SPINLOCK(llc_sap_list_lock);

void (*llc_type_handlers[2])(struct llc_sap *sap, struct sk_buff *skb);
void (*llc_station_handler)(struct sk_buff *skb);

static struct llc_sap *__llc_sap_find(u8 sap_value)
{
	struct llc_sap *sap;

	list_for_each_entry_rcu(sap, &llc_sap_list, node)
		if (sap->laddr.lsap == sap_value)
			return sap;
	return nullptr;
}

// Returns nullptr both when the value is already open and when memory runs out; the initial count
// of 1 belongs to the opener.
struct llc_sap *llc_sap_open(u8 lsap, llc_rcv_func_t rcv)
{
	struct llc_sap *sap = nullptr;

	spin_lock_bh(&llc_sap_list_lock);
	if (__llc_sap_find(lsap))
		goto out;
	sap = (struct llc_sap *)kzalloc(sizeof(*sap), GFP_ATOMIC);
	if (!sap)
		goto out;
	sap->state = LLC_SAP_STATE_ACTIVE;
	refcount_set(&sap->refcnt, 1);
	for (int i = 0; i < LLC_SK_LADDR_HASH_ENTRIES; i++)
		INIT_HLIST_HEAD(&sap->sk_laddr_hash[i]);
	for (int i = 0; i < LLC_SK_DEV_HASH_ENTRIES; i++)
		INIT_HLIST_HEAD(&sap->sk_dev_hash[i]);
	sap->laddr.lsap = lsap;
	sap->rcv_func = rcv;
	list_add_tail_rcu(&sap->node, &llc_sap_list);
out:
	spin_unlock_bh(&llc_sap_list_lock);
	return sap;
}

struct llc_sap *llc_sap_find(u8 sap_value)
{
	rcu_read_lock_bh();
	struct llc_sap *sap = __llc_sap_find(sap_value);
	// A SAP can still be on the list with its count already at zero; it must not be revived.
	if (sap && !refcount_inc_not_zero(&sap->refcnt))
		sap = nullptr;
	rcu_read_unlock_bh();
	return sap;
}

void llc_sap_close(struct llc_sap *sap)
{
	WARN_ON(sap->sk_count);
	spin_lock_bh(&llc_sap_list_lock);
	list_del_rcu(&sap->node);
	spin_unlock_bh(&llc_sap_list_lock);
	kfree_rcu(sap, rcu);
}

void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct sk_buff *skb))
{
	if (type == 1 || type == 2)
		WRITE_ONCE(llc_type_handlers[type - 1], handler);
}

void llc_remove_pack(int type)
{
	if (type == 1 || type == 2)
		WRITE_ONCE(llc_type_handlers[type - 1], nullptr);
	// Receivers may still be inside the handler.
	synchronize_net();
}

void llc_set_station_handler(void (*handler)(struct sk_buff *skb))
{
	WRITE_ONCE(llc_station_handler, handler);
	// Only clearing waits: once this returns, no receiver is still inside the old handler.
	if (!handler)
		synchronize_net();
}
