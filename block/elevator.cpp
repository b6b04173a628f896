// I/O schedulers: the registry of scheduler types, the default choice when
// a disk is added, switching through the queue's "scheduler" attribute,
// the "iosched" directory, and the merge helpers schedulers share. The
// system registers no type, so queues run with "none" unless a module
// brings one; a name that is not registered asks for "<name>-iosched".
#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/hash.h>
#include <zelvo/init.h>
#include <zelvo/iocontext.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);

// The size of the per-context link record every scheduler's record starts with.
#define ELV_ICQ_MIN_SIZE 28u
#define ELV_ICQ_MIN_ALIGN 4u

// ---- Merge hash ----

static sector_t rq_hash_key(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
static struct hlist_head *rq_hash_bucket(struct elevator_queue *e, sector_t key)
{
	return &e->hash[hash_32((u32)key, ELV_HASH_BITS)];
}

static bool rq_hashed(const struct request *rq) { return rq->rq_flags & RQF_IN_MERGE_HASH; }

static void rqhash_unlink(struct request *rq)
{
	hlist_del_init(&rq->hash_node);
	rq->rq_flags &= ~RQF_IN_MERGE_HASH;
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	BUG_ON(rq_hashed(rq));
	hlist_add_head(&rq->hash_node, rq_hash_bucket(q->elevator, rq_hash_key(rq)));
	rq->rq_flags |= RQF_IN_MERGE_HASH;
}

void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
	(void)q;
	if (rq_hashed(rq))
		rqhash_unlink(rq);
}

// A request that grew keeps its place under its new end sector.
static void rqhash_reposition(struct request_queue *q, struct request *rq)
{
	if (!rq_hashed(rq))
		return;
	rqhash_unlink(rq);
	elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
	struct hlist_node *next;
	struct request *rq;

	hlist_for_each_entry_safe(rq, next, rq_hash_bucket(q->elevator, offset), hash_node) {
		BUG_ON(!rq_hashed(rq));
		if (!rq_may_merge(rq)) {
			rqhash_unlink(rq);
			continue;
		}
		if (rq_hash_key(rq) == offset)
			return rq;
	}
	return nullptr;
}

// ---- Sector-sorted trees ----

void elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->node, *parent = nullptr;

	while (*p) {
		struct request *cur = rb_entry(*p, struct request, sort_node);

		parent = *p;
		// Equal sectors go right: they keep their order of arrival.
		p = blk_rq_pos(rq) < blk_rq_pos(cur) ? &(*p)->left : &(*p)->right;
	}
	rb_link_node(&rq->sort_node, parent, p);
	rb_insert_color(&rq->sort_node, root);
}

void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->sort_node));
	rb_erase(&rq->sort_node, root);
	RB_CLEAR_NODE(&rq->sort_node);
}

struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
	struct rb_node *n = root->node;

	while (n) {
		struct request *rq = rb_entry(n, struct request, sort_node);

		if (sector < blk_rq_pos(rq))
			n = n->left;
		else if (sector > blk_rq_pos(rq))
			n = n->right;
		else
			return rq;
	}
	return nullptr;
}

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *n = rb_prev(&rq->sort_node);

	(void)q;
	return n ? rb_entry(n, struct request, sort_node) : nullptr;
}

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *n = rb_next(&rq->sort_node);

	(void)q;
	return n ? rb_entry(n, struct request, sort_node) : nullptr;
}

// ---- Merging ----

bool elv_bio_merge_ok(struct request *rq, struct bio *bio)
{
	struct elevator_queue *e = rq->q->elevator;

	if (!request_bio_mergeable(rq, bio))
		return false;
	return !e || !e->type->ops.allow_merge || e->type->ops.allow_merge(rq->q, rq, bio);
}

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	struct request *rq;

	if (test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags) || (bio->opf & (BIO_NO_MERGE | BIO_PREFLUSH | BIO_FUA)))
		return MERGE_KIND_NONE;
	if (q->last_merge && elv_bio_merge_ok(q->last_merge, bio)) {
		int kind = request_merge_kind(q->last_merge, bio);

		if (kind != MERGE_KIND_NONE) {
			*req = q->last_merge;
			return kind;
		}
	}
	if (test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags))
		return MERGE_KIND_NONE;
	rq = e ? elv_rqhash_find(q, bio->cursor.sector) : nullptr;
	if (rq && elv_bio_merge_ok(rq, bio)) {
		*req = rq;
		if (req_op(rq) == BIO_OP_DISCARD && q->limits.max_discard_segments > 1)
			return MERGE_KIND_DISCARD;
		return MERGE_KIND_BACK;
	}
	if (e && e->type->ops.request_merge)
		return e->type->ops.request_merge(q, req, bio);
	return MERGE_KIND_NONE;
}

bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free)
{
	bool merged = false;

	if (test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags))
		return false;
	if (q->last_merge && request_try_merge_next(q, q->last_merge, rq)) {
		list_add(&rq->link, free);
		return true;
	}
	if (test_bit(QUEUE_FLAG_NOXMERGES, &q->queue_flags))
		return false;
	// A grown request may now meet the one before it too.
	for (;;) {
		struct request *prev = elv_rqhash_find(q, blk_rq_pos(rq));

		if (!prev || !request_try_merge_next(q, prev, rq))
			break;
		list_add(&rq->link, free);
		merged = true;
		rq = prev;
	}
	return merged;
}

