// CPU maps: XDP redirects to a processor. Each entry owns a ring and a
// thread bound to its processor that drains the ring, runs the entry's
// own program, builds socket buffers around the frames and hands them to
// the stack. Frames reach the ring through per-processor bulk queues of 8.
#include <net/xdp_maps.h>
#include <net/filter_xdp.h>
#include <net/xdp.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/bottom_half.h>
#include <zelvo/jiffies.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <uapi/bpf.h>

// Passes received packets to another processor through an array of entries indexed by processor
// number. Frames go from cpu_map_enqueue to a bulk queue, then under the producer lock into the
// entry's ring; cpu_map_flush wakes the thread that empties it. Socket buffers from the generic
// path skip the bulk queue and enter the ring one at a time, marked by a low pointer bit. An
// update builds an entry with its thread already running before swapping it into the array, and
// the entry it displaces is torn down after an RCU grace period, so redirects still holding the
// old pointer can finish.
struct bpf_cpu_map {
	struct bpf_map map;
	struct bpf_cpu_map_entry **cpu_map;
};

/* Items with this bit are socket buffers; frames are aligned, so it is free. */
#define CPU_MAP_SKB_BIT 1ul
/* Items the thread takes in one pass. */
#define CPUMAP_BATCH 8
/* A thread that never sleeps reports a quiescent state after this many ticks. */
#define CPUMAP_QS_TICKS 10

// Bulk queues that hold frames not yet moved to a ring. A queue is linked here exactly while its
// count is above zero: cpu_map_enqueue links it and bq_flush_to_queue unlinks it.
struct list_head cpu_map_flush_list = LIST_HEAD_INIT(cpu_map_flush_list);

static struct bpf_cpu_map *to_cmap(struct bpf_map *map) { return container_of(map, struct bpf_cpu_map, map); }

/* ---- The ring ---- */

static int ring_produce(struct cpu_map_ring *r, void *ptr)
{
	// A null slot is a free slot, so producers never read the consumer's indexes. Callers hold
	// producer_lock, since the producer index is advanced without any protection of its own.
	if (READ_ONCE(r->queue[r->producer]))
		return -ENOSPC;
	WRITE_ONCE(r->queue[r->producer], ptr);
	if (++r->producer >= r->size)
		r->producer = 0;
	return 0;
}

// Looks only at the slot the consumer will read next, so the answer is meant for the consuming
// thread, not for producers.
static bool ring_empty(const struct cpu_map_ring *r) { return !READ_ONCE(r->queue[r->consumer_head]); }

// Takes no lock, so there must be one consumer at a time: the entry's thread, or
// cpu_map_entry_release once that thread has stopped.
static void *ring_consume(struct cpu_map_ring *r)
{
	void *ptr = READ_ONCE(r->queue[r->consumer_head]);

	if (!ptr)
		return nullptr;
	// Used slots are cleared in groups, which keeps the consumer from writing near the producer on
	// every item. With batch 16, the first 15 items leave their slots set; the 16th makes head 16
	// and clears slots 15 down to 0. Until then the ring can look full although up to 15 slots are
	// already consumed.
	u32 head = r->consumer_head + 1;
	if (head - r->consumer_tail >= r->batch || head >= r->size) {
		// Backwards, so a producer never sees a free slot ahead of a taken one.
		for (u32 i = head; i-- > r->consumer_tail;)
			WRITE_ONCE(r->queue[i], nullptr);
		// Reaching the end also forces a clear, whatever the batch. With size 40 and tail 32, head
		// 40 clears slots 39 to 32, and both indexes restart at 0.
		if (head >= r->size)
			head = 0;
		r->consumer_tail = head;
	}
	r->consumer_head = head;
	return ptr;
}

// The tag bit decides the way to free and must be masked off before the pointer is used.
static void cpu_map_item_free(void *ptr)
{
	if ((unsigned long)ptr & CPU_MAP_SKB_BIT)
		kfree_skb((struct sk_buff *)((unsigned long)ptr & ~CPU_MAP_SKB_BIT));
	else
		xdp_return_frame((struct xdp_frame *)ptr);
}

/* ---- The thread ---- */

