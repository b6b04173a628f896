/*
 * Trampolines: one per attach key, holding the programs linked to it by
 * kind and the generated image that calls them. Every change regenerates
 * the image through the processor's generator and installs it through
 * the text patcher; a failure at any step leaves the trampoline as it was.
 */
#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

// Routes calls of a kernel function through generated code that runs the programs linked to it.
// Get finds or creates a trampoline under the table mutex, and link and unlink then change its
// lists under its own mutex and call bpf_trampoline_update(). That builds a page-sized image,
// patches the target to call it and retires the previous one, which is freed in steps once tasks
// have left it. The generated code brackets programs with the enter and exit functions at the end.
// Where both mutexes are needed, the table's is taken first.
#define PAGE_BYTES 4096U

static struct hlist_head trampoline_table[TRAMPOLINE_TABLE_SIZE];
// Guards the table and every trampoline's reference count.
static DEFINE_MUTEX(trampoline_mutex);
// Images allocated and not yet freed, live ones included. image_alloc() counts up and both freeing
// paths count down.
static atomic_t images_pending;

u32 bpf_trampoline_hash(u64 key)
{
	const u32 golden = 0x61c88647U;
	u32 lo = (u32)key, hi = (u32)(key >> 32);
	// Mixes the high half into the low one and keeps the top TRAMPOLINE_HASH_BITS bits of the
	// product, so the result stays below 1 << TRAMPOLINE_HASH_BITS.
	return ((lo ^ (hi * golden)) * golden) >> (32 - TRAMPOLINE_HASH_BITS);
}

// The caller must hold trampoline_mutex, both for the walk and for as long as it relies on the
// answer.
static struct bpf_trampoline *lookup_locked(u64 key)
{
	struct bpf_trampoline *tr;

	hlist_for_each_entry(tr, &trampoline_table[bpf_trampoline_hash(key)], hlist)
		if (tr->key == key)
			return tr;
	return nullptr;
}

struct bpf_trampoline *bpf_trampoline_lookup_existing(u64 key)
{
	mutex_lock(&trampoline_mutex);
	struct bpf_trampoline *tr = lookup_locked(key);
	mutex_unlock(&trampoline_mutex);
	return tr;
}

// Returns the trampoline with a reference that bpf_trampoline_put() drops, or null when a new one
// cannot be allocated.
struct bpf_trampoline *bpf_trampoline_get(u64 key, const struct bpf_attach_target_info *tgt_info)
{
	mutex_lock(&trampoline_mutex);
	struct bpf_trampoline *tr = lookup_locked(key);
	if (tr) {
		tr->refcnt++;
	} else {
		tr = (struct bpf_trampoline *)kzalloc(sizeof(*tr), GFP_KERNEL);
		if (!tr)
			goto out;
		tr->key = key;
		tr->refcnt = 1;
		mutex_init(&tr->mutex);
		for (int i = 0; i < BPF_TRAMP_MAX; i++)
			INIT_HLIST_HEAD(&tr->progs_hlist[i]);
		hlist_add_head(&tr->hlist, &trampoline_table[bpf_trampoline_hash(key)]);
	}
	// The target's description is also read when an image is built, which happens under this mutex
	// and not the table's.
	mutex_lock(&tr->mutex);
	// The first get that knows the target fills in how to call it.
	if (!tr->func.addr && tgt_info) {
		tr->func.model = tgt_info->fmodel;
		tr->func.addr = (void *)tgt_info->tgt_addr;
		tr->func.ftrace_managed = tgt_info->ftrace_managed;
	}
	mutex_unlock(&tr->mutex);
out:
	mutex_unlock(&trampoline_mutex);
	return tr;
}

void bpf_trampoline_put(struct bpf_trampoline *tr)
{
	if (!tr)
		return;
	mutex_lock(&trampoline_mutex);
	if (--tr->refcnt) {
		mutex_unlock(&trampoline_mutex);
		return;
	}
	// The last user should have unlinked everything first. If not, the trampoline stays in the
	// table with a count of zero, and a later get for the key takes it up again.
	bool busy = tr->extension_prog || tr->cur_image;
	for (int i = 0; i < BPF_TRAMP_MAX; i++)
		busy |= !hlist_empty(&tr->progs_hlist[i]);
	if (WARN_ON_ONCE(busy)) {
		// Still in use: keeping it is safer than freeing live code.
		mutex_unlock(&trampoline_mutex);
		return;
	}
	hlist_del(&tr->hlist);
	mutex_unlock(&trampoline_mutex);
	kfree(tr);
}

static int init_trampolines(void)
{
	for (auto &head : trampoline_table)
		INIT_HLIST_HEAD(&head);
	return 0;
}
late_initcall(init_trampolines);

