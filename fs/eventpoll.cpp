// epoll: each registration hooks a callback onto the watched file's wait
// queues; the callback puts the item on the instance's ready list and wakes
// one collector. While a collector works without the lock, wake-ups chain
// items on the overflow list instead. Instances may watch instances: ADD
// checks that the graph stays free of loops, at most five deep, and that
// the wake-up paths through any file stay few.
#include <zelvo/eventpoll.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/poll.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/mutex.h>
#include <zelvo/rbtree.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysctl.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/sched/user.h>
#include <zelvo/sched/signal.h>
#include <zelvo/hrtimer.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <arch/barrier.h>

// The longest chain of instances below or above an insertion point.
#define EP_MAX_NESTS 4
// A cached depth that is too large or has no bound.
#define EP_DEPTH_UNBOUNDED 255
// One slot for each nesting depth from 0 to 4, so it must stay EP_MAX_NESTS + 1: path_count is
// indexed by any depth that reverse_path_check_proc lets through.
#define PATH_ARR_SIZE 5
// Bits a registration with EPOLLEXCLUSIVE may ask for.
#define EPOLLEXCLUSIVE_OK_BITS (~0x4fffffe2U)

// Differs from null, which ends a chain. In an instance's overflow_list it means that no scan is
// running; in an item's next_overflow, that the item is not chained.
#define EP_UNACTIVE_PTR ((struct eventpoll_item *)-1L)
// Ends the check list, so that a null next can mean a head on no list. With null as the end, the
// last head on the list would look unlisted.
#define EP_HEAD_UNLISTED ((struct ep_head *)-1L)

struct eventpoll_item;

// One epoll instance. The mutex mtx serialises scans and changes to the item tree and may be held
// across sleeps; lock is for the short steps on the ready and overflow lists, which wake callbacks
// reach too, and is taken inside mtx. Collectors sleep on wq, while pollers of the instance's own
// file, other instances included, wait on poll_wait. The reference count is one for the open file
// plus one for each item.
struct eventpoll {
	struct mutex mtx;
	struct wait_queue_head wq;
	struct wait_queue_head poll_wait;
	struct list_head ready_list;
	rwlock_t lock;
	struct rb_root_cached items;
	struct eventpoll_item *overflow_list;
	void *wakeup_source;
	struct user_struct *user;
	struct file *file;
	u64 check_gen;
	struct hlist_head watchers;
	u8 check_depth;
	refcount_t refcount;
	u32 busy_poll_id;
};

// One hook of an item on one wait queue; a file that polls several queues gets several hooks,
// chained by next. whead turns null when the queue goes away first, and removal must then leave
// the queue alone.
struct eventpoll_pwq {
	struct eventpoll_pwq *next;
	struct eventpoll_item *base;
	struct wait_queue_entry wait;
	struct wait_queue_head *whead;
};

// One registration, keyed by file and descriptor number together, so the same file can be added
// again under a duplicate descriptor. It sits in the instance's tree, on the file's watch list and
// at times on the ready list or overflow chain.
struct eventpoll_item {
	// The callback head reuses the tree node's memory, so an item must be out of the tree before
	// it is passed to call_rcu.
	union {
		struct rb_node tree_node;
		struct callback_head rcu;
	};
	struct list_head ready_link;
	struct eventpoll_item *next_overflow;
	struct file *file;
	int fd;
	bool dying;
	struct eventpoll_pwq *pwq_list;
	struct eventpoll *ep;
	struct hlist_node watch_link;
	void *wakeup_source;
	struct epoll_event event;
};

// The items watching one file that is not an epoll instance.
struct ep_head {
	struct hlist_head epitems;
	struct ep_head *next;
};

unsigned long max_user_watches;
static const unsigned long long_zero = 0;
static const unsigned long long_max = 0x7fffffff;

static struct kmem_cache *epi_cache, *pwq_cache, *ephead_cache;
// Held for a whole checked insertion; it covers changes to the generation, the check list, the
// insertion target and the path counts. It is taken before an instance's mtx, which is why
// eventpoll_ctl drops mtx first.
static DEFINE_MUTEX(eventpoll_nest_mutex);
static u64 eventpoll_check_gen;
static struct ep_head *eventpoll_check_list = EP_HEAD_UNLISTED;
static struct eventpoll *eventpoll_inserting_into;
// Indexed by nesting depth: at depth 1, with one instance between the file and the top one, the
// 501st path is refused; at depth 4, the 11th. path_count_inc lets depth 0 pass uncounted.
static const int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};
static int path_count[PATH_ARR_SIZE];
// Guards the watch lists and f_ep of watched files (the files have no lock of their own).
static DEFINE_SPINLOCK(eventpoll_watch_lock);

extern const struct file_operations eventpoll_fops;

bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }

static inline bool ep_is_linked(const struct eventpoll_item *epi) { return !list_empty(&epi->ready_link); }

// A running scan counts as available, since it may put items back. The answer can thus be a false
// yes; eventpoll_wait copes by collecting nothing and looping.
static inline bool ep_events_available(struct eventpoll *ep)
{
	return !list_empty(&ep->ready_list) || READ_ONCE(ep->overflow_list) != EP_UNACTIVE_PTR;
}

static inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

static void ep_free(struct eventpoll *ep)
{
	free_uid(ep->user);
	kfree(ep);
}

static void ep_get(struct eventpoll *ep) { refcount_inc(&ep->refcount); }