static u32 cpu_map_frames_run(struct bpf_cpu_map_entry *rcpu, void **frames, u32 n)
{
	// Runs the program on each frame and packs the survivors at the front of the array, returning
	// their number. Verdicts pass, drop, pass move the third frame to frames[1] and return 2.
	// Writing in place is fine because nframes never exceeds i.
	struct xdp_rxq_info rxq = {};
	struct xdp_buff xdp = {};
	u32 nframes = 0;
	bool redirected = false;

	xdp.rx_queue = &rxq;
	// Frames freed here must not go straight back into a pool's cache.
	bpf_redirect_info.kern_flags |= BPF_RI_KF_NO_DIRECT;
	for (u32 i = 0; i < n; i++) {
		struct xdp_frame *xdpf = (struct xdp_frame *)frames[i];

		// The original receive queue is not at hand on this processor, so a stand-alone one is
		// filled from what the frame carries.
		rxq.device = xdpf->rx_device;
		rxq.memory = xdpf->memory;
		xdp_convert_frame_to_buff(xdpf, &xdp);
		u32 act = bpf_prog_run_xdp(rcpu->prog, &xdp);
		switch (act) {
		case XDP_VERDICT_PASS:
			// The program may have moved the packet's start or end, so the frame is brought up to
			// date from the buffer. This can fail, for instance when too little headroom is left,
			// and the frame is then dropped.
			if (xdp_update_frame_from_buff(&xdp, xdpf) < 0)
				xdp_return_frame(xdpf);
			else
				frames[nframes++] = xdpf;
			break;
		case XDP_VERDICT_REDIRECT:
			// After a successful redirect the frame belongs to the target and must not be touched;
			// only a failure leaves it to be returned here.
			if (xdp_do_redirect(xdpf->rx_device, &xdp, rcpu->prog))
				xdp_return_frame(xdpf);
			else
				redirected = true;
			break;
		default:
			bpf_warn_invalid_xdp_action(nullptr, rcpu->prog, act);
			fallthrough;
		case XDP_VERDICT_DROP:
			xdp_return_frame(xdpf);
			break;
		}
	}
	// Redirected frames may still sit in bulk queues, which nothing else in this pass would flush.
	if (redirected)
		xdp_do_flush();
	bpf_redirect_info.kern_flags &= ~BPF_RI_KF_NO_DIRECT;
	return nframes;
}

// Buffers that pass stay on the list in their order; every other verdict takes them off it.
static void cpu_map_skbs_run(struct bpf_cpu_map_entry *rcpu, struct list_head *list)
{
	struct sk_buff *skb, *tmp;

	list_for_each_entry_safe(skb, tmp, list, list) {
		struct xdp_buff xdp = {};
		u32 act = bpf_prog_run_generic_xdp(skb, &xdp, rcpu->prog);

		if (act == XDP_VERDICT_PASS)
			continue;
		// Unlinked before being handed on or freed, because the next owner may reuse the list
		// node. This is also why the walk uses the safe iterator.
		skb_list_del_init(skb);
		switch (act) {
		case XDP_VERDICT_REDIRECT:
			if (xdp_do_generic_redirect(skb->dev, skb, &xdp, rcpu->prog))
				kfree_skb(skb);
			break;
		default:
			bpf_warn_invalid_xdp_action(nullptr, rcpu->prog, act);
			fallthrough;
		case XDP_VERDICT_ABORTED:
		case XDP_VERDICT_DROP:
			kfree_skb(skb);
			break;
		}
	}
}

