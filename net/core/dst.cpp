// Route cache entries: their release. An entry readers may have found
// under RCU is destroyed only after a grace period.
#include <net/dst.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	kmem_cache_free(dst->ops->kmem_cachep, dst);
	return nullptr;
}

static void dst_destroy_after_rcu(struct callback_head *head)
{
	dst_destroy(container_of(head, struct dst_entry, rcu));
}

void dst_release(struct dst_entry *dst)
{
	if (!dst || !rcuref_put(&dst->refcnt))
		return;
	if (!(dst->flags & DST_NOCOUNT)) {
		unsigned long flags;

		// The 64-bit count changes with interrupts disabled.
		local_irq_save(flags);
		dst->ops->entries--;
		local_irq_restore(flags);
	}
	call_rcu(&dst->rcu, dst_destroy_after_rcu);
}