// Whether that was the last reference; the caller frees.
static bool ep_refcount_dec_and_test(struct eventpoll *ep) { return refcount_dec_and_test(&ep->refcount); }

/* ---- Scans ---- */

static void ep_start_scan(struct eventpoll *ep, struct list_head *txlist)
{
	// From here until ep_done_scan the items sit on the caller's private list, and the null
	// overflow_list sends new wake-ups to the overflow chain. The caller holds mtx, so one scan
	// runs at a time.
	write_lock_irq(&ep->lock);
	list_splice_init(&ep->ready_list, txlist);
	WRITE_ONCE(ep->overflow_list, nullptr);
	write_unlock_irq(&ep->lock);
}

static void ep_done_scan(struct eventpoll *ep, struct list_head *txlist)
{
	write_lock_irq(&ep->lock);
	struct eventpoll_item *epi = ep->overflow_list;
	// The chain is newest first, so adding each item at the front restores the order of arrival:
	// wake-ups A, B make the chain B, A, and the ready list ends as A, B. An item still linked,
	// unread or put back by delivery, must not be added twice.
	while (epi) {
		struct eventpoll_item *next = epi->next_overflow;
		if (!ep_is_linked(epi))
			list_add(&epi->ready_link, &ep->ready_list);
		epi->next_overflow = EP_UNACTIVE_PTR;
		epi = next;
	}
	WRITE_ONCE(ep->overflow_list, EP_UNACTIVE_PTR);
	// What the scan left unread goes in front and is served first next time. A collector may have
	// gone to sleep before these items came back, so one is woken if the list is not empty.
	list_splice(txlist, &ep->ready_list);
	if (!list_empty(&ep->ready_list) && waitqueue_active(&ep->wq))
		wake_up(&ep->wq);
	write_unlock_irq(&ep->lock);
}

/* ---- Polling ---- */

static __poll_t ep_item_poll(struct eventpoll_item *epi, poll_table *pt, int depth);

