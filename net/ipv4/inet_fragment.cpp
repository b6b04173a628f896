// The fragment-queue engine shared by the network families.
//
// A queue is found or made under the directory's memory limit, holds its
// fragments as runs of adjacent buffers in a red-black tree, and turns into
// one packet when the family user sees the datagram whole. Queued data is
// never trimmed: a fragment is taken whole, or refused as a duplicate or an
// overlap. There is no evictor: over the limit new fragments find no queue,
// and memory comes back as queues complete or expire.
#include <net/inet_frag.h>
#include <net/sock.h>
#include <zelvo/bottom_half.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Indexed by the OR over the fragments of 1 << ECN codepoint: not-ECT
// mixed with ECT or CE drops the datagram, CE in any ECT fragment marks it.
constexpr u8 ip_frag_ecn_table[16] = {
	0,    0,    0,    0xff, 0, 0xff, 0, 0xff,
	0,    0xff, 3,    0xff, 3, 0xff, 3, 0xff,
};
static_assert(ip_frag_ecn_table[IPFRAG_ECN_CE | IPFRAG_ECN_ECT_0] == 3);
static_assert(ip_frag_ecn_table[IPFRAG_ECN_CE | IPFRAG_ECN_NOT_ECT] == 0xff);
static_assert(ip_frag_ecn_table[IPFRAG_ECN_ECT_1 | IPFRAG_ECN_ECT_0] == 0);

struct workqueue_struct *inet_frag_wq;

static LLIST_HEAD(fqdir_release_list);
static void fqdir_release_work(struct work_struct *work);
static DECLARE_WORK(fqdir_release_item, fqdir_release_work);

int inet_frag_wq_setup(void)
{
	// One teardown at a time, with a rescuer so it progresses under memory pressure.
	inet_frag_wq = alloc_workqueue("inet_frag_wq", WQF_LEGACY | WQ_MEM_RECLAIM, 1);
	if (!inet_frag_wq)
		panic("Could not create inet frag workq");
	return 0;
}
pure_initcall(inet_frag_wq_setup);

/* ---- Families and directories ---- */

int inet_frags_init(struct inet_frags *f)
{
	f->cache = kmem_cache_create(f->cache_name, f->queue_size, 0, 0, nullptr);
	if (!f->cache)
		return -ENOMEM;
	refcount_set(&f->users, 1);
	init_completion(&f->users_gone);
	return 0;
}

static void inet_frags_put(struct inet_frags *f)
{
	if (refcount_dec_and_test(&f->users))
		complete(&f->users_gone);
}

void inet_frags_fini(struct inet_frags *f)
{
	inet_frags_put(f);
	wait_for_completion(&f->users_gone);
	kmem_cache_destroy(f->cache);
	f->cache = nullptr;
}

int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net_namespace *net)
{
	auto *fqdir = (struct fqdir *)kzalloc(sizeof(struct fqdir), GFP_KERNEL);
	int err;

	if (!fqdir)
		return -ENOMEM;
	fqdir->family = f;
	fqdir->net = net;
	err = rhashtable_init(&fqdir->table, &f->hash_params);
	if (err < 0) {
		kfree(fqdir);
		return err;
	}
	refcount_inc(&f->users);
	*fqdirp = fqdir;
	return 0;
}

// A queue still in the table of a dead directory: the table's reference is
// dropped here, and the timer's if it was still pending.
static void inet_frag_teardown_queue(void *ptr, void *)
{
	auto *q = (struct inet_frag_queue *)ptr;
	int count = timer_delete_sync(&q->timer) ? 1 : 0;

	spin_lock_bh(&q->lock);
	q->flags |= FRAG_DROP;
	if (!(q->flags & FRAG_COMPLETE)) {
		q->flags |= FRAG_COMPLETE;
		count++;
	} else if (q->flags & FRAG_HASH_DEAD) {
		count++;
	}
	spin_unlock_bh(&q->lock);
	if (count && refcount_sub_and_test(count, &q->refcnt))
		inet_frag_destroy(q);
}

static void fqdir_release_work(struct work_struct *)
{
	struct llist_node *kill_list = llist_del_all(&fqdir_release_list);
	struct fqdir *fqdir, *tmp;

	// Queues freed after a grace period still read their directory's family.
	rcu_barrier();
	llist_for_each_entry_safe(fqdir, tmp, kill_list, release_link) {
		inet_frags_put(fqdir->family);
		kfree(fqdir);
	}
}