int bpf_tramp_images_pending(void) { return atomic_read(&images_pending); }

// ---- Images ----

static void image_free_work(struct work_struct *work)
{
	struct bpf_tramp_image *im = container_of(work, struct bpf_tramp_image, work);

	// The symbol goes first, so no lookup can resolve an address into a page that is being freed.
	bpf_ksym_remove(&im->ksym);
	bpf_jit_free_exec(im->image);
	bpf_jit_uncharge_modmem(PAGE_BYTES);
	percpu_ref_exit(&im->pcref);
	// The descriptor outlives readers that found it a moment ago.
	kfree_rcu(im, rcu);
	atomic_dec(&images_pending);
}

static void image_free_rcu(struct callback_head *rcu)
{
	struct bpf_tramp_image *im = container_of(rcu, struct bpf_tramp_image, rcu);

	// An RCU callback must not sleep, so the freeing itself is left to a work item.
	INIT_WORK(&im->work, image_free_work);
	schedule_work(&im->work);
}

// No task is inside the image any more.
static void image_ref_released(struct percpu_ref *pcref)
{
	struct bpf_tramp_image *im = container_of(pcref, struct bpf_tramp_image, pcref);
	call_rcu(&im->rcu, image_free_rcu);
}

static void image_free_after_trace(struct callback_head *rcu)
{
	struct bpf_tramp_image *im = container_of(rcu, struct bpf_tramp_image, rcu);
	// The rcu head can be queued again because its first callback is the one running now. An
	// ordinary grace period follows the one for sleepable programs.
	call_rcu(&im->rcu, image_free_rcu);
}

static void image_put(struct bpf_tramp_image *im)
{
	if (im->ip_after_call) {
		// Tasks may sleep inside the original function: send them to the
		// epilogue and wait for the last one to leave the image.
		int err = bpf_arch_text_poke(im->ip_after_call, BPF_MOD_JUMP, nullptr, im->ip_epilogue);
		WARN_ON(err);
		// Drops the initial reference. image_ref_released() runs once the tasks still counted
		// inside have dropped theirs.
		percpu_ref_kill(&im->pcref);
		return;
	}
	// Sleepable programs may still run: their grace period first.
	call_rcu_tasks_trace(&im->rcu, image_free_after_trace);
}

// Returns a new image or an error pointer, not null. The steps are charge, allocate and set up the
// reference, and the labels at the end undo them in reverse.
static struct bpf_tramp_image *image_alloc(u64 key)
{
	struct bpf_tramp_image *im = (struct bpf_tramp_image *)kzalloc(sizeof(*im), GFP_KERNEL);
	if (!im)
		return (struct bpf_tramp_image *)ERR_PTR(-ENOMEM);
	int err = bpf_jit_charge_modmem(PAGE_BYTES);
	if (err)
		goto out_free_im;
	im->image = bpf_jit_alloc_exec(PAGE_BYTES);
	if (!im->image) {
		err = -ENOMEM;
		goto out_uncharge;
	}
	err = percpu_ref_init(&im->pcref, image_ref_released, 0, GFP_KERNEL);
	if (err)
		goto out_free_image;
	// Nothing can fail from here on, so the symbol and the pending count exist for returned images
	// alone.
	im->ksym.start = (unsigned long)im->image;
	im->ksym.end = im->ksym.start + PAGE_BYTES - 1;
	snprintf(im->ksym.name, sizeof(im->ksym.name), "bpf_trampoline_%llu", (unsigned long long)key);
	INIT_LIST_HEAD(&im->ksym.lnode);
	bpf_ksym_insert(&im->ksym);
	atomic_inc(&images_pending);
	return im;

out_free_image:
	bpf_jit_free_exec(im->image);
out_uncharge:
	bpf_jit_uncharge_modmem(PAGE_BYTES);
out_free_im:
	kfree(im);
	return (struct bpf_tramp_image *)ERR_PTR(err);
}

// An image that never ran: nothing to wait for.
static void image_free_now(struct bpf_tramp_image *im)
{
	bpf_ksym_remove(&im->ksym);
	percpu_ref_exit(&im->pcref);
	bpf_jit_free_exec(im->image);
	bpf_jit_uncharge_modmem(PAGE_BYTES);
	kfree(im);
	atomic_dec(&images_pending);
}

// The null old address says that the target holds no call yet. modify_image() passes both
// addresses and unregister_image() passes a null new one. Targets managed by ftrace are not
// patched by these three and get -ENODEV.
static int register_image(struct bpf_trampoline *tr, void *new_addr)
{
	if (tr->func.ftrace_managed)
		return -ENODEV;
	return bpf_arch_text_poke(tr->func.addr, BPF_MOD_CALL, nullptr, new_addr);
}