void elv_merged_request(struct request_queue *q, struct request *rq, int kind)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.request_merged)
		e->type->ops.request_merged(q, rq, kind);
	if (kind == MERGE_KIND_BACK)
		rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;

	if (e && e->type->ops.requests_merged)
		e->type->ops.requests_merged(q, rq, next);
	rqhash_reposition(q, rq);
	q->last_merge = rq;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	return e && e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	return e && e->type->ops.next_request ? e->type->ops.next_request(q, rq) : nullptr;
}

// ---- The registry ----

static bool elevator_match(const struct elevator_type *e, const char *name)
{
	return !strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name));
}

// elv_list_lock held.
static struct elevator_type *elevator_find(const char *name)
{
	struct elevator_type *e;

	list_for_each_entry(e, &elv_list, list)
		if (elevator_match(e, name))
			return e;
	return nullptr;
}

static bool elv_provides(const struct elevator_type *e, const struct request_queue *q)
{
	return !(q->required_elevator_features & ~e->elevator_features);
}

// The type named, with a module reference, when it serves the queue.
static struct elevator_type *elevator_find_get(struct request_queue *q, const char *name)
{
	struct elevator_type *e;

	spin_lock(&elv_list_lock);
	e = elevator_find(name);
	if (e && (!elv_provides(e, q) || !try_module_get(e->elevator_owner)))
		e = nullptr;
	spin_unlock(&elv_list_lock);
	return e;
}

static void elevator_put(struct elevator_type *e) { module_put(e->elevator_owner); }

int elv_register(struct elevator_type *e)
{
	if (WARN_ON_ONCE(!e->ops.finish_request))
		return -EINVAL;
	if (WARN_ON_ONCE(!e->ops.insert_requests || !e->ops.dispatch_request))
		return -EINVAL;
	if (e->icq_size) {
		if (WARN_ON(e->icq_size < ELV_ICQ_MIN_SIZE || e->icq_align < ELV_ICQ_MIN_ALIGN))
			return -EINVAL;
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
		e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
		if (!e->icq_cache)
			return -ENOMEM;
	}
	spin_lock(&elv_list_lock);
	if (elevator_find(e->elevator_name)) {
		spin_unlock(&elv_list_lock);
		if (e->icq_cache) {
			kmem_cache_destroy(e->icq_cache);
			e->icq_cache = nullptr;
		}
		return -EBUSY;
	}
	list_add_tail(&e->list, &elv_list);
	spin_unlock(&elv_list_lock);
	pr_info("io scheduler %s registered\n", e->elevator_name);
	return 0;
}

void elv_unregister(struct elevator_type *e)
{
	spin_lock(&elv_list_lock);
	list_del_init(&e->list);
	spin_unlock(&elv_list_lock);
	if (e->icq_cache) {
		// The per-context records are freed after a grace period.
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}

// ---- A queue's scheduler ----

static void elevator_release(struct kobject *kobj)
{
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);

	elevator_put(e->type);
	kfree(e);
}

static ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	ssize_t error;

	if (!entry->show)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	error = e->type ? entry->show(e, page) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

static ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	ssize_t error;

	if (!entry->store)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	error = e->type ? entry->store(e, page, length) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

static const struct sysfs_ops elv_sysfs_ops = {
	.show = elv_attr_show,
	.store = elv_attr_store,
};

static const struct kobj_type elv_ktype = {
	.release = elevator_release,
	.sysfs_ops = &elv_sysfs_ops,
};

struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq;

	eq = (struct elevator_queue *)kzalloc_node(sizeof(*eq), GFP_KERNEL, q->node);
	if (!eq)
		return nullptr;
	__module_get(e->elevator_owner);
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	mutex_init(&eq->sysfs_lock);
	for (unsigned int i = 0; i < ARRAY_SIZE(eq->hash); i++)
		INIT_HLIST_HEAD(&eq->hash[i]);
	return eq;
}

int elv_register_queue(struct request_queue *q, bool uevent)
{
	struct elevator_queue *e = q->elevator;
	int error;

	error = kobject_add(&e->kobj, &q->disk->queue_kobj, "%s", "iosched");
	if (error)
		return error;
	if (e->type->elevator_attrs)
		for (struct elv_fs_entry *attr = e->type->elevator_attrs; attr->attr.name; attr++)
			if (sysfs_create_file(&e->kobj, &attr->attr))
				break;
	if (uevent)
		kobject_uevent(&e->kobj, KOBJ_ADD);
	set_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
	return 0;
}

void elv_unregister_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;

	if (e && test_and_clear_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) {
		kobject_uevent(&e->kobj, KOBJ_REMOVE);
		kobject_del(&e->kobj);
	}
}

void elevator_exit(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;

	if (!e)
		return;
	queue_clear_io_cqs(q);
	blk_mq_sched_free_rqs(q);
	mutex_lock(&e->sysfs_lock);
	blk_mq_exit_sched(q, e);
	mutex_unlock(&e->sysfs_lock);
	kobject_put(&e->kobj);
}

