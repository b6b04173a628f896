// GRO cells: each processor's cell queues decapsulated packets and its NAPI
// context feeds them to GRO. Queueing and polling run on the same
// processor with softirqs serialised, so the queue takes no lock.
#include <net/gro_cells.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <uapi/if.h>

struct gro_cell {
	struct sk_buff_head queue;
	struct napi_struct napi;
};

#define GRO_CELL_WEIGHT 64

static int gro_cell_poll(struct napi_struct *napi, int budget)
{
	struct gro_cell *cell = container_of(napi, struct gro_cell, napi);
	int work_done = 0;

	while (work_done < budget) {
		struct sk_buff *skb = __skb_dequeue(&cell->queue);
		if (!skb)
			break;
		napi_gro_receive(napi, skb);
		work_done++;
	}
	if (work_done < budget)
		napi_complete_done(napi, work_done);
	return work_done;
}

int gro_cells_init(struct gro_cells *gcells, struct net_device *dev)
{
	int i;

	gcells->cells = (struct gro_cell *)__alloc_percpu_gfp(sizeof(struct gro_cell), 8, GFP_KERNEL | __GFP_ZERO);
	if (!gcells->cells)
		return -ENOMEM;
	for_each_possible_cpu(i) {
		struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);
		__skb_queue_head_init(&cell->queue);
		// A cell's context serves no busy poller: it gets no id.
		set_bit(NAPI_BIT_NO_BUSY_POLL, &cell->napi.state);
		netif_napi_add_weight(dev, &cell->napi, gro_cell_poll, GRO_CELL_WEIGHT);
		napi_enable(&cell->napi);
	}
	return 0;
}

int gro_cells_receive(struct gro_cells *gcells, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int res;

	rcu_read_lock();
	if (unlikely(!(dev->flags & IFFLAG_UP)))
		goto drop;
	if (!gcells->cells || skb_cloned(skb) || !(dev->features & NETDEV_FEAT(RX_GRO)) ||
	    READ_ONCE(dev->xdp_generic_prog)) {
		res = netif_rx(skb);
		goto unlock;
	}
	{
		struct gro_cell *cell = this_cpu_ptr(gcells->cells);
		if (skb_queue_len(&cell->queue) > (u32)READ_ONCE(netdev_max_backlog))
			goto drop;
		__skb_queue_tail(&cell->queue, skb);
		if (skb_queue_len(&cell->queue) == 1)
			napi_schedule(&cell->napi);
	}
	res = 0;
	goto unlock;
drop:
	dev_core_stats_rx_dropped_inc(dev);
	kfree_skb(skb);
	res = 1;
unlock:
	rcu_read_unlock();
	return res;
}

struct percpu_free_defer {
	struct callback_head rcu;
	void *ptr;
};

static void percpu_free_defer_callback(struct callback_head *head)
{
	struct percpu_free_defer *defer = container_of(head, struct percpu_free_defer, rcu);
	free_percpu(defer->ptr);
	kfree(defer);
}

void gro_cells_destroy(struct gro_cells *gcells)
{
	int i;

	if (!gcells->cells)
		return;
	for_each_possible_cpu(i) {
		struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);
		napi_disable(&cell->napi);
		__netif_napi_del(&cell->napi);
		// The context is off, so nothing else touches the queue.
		while (struct sk_buff *skb = __skb_dequeue(&cell->queue))
			kfree_skb_reason(skb, DROP_REASON_QUEUE_PURGE);
	}
	// Receivers may still be inside gro_cells_receive: the cells go after a grace period.
	auto *defer = (struct percpu_free_defer *)kmalloc(sizeof(struct percpu_free_defer), GFP_KERNEL | __GFP_NOWARN);
	if (likely(defer)) {
		defer->ptr = gcells->cells;
		call_rcu(&defer->rcu, percpu_free_defer_callback);
	} else {
		synchronize_rcu();
		free_percpu(gcells->cells);
	}
	gcells->cells = nullptr;
}