static int modify_image(struct bpf_trampoline *tr, void *old_addr, void *new_addr)
{
	if (tr->func.ftrace_managed)
		return -ENODEV;
	return bpf_arch_text_poke(tr->func.addr, BPF_MOD_CALL, old_addr, new_addr);
}

static int unregister_image(struct bpf_trampoline *tr, void *old_addr)
{
	if (tr->func.ftrace_managed)
		return -ENODEV;
	return bpf_arch_text_poke(tr->func.addr, BPF_MOD_CALL, old_addr, nullptr);
}

// Flattens the lists into one array per kind for the generator, and the caller frees the result.
// progs_cnt has to match the list lengths, as nr_links is taken from it and not from the walk. New
// links are added at the head, so the latest comes first.
static struct bpf_tramp_links *collect_links(struct bpf_trampoline *tr, int *total, bool *ip_arg)
{
	auto *tlinks = (struct bpf_tramp_links *)kcalloc(BPF_TRAMP_MAX, sizeof(struct bpf_tramp_links), GFP_KERNEL);
	if (!tlinks)
		return (struct bpf_tramp_links *)ERR_PTR(-ENOMEM);
	*total = 0;
	*ip_arg = false;
	for (int kind = 0; kind < BPF_TRAMP_MAX; kind++) {
		struct bpf_tramp_link *link;
		struct bpf_tramp_link **links = tlinks[kind].links;
		tlinks[kind].nr_links = tr->progs_cnt[kind];
		*total += tr->progs_cnt[kind];
		hlist_for_each_entry(link, &tr->progs_hlist[kind], tramp_hlist)
			*links++ = link;
	}
	return tlinks;
}

// Brings the code in line with the lists, which the caller has already changed under tr->mutex. On
// an error the old image keeps running.
static int bpf_trampoline_update(struct bpf_trampoline *tr)
{
	int total, err = 0;
	bool ip_arg;
	struct bpf_tramp_links *tlinks = collect_links(tr, &total, &ip_arg);
	if (IS_ERR(tlinks))
		return (int)PTR_ERR(tlinks);

	if (!total) {
		if (tr->cur_image) {
			// The image is given up only after the target has stopped calling it. With no programs
			// and no image there is nothing to do and the result is 0.
			err = unregister_image(tr, tr->cur_image->image);
			if (!err) {
				image_put(tr->cur_image);
				tr->cur_image = nullptr;
			}
		}
		goto out;
	}

	{
		u32 orig_flags = tr->flags;
		tr->flags &= BPF_TRAMP_F_KEPT;
		// Programs of these two kinds need the original function's return, so the image calls it
		// itself and then skips the frame that would re-enter it. Otherwise the image restores the
		// registers and lets the target carry on.
		if (tlinks[BPF_TRAMP_FEXIT].nr_links || tlinks[BPF_TRAMP_MODIFY_RETURN].nr_links)
			tr->flags |= BPF_TRAMP_F_CALL_ORIG | BPF_TRAMP_F_SKIP_FRAME;
		else
			tr->flags |= BPF_TRAMP_F_RESTORE_REGS;
		if (ip_arg)
			tr->flags |= BPF_TRAMP_F_IP_ARG;

		struct bpf_tramp_image *im = image_alloc(tr->key);
		if (IS_ERR(im)) {
			tr->flags = orig_flags;
			err = (int)PTR_ERR(im);
			goto out;
		}
		// The generator gets the start and end of the page as its bounds, and a negative result is
		// an error code.
		int size = arch_prepare_bpf_trampoline(im, im->image, (u8 *)im->image + PAGE_BYTES, &tr->func.model,
						       tr->flags, tlinks, tr->func.addr);
		if (size < 0) {
			err = size;
			goto out_free;
		}
		err = tr->cur_image ? modify_image(tr, tr->cur_image->image, im->image) : register_image(tr, im->image);
		if (err)
			goto out_free;
		// The target already calls the new image here, so no new call goes to the old one.
		if (tr->cur_image)
			image_put(tr->cur_image);
		tr->cur_image = im;
		goto out;
out_free:
		// The image that stays in place was built with the old flags.
		tr->flags = orig_flags;
		image_free_now(im);
	}
out:
	kfree(tlinks);
	return err;
}

// ---- Linking ----

bool bpf_prog_has_trampoline(const struct bpf_prog *prog)
{
	u32 eatype = prog->expected_attach_type;
	return (prog->type == BPF_PROG_TYPE_TRACING && eatype >= 24 && eatype <= 26) ||
	       (prog->type == BPF_PROG_TYPE_LSM && eatype == 27);
}