static void cpu_map_build_skbs(void **frames, u32 n, struct list_head *list)
{
	void *skbs[CPUMAP_BATCH];

	if (!n)
		return;
	// One bulk allocation serves all n frames, at most CPUMAP_BATCH. If it fails, those frames are
	// dropped, while buffers already on the list are left alone.
	if (xdp_alloc_skb_bulk(skbs, (int)n, GFP_ATOMIC)) {
		for (u32 i = 0; i < n; i++)
			xdp_return_frame((struct xdp_frame *)frames[i]);
		return;
	}
	for (u32 i = 0; i < n; i++) {
		struct xdp_frame *xdpf = (struct xdp_frame *)frames[i];
		struct sk_buff *skb = (struct sk_buff *)skbs[i];

		// The bulk allocator does not clear the heads. Fields from tail onward are left to the
		// build step.
		memset(skb, 0, offsetof(struct sk_buff, tail));
		struct sk_buff *built = __xdp_build_skb_from_frame(xdpf, skb, xdpf->rx_device);
		// The head and the frame are still separate at this point, so each goes back to its own
		// allocator.
		if (!built) {
			kmem_cache_free(skbuff_head_cache, skb);
			xdp_return_frame(xdpf);
			continue;
		}
		list_add_tail(&built->list, list);
	}
}

