// The "mq" directory of a multi-queue disk: one directory per hardware
// context that has software contexts, named by its queue number, with its
// tag counts and CPUs, and one "cpu%u" directory per software context
// below it. The kobjects behind the tree own the contexts and free them.
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>

// Ties the lifetime of the queue's contexts to kobjects and shows them as a directory tree.
// Initialising the kobjects and adding them to the tree are separate steps: blk_mq_sysfs_init and
// blk_mq_hctx_kobj_init come first, then the register functions add directories, which the
// unregister functions remove without dropping the initial references. Memory goes only in the
// release callbacks, after the last put. Reads of a hardware context's attributes all pass through
// hctx_attr_show. sysfs_dir_lock guards the tree and mq_sysfs_init_done.
static void ctxs_kobj_release(struct kobject *kobj)
{
	struct blk_mq_ctxs *ctxs = container_of(kobj, struct blk_mq_ctxs, kobj);

	free_percpu(ctxs->queue_ctx);
	kfree(ctxs);
}

static void ctx_kobj_release(struct kobject *kobj)
{
	struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);

	// Returns the reference that blk_mq_sysfs_init took for this context. The context's own memory
	// is part of the per-CPU area, so it is not freed here.
	kobject_put(&ctx->ctxs->kobj);
}

static void hctx_kobj_release(struct kobject *kobj)
{
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);

	// The members are released first, since their pointers are read from hctx itself.
	flush_sequencer_free(hctx->fq);
	sbitmap_free(&hctx->ctx_map);
	kfree(hctx->ctxs);
	kfree(hctx);
}

// Wraps a plain attribute with a typed callback; hctx_attr_show gets back from the embedded attr
// to the entry, so only attributes embedded this way may use hctx_sysfs_ops.
struct hctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_hw_ctx *hctx, char *page);
};

static ssize_t hctx_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct hctx_sysfs_entry *entry = container_of(attr, struct hctx_sysfs_entry, attr);
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
	struct request_queue *q = hctx->queue;
	ssize_t res;

	if (!entry->show)
		return -EIO;
	// Held across the callback, so the attributes of one queue are formatted one at a time.
	mutex_lock(&q->sysfs_lock);
	res = entry->show(hctx, page);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

static ssize_t hctx_nr_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", hctx->tags->nr_tags);
}

static ssize_t hctx_nr_reserved_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", hctx->tags->nr_reserved_tags);
}

// The page holds 4096 bytes: an entry that would pass 4095 stops the list,
// and the newline always fits.
static ssize_t hctx_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	const size_t size = PAGE_SIZE - 1;
	size_t pos = 0;
	bool first = true;

	// CPUs 0 and 2 give "0, 2" and a newline, and a return value of 5. An empty mask gives just
	// the newline.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, &hctx->cpumask))
			continue;
		// An entry may end exactly at byte 4095: the room passed holds it and its terminator.
		int ret = snprintf(page + pos, PAGE_SIZE - pos, first ? "%u" : ", %u", cpu);
		// snprintf returns the length it wanted, not what it wrote. At pos 4090 five bytes are
		// left: ", 100" fits, while ", 1000" stops the list.
		if (ret < 0 || (size_t)ret > size - pos)
			break;
		pos += (size_t)ret;
		first = false;
	}
	// Overwrites the terminator or the start of an entry that was cut off; pos did not advance
	// past such an entry, so none of it is counted.
	page[pos++] = '\n';
	return (ssize_t)pos;
}

static struct hctx_sysfs_entry hctx_attr_nr_tags = { .attr = { .name = "nr_tags", .mode = 0444 },
						     .show = hctx_nr_tags_show };
static struct hctx_sysfs_entry hctx_attr_nr_reserved_tags = {
	.attr = { .name = "nr_reserved_tags", .mode = 0444 }, .show = hctx_nr_reserved_tags_show
};
static struct hctx_sysfs_entry hctx_attr_cpus = { .attr = { .name = "cpu_list", .mode = 0444 },
						  .show = hctx_cpus_show };

// The list ends with a null pointer; a new attribute goes before it.
static struct attribute *hctx_attrs[] = {
	&hctx_attr_nr_tags.attr,
	&hctx_attr_nr_reserved_tags.attr,
	&hctx_attr_cpus.attr,
	nullptr,
};
static const struct attribute_group hctx_group = { .attrs = hctx_attrs };
static const struct attribute_group *hctx_groups[] = { &hctx_group, nullptr };

static const struct sysfs_ops hctx_sysfs_ops = { .show = hctx_attr_show };

static const struct kobj_type mq_dir_ktype = { .release = ctxs_kobj_release };
static const struct kobj_type cpu_dir_ktype = { .release = ctx_kobj_release };
static const struct kobj_type hctx_dir_ktype = {
	.release = hctx_kobj_release,
	.sysfs_ops = &hctx_sysfs_ops,
	.default_groups = hctx_groups,
};