// An instance is readable as soon as one item on its ready list really has an event. The scan
// stops at that item and leaves it listed, so polling consumes nothing. Nested instances are
// polled by recursion through ep_item_poll, to a depth the insertion checks bound.
static __poll_t __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	LIST_HEAD(txlist);
	struct eventpoll_item *epi, *tmp;
	poll_table pt;
	__poll_t res = 0;

	init_poll_funcptr(&pt, nullptr);
	poll_wait(file, &ep->poll_wait, wait);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	list_for_each_entry_safe(epi, tmp, &txlist, ready_link) {
		if (ep_item_poll(epi, &pt, depth + 1)) {
			res = EPOLLIN | EPOLLRDNORM;
			break;
		}
		// Nothing to report: it comes back with its next wake-up.
		list_del_init(&epi->ready_link);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

static __poll_t eventpoll_file_poll(struct file *file, poll_table *wait) { return __ep_eventpoll_poll(file, wait, 0); }

// Asks the file for its present state and keeps only the bits this registration wants. When pt
// carries a queue function, as during insertion, the same call also hooks the callback.
static __poll_t ep_item_poll(struct eventpoll_item *epi, poll_table *pt, int depth)
{
	struct file *file = epi->file;
	__poll_t res;

	// A file on its way out reports nothing.
	if (!atomic_long_inc_not_zero(&file->f_count))
		return 0;
	pt->key = epi->event.events;
	if (!is_file_epoll(file))
		res = vfs_poll(file, pt);
	else
		res = __ep_eventpoll_poll(file, pt, depth);
	fput(file);
	return res & epi->event.events;
}

/* ---- Wake-ups ---- */

static int eventpoll_wake_callback(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct eventpoll_pwq *pwq = container_of(wait, struct eventpoll_pwq, wait);
	struct eventpoll_item *epi = pwq->base;
	struct eventpoll *ep = epi->ep;
	__poll_t pollflags = (__poll_t)(unsigned long)key;
	unsigned long flags;
	bool pwake = false;
	int ewake = 0;

	(void)mode;
	read_lock_irqsave(&ep->lock, flags);
	// A one-shot item that has fired has only private bits left and stays silent until
	// EPOLL_CTL_MOD arms it again.
	if (!(epi->event.events & ~EPOLL_PRIVATE_BITS))
		goto out_unlock;
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;

	if (READ_ONCE(ep->overflow_list) != EP_UNACTIVE_PTR) {
		// A collector works on the list: chain the item for it.
		if (epi->next_overflow == EP_UNACTIVE_PTR) {
			epi->next_overflow = ep->overflow_list;
			WRITE_ONCE(ep->overflow_list, epi);
		}
	} else if (!ep_is_linked(epi)) {
		list_add_tail(&epi->ready_link, &ep->ready_list);
	}

	if (waitqueue_active(&ep->wq)) {
		// The return value tells the watched file's waker whether an exclusive entry used up the
		// wake-up. An item wanting EPOLLIN and woken with EPOLLOUT | EPOLLERR is made ready
		// because of the error bit, yet returns 0, so the waker goes on to another entry.
		if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
			switch (pollflags & (EPOLLIN | EPOLLOUT)) {
			case EPOLLIN:
				ewake = !!(epi->event.events & EPOLLIN);
				break;
			case EPOLLOUT:
				ewake = !!(epi->event.events & EPOLLOUT);
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		if (sync)
			__wake_up_sync_key(&ep->wq, TASK_NORMAL, nullptr);
		else
			wake_up(&ep->wq);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake = true;
out_unlock:
	read_unlock_irqrestore(&ep->lock, flags);
	// These pollers may be other instances, whose callbacks run inside this call and wake further
	// up the graph, so this instance's lock is released first.
	if (pwake)
		wake_up_poll(&ep->poll_wait, EPOLLIN);
	if (!(epi->event.events & EPOLLEXCLUSIVE))
		ewake = 1;
	if (pollflags & POLLFREE) {
		// The head goes away: leave it, and tell removal it is gone.
		list_del_init(&wait->link);
		// This store must come last: once whead reads null, ep_unregister_pollwait may free the
		// hook without taking the queue's lock, so the entry has to be off the queue already.
		__atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
	}
	return ewake;
}

// Carries the item to eventpoll_queue_proc, which is handed only the poll_table inside. A null epi
// after the poll reports that a hook could not be allocated.
struct ep_pqueue {
	poll_table pt;
	struct eventpoll_item *epi;
};

static void eventpoll_queue_proc(struct file *file, struct wait_queue_head *whead, poll_table *pt)
{
	(void)file;
	struct ep_pqueue *epq = container_of(pt, struct ep_pqueue, pt);
	struct eventpoll_item *epi = epq->epi;

	if (!epi)
		return;
	struct eventpoll_pwq *pwq = (struct eventpoll_pwq *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		epq->epi = nullptr;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, eventpoll_wake_callback);
	pwq->whead = whead;
	pwq->base = epi;
	if (epi->event.events & EPOLLEXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	pwq->next = epi->pwq_list;
	epi->pwq_list = pwq;
}

static void ep_unregister_pollwait(struct eventpoll_item *epi)
{
	struct eventpoll_pwq *pwq;

	while ((pwq = epi->pwq_list) != nullptr) {
		epi->pwq_list = pwq->next;
		// whead can turn null at any moment through the POLLFREE path, so it is loaded once and
		// used within one RCU read section. Null means the entry has already left its queue.
		rcu_read_lock();
		struct wait_queue_head *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
		if (whead)
			remove_wait_queue(whead, &pwq->wait);
		rcu_read_unlock();
		kmem_cache_free(pwq_cache, pwq);
	}
}

/* ---- The item tree and the watch lists ---- */

static int ep_cmp(const struct file *f1, int fd1, const struct file *f2, int fd2)
{
	if (f1 != f2)
		return f1 > f2 ? 1 : -1;
	return fd1 - fd2;
}

static struct eventpoll_item *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct rb_node *rbp = ep->items.root.node;
	while (rbp) {
		struct eventpoll_item *epi = rb_entry(rbp, struct eventpoll_item, tree_node);
		int kcmp = ep_cmp(file, fd, epi->file, epi->fd);
		if (kcmp > 0)
			rbp = rbp->right;
		else if (kcmp < 0)
			rbp = rbp->left;
		else
			return epi;
	}
	return nullptr;
}

static void ep_rbtree_insert(struct eventpoll *ep, struct eventpoll_item *epi)
{
	struct rb_node **p = &ep->items.root.node, *parent = nullptr;
	bool leftmost = true;

	while (*p) {
		parent = *p;
		struct eventpoll_item *epic = rb_entry(parent, struct eventpoll_item, tree_node);
		if (ep_cmp(epi->file, epi->fd, epic->file, epic->fd) > 0) {
			p = &parent->right;
			leftmost = false;
		} else {
			p = &parent->left;
		}
	}
	rb_link_node(&epi->tree_node, parent, p);
	rb_insert_color_cached(&epi->tree_node, &ep->items, leftmost);
}

static void free_ephead(struct ep_head *head)
{
	if (head)
		kmem_cache_free(ephead_cache, head);
}

// Puts a non-epoll file's list on the check list of the running insertion.
static void list_file(struct file *file)
{
	struct ep_head *head = container_of((struct hlist_head *)file->f_ep, struct ep_head, epitems);
	if (!head->next) {
		head->next = eventpoll_check_list;
		eventpoll_check_list = head;
	}
}

static void unlist_file(struct ep_head *head)
{
	// While a head is on the check list, eventpoll_remove_item does not free it even when its last
	// item goes, so an empty one is freed here. The lock makes the emptiness test and the clearing
	// of next one step as seen by removal.
	struct ep_head *to_free = head;

	spin_lock(&eventpoll_watch_lock);
	if (!hlist_empty(&head->epitems))
		to_free = nullptr;
	head->next = nullptr;
	spin_unlock(&eventpoll_watch_lock);
	free_ephead(to_free);
}

static void clear_check_list(void)
{
	while (eventpoll_check_list != EP_HEAD_UNLISTED) {
		struct ep_head *head = eventpoll_check_list;
		eventpoll_check_list = head->next;
		unlist_file(head);
		cond_resched();
	}
}

// Links the item to the file's watch list, making the list on first use. An epoll file uses the
// watchers list inside its instance; other files get an ep_head. Allocation may sleep, so it runs
// before the spinlock, and f_ep is tested again under it; a head that lost the race is freed at
// the end.
static int attach_epitem(struct file *file, struct eventpoll_item *epi)
{
	struct ep_head *to_free = nullptr;
	struct hlist_head *head = nullptr;

	if (is_file_epoll(file)) {
		head = &((struct eventpoll *)file->private_data)->watchers;
	} else if (!READ_ONCE(file->f_ep)) {
again:
		to_free = (struct ep_head *)kmem_cache_zalloc(ephead_cache, GFP_KERNEL);
		if (!to_free)
			return -ENOMEM;
		head = &to_free->epitems;
	}
	spin_lock(&eventpoll_watch_lock);
	if (!file->f_ep) {
		if (!head) {
			// The last item went while this one was being made.
			spin_unlock(&eventpoll_watch_lock);
			goto again;
		}
		WRITE_ONCE(file->f_ep, head);
		to_free = nullptr;
	}
	hlist_add_head_rcu(&epi->watch_link, (struct hlist_head *)file->f_ep);
	spin_unlock(&eventpoll_watch_lock);
	free_ephead(to_free);
	return 0;
}

static void epi_rcu_free(struct callback_head *head)
{
	struct eventpoll_item *epi = container_of(head, struct eventpoll_item, rcu);
	kmem_cache_free(epi_cache, epi);
}

// With mtx held: whether the item was disposed of (then the caller drops
// one context reference). A dying item is left to its file's release.
static bool eventpoll_remove_item(struct eventpoll *ep, struct eventpoll_item *epi, bool force)
{
	struct file *file = epi->file;
	struct ep_head *to_free = nullptr;

	// Hooks go first, so that no callback can queue the item again once it has left the lists
	// below. If the dying test then backs off, the file's release finds the hook chain already
	// empty.
	ep_unregister_pollwait(epi);

	spin_lock(&eventpoll_watch_lock);
	if (epi->dying && !force) {
		spin_unlock(&eventpoll_watch_lock);
		return false;
	}
	struct hlist_head *head = (struct hlist_head *)file->f_ep;
	// This is the last watcher, so the file forgets its list. An ep_head still on the check list
	// is left for unlist_file to free.
	if (head->first == &epi->watch_link && !epi->watch_link.next) {
		WRITE_ONCE(file->f_ep, nullptr);
		if (!is_file_epoll(file)) {
			struct ep_head *v = container_of(head, struct ep_head, epitems);
			if (!READ_ONCE(v->next))
				to_free = v;
		}
	}
	hlist_del_rcu(&epi->watch_link);
	spin_unlock(&eventpoll_watch_lock);
	free_ephead(to_free);

	rb_erase_cached(&epi->tree_node, &ep->items);

	write_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->ready_link);
	write_unlock_irq(&ep->lock);

	// Watch lists are walked under RCU by the insertion checks.
	call_rcu(&epi->rcu, epi_rcu_free);
	unsigned long flags;
	local_irq_save(flags);
	atomic64_dec(&ep->user->epoll_watches);
	local_irq_restore(flags);
	return true;
}

// Removal where the context keeps a reference of its own.
static void ep_remove_safe(struct eventpoll *ep, struct eventpoll_item *epi)
{
	if (eventpoll_remove_item(ep, epi, false))
		WARN_ON_ONCE(ep_refcount_dec_and_test(ep));
}

/* ---- Insertion checks ---- */

static int ep_loop_check_proc(struct eventpoll *ep, int depth)
{
	// The result is the longest chain of instances below this one: 0 if it watches only ordinary
	// files, 2 if it watches an instance that watches another. Meeting the insertion target means
	// a loop and gives EP_DEPTH_UNBOUNDED; callers add 1 on the way up but cap it there, so that
	// it fits the u8 cache.
	int result = 0;

	if (ep->check_gen == eventpoll_check_gen)
		return ep->check_depth;
	ep->check_gen = eventpoll_check_gen;
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
		struct eventpoll_item *epi = rb_entry(rbp, struct eventpoll_item, tree_node);
		if (is_file_epoll(epi->file)) {
			struct eventpoll *ep_tovisit = (struct eventpoll *)epi->file->private_data;
			if (ep_tovisit == eventpoll_inserting_into || depth > EP_MAX_NESTS) {
				result = EP_DEPTH_UNBOUNDED;
			} else {
				int below = ep_loop_check_proc(ep_tovisit, depth + 1) + 1;
				if (below > result)
					result = below > EP_DEPTH_UNBOUNDED ? EP_DEPTH_UNBOUNDED : below;
			}
			if (result > EP_MAX_NESTS)
				break;
		} else {
			// Ordinary files below the new link gain wake-up paths through it, so they are
			// collected here for reverse_path_check to count.
			list_file(epi->file);
		}
	}
	ep->check_depth = (u8)result;
	mutex_unlock(&ep->mtx);
	return result;
}

// Measures the longest chain above, along the watchers lists. It shares check_gen and check_depth
// with the downward walk: an instance both below the new target and above the inserting one would
// be a loop, which ep_loop_check has refused by then.
static int ep_get_upwards_depth_proc(struct eventpoll *ep, int depth)
{
	int result = 0;
	struct eventpoll_item *epi;

	if (ep->check_gen == eventpoll_check_gen)
		return ep->check_depth;
	ep->check_gen = eventpoll_check_gen;
	hlist_for_each_entry_rcu(epi, &ep->watchers, watch_link)
	{
		int above = ep_get_upwards_depth_proc(epi->ep, depth + 1) + 1;
		if (above > result)
			result = above > EP_DEPTH_UNBOUNDED ? EP_DEPTH_UNBOUNDED : above;
	}
	ep->check_depth = (u8)result;
	return result;
}

// Whether watching `to` from `ep` keeps the graph acyclic and shallow: 0 or -1.
static int ep_loop_check(struct eventpoll *ep, struct eventpoll *to)
{
	eventpoll_inserting_into = ep;
	int depth = ep_loop_check_proc(to, 0);
	if (depth > EP_MAX_NESTS)
		return -1;
	rcu_read_lock();
	int upwards = ep_get_upwards_depth_proc(ep, 0);
	rcu_read_unlock();
	// The new link counts as one. A chain of 1 below and 2 above gives 1 + 1 + 2 = 4 and passes; 2
	// below and 2 above give 5 and are refused.
	return depth + 1 + upwards > EP_MAX_NESTS ? -1 : 0;
}

static int path_count_inc(int nests)
{
	// A file watched directly is never a path worth limiting.
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

// Follows watchers upward from a file and counts, by length, each path that ends at an instance
// nobody watches. A chain beyond EP_MAX_NESTS fails at once. reverse_path_check clears the counts
// before each file, so the limits hold per file.
static int reverse_path_check_proc(struct hlist_head *refs, int depth)
{
	struct eventpoll_item *epi;
	int error = 0;

	if (depth > EP_MAX_NESTS)
		return -1;
	hlist_for_each_entry_rcu(epi, refs, watch_link)
	{
		struct hlist_head *refs2 = &epi->ep->watchers;
		if (hlist_empty(refs2))
			error = path_count_inc(depth);
		else
			error = reverse_path_check_proc(refs2, depth + 1);
		if (error)
			break;
	}
	return error;
}

static int reverse_path_check(void)
{
	for (struct ep_head *p = eventpoll_check_list; p != EP_HEAD_UNLISTED; p = p->next) {
		for (int i = 0; i < PATH_ARR_SIZE; i++)
			path_count[i] = 0;
		rcu_read_lock();
		int error = reverse_path_check_proc(&p->epitems, 0);
		rcu_read_unlock();
		if (error)
			return error;
	}
	return 0;
}

/* ---- Control ---- */

// An item found ready outside a wake-up joins the ready list; one
// collector and the instance's own pollers are told.
static void ep_make_ready(struct eventpoll *ep, struct eventpoll_item *epi)
{
	bool pwake = false;

	write_lock_irq(&ep->lock);
	if (!ep_is_linked(epi)) {
		list_add_tail(&epi->ready_link, &ep->ready_list);
		if (waitqueue_active(&ep->wq))
			wake_up(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake = true;
	}
	write_unlock_irq(&ep->lock);
	if (pwake)
		wake_up_poll(&ep->poll_wait, EPOLLIN);
}

static int eventpoll_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
			    bool full_check)
{
	struct eventpoll *tep = nullptr;
	struct ep_pqueue epq;
	unsigned long flags;

	local_irq_save(flags);
	// The limit is per user, over all the instances that user created. The charge is taken before
	// allocating, so each failure below has to give it back, directly or through ep_remove_safe.
	if ((unsigned long long)atomic64_read(&ep->user->epoll_watches) >= max_user_watches) {
		local_irq_restore(flags);
		return -ENOSPC;
	}
	atomic64_inc(&ep->user->epoll_watches);
	local_irq_restore(flags);

	struct eventpoll_item *epi = (struct eventpoll_item *)kmem_cache_zalloc(epi_cache, GFP_KERNEL);
	if (!epi) {
		atomic64_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&epi->ready_link);
	epi->ep = ep;
	epi->file = tfile;
	epi->fd = fd;
	epi->event = *event;
	epi->next_overflow = EP_UNACTIVE_PTR;

	// eventpoll_ctl tests an instance's f_ep under its mtx to decide whether an insertion needs
	// the checks. Holding tep's mtx here keeps that answer true while tep gains a watcher.
	if (is_file_epoll(tfile)) {
		tep = (struct eventpoll *)tfile->private_data;
		mutex_lock(&tep->mtx);
	}
	if (attach_epitem(tfile, epi) < 0) {
		if (tep)
			mutex_unlock(&tep->mtx);
		kmem_cache_free(epi_cache, epi);
		atomic64_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	if (full_check && !tep)
		list_file(tfile);
	ep_rbtree_insert(ep, epi);
	if (tep)
		mutex_unlock(&tep->mtx);
	ep_get(ep);

	// The item is linked before the check, so that its new paths are counted with the old ones;
	// too many undo the insertion.
	if (full_check && reverse_path_check()) {
		ep_remove_safe(ep, epi);
		return -EINVAL;
	}

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, eventpoll_queue_proc);
	// One poll does two jobs: it hooks the callback onto the file's queues and returns the present
	// state, so an event from before the hook is not missed.
	__poll_t revents = ep_item_poll(epi, &epq.pt, 1);
	if (!epq.epi) {
		ep_remove_safe(ep, epi);
		return -ENOMEM;
	}

	if (revents)
		ep_make_ready(ep, epi);
	return 0;
}

static int eventpoll_modify(struct eventpoll *ep, struct eventpoll_item *epi, const struct epoll_event *event)
{
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);
	epi->event.events = event->events;
	epi->event.data = event->data;
	// The new mask is visible to wake callbacks before the poll below.
	smp_mb();
	if (ep_item_poll(epi, &pt, 1))
		ep_make_ready(ep, epi);
	return 0;
}

int eventpoll_ctl(int epfd, int op, int fd, struct epoll_event *epds)
{
	bool full_check = false;
	struct eventpoll_item *epi;
	struct eventpoll *ep;
	int error;

	struct fd f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	struct fd tf = fdget((unsigned int)fd);
	if (fd_empty(tf)) {
		error = -EBADF;
		goto out_fput;
	}
	struct file *file, *tfile;
	file = fd_file(f);
	tfile = fd_file(tf);

	error = -EPERM;
	if (!file_can_poll(tfile))
		goto out_tfput;
	// No wake-up sources: the bit is accepted and dropped.
	if (ep_op_has_event(op))
		epds->events &= ~EPOLLWAKEUP;
	error = -EINVAL;
	if (file == tfile || !is_file_epoll(file))
		goto out_tfput;
	// Whether a hook is exclusive is settled once, when eventpoll_queue_proc queues it. MOD can
	// therefore neither set the bit nor change an item that has it.
	if (ep_op_has_event(op) && (epds->events & EPOLLEXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto out_tfput;
		if (op == EPOLL_CTL_ADD && (is_file_epoll(tfile) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
			goto out_tfput;
	}
	ep = (struct eventpoll *)file->private_data;

	mutex_lock(&ep->mtx);
	if (op == EPOLL_CTL_ADD) {
		// The global checks matter only if the new link can join instances into longer paths: the
		// target is an instance, this one is itself watched, or a running check has already
		// visited it. Other additions are spared the global mutex.
		if (READ_ONCE(file->f_ep) || ep->check_gen == eventpoll_check_gen || is_file_epoll(tfile)) {
			mutex_unlock(&ep->mtx);
			full_check = true;
			mutex_lock(&eventpoll_nest_mutex);
			eventpoll_check_gen++;
			if (is_file_epoll(tfile) && ep_loop_check(ep, (struct eventpoll *)tfile->private_data)) {
				error = -ELOOP;
				goto out_nest;
			}
			mutex_lock(&ep->mtx);
		}
	}

	// The tree may have changed while mtx was dropped for the checks, so the lookup has to come
	// after them.
	epi = ep_find(ep, tfile, fd);
	error = -EINVAL;
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			epds->events |= EPOLLERR | EPOLLHUP;
			error = eventpoll_insert(ep, epds, tfile, fd, full_check);
		} else {
			error = -EEXIST;
		}
		break;
	case EPOLL_CTL_DEL:
		if (epi) {
			ep_remove_safe(ep, epi);
			error = 0;
		} else {
			error = -ENOENT;
		}
		break;
	case EPOLL_CTL_MOD:
		if (epi) {
			if (!(epi->event.events & EPOLLEXCLUSIVE)) {
				epds->events |= EPOLLERR | EPOLLHUP;
				error = eventpoll_modify(ep, epi, epds);
			}
		} else {
			error = -ENOENT;
		}
		break;
	}
	mutex_unlock(&ep->mtx);
out_nest:
	if (full_check) {
		clear_check_list();
		// The depths cached in this round must not match later: a check_gen equal to the global
		// one tells eventpoll_ctl that a check may have visited the instance.
		eventpoll_check_gen++;
		mutex_unlock(&eventpoll_nest_mutex);
	}
out_tfput:
	fdput(tf);
out_fput:
	fdput(f);
	return error;
}

/* ---- Collection ---- */

static int eventpoll_deliver(struct eventpoll *ep, char __user *events, int maxevents)
{
	struct eventpoll_item *epi, *tmp;
	LIST_HEAD(txlist);
	poll_table pt;
	int res = 0;

	if (fatal_signal_pending(current))
		return -EINTR;
	init_poll_funcptr(&pt, nullptr);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	list_for_each_entry_safe(epi, tmp, &txlist, ready_link) {
		// With level-triggered A, B and C ready and room for two, A and B are delivered and queued
		// again, then ep_done_scan puts C in front. The next collection sees C, A, B, so no item
		// starves.
		if (res >= maxevents)
			break;
		// The item leaves the list before the poll, so a wake-up that comes after the poll can
		// bring it back through the overflow chain.
		list_del_init(&epi->ready_link);
		__poll_t revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;
		__be32 ev = cpu_to_be32(revents);
		__be64 data = cpu_to_be64(epi->event.data);
		// The padding between the two is left as the caller had it.
		if (copy_to_user(events, &ev, sizeof(ev)) ||
		    copy_to_user(events + offsetof(struct epoll_event, data), &data, sizeof(data))) {
			list_add(&epi->ready_link, &txlist);
			if (!res)
				res = -EFAULT;
			break;
		}
		res++;
		events += sizeof(struct epoll_event);
		// One-shot: only private bits stay, which the wake callback treats as disarmed. An
		// edge-triggered item is not queued again and returns with its next wake-up.
		if (epi->event.events & EPOLLONESHOT)
			epi->event.events &= EPOLL_PRIVATE_BITS;
		else if (!(epi->event.events & EPOLLET))
			// Level-triggered: polled again by the next collection.
			// Wake callbacks use the overflow chain meanwhile.
			list_add_tail(&epi->ready_link, &ep->ready_list);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

static int ep_autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	// Unlinked even when the task was awake already: the waker saw it.
	list_del_init(&wq_entry->link);
	return ret;
}

static int eventpoll_wait(struct eventpoll *ep, void __user *events, int maxevents, struct timespec64 *end_time)
{
	ktime_t expires, *to = nullptr;
	bool timed_out = false;
	u64 slack = 0;

	// A null end_time waits without limit, a zero one looks once and returns, and other values
	// give an absolute expiry that holds across rounds of the loop.
	if (end_time && (end_time->tv_sec || end_time->tv_nsec)) {
		slack = select_timer_slack(end_time);
		expires = poll_end_time_expiry(end_time);
		if (expires != KTIME_MAX)
			to = &expires;
	} else if (end_time) {
		timed_out = true;
	}

	bool eavail = ep_events_available(ep);
	for (;;) {
		if (eavail) {
			int res = eventpoll_deliver(ep, (char __user *)events, maxevents);
			if (res)
				return res;
		}
		if (timed_out)
			return 0;
		if (signal_pending(current))
			return -EINTR;

		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		wait.wake_fn = ep_autoremove_wake_function;
		write_lock_irq(&ep->lock);
		// The state is set and the lists are tested under the lock wakers take, so an event either
		// shows in this test or finds the entry queued. The entry is exclusive, so that one
		// wake-up rouses one collector.
		__set_current_state(TASK_INTERRUPTIBLE);
		eavail = ep_events_available(ep);
		if (!eavail)
			__add_wait_queue_exclusive_head(&ep->wq, &wait);
		write_unlock_irq(&ep->lock);
		if (!eavail)
			timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
		__set_current_state(TASK_RUNNING);

		eavail = true;
		// An entry still linked was not taken by a waker. One already gone means a wake-up was
		// spent on this task, so it must collect once more even after a time-out, or the event
		// might reach no other collector.
		if (!list_empty(&wait.link)) {
			write_lock_irq(&ep->lock);
			// Timed out: there are events only if a wake-up took the entry off.
			if (timed_out)
				eavail = list_empty(&wait.link);
			list_del_init(&wait.link);
			write_unlock_irq(&ep->lock);
		}
	}
}

int eventpoll_collect(int epfd, void __user *events, int maxevents, struct timespec64 *end_time)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(events, (unsigned long)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	struct fd f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(fd_file(f)))
		error = eventpoll_wait((struct eventpoll *)fd_file(f)->private_data, events, maxevents, end_time);
	fdput(f);
	return error;
}

/* ---- The epoll file ---- */

static int eventpoll_clear_and_put(struct inode *inode, struct file *file)
{
	(void)inode;
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	struct rb_node *rbp, *next;

	if (!ep)
		return 0;
	if (waitqueue_active(&ep->poll_wait))
		wake_up_poll(&ep->poll_wait, EPOLLIN);
	mutex_lock(&ep->mtx);
	// All hooks go before the first item does, so callbacks into this instance have ended when the
	// removal pass begins.
	for (rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
		ep_unregister_pollwait(rb_entry(rbp, struct eventpoll_item, tree_node));
		cond_resched();
	}
	// Dying items are left to their files' release, which holds a reference.
	for (rbp = rb_first_cached(&ep->items); rbp; rbp = next) {
		next = rb_next(rbp);
		ep_remove_safe(ep, rb_entry(rbp, struct eventpoll_item, tree_node));
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	if (ep_refcount_dec_and_test(ep))
		ep_free(ep);
	return 0;
}

void eventpoll_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = (struct eventpoll *)f->private_data;

	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->items); rbp; rbp = rb_next(rbp)) {
		struct eventpoll_item *epi = rb_entry(rbp, struct eventpoll_item, tree_node);
		struct inode *inode = file_inode(epi->file);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->fd,
			   epi->event.events, (unsigned long long)epi->event.data, (long long)epi->file->f_pos,
			   (unsigned long)inode->i_number, (unsigned int)inode->i_super->s_dev);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = eventpoll_file_poll,
	.release = eventpoll_clear_and_put,
	.show_fdinfo = eventpoll_show_fdinfo,
};