static int cpu_map_kthread_run(void *data)
{
	struct bpf_cpu_map_entry *rcpu = (struct bpf_cpu_map_entry *)data;
	unsigned long last_qs = jiffies;

	// Lets cpu_map_entry_alloc, which is waiting for this, return the entry.
	complete(&rcpu->kthread_running);
	set_current_state(TASK_INTERRUPTIBLE);
	// Stopping waits for an empty ring: what was queued is still delivered.
	while (!kthread_should_stop() || !ring_empty(rcpu->queue)) {
		if (ring_empty(rcpu->queue)) {
			// The state is set before the ring is checked again. An item queued in between is
			// either seen by this check or its producer's wakeup makes the task runnable, so
			// schedule() does not sleep on a filled ring.
			set_current_state(TASK_INTERRUPTIBLE);
			if (ring_empty(rcpu->queue)) {
				schedule();
				last_qs = jiffies;
			} else {
				__set_current_state(TASK_RUNNING);
			}
		} else {
			// Under constant load the thread never reaches schedule(), and RCU grace periods could
			// wait on it for long. Sleeping counts as a quiescent state itself, so last_qs is
			// reset there too.
			if (time_after(jiffies, last_qs + CPUMAP_QS_TICKS)) {
				rcu_quiescent_state();
				last_qs = jiffies;
			}
			cond_resched();
		}
		__set_current_state(TASK_RUNNING);

		void *frames[CPUMAP_BATCH];
		struct list_head list;
		u32 n = 0;

		INIT_LIST_HEAD(&list);
		for (int i = 0; i < CPUMAP_BATCH; i++) {
			void *item = ring_consume(rcpu->queue);

			if (!item)
				break;
			// Buffers and frames are split here, so within a pass the buffers reach the stack
			// ahead of the frames, even if they were queued interleaved.
			if ((unsigned long)item & CPU_MAP_SKB_BIT) {
				struct sk_buff *skb = (struct sk_buff *)((unsigned long)item & ~CPU_MAP_SKB_BIT);

				list_add_tail(&skb->list, &list);
			} else {
				frames[n++] = item;
			}
		}
		if (rcpu->prog) {
			// The program and its redirects need the RCU read section, and disabled bottom halves
			// keep softirq work on this processor from using the same redirect state and bulk
			// queues.
			rcu_read_lock();
			local_bh_disable();
			n = cpu_map_frames_run(rcpu, frames, n);
			cpu_map_skbs_run(rcpu, &list);
			local_bh_enable();
			rcu_read_unlock();
		}
		cpu_map_build_skbs(frames, n, &list);
		local_bh_disable();
		netif_receive_skb_list(&list);
		local_bh_enable();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* ---- Entries ---- */

static void cpu_map_entry_release(struct bpf_cpu_map_entry *rcpu)
{
	// The thread goes first: it is the ring's consumer and runs the program, so neither may be
	// released while it lives. kthread_stop() sleeps until the thread has exited.
	if (rcpu->kthread)
		kthread_stop(rcpu->kthread);
	if (rcpu->prog)
		bpf_prog_put(rcpu->prog);
	if (rcpu->queue) {
		void *item;
		bool warned = false;

		// The thread leaves its loop only on an empty ring, so an item found here is unexpected.
		// It warns for the first and frees them all.
		while ((item = ring_consume(rcpu->queue))) {
			WARN_ON_ONCE(!warned);
			warned = true;
			cpu_map_item_free(item);
		}
		kfree(rcpu->queue->queue);
		kfree(rcpu->queue);
	}
	free_percpu(rcpu->bulkq);
	kfree(rcpu);
}

static void cpu_map_entry_free_work(struct work_struct *work)
{
	struct rcu_work *rw = container_of(work, struct rcu_work, work);

	cpu_map_entry_release(container_of(rw, struct bpf_cpu_map_entry, free_work));
}

// On success the entry keeps the program reference until cpu_map_entry_release; on a mismatch it
// is dropped here.
static int cpu_map_load_prog(struct bpf_cpu_map_entry *rcpu, struct bpf_map *map, int fd)
{
	struct bpf_prog *prog = bpf_prog_get_type_dev((u32)fd, BPF_PROG_TYPE_XDP, false);

	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	if (prog->expected_attach_type != BPF_XDP_CPUMAP || !bpf_prog_map_compatible(map, prog)) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	// Lookups then report the program's id rather than the descriptor given in the update.
	rcpu->value.bpf_prog.id = prog->aux->id;
	rcpu->prog = prog;
	return 0;
}

static struct bpf_cpu_map_entry *cpu_map_entry_alloc(struct bpf_map *map, const struct bpf_cpumap_val *value, u32 cpu)
{
	struct bpf_cpu_map_entry *rcpu = (struct bpf_cpu_map_entry *)bpf_map_kmalloc_node(
		map, sizeof(*rcpu), GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, map->numa_node);

	if (!rcpu)
		return nullptr;
	rcpu->bulkq = (struct xdp_bulk_queue *)bpf_map_alloc_percpu(map, sizeof(struct xdp_bulk_queue),
								    alignof(struct xdp_bulk_queue),
								    GFP_KERNEL | __GFP_NOWARN);
	if (!rcpu->bulkq)
		goto fail;
	{
		struct xdp_bulk_queue *bq = per_cpu_ptr(rcpu->bulkq, 0);

		memset(bq, 0, sizeof(*bq));
		INIT_LIST_HEAD(&bq->flush_node);
		bq->obj = rcpu;
	}
	rcpu->queue = (struct cpu_map_ring *)bpf_map_kmalloc_node(map, sizeof(*rcpu->queue),
								   GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, map->numa_node);
	if (!rcpu->queue)
		goto fail;
	rcpu->queue->queue = (void **)kcalloc(value->qsize, sizeof(void *), GFP_KERNEL | __GFP_NOWARN);
	if (!rcpu->queue->queue)
		goto fail;
	rcpu->queue->size = value->qsize;
	// Grouped clearing needs a ring of at least two batches: a qsize of 32 gives 16, while 31
	// gives 1, which clears each slot at once.
	rcpu->queue->batch = value->qsize >= 2 * 16 ? 16 : 1;
	spin_lock_init(&rcpu->queue->producer_lock);

	rcpu->cpu = cpu;
	rcpu->map_id = (int)map->id;
	rcpu->value.qsize = value->qsize;
	// A 4-byte value carries only the queue size; the program descriptor exists only in the 8-byte
	// form, and zero or less means no program.
	if (map->value_size > sizeof(u32) && value->bpf_prog.fd > 0 && cpu_map_load_prog(rcpu, map, value->bpf_prog.fd))
		goto fail;

	init_completion(&rcpu->kthread_running);
	rcpu->kthread = kthread_create_on_node(cpu_map_kthread_run, rcpu, map->numa_node, "cpumap/%d/map:%d", (int)cpu,
					       (int)map->id);
	if (IS_ERR(rcpu->kthread)) {
		// Release tests this pointer, and an error value would pass for a real thread.
		rcpu->kthread = nullptr;
		goto fail;
	}
	// Binding has to happen before the first wakeup, while the thread has not yet run anywhere.
	kthread_bind(rcpu->kthread, cpu);
	wake_up_process(rcpu->kthread);
	// A stop request must never come before the thread runs its loop.
	wait_for_completion(&rcpu->kthread_running);
	return rcpu;
fail:
	cpu_map_entry_release(rcpu);
	return nullptr;
}

static void cpu_map_entry_replace(struct bpf_cpu_map *cmap, u32 key, struct bpf_cpu_map_entry *rcpu)
{
	// The exchange hands each old entry to exactly one caller, so concurrent updates and deletes
	// cannot free it twice.
	struct bpf_cpu_map_entry *old = __atomic_exchange_n(&cmap->cpu_map[key], rcpu, __ATOMIC_ACQ_REL);

	if (old) {
		INIT_WORK(&old->free_work.work, cpu_map_entry_free_work);
		// The release runs from a workqueue after a grace period, because readers may still hold
		// the entry and stopping its thread sleeps.
		queue_rcu_work(system_wq, &old->free_work);
	}
}

/* ---- The map ---- */

static struct bpf_map *cpu_map_alloc(union bpf_attr *attr)
{
	if (!attr->max_entries || attr->key_size != 4 || (attr->value_size != 4 && attr->value_size != 8) ||
	    (attr->map_flags & ~BPF_F_NUMA_NODE))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->max_entries > nr_cpu_ids)
		return (struct bpf_map *)ERR_PTR(-E2BIG);
	struct bpf_cpu_map *cmap = (struct bpf_cpu_map *)bpf_map_area_alloc(sizeof(*cmap), NUMA_NO_NODE);
	if (!cmap)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&cmap->map, attr);
	cmap->cpu_map = (struct bpf_cpu_map_entry **)bpf_map_area_alloc(
		(u64)cmap->map.max_entries * sizeof(struct bpf_cpu_map_entry *), cmap->map.numa_node);
	if (!cmap->cpu_map) {
		bpf_map_area_free(cmap);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	return &cmap->map;
}

static void cpu_map_free(struct bpf_map *map)
{
	struct bpf_cpu_map *cmap = to_cmap(map);

	bpf_clear_redirect_map(map);
	// No program or poll uses the map any more.
	synchronize_rcu();
	// Entries can be released directly, as the grace period has already passed.
	for (u32 i = 0; i < map->max_entries; i++)
		if (cmap->cpu_map[i])
			cpu_map_entry_release(cmap->cpu_map[i]);
	bpf_map_area_free(cmap->cpu_map);
	bpf_map_area_free(cmap);
}

// Returns the entry itself, for redirects; cpu_map_lookup_elem wraps it to expose only the value
// part.
static void *__cpu_map_lookup_elem(struct bpf_map *map, u32 key)
{
	if (key >= map->max_entries)
		return nullptr;
	return READ_ONCE(to_cmap(map)->cpu_map[key]);
}

static void *cpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_cpu_map_entry *rcpu = (struct bpf_cpu_map_entry *)__cpu_map_lookup_elem(map, *(u32 *)key);

	return rcpu ? &rcpu->value : nullptr;
}