static void hctx_unregister(struct blk_mq_hw_ctx *hctx)
{
	// Mirrors hctx_register, which adds no directory for a context without software contexts, so
	// there is nothing to remove.
	if (!hctx->nr_ctx)
		return;
	// The cpu directories go before their parent. kobject_del only takes them out of the tree; the
	// objects stay valid and can be added again.
	for (unsigned int i = 0; i < hctx->nr_ctx; i++)
		kobject_del(&hctx->ctxs[i]->kobj);
	kobject_del(&hctx->kobj);
}

static int hctx_register(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	unsigned int i;
	int ret;

	if (!hctx->nr_ctx)
		return 0;
	ret = kobject_add(&hctx->kobj, q->mq_kobj, "%u", hctx->queue_num);
	if (ret)
		return ret;
	for (i = 0; i < hctx->nr_ctx; i++) {
		struct blk_mq_ctx *ctx = hctx->ctxs[i];

		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret)
			break;
	}
	if (!ret)
		return 0;
	// Entry i is the one that failed and was never added. A failure at i = 2 removes 1 and then 0.
	while (i--)
		kobject_del(&hctx->ctxs[i]->kobj);
	kobject_del(&hctx->kobj);
	return ret;
}

void blk_mq_sysfs_init(struct request_queue *q)
{
	unsigned int cpu;

	kobject_init(q->mq_kobj, &mq_dir_ktype);
	for_each_possible_cpu(cpu) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);

		// Each software context holds a reference on the mq object, dropped in ctx_kobj_release.
		// With 4 possible CPUs the count stands at 5 after this loop.
		kobject_get(q->mq_kobj);
		kobject_init(&ctx->kobj, &cpu_dir_ktype);
	}
}

void blk_mq_sysfs_deinit(struct request_queue *q)
{
	unsigned int cpu;

	// Undoes blk_mq_sysfs_init. A context that is still referenced elsewhere keeps the mq object,
	// and so the per-CPU memory it lives in, until its own last put.
	for_each_possible_cpu(cpu)
		kobject_put(&per_cpu_ptr(q->queue_ctx, cpu)->kobj);
	kobject_put(q->mq_kobj);
}

void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx) { kobject_init(&hctx->kobj, &hctx_dir_ktype); }

int blk_mq_sysfs_register(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, j;
	int ret;

	// The caller holds the lock here and in blk_mq_sysfs_unregister, whereas the two hctxs
	// variants below take it themselves and must not be called with it held.
	lockdep_assert_held(&q->sysfs_dir_lock);
	ret = kobject_add(q->mq_kobj, &disk_to_dev(disk)->kobj, "mq");
	if (ret < 0)
		return ret;
	kobject_uevent(q->mq_kobj, KOBJ_ADD);
	queue_for_each_hw_ctx(q, hctx, i) {
		ret = hctx_register(hctx);
		if (ret)
			goto unreg;
	}
	// Set only once the whole tree stands; until then the hctxs variants leave the directories
	// alone.
	q->mq_sysfs_init_done = true;
	return 0;

unreg:
	// Context i has already cleaned up after itself in hctx_register, so only those before it are
	// removed.
	queue_for_each_hw_ctx(q, hctx, j) {
		if (j < i)
			hctx_unregister(hctx);
	}
	// Balances the KOBJ_ADD event sent above, while the object still has its place in the tree.
	kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
	kobject_del(q->mq_kobj);
	return ret;
}

void blk_mq_sysfs_unregister(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	lockdep_assert_held(&q->sysfs_dir_lock);
	queue_for_each_hw_ctx(q, hctx, i)
		hctx_unregister(hctx);
	kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
	kobject_del(q->mq_kobj);
	// From now on blk_mq_sysfs_unregister_hctxs does nothing, so the directories are not removed
	// twice.
	q->mq_sysfs_init_done = false;
}

void blk_mq_sysfs_unregister_hctxs(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;

	mutex_lock(&q->sysfs_dir_lock);
	// Removes only the contexts' directories; "mq" itself and the flag stay, so
	// blk_mq_sysfs_register_hctxs can fill the directory again.
	if (q->mq_sysfs_init_done) {
		queue_for_each_hw_ctx(q, hctx, i)
			hctx_unregister(hctx);
	}
	mutex_unlock(&q->sysfs_dir_lock);
}

int blk_mq_sysfs_register_hctxs(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;

	mutex_lock(&q->sysfs_dir_lock);
	// Without a registered disk there is no "mq" directory to add to, and the call succeeds with
	// 0; blk_mq_sysfs_register adds the contexts later.
	if (q->mq_sysfs_init_done) {
		queue_for_each_hw_ctx(q, hctx, i) {
			ret = hctx_register(hctx);
			if (ret)
				break;
		}
	}
	mutex_unlock(&q->sysfs_dir_lock);
	return ret;
}