static void fqdir_destroy_work(struct work_struct *work)
{
	struct fqdir *fqdir = container_of(work, struct fqdir, destroy_work);

	rhashtable_free_and_destroy(&fqdir->table, inet_frag_teardown_queue, nullptr);
	if (llist_add(&fqdir->release_link, &fqdir_release_list))
		queue_work(system_wq, &fqdir_release_item);
}

void fqdir_exit(struct fqdir *fqdir)
{
	INIT_WORK(&fqdir->destroy_work, fqdir_destroy_work);
	queue_work(inet_frag_wq, &fqdir->destroy_work);
}

/* ---- Queue life ---- */

void inet_frag_kill(struct inet_frag_queue *q)
{
	// The timer's reference; the caller still holds one, so this never frees.
	if (timer_delete(&q->timer))
		refcount_dec(&q->refcnt);
	if (q->flags & FRAG_COMPLETE)
		return;
	q->flags |= FRAG_COMPLETE;

	struct fqdir *fqdir = q->dir;
	rcu_read_lock();
	if (!READ_ONCE(fqdir->dead)) {
		(void)rhashtable_remove_fast(&fqdir->table, &q->node, fqdir->family->hash_params);
		refcount_dec(&q->refcnt);
	} else {
		// The table's teardown walks it and owns that reference.
		q->flags |= FRAG_HASH_DEAD;
	}
	rcu_read_unlock();
}

static void inet_frag_free_queue_rcu(struct callback_head *head)
{
	struct inet_frag_queue *q = container_of(head, struct inet_frag_queue, rcu);
	struct inet_frags *f = q->dir->family;

	if (f->destructor)
		f->destructor(q);
	kmem_cache_free(f->cache, q);
}

unsigned int inet_frag_rbtree_purge(struct rb_root *root, enum skb_drop_reason reason)
{
	struct rb_node *p = rb_first(root);
	unsigned int sum = 0;

	while (p) {
		struct sk_buff *skb = rb_entry(p, struct sk_buff, rbnode);

		p = rb_next(p);
		rb_erase(&skb->rbnode, root);
		while (skb) {
			struct sk_buff *next = FRAG_CB(skb)->next_frag;

			sum += skb->truesize;
			kfree_skb_reason(skb, reason);
			skb = next;
		}
	}
	return sum;
}

void inet_frag_destroy(struct inet_frag_queue *q)
{
	struct fqdir *fqdir = q->dir;
	struct inet_frags *f = fqdir->family;
	enum skb_drop_reason reason =
		(q->flags & FRAG_DROP) ? DROP_REASON_FRAG_REASM_TIMEOUT : DROP_REASON_CONSUMED;

	WARN_ON(!(q->flags & FRAG_COMPLETE));
	WARN_ON(timer_delete(&q->timer) != 0);

	unsigned int sum = inet_frag_rbtree_purge(&q->fragments, reason) + f->queue_size;
	call_rcu(&q->rcu, inet_frag_free_queue_rcu);
	atomic_sub((int)sum, &fqdir->mem);
}

static struct inet_frag_queue *inet_frag_alloc(struct fqdir *fqdir, struct inet_frags *f, const void *key)
{
	auto *q = (struct inet_frag_queue *)kmem_cache_zalloc(f->cache, GFP_ATOMIC);

	if (!q)
		return nullptr;
	q->dir = fqdir;
	f->constructor(q, key);
	atomic_add((int)f->queue_size, &fqdir->mem);
	timer_setup(&q->timer, f->expire, 0);
	spin_lock_init(&q->lock);
	// The table's, the timer's and the caller's.
	refcount_set(&q->refcnt, 3);
	return q;
}

// A new queue for the key; *prev is what the table already held (a queue,
// an error pointer or null). The new queue is returned only when inserted.
static struct inet_frag_queue *inet_frag_create(struct fqdir *fqdir, const void *key, struct inet_frag_queue **prev)
{
	struct inet_frags *f = fqdir->family;
	struct inet_frag_queue *q = inet_frag_alloc(fqdir, f, key);

	if (!q) {
		*prev = (struct inet_frag_queue *)ERR_PTR(-ENOMEM);
		return nullptr;
	}
	mod_timer(&q->timer, jiffies + (unsigned long)fqdir->timeout);

	*prev = (struct inet_frag_queue *)__rhashtable_insert_fast(&fqdir->table, key, &q->node, false);
	if (*prev) {
		// Lost a race or found no room: this queue never was visible.
		q->flags |= FRAG_COMPLETE;
		inet_frag_kill(q);
		inet_frag_destroy(q);
		return nullptr;
	}
	return q;
}

struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, const void *key)
{
	long high_thresh = READ_ONCE(fqdir->high_thresh);
	struct inet_frag_queue *fq = nullptr, *prev;

	if (!high_thresh || atomic_read(&fqdir->mem) > high_thresh)
		return nullptr;

	rcu_read_lock();
	prev = (struct inet_frag_queue *)rhashtable_lookup(&fqdir->table, key, fqdir->family->hash_params);
	if (!prev)
		fq = inet_frag_create(fqdir, key, &prev);
	if (!IS_ERR_OR_NULL(prev)) {
		fq = prev;
		// A queue on its way out is not handed back.
		if (!refcount_inc_not_zero(&fq->refcnt))
			fq = nullptr;
	}
	rcu_read_unlock();
	return fq;
}

/* ---- Fragments ---- */

static struct sk_buff *rb_to_skb(struct rb_node *n) { return n ? rb_entry(n, struct sk_buff, rbnode) : nullptr; }

static void fragcb_clear(struct sk_buff *skb)
{
	RB_CLEAR_NODE(&skb->rbnode);
	FRAG_CB(skb)->next_frag = nullptr;
	FRAG_CB(skb)->run_len = (int)skb->len;
}

static void fragrun_append_to_last(struct inet_frag_queue *q, struct sk_buff *skb)
{
	fragcb_clear(skb);
	FRAG_CB(q->last_run_head)->run_len += (int)skb->len;
	FRAG_CB(q->tail)->next_frag = skb;
	q->tail = skb;
}

// A run of its own above every other: the right child of the highest run head.
static void fragrun_create(struct inet_frag_queue *q, struct sk_buff *skb)
{
	fragcb_clear(skb);
	if (q->last_run_head)
		rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.right);
	else
		rb_link_node(&skb->rbnode, nullptr, &q->fragments.node);
	rb_insert_color(&skb->rbnode, &q->fragments);
	q->tail = skb;
	q->last_run_head = skb;
}

int inet_frag_queue_insert(struct inet_frag_queue *q, struct sk_buff *skb, int offset, int end)
{
	struct sk_buff *last = q->tail;

	if (!last) {
		fragrun_create(q, skb);
	} else {
		unsigned int last_end = (unsigned int)FRAG_CB(last)->offset + last->len;

		if (last_end < (unsigned int)end) {
			// Beyond everything queued: joins the last run, or opens a new one after a gap.
			if ((unsigned int)offset < last_end)
				return FRAG_INSERT_OVERLAP;
			if ((unsigned int)offset == last_end)
				fragrun_append_to_last(q, skb);
			else
				fragrun_create(q, skb);
		} else {
			struct rb_node **rbn = &q->fragments.node, *parent;

			do {
				parent = *rbn;
				struct sk_buff *curr = rb_to_skb(parent);
				int curr_start = FRAG_CB(curr)->offset;
				int curr_end = curr_start + FRAG_CB(curr)->run_len;

				if (end <= curr_start)
					rbn = &parent->left;
				else if (offset >= curr_end)
					rbn = &parent->right;
				else if (offset >= curr_start && end <= curr_end)
					return FRAG_INSERT_DUP;
				else
					return FRAG_INSERT_OVERLAP;
			} while (*rbn);
			// A gap-filler is a run of its own; runs never merge.
			fragcb_clear(skb);
			rb_link_node(&skb->rbnode, parent, rbn);
			rb_insert_color(&skb->rbnode, &q->fragments);
		}
	}
	FRAG_CB(skb)->offset = offset;
	return FRAG_INSERT_OK;
}

// Buffers charged to a socket's write memory: a reassembled packet that is
// still being sent for that socket keeps its charge.
static bool frag_skb_wmem(const struct sk_buff *skb)
{
	return skb->sk && (skb->destructor == sock_wfree || skb->destructor == __sock_wfree);
}

