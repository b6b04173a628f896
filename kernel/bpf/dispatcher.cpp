/*
 * Dispatchers: a call site through which one kind of program is called.
 * With a generator for this processor it becomes a table of direct
 * branches over up to 48 programs, built in the shadow half of its page
 * and switched in whole; without one, callers keep reaching the default
 * function, which calls the program's entry.
 */
#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

// Page size of the image; update() splits it into two halves of 2048 bytes, at offsets 0 and 2048.
#define PAGE_BYTES 4096U

static u32 bpf_dispatcher_default_func(const void *ctx, const struct bpf_insn *insnsi, bpf_func_t bpf_func)
{
	return bpf_func(ctx, insnsi);
}

struct bpf_dispatcher bpf_dispatcher_xdp = {
	.mutex = __MUTEX_INITIALIZER(bpf_dispatcher_xdp.mutex),
	.func = (void *)bpf_dispatcher_default_func,
	.progs = {},
	.num_progs = 0,
	.image = nullptr,
	.rw_image = nullptr,
	.image_off = 0,
	.ksym = { .start = 0, .end = 0, .name = "bpf_dispatcher_xdp", .lnode = LIST_HEAD_INIT(bpf_dispatcher_xdp.ksym.lnode), .tnode = {}, .is_prog = 0 },
	.target = bpf_dispatcher_default_func,
};

// The target is loaded once per call, so a concurrent update() gives this call either the previous
// or the new function.
u32 bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insnsi,
			    u32 (*bpf_func)(const void *, const struct bpf_insn *))
{
	return READ_ONCE(bpf_dispatcher_xdp.target)(ctx, insnsi, bpf_func);
}

void bpf_prog_change_xdp(struct bpf_prog *prev, struct bpf_prog *prog)
{
	bpf_dispatcher_change_prog(&bpf_dispatcher_xdp, prev, prog);
}

// Passing nullptr finds the first free slot, because an empty slot is one whose prog is null;
// add_prog relies on this.
static struct bpf_dispatcher_prog *find_prog(struct bpf_dispatcher *d, struct bpf_prog *prog)
{
	for (int i = 0; i < BPF_DISPATCHER_MAX; i++)
		if (d->progs[i].prog == prog)
			return &d->progs[i];
	return nullptr;
}

// Returns true only if the set of programs changed and the image needs building again. A program
// already listed just gains a user, and one that finds all slots taken is left out.
static bool add_prog(struct bpf_dispatcher *d, struct bpf_prog *prog)
{
	if (!prog)
		return false;
	struct bpf_dispatcher_prog *slot = find_prog(d, prog);
	if (slot) {
		slot->users++;
		return false;
	}
	slot = find_prog(d, nullptr);
	if (!slot)
		return false;
	// The slot holds its own reference on the program, given back by remove_prog with the last
	// user.
	bpf_prog_inc(prog);
	slot->prog = prog;
	slot->users = 1;
	d->num_progs++;
	return true;
}

// The mirror of add_prog: with two users the first removal only lowers the count to 1, and the
// second empties the slot and reports a change.
static bool remove_prog(struct bpf_dispatcher *d, struct bpf_prog *prog)
{
	if (!prog)
		return false;
	struct bpf_dispatcher_prog *slot = find_prog(d, prog);
	if (!slot || --slot->users)
		return false;
	bpf_prog_put(slot->prog);
	slot->prog = nullptr;
	d->num_progs--;
	return true;
}

static int prepare(struct bpf_dispatcher *d, void *image, void *buf)
{
	// Slots may have gaps after removals, so entry addresses are packed to the front and n counts
	// them.
	s64 ips[BPF_DISPATCHER_MAX] = {};
	int n = 0;

	for (int i = 0; i < BPF_DISPATCHER_MAX; i++)
		if (d->progs[i].prog)
			ips[n++] = (s64)(unsigned long)d->progs[i].prog->entry;
	return arch_prepare_bpf_dispatcher(image, buf, ips, n);
}

static void update(struct bpf_dispatcher *d, int prev_num_progs)
{
	u32 half = PAGE_BYTES / 2;
	// The halves alternate: from offset 0 the next build goes to 0 ^ 2048 = 2048, and the one
	// after to 2048 ^ 2048 = 0. With no programs before, building starts at 0.
	u32 noff = prev_num_progs ? d->image_off ^ half : 0;
	void *new_image = nullptr;

	if (d->num_progs) {
		void *image = (u8 *)d->image + noff, *buf = (u8 *)d->rw_image + noff;
		if (prepare(d, image, buf))
			return;
		memcpy(image, buf, half);
		new_image = image;
	}
	// With the last program gone new_image is null and callers return to the default function.
	WRITE_ONCE(d->target, new_image ? (bpf_dispatcher_fn)new_image : (bpf_dispatcher_fn)d->func);
	d->image_off = noff;
}

void bpf_dispatcher_change_prog(struct bpf_dispatcher *d, struct bpf_prog *from, struct bpf_prog *to)
{
	if (from == to)
		return;
	mutex_lock(&d->mutex);
	if (!d->image) {
		// The shadow first: a pack page, once taken, is not handed back.
		d->rw_image = vmalloc(PAGE_BYTES);
		if (!d->rw_image)
			goto out;
		d->image = bpf_prog_pack_alloc(PAGE_BYTES, bpf_jit_fill_zero);
		if (!d->image) {
			vfree(d->rw_image);
			d->rw_image = nullptr;
			goto out;
		}
		d->ksym.start = (unsigned long)d->image;
		d->ksym.end = d->ksym.start + PAGE_BYTES - 1;
		bpf_ksym_insert(&d->ksym);
	}
	{
		// Taken before the removal, since update() picks the half by whether programs were listed
		// until now. Removing first also lets the new program use the slot just freed.
		int prev_num_progs = d->num_progs;
		bool changed = remove_prog(d, from);
		changed |= add_prog(d, to);
		if (changed)
			update(d, prev_num_progs);
	}
out:
	mutex_unlock(&d->mutex);
}