enum bpf_tramp_prog_type bpf_attach_type_to_tramp(const struct bpf_prog *prog, const struct bpf_trampoline *tr)
{
	switch (prog->expected_attach_type) {
	case 24:
		return BPF_TRAMP_FENTRY;
	case 25:
		return BPF_TRAMP_FEXIT;
	case 26:
		return BPF_TRAMP_MODIFY_RETURN;
	case 27:
		// A hook that returns nothing has no value to change.
		return tr && !tr->func.model.ret_size ? BPF_TRAMP_FEXIT : BPF_TRAMP_MODIFY_RETURN;
	default:
		return BPF_TRAMP_REPLACE;
	}
}

static void *prog_code(const struct bpf_prog *prog) { return (void *)prog->entry; }

// The caller holds tr->mutex. An extension takes the target's place entirely, so it excludes
// ordinary programs, and they exclude it.
static int link_prog_locked(struct bpf_tramp_link *link, struct bpf_trampoline *tr)
{
	struct bpf_prog *prog = link->link.prog;
	enum bpf_tramp_prog_type kind = bpf_attach_type_to_tramp(prog, tr);
	int cnt = 0;

	if (tr->extension_prog)
		return -EBUSY;
	for (int i = 0; i < BPF_TRAMP_MAX; i++)
		cnt += tr->progs_cnt[i];
	if (kind == BPF_TRAMP_REPLACE) {
		if (cnt)
			return -EBUSY;
		tr->extension_prog = prog;
		// A jump, not a call: the extension runs instead of the target and needs no image.
		int err = bpf_arch_text_poke(tr->func.addr, BPF_MOD_JUMP, nullptr, prog_code(prog));
		if (err)
			tr->extension_prog = nullptr;
		return err;
	}
	// The limit is on the sum over the kinds, not on each kind.
	if (cnt >= BPF_MAX_TRAMP_LINKS)
		return -E2BIG;
	// A link can sit in one list at a time, and the walk below refuses a second link for the same
	// program in this kind.
	if (!hlist_unhashed(&link->tramp_hlist))
		return -EBUSY;
	struct bpf_tramp_link *other;
	hlist_for_each_entry(other, &tr->progs_hlist[kind], tramp_hlist)
		if (other->link.prog == prog)
			return -EBUSY;
	// The link is added before the update because the image is built from the lists. A failed
	// update takes it out again.
	hlist_add_head(&link->tramp_hlist, &tr->progs_hlist[kind]);
	tr->progs_cnt[kind]++;
	int err = bpf_trampoline_update(tr);
	if (err) {
		hlist_del_init(&link->tramp_hlist);
		tr->progs_cnt[kind]--;
	}
	return err;
}

int bpf_trampoline_link_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr)
{
	mutex_lock(&tr->mutex);
	int err = link_prog_locked(link, tr);
	mutex_unlock(&tr->mutex);
	return err;
}

int bpf_trampoline_unlink_prog(struct bpf_tramp_link *link, struct bpf_trampoline *tr)
{
	enum bpf_tramp_prog_type kind = bpf_attach_type_to_tramp(link->link.prog, tr);
	int err;

	mutex_lock(&tr->mutex);
	if (kind == BPF_TRAMP_REPLACE) {
		if (WARN_ON_ONCE(!tr->extension_prog)) {
			mutex_unlock(&tr->mutex);
			return -EINVAL;
		}
		err = bpf_arch_text_poke(tr->func.addr, BPF_MOD_JUMP, prog_code(tr->extension_prog), nullptr);
		tr->extension_prog = nullptr;
	} else {
		// Leaves the link unhashed, which link_prog_locked() requires if it is to be linked again.
		hlist_del_init(&link->tramp_hlist);
		tr->progs_cnt[kind]--;
		err = bpf_trampoline_update(tr);
	}
	mutex_unlock(&tr->mutex);
	return err;
}

// ---- Wrappers the generated code calls around each program ----

u64 __bpf_prog_enter(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx)
{
	// The result steers the generated code: 0 skips the program, 1 runs it untimed and a larger
	// value is the start time. The exit function must follow even after a 0, because the lock, the
	// disabled preemption and the raised count are already in place.
	rcu_read_lock();
	run_ctx->saved_run_ctx = nullptr;
	// One processor: keeping the task here is keeping it from being preempted.
	preempt_disable();
	int *active = this_cpu_ptr(prog->recursion);
	if ((*active)++) {
		// Re-entered through a function it traces: skip it this time.
		bpf_prog_inc_misses_counter(prog);
		return 0;
	}
	return bpf_stats_on() ? local_clock() : 1;
}

void __bpf_prog_exit(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx)
{
	(void)run_ctx;
	// Values 0 and 1 are no start times. The test also covers statistics being switched on between
	// enter and exit.
	if (bpf_stats_on() && start > 1)
		bpf_prog_stats_add(prog, start);
	(*this_cpu_ptr(prog->recursion))--;
	preempt_enable();
	rcu_read_unlock();
}