void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent)
{
	struct sk_buff *head = rb_to_skb(rb_first(&q->fragments));
	void (*destructor)(struct sk_buff *) = nullptr;
	unsigned int orig_truesize = 0;
	struct sk_buff **nextp = nullptr;
	struct sock *sk = skb->sk;
	int delta;

	if (frag_skb_wmem(skb)) {
		destructor = skb->destructor;
		orig_truesize = skb->truesize;
	}

	if (head != skb) {
		// The completing buffer becomes the head; its clone takes its place.
		struct sk_buff *fp = skb_clone(skb, GFP_ATOMIC);

		if (!fp) {
			head = skb;
			goto out_restore_sk;
		}
		FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
		if (RB_EMPTY_NODE(&skb->rbnode))
			FRAG_CB(parent)->next_frag = fp;
		else
			rb_replace_node(&skb->rbnode, &fp->rbnode, &q->fragments);
		if (q->tail == skb)
			q->tail = fp;
		if (q->last_run_head == skb)
			q->last_run_head = fp;

		if (orig_truesize) {
			skb->sk = nullptr;
			skb->destructor = nullptr;
		}
		skb_morph(skb, head);
		FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
		rb_replace_node(&head->rbnode, &skb->rbnode, &q->fragments);
		if (q->tail == head)
			q->tail = skb;
		if (q->last_run_head == head)
			q->last_run_head = skb;
		kfree_skb(head);
		head = skb;
	}
	WARN_ON(FRAG_CB(head)->offset != 0);

	delta = -(int)head->truesize;
	if (skb_unclone(head, GFP_ATOMIC))
		goto out_restore_sk;
	delta += (int)head->truesize;
	if (delta)
		atomic_add(delta, &q->dir->mem);

	if (skb_has_frag_list(head)) {
		// The head's own chain moves into an empty buffer chained first.
		struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
		unsigned int plen = 0;

		if (!clone)
			goto out_restore_sk;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_shinfo(head)->frag_list = nullptr;
		for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
		clone->data_len = head->data_len - plen;
		clone->len = clone->data_len;
		head->truesize += clone->truesize;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		atomic_add((int)clone->truesize, &q->dir->mem);
		skb_shinfo(head)->frag_list = clone;
		nextp = &clone->next;
	} else {
		nextp = &skb_shinfo(head)->frag_list;
	}

out_restore_sk:
	if (orig_truesize) {
		head->sk = sk;
		head->destructor = destructor;
		refcount_add((int)(head->truesize - orig_truesize), &sk->sk_wmem_alloc);
	}
	return nextp;
}

void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head, void *reasm_data, bool try_coalesce)
{
	struct sock *sk = frag_skb_wmem(head) ? head->sk : nullptr;
	unsigned int head_truesize = head->truesize;
	auto **nextp = (struct sk_buff **)reasm_data;
	struct rb_node *rbn;
	struct sk_buff *fp;
	unsigned int sum_truesize;

	skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

	// The head's own run first, then every further run in offset order.
	fp = FRAG_CB(head)->next_frag;
	rbn = rb_next(&head->rbnode);
	rb_erase(&head->rbnode, &q->fragments);
	sum_truesize = head->truesize;

	while (rbn || fp) {
		while (fp) {
			struct sk_buff *next_frag = FRAG_CB(fp)->next_frag;
			bool stolen;
			int delta;

			sum_truesize += fp->truesize;
			if (head->ip_summed != fp->ip_summed)
				head->ip_summed = CSUM_NONE;
			else if (head->ip_summed == CSUM_COMPLETE)
				head->csum = csum_add(head->csum, fp->csum);

			if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
				kfree_skb_partial(fp, stolen);
			} else {
				memset(&fp->rbnode, 0, sizeof(fp->rbnode));
				fp->prev = nullptr;
				fp->sk = nullptr;
				head->data_len += fp->len;
				head->len += fp->len;
				head->truesize += fp->truesize;
				*nextp = fp;
				nextp = &fp->next;
			}
			fp = next_frag;
		}
		if (rbn) {
			struct rb_node *rbnext = rb_next(rbn);

			fp = rb_to_skb(rbn);
			rb_erase(rbn, &q->fragments);
			rbn = rbnext;
		}
	}
	atomic_sub((int)sum_truesize, &q->dir->mem);

	*nextp = nullptr;
	skb_mark_not_on_list(head);
	head->prev = nullptr;
	head->tstamp = q->stamp;
	head->mono_delivery_time = q->mono_delivery_time;
	q->tail = nullptr;
	q->last_run_head = nullptr;

	if (sk)
		refcount_add((int)(sum_truesize - head_truesize), &sk->sk_wmem_alloc);
}

struct sk_buff *inet_frag_pull_head(struct inet_frag_queue *q)
{
	struct sk_buff *head = rb_to_skb(rb_first(&q->fragments)), *next;

	if (!head)
		return nullptr;
	next = FRAG_CB(head)->next_frag;
	if (next)
		rb_replace_node(&head->rbnode, &next->rbnode, &q->fragments);
	else
		rb_erase(&head->rbnode, &q->fragments);
	memset(&head->rbnode, 0, sizeof(head->rbnode));
	if (head == q->tail)
		q->tail = nullptr;
	// Never leave the run pointer on a buffer that left the queue.
	if (head == q->last_run_head)
		q->last_run_head = next;
	atomic_sub((int)head->truesize, &q->dir->mem);
	return head;
}