// Empties the watch list of a file that is going away, one item a round, because the spinlock must
// be dropped before taking the instance's mtx, which may sleep. In that gap the dying mark keeps
// other removers from freeing the item, and the item's reference keeps the instance.
void eventpoll_release_watched_file(struct file *file)
{
	for (;;) {
		spin_lock(&eventpoll_watch_lock);
		struct hlist_head *head = (struct hlist_head *)file->f_ep;
		if (!head || !head->first) {
			spin_unlock(&eventpoll_watch_lock);
			return;
		}
		struct eventpoll_item *epi = hlist_entry(head->first, struct eventpoll_item, watch_link);
		struct eventpoll *ep = epi->ep;
		// Other removers leave it alone from here.
		epi->dying = true;
		spin_unlock(&eventpoll_watch_lock);

		mutex_lock(&ep->mtx);
		bool dispose = eventpoll_remove_item(ep, epi, true);
		mutex_unlock(&ep->mtx);
		if (dispose && ep_refcount_dec_and_test(ep))
			ep_free(ep);
	}
}

int eventpoll_create(int flags)
{
	if ((unsigned int)flags & ~(unsigned int)EPOLL_CLOEXEC)
		return -EINVAL;
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
	if (!ep)
		return -ENOMEM;
	__mutex_init(&ep->mtx, "&ep->mtx", nullptr);
	__init_waitqueue_head(&ep->wq, "&ep->wq", nullptr);
	__init_waitqueue_head(&ep->poll_wait, "&ep->poll_wait", nullptr);
	INIT_LIST_HEAD(&ep->ready_list);
	rwlock_init(&ep->lock);
	ep->items = RB_ROOT_CACHED;
	// Has to be set explicitly: the zero left by kzalloc would mean that a scan is running.
	ep->overflow_list = EP_UNACTIVE_PTR;
	ep->user = get_uid(current_user());
	refcount_set(&ep->refcount, 1);

	int fd = get_unused_fd_flags((unsigned int)(O_RDWR | (flags & O_CLOEXEC)));
	if (fd < 0) {
		ep_free(ep);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		ep_free(ep);
		return (int)PTR_ERR(file);
	}
	ep->file = file;
	fd_install((unsigned int)fd, file);
	return fd;
}