static long cpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_cpumap_val val = {};
	u32 key_cpu = *(u32 *)key;

	// Only value_size bytes are copied, so with a 4-byte value the program descriptor stays zero.
	memcpy(&val, value, map->value_size);
	if (map_flags > BPF_EXIST)
		return -EINVAL;
	if (key_cpu >= map->max_entries)
		return -E2BIG;
	// Every index counts as existing, even with an empty slot, so a create-only update cannot
	// succeed.
	if (map_flags == BPF_NOEXIST)
		return -EEXIST;
	if (val.qsize > CPU_MAP_QUEUE_MAX)
		return -EOVERFLOW;
	if (key_cpu >= nr_cpu_ids)
		return -ENODEV;
	struct bpf_cpu_map_entry *rcpu = nullptr;
	// A queue size of zero leaves rcpu null, which makes the update act as a delete.
	if (val.qsize) {
		rcpu = cpu_map_entry_alloc(map, &val, key_cpu);
		// Any failure to build the entry, a rejected program included, is reported as -ENOMEM.
		if (!rcpu)
			return -ENOMEM;
	}
	rcu_read_lock();
	cpu_map_entry_replace(to_cmap(map), key_cpu, rcpu);
	rcu_read_unlock();
	return 0;
}

static long cpu_map_delete_elem(struct bpf_map *map, void *key)
{
	u32 key_cpu = *(u32 *)key;

	if (key_cpu >= map->max_entries)
		return -EINVAL;
	cpu_map_entry_replace(to_cmap(map), key_cpu, nullptr);
	return 0;
}