static bool queue_takes_scheduler(const struct request_queue *q)
{
	return q->mq_ops && !(q->tag_set->flags & TAG_SET_NO_SCHED);
}

// The first registered type that provides what the queue requires, with a module reference.
static struct elevator_type *elevator_get_by_features(struct request_queue *q)
{
	struct elevator_type *e, *found = nullptr;

	spin_lock(&elv_list_lock);
	list_for_each_entry(e, &elv_list, list)
		if (elv_provides(e, q)) {
			found = e;
			break;
		}
	if (found && !try_module_get(found->elevator_owner))
		found = nullptr;
	spin_unlock(&elv_list_lock);
	return found;
}

static struct elevator_type *elevator_get_default(struct request_queue *q)
{
	if (q->tag_set->flags & TAG_SET_NO_DEFAULT_SCHED)
		return nullptr;
	if (q->nr_hw_queues != 1 && !(q->tag_set->flags & TAG_SET_ONE_POOL))
		return nullptr;
	return elevator_find_get(q, "mq-deadline");
}

void elevator_init_mq(struct request_queue *q)
{
	struct elevator_type *e;
	int err;

	if (!queue_takes_scheduler(q))
		return;
	WARN_ON_ONCE(test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags));
	if (q->elevator)
		return;
	e = q->required_elevator_features ? elevator_get_by_features(q) : elevator_get_default(q);
	if (!e)
		return;
	// Nothing may be in flight or queued for a run while the pools change.
	blk_mq_freeze_queue(q);
	blk_mq_cancel_work_sync(q);
	err = blk_mq_init_sched(q, e);
	blk_mq_unfreeze_queue(q);
	if (err)
		pr_warn("\"%s\" elevator initialization failed, falling back to \"none\"\n", e->elevator_name);
	elevator_put(e);
}

int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
	int ret;

	lockdep_assert_held_mutex(&q->sysfs_lock);
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	if (q->elevator) {
		elv_unregister_queue(q);
		elevator_exit(q);
	}
	ret = blk_mq_init_sched(q, new_e);
	if (!ret) {
		ret = elv_register_queue(q, true);
		if (ret)
			elevator_exit(q);
	}
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	if (ret)
		pr_warn("elv: switch to \"%s\" failed, falling back to \"none\"\n", new_e->elevator_name);
	return ret;
}

void elevator_disable(struct request_queue *q)
{
	lockdep_assert_held_mutex(&q->sysfs_lock);
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	elv_unregister_queue(q);
	elevator_exit(q);
	blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
	q->elevator = nullptr;
	q->nr_requests = q->tag_set->queue_depth;
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
}

// ---- The "scheduler" attribute ----

// The name written, at most 15 characters, without surrounding blanks.
static char *elevator_name_input(char *buf, size_t size, const char *page)
{
	strscpy(buf, page, size);
	return strim(buf);
}

static int elevator_change(struct request_queue *q, const char *elevator_name)
{
	struct elevator_type *e;
	int ret;

	if (!test_bit(QUEUE_FLAG_REGISTERED, &q->queue_flags))
		return -ENOENT;
	if (!strncmp(elevator_name, "none", 4)) {
		if (q->elevator)
			elevator_disable(q);
		return 0;
	}
	if (q->elevator && elevator_match(q->elevator->type, elevator_name))
		return 0;
	e = elevator_find_get(q, elevator_name);
	if (!e) {
		request_module("%s-iosched", elevator_name);
		e = elevator_find_get(q, elevator_name);
		if (!e)
			return -EINVAL;
	}
	ret = elevator_switch(q, e);
	elevator_put(e);
	return ret;
}

ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count)
{
	char elevator_name[ELV_NAME_MAX];
	int ret;

	if (!queue_takes_scheduler(q))
		return (ssize_t)count;
	ret = elevator_change(q, elevator_name_input(elevator_name, sizeof(elevator_name), page));
	return ret ? ret : (ssize_t)count;
}

ssize_t elv_iosched_show(struct request_queue *q, char *page)
{
	struct elevator_queue *eq = q->elevator;
	struct elevator_type *cur = eq ? eq->type : nullptr, *e;
	int len = 0;

	if (!queue_takes_scheduler(q))
		return sprintf(page, "none\n");
	len += sprintf(page + len, cur ? "none " : "[none] ");
	spin_lock(&elv_list_lock);
	list_for_each_entry(e, &elv_list, list) {
		if (e == cur)
			len += sprintf(page + len, "[%s] ", e->elevator_name);
		else if (elv_provides(e, q))
			len += sprintf(page + len, "%s ", e->elevator_name);
	}
	spin_unlock(&elv_list_lock);
	len += sprintf(page + len, "\n");
	return len;
}

// ---- "elevator=" ----

// Obsolete: accepted and ignored with a warning.
static int elevator_setup(char *str)
{
	(void)str;
	pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
		"Please use sysfs to set IO scheduler for individual devices.\n");
	return 1;
}
boot_switch(elevator, elevator_setup);