/* ---- System calls ---- */

static unsigned long arg(struct pt_regs *regs, int n) { return regs->gpr[3 + n]; }

long sys_epoll_create(struct pt_regs *regs)
{
	if ((int)arg(regs, 0) <= 0)
		return -EINVAL;
	return eventpoll_create(0);
}

long sys_epoll_create1(struct pt_regs *regs) { return eventpoll_create((int)arg(regs, 0)); }

long sys_epoll_ctl(struct pt_regs *regs)
{
	int op = (int)arg(regs, 1);
	struct epoll_event epds = {};

	// DEL does not read the event pointer, so callers may pass null for it.
	if (ep_op_has_event(op)) {
		// The user layout is 4 bytes of events, 4 of padding and 8 of data, 16 in all, each value
		// big-endian.
		struct {
			__be32 events;
			__be32 pad;
			__be64 data;
		} raw;
		if (copy_from_user(&raw, (const void __user *)arg(regs, 3), sizeof(raw)))
			return -EFAULT;
		epds.events = be32_to_cpu(raw.events);
		epds.data = be64_to_cpu(raw.data);
	}
	return eventpoll_ctl((int)arg(regs, 0), op, (int)arg(regs, 2), &epds);
}

// A millisecond time-out as an end time: null waits without limit.
static struct timespec64 *ep_timeout_to_end(struct timespec64 *end, int ms)
{
	// A negative time-out has no end time. Others are split into seconds and nanoseconds: 1500 ms
	// becomes 1 s and 500000000 ns.
	if (ms < 0)
		return nullptr;
	(void)poll_set_end_time(end, ms / 1000, (s64)(ms % 1000) * (s64)NSEC_PER_MSEC);
	return end;
}