static long cpu_map_redirect(struct bpf_map *map, u64 index, u64 flags)
{
	// No broadcast to processors.
	return __bpf_xdp_redirect_map(map, index, flags, 0, __cpu_map_lookup_elem);
}

// Counts the map and its pointer array; entries, rings and bulk queues are not included.
static u64 cpu_map_mem_usage(const struct bpf_map *map)
{
	return sizeof(struct bpf_cpu_map) + (u64)map->max_entries * sizeof(struct bpf_cpu_map_entry *);
}

static int cpu_map_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *,
			     const struct btf_type *)
{
	return -ENOTSUPP;
}

const struct bpf_map_ops cpu_map_ops = {
	.map_alloc = cpu_map_alloc,
	.map_free = cpu_map_free,
	.map_get_next_key = bpf_slot_map_get_next_key,
	.map_lookup_elem = cpu_map_lookup_elem,
	.map_update_elem = cpu_map_update_elem,
	.map_delete_elem = cpu_map_delete_elem,
	.map_check_btf = cpu_map_check_btf,
	.map_redirect = cpu_map_redirect,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = cpu_map_mem_usage,
};

/* ---- Redirect entry points ---- */

static void bq_flush_to_queue(struct xdp_bulk_queue *bq)
{
	struct cpu_map_ring *q = bq->obj->queue;

	if (!bq->count)
		return;
	spin_lock(&q->producer_lock);
	for (unsigned int i = 0; i < bq->count; i++) {
		struct xdp_frame *xdpf = (struct xdp_frame *)bq->q[i];

		// A full ring drops the frame here. The sender is not told, as cpu_map_enqueue has already
		// returned 0.
		if (ring_produce(q, xdpf))
			xdp_return_frame_rx_napi(xdpf);
	}
	spin_unlock(&q->producer_lock);
	bq->count = 0;
	list_del_init(&bq->flush_node);
}

int cpu_map_enqueue(struct bpf_cpu_map_entry *rcpu, struct xdp_frame *xdpf, struct net_device *dev_rx)
{
	struct xdp_bulk_queue *bq = this_cpu_ptr(rcpu->bulkq);

	// The thread builds the socket buffer and needs the device it came in on.
	xdpf->rx_device = dev_rx;
	// The ninth frame first pushes the eight waiting ones to the ring, then takes slot 0. That
	// flush unlinks the queue and wakes nobody, so the queue is linked again below and
	// cpu_map_flush still wakes the thread.
	if (bq->count == CPU_MAP_BULK_SIZE)
		bq_flush_to_queue(bq);
	bq->q[bq->count++] = xdpf;
	if (list_empty(&bq->flush_node))
		list_add(&bq->flush_node, &cpu_map_flush_list);
	return 0;
}

int cpu_map_generic_redirect(struct bpf_cpu_map_entry *rcpu, struct sk_buff *skb)
{
	// The generic path delivers the buffer with its link-layer header pushed back in front, while
	// the stack expects data to start after it.
	skb_pull(skb, skb->mac_len);
	skb->redirected = 1;
	skb->from_ingress = 0;
	spin_lock(&rcpu->queue->producer_lock);
	int ret = ring_produce(rcpu->queue, (void *)((unsigned long)skb | CPU_MAP_SKB_BIT));
	spin_unlock(&rcpu->queue->producer_lock);
	// On a full ring the buffer is not freed, so it remains the caller's.
	if (ret < 0)
		return ret;
	wake_up_process(rcpu->kthread);
	return 0;
}

void cpu_map_flush(void)
{
	struct xdp_bulk_queue *bq, *tmp;

	// Flushing unlinks the current queue, hence the safe iterator.
	list_for_each_entry_safe(bq, tmp, &cpu_map_flush_list, flush_node) {
		bq_flush_to_queue(bq);
		wake_up_process(bq->obj->kthread);
	}
}

int cpu_map_init(void)
{
	INIT_LIST_HEAD(&cpu_map_flush_list);
	return 0;
}
subsys_initcall(cpu_map_init);