long sys_epoll_wait(struct pt_regs *regs)
{
	struct timespec64 end;
	return eventpoll_collect((int)arg(regs, 0), (void __user *)arg(regs, 1), (int)arg(regs, 2),
				 ep_timeout_to_end(&end, (int)arg(regs, 3)));
}

static long eventpoll_pwait_common(struct pt_regs *regs, struct timespec64 *to)
{
	int error = signal_set_user_sigmask((const void __user *)arg(regs, 4), arg(regs, 5));
	if (error)
		return error;
	error = eventpoll_collect((int)arg(regs, 0), (void __user *)arg(regs, 1), (int)arg(regs, 2), to);
	// After -EINTR the temporary mask stays in force for the signal's handler; with other results
	// the caller's own mask is restored here.
	poll_restore_saved_sigmask_unless(error == -EINTR);
	return error;
}

long sys_epoll_pwait(struct pt_regs *regs)
{
	struct timespec64 end;
	return eventpoll_pwait_common(regs, ep_timeout_to_end(&end, (int)arg(regs, 3)));
}

long sys_epoll_pwait2(struct pt_regs *regs)
{
	struct timespec64 end, *to = nullptr;
	const void __user *uts = (const void __user *)arg(regs, 3);

	if (uts) {
		__be64 w[2];
		if (copy_from_user(w, uts, sizeof(w)))
			return -EFAULT;
		if (poll_set_end_time(&end, (s64)be64_to_cpu(w[0]), (s32)(u32)be64_to_cpu(w[1])))
			return -EINVAL;
		to = &end;
	}
	return eventpoll_pwait_common(regs, to);
}

/* ---- Start-up ---- */

static struct ctl_table epoll_table[] = {
	{
		.procname = "max_user_watches",
		.data = &max_user_watches,
		.maxlen = sizeof(max_user_watches),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = (void *)&long_zero,
		.extra2 = (void *)&long_max,
	},
};

// The cost of one item and one hook, as the default limit counts it.
#define EP_ITEM_COST 104

int __init eventpoll_setup(void)
{
	// All memory here is low memory.
	u32 low_pages = (u32)totalram_pages();
	// Lets registrations take about 4 percent of memory: 131072 pages of 4096 bytes give 5242 *
	// 4096 / 104 = 206454 watches for each user. Dividing by 25 before multiplying keeps the u32
	// product smaller.
	max_user_watches = (low_pages / 25 * (u32)PAGE_SIZE) / EP_ITEM_COST;

	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct eventpoll_item), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eventpoll_pwq), 0, SLAB_PANIC | SLAB_ACCOUNT,
				      nullptr);
	ephead_cache = kmem_cache_create("ep_head", sizeof(struct ep_head), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	if (!register_sysctl_sz("fs/epoll", epoll_table, ARRAY_SIZE(epoll_table)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "epoll_table", "fs/epoll");
	return 0;
}
fs_initcall(eventpoll_setup);
