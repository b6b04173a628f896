// The BPF program object: page-granular blocks of a header and the
// instructions, their growth and patching, tags, run statistics, kernel
// symbols of compiled programs and the arrays attach points run.
#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/btf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/filter.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/capability.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/random.h>
#include <zelvo/prandom.h>
#include <zelvo/once.h>
#include <zelvo/bug.h>
#include <zelvo/extable.h>
#include <crypto/sha1.h>
#include <arch/barrier.h>

// Manages BPF program objects from allocation to deferred freeing. A program is a page-rounded
// block with a separate aux record and per-CPU data, and patching may move it to a larger block,
// so callers go on with the returned pointer. Compiled programs are published as address ranges in
// a list and in two search trees that lookups read without a lock. Arrays of programs put a dummy
// in removed slots, so they can change while readers walk them. bpf_prog_run calls a program's
// entry and, with statistics on, books its run time under a sequence counter.
struct static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;

/* The program compiler's switches and its memory limit. */
int bpf_jit_enable = 1;
int bpf_jit_harden;
int bpf_jit_kallsyms = 1;
long bpf_jit_limit_max = 1L << 28;
long bpf_jit_limit = 1L << 28;

static bool bpf_capable_caller(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// ---- Allocation ----

struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags)
{
	gfp_t gfp = GFP_KERNEL | __GFP_ZERO | gfp_extra_flags;
	// The slack up to the page end is what lets bpf_prog_grow often keep the block: with 4096-byte
	// pages a request for 5000 bytes gets 8192 and a page_count of 2.
	size = (unsigned int)round_up(size, (unsigned int)PAGE_SIZE);

	struct bpf_prog *fp = (struct bpf_prog *)__vmalloc(size, gfp);
	if (!fp)
		return nullptr;
	struct bpf_prog_aux *aux = (struct bpf_prog_aux *)kzalloc(sizeof(*aux), GFP_KERNEL | gfp_extra_flags);
	if (!aux) {
		vfree(fp);
		return nullptr;
	}
	fp->recursion = alloc_percpu_gfp(int, gfp);
	if (!fp->recursion) {
		kfree(aux);
		vfree(fp);
		return nullptr;
	}
	*this_cpu_ptr(fp->recursion) = 0;
	fp->page_count = (u16)(size / PAGE_SIZE);
	fp->aux = aux;
	aux->prog = fp;
	if (bpf_jit_enable) {
		fp->flags |= bpf_prog::jit_requested;
		// Unprivileged loaders get blinded constants at level 1, everyone at 2.
		if (bpf_jit_harden == 2 || (bpf_jit_harden == 1 && !bpf_capable_caller()))
			fp->flags |= bpf_prog::blinding_requested;
	}
	aux->cgroup_atype = -1;
	// An initialised link reads as "not inserted", so bpf_ksym_remove does nothing for a program
	// that was never published; a merely zeroed link would not pass that test.
	INIT_LIST_HEAD(&aux->ksym.lnode);
	mutex_init(&aux->used_maps_mutex);
	mutex_init(&aux->dst_mutex);
	return fp;
}

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
	struct bpf_prog *prog = bpf_prog_alloc_no_stats(size, gfp_extra_flags);

	if (!prog)
		return nullptr;
	prog->stats = alloc_percpu_gfp(struct bpf_prog_stats, GFP_KERNEL | __GFP_ZERO | gfp_extra_flags);
	if (!prog->stats) {
		free_percpu(prog->recursion);
		kfree(prog->aux);
		vfree(prog);
		return nullptr;
	}
	memset(this_cpu_ptr(prog->stats), 0, sizeof(struct bpf_prog_stats));
	return prog;
}

// Returns the same pointer while the pages suffice, otherwise a new block with the old one freed.
// On null the old program is intact and still the caller's.
struct bpf_prog *bpf_prog_grow(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
	size = (unsigned int)round_up(size, (unsigned int)PAGE_SIZE);
	unsigned int pages = size / PAGE_SIZE;

	if (pages <= fp_old->page_count)
		return fp_old;
	struct bpf_prog *fp = (struct bpf_prog *)__vmalloc(size, GFP_KERNEL | __GFP_ZERO | gfp_extra_flags);
	if (!fp)
		return nullptr;
	// The copy includes the header, so the new block starts with the old page_count and the same
	// aux, stats and recursion pointers; the count and aux->prog have to be set again.
	memcpy(fp, fp_old, (size_t)fp_old->page_count * PAGE_SIZE);
	fp->page_count = (u16)pages;
	fp->aux->prog = fp;
	// The new block owns these now; freeing the old one must not take them.
	fp_old->aux = nullptr;
	fp_old->stats = nullptr;
	fp_old->recursion = nullptr;
	__bpf_prog_free(fp_old);
	return fp;
}

// Frees the block, aux, the poke table and the per-CPU data, nothing more; whatever else aux
// refers to must be released first. Null members are accepted, which bpf_prog_grow relies on.
void __bpf_prog_free(struct bpf_prog *fp)
{
	if (fp->aux) {
		kfree(fp->aux->poke_tab);
		kfree(fp->aux);
	}
	free_percpu(fp->stats);
	free_percpu(fp->recursion);
	vfree(fp);
}

// Everything hanging off aux goes first, because the last step frees aux and with it the work item
// that is running.
static void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(work, struct bpf_prog_aux, work);

	if (bpf_prog_is_dev_bound(aux))
		bpf_prog_dev_bound_destroy(aux->prog);
	kfree(aux->kfunc_tab);
	aux->kfunc_tab = nullptr;
	bpf_free_kfunc_btf_tab(aux->kfunc_btf_tab);
	aux->kfunc_btf_tab = nullptr;
	bpf_free_used_maps(aux);
	// What the verifier handed over beside the maps.
	for (u32 i = 0; i < aux->used_btf_cnt; i++)
		btf_put(aux->used_btfs[i].btf);
	kfree(aux->used_btfs);
	aux->used_btfs = nullptr;
	aux->used_btf_cnt = 0;
	kfree(aux->func_info);
	kfree(aux->func_info_aux);
	kfree(aux->linfo);
	aux->func_info = aux->func_info_aux = aux->linfo = nullptr;
	if (aux->btf)
		btf_put(aux->btf);
	aux->btf = nullptr;
	// A split program runs its first function's image, which goes with that function.
	bool split = aux->func_cnt;
	// __bpf_prog_free frees aux->poke_tab, so functions that kept the main program's pointer could
	// have the table freed more than once.
	for (u32 i = 0; i < aux->func_cnt; i++) {
		// The poke table belongs to the main program.
		aux->func[i]->aux->poke_tab = nullptr;
		bpf_jit_free(aux->func[i]);
	}
	kfree(aux->func);
	aux->func = nullptr;
	aux->func_cnt = 0;
	if ((aux->prog->flags & bpf_prog::jited) && !split)
		bpf_jit_free(aux->prog);
	else
		__bpf_prog_free(aux->prog);
}

// Drops the target references at once and leaves the rest to a worker, which may sleep. The work
// item lives in aux, so the program must not be touched after it is queued.
void bpf_prog_free(struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;

	if (aux->dst_trampoline)
		bpf_trampoline_put((struct bpf_trampoline *)aux->dst_trampoline);
	if (aux->dst_prog)
		bpf_prog_put(aux->dst_prog);
	INIT_WORK(&aux->work, bpf_prog_free_deferred);
	schedule_work(&aux->work);
}

// ---- The tag ----

int bpf_prog_calc_tag(struct bpf_prog *fp)
{
	// With 8-byte instructions, 6 of them need 48 + 9 = 57 bytes and fit one 64-byte block, while
	// 7 need 56 + 9 = 65 and take two.
	u32 raw_size = fp->insn_count * (u32)sizeof(struct bpf_insn);
	// The instructions, the 0x80 marker and the 64-bit length, in whole blocks.
	u32 size = round_up(raw_size + 9, (u32)SHA1_BLOCK_SIZE);
	u8 *raw = (u8 *)vmalloc(size);
	if (!raw)
		return -ENOMEM;
	memset(raw, 0, size);

	// Map references by descriptor or value address: descriptor numbers must not change the tag.
	struct bpf_insn *dst = (struct bpf_insn *)raw;
	// A 64-bit load fills two instructions with half the value in each imm; this flag marks the
	// next one as the second half, so that it is cleared too.
	bool was_ld_map = false;
	for (u32 i = 0; i < fp->insn_count; i++) {
		dst[i] = fp->insns[i];
		if (!was_ld_map && dst[i].code == (BPF_LD | BPF_IMM | BPF_DW) &&
		    (dst[i].src_reg() == BPF_PSEUDO_MAP_FD || dst[i].src_reg() == BPF_PSEUDO_MAP_VALUE)) {
			was_ld_map = true;
			dst[i].imm = 0;
		} else if (was_ld_map && dst[i].code == 0 && dst[i].regs == 0 && dst[i].off == 0) {
			was_ld_map = false;
			dst[i].imm = 0;
		} else {
			was_ld_map = false;
		}
	}
	raw[raw_size] = 0x80;
	// The length ends the last block in big-endian order, lowest byte last: 2 instructions are 128
	// bits, so only the final byte, 0x80, is nonzero.
	u64 bits = (u64)raw_size * 8;
	for (int b = 0; b < 8; b++)
		raw[size - 1 - b] = (u8)(bits >> (8 * b));

	u32 digest[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
	sha1_init(digest);
	for (u32 off = 0; off < size; off += SHA1_BLOCK_SIZE)
		sha1_transform(digest, raw + off, ws);
	memset(ws, 0, sizeof(ws));
	// The tag is the first 8 bytes of the digest; the conversion puts each word in the usual SHA-1
	// byte order.
	for (int w = 0; w < 2; w++) {
		__be32 be = cpu_to_be32(digest[w]);
		memcpy(fp->tag + 4 * w, &be, 4);
	}
	vfree(raw);
	return 0;
}

// ---- Patching ----

static int bpf_adj_target(s64 *target, s64 curr, s64 pos, s64 end_old, s64 end_new, s64 lo, s64 hi)
{
	// curr is a position in the new layout, while the distance is still that of the old one. With
	// pos 4, end_old 5 and end_new 7, a jump at 1 with offset 5 aimed at 7, so it gets offset 7
	// and reaches 9; one now at 8 with offset -5 aimed at 2 and gets -7. Jumps that don't cross
	// the change stay as they are.
	s64 delta = end_new - end_old;
	s64 t = *target;

	if (curr < pos && curr + t + 1 >= end_old)
		t += delta;
	else if (curr >= end_new && curr + t + 1 < end_new)
		t -= delta;
	if (t < lo || t > hi)
		return -ERANGE;
	*target = t;
	return 0;
}

// The real pass runs after the instructions have moved and writes as it goes, so an error can
// leave earlier jumps already changed. The probe runs before the move and writes nothing, which
// makes it the place to find a jump that won't fit.
int bpf_prog_adjust_jumps(struct bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe_pass)
{
	u32 insn_cnt = prog->insn_count + (probe_pass ? (u32)(end_new - end_old) : 0);
	struct bpf_insn *insn = prog->insns;

	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		// The probe walks the future layout, stepping over the patch not yet written.
		if (probe_pass && i == pos) {
			// i counts in the new layout while insn still points into the old array, so they skip
			// different amounts: when one instruction at 4 becomes three, i goes to 7 and insn to
			// index 5. If the last instruction is patched, nothing is left to check.
			i = (u32)end_new;
			insn = prog->insns + end_old;
			if (i >= insn_cnt)
				break;
		}
		u8 code = insn->code;
		bool imm_target = false;

		if (code == (BPF_LD | BPF_IMM | BPF_DW)) {
			// Only a load of a function's address holds a relative instruction distance; the imm
			// of other 64-bit loads is not a jump and must stay.
			if (insn->src_reg() != BPF_PSEUDO_FUNC)
				continue;
			imm_target = true;
		} else if (BPF_CLASS(code) == BPF_JMP || BPF_CLASS(code) == BPF_JMP32) {
			if (BPF_OP(code) == BPF_EXIT)
				continue;
			if (BPF_OP(code) == BPF_CALL) {
				if (insn->src_reg() != BPF_PSEUDO_CALL)
					continue;
				imm_target = true;
			} else if (code == (BPF_JMP32 | BPF_JA)) {
				imm_target = true;
			}
		} else {
			continue;
		}
		// Calls, function addresses and the long jump keep their distance in the 32-bit imm. Other
		// jumps have just the 16-bit off, so they are the first to run out of range.
		if (imm_target) {
			s64 t = (s32)insn->imm;
			if (bpf_adj_target(&t, i, pos, end_old, end_new, S32_MIN, S32_MAX))
				return -ERANGE;
			if (!probe_pass)
				insn->imm = (s32)t;
		} else {
			s64 t = (s16)insn->off;
			if (bpf_adj_target(&t, i, pos, end_old, end_new, S16_MIN, S16_MAX))
				return -ERANGE;
			if (!probe_pass)
				insn->off = (s16)t;
		}
	}
	return 0;
}

// The record at off itself stays put and so covers the whole replacement; only later records move.
static void bpf_adj_linfo(struct bpf_prog *prog, u32 off, u32 delta)
{
	struct bpf_line_info *linfo = (struct bpf_line_info *)prog->aux->linfo;

	if (!linfo || !delta)
		return;
	for (u32 i = 0; i < prog->aux->nr_linfo; i++)
		if (linfo[i].insn_off > off)
			linfo[i].insn_off += delta;
}

// Replaces one instruction with len others. On an ERR_PTR the old program is unchanged and still
// the caller's; on success the old pointer may already be freed.
struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len)
{
	if (len == 1) {
		memcpy(prog->insns + off, patch, sizeof(*patch));
		return prog;
	}
	u32 insn_adj_cnt = len - 1;
	u32 insn_rest = prog->insn_count - off - 1;
	u32 insn_delta = insn_adj_cnt;
	u32 cnt = prog->insn_count + insn_delta;

	// Only a program this long can have a jump pushed out of range.
	if (cnt > (u32)S16_MAX && bpf_prog_adjust_jumps(prog, off, (s32)off + 1, (s32)(off + len), true))
		return (struct bpf_prog *)ERR_PTR(-ERANGE);
	struct bpf_prog *prog_adj = bpf_prog_grow(prog, bpf_prog_size(cnt), GFP_USER & ~GFP_KERNEL);
	if (!prog_adj)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);
	prog_adj->insn_count = cnt;
	// The tail must move before the patch is written, or it would be overwritten: putting 3
	// instructions at index 4 of 10 moves 5..9 to 7..11 and then fills 4..6.
	memmove(prog_adj->insns + off + len, prog_adj->insns + off + 1, sizeof(*patch) * insn_rest);
	// Jumps inside the patch are not adjusted afterwards, so their distances must already suit the
	// new layout.
	memcpy(prog_adj->insns + off, patch, sizeof(*patch) * len);
	WARN_ON_ONCE(bpf_prog_adjust_jumps(prog_adj, off, (s32)off + 1, (s32)(off + len), false));
	bpf_adj_linfo(prog_adj, off, insn_delta);
	return prog_adj;
}

// Here end_new equals pos and the change is negative: after removing 2 instructions at 4, a jump
// at 1 with offset 6 gets offset 4, its target having moved from 8 to 6. The block keeps its
// pages.
int bpf_prog_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt)
{
	if (!cnt)
		return 0;
	memmove(prog->insns + off, prog->insns + off + cnt, sizeof(struct bpf_insn) * (prog->insn_count - off - cnt));
	prog->insn_count -= cnt;
	return WARN_ON_ONCE(bpf_prog_adjust_jumps(prog, off, (s32)(off + cnt), (s32)off, false)) ? -ERANGE : 0;
}

// ---- Statistics ----

bool bpf_prog_stats_try_read(const struct bpf_prog_stats *st, struct bpf_prog_kstats *out)
{
	// An odd count means an update is under way, and a count that changed during the copy means
	// the fields may mix two updates. After false the caller must retry and not use out.
	u32 start = READ_ONCE(st->seq);
	if (start & 1)
		return false;
	// Pairs with the write barriers in bpf_prog_stats_add, keeping the field reads between the two
	// reads of seq.
	smp_rmb();
	out->nsecs = st->run_time_ns;
	out->cnt = st->run_count;
	out->misses = st->recursion_misses;
	smp_rmb();
	return READ_ONCE(st->seq) == start;
}

void bpf_prog_read_stats(const struct bpf_prog *prog, struct bpf_prog_kstats *stats)
{
	*stats = {};
	if (!prog->stats)
		return;
	const struct bpf_prog_stats *st = per_cpu_ptr(prog->stats, 0);
	while (!bpf_prog_stats_try_read(st, stats))
		cpu_relax();
}

void bpf_prog_stats_add(const struct bpf_prog *prog, u64 start)
{
	struct bpf_prog_stats *st = this_cpu_ptr(prog->stats);
	unsigned long flags;

	if (!st)
		return;
	u64 end = local_clock();
	// With interrupts off, a program run from an interrupt on this CPU can't start its own update
	// while the count is odd.
	local_irq_save(flags);
	WRITE_ONCE(st->seq, st->seq + 1);
	smp_wmb();
	st->run_count++;
	st->run_time_ns += end - start;
	smp_wmb();
	WRITE_ONCE(st->seq, st->seq + 1);
	local_irq_restore(flags);
}

// ---- Kernel symbols ----

static DEFINE_SPINLOCK(bpf_lock);
static LIST_HEAD(bpf_kallsyms);

// Two copies of the tree keyed by start address: a writer changes one while
// readers use the other, chosen by the sequence's low bit.
static struct {
	u32 seq;
	struct rb_root tree[2];
} bpf_tree = {0, {RB_ROOT, RB_ROOT}};

// idx must be that of the tree n came from, since the two nodes lie at different offsets in the
// symbol.
static struct bpf_ksym *bpf_tree_entry(struct rb_node *n, int idx)
{
	return idx ? container_of(n, struct bpf_ksym, tnode[1]) : container_of(n, struct bpf_ksym, tnode[0]);
}

// Orders by start address alone, so ranges must not overlap, or bpf_ksym_lookup could turn the
// wrong way and miss one. Needs bpf_lock held.
static void bpf_tree_insert_one(struct bpf_ksym *ksym, int idx)
{
	struct rb_node **link = &bpf_tree.tree[idx].node, *parent = nullptr;

	while (*link) {
		parent = *link;
		struct bpf_ksym *other = bpf_tree_entry(parent, idx);
		link = ksym->start < other->start ? &parent->left : &parent->right;
	}
	rb_link_node(&ksym->tnode[idx], parent, link);
	rb_insert_color(&ksym->tnode[idx], &bpf_tree.tree[idx]);
}

// The first barrier completes the tree that readers are about to be sent to; the second makes the
// switch visible before the other tree is changed.
static void bpf_tree_latch_step(void)
{
	smp_wmb();
	WRITE_ONCE(bpf_tree.seq, bpf_tree.seq + 1);
	smp_wmb();
}

void bpf_ksym_insert(struct bpf_ksym *ksym)
{
	spin_lock_bh(&bpf_lock);
	list_add_tail_rcu(&ksym->lnode, &bpf_kallsyms);
	// From an even count, this step sends readers to tree 1 while tree 0 changes; the next sends
	// them back to the finished tree 0 while tree 1 catches up. Two steps for each change leave
	// the count even.
	bpf_tree_latch_step();
	bpf_tree_insert_one(ksym, 0);
	bpf_tree_latch_step();
	bpf_tree_insert_one(ksym, 1);
	spin_unlock_bh(&bpf_lock);
}

void bpf_ksym_remove(struct bpf_ksym *ksym)
{
	spin_lock_bh(&bpf_lock);
	// Never inserted: the link still points to itself.
	if (!list_empty(&ksym->lnode)) {
		bpf_tree_latch_step();
		rb_erase(&ksym->tnode[0], &bpf_tree.tree[0]);
		bpf_tree_latch_step();
		rb_erase(&ksym->tnode[1], &bpf_tree.tree[1]);
		list_del_rcu(&ksym->lnode);
		// Readers walking the list under RCU still see a valid link; a later
		// remove must see "not inserted".
		INIT_LIST_HEAD(&ksym->lnode);
	}
	spin_unlock_bh(&bpf_lock);
}

// Takes no lock. A count that moved during the walk means the tree may have changed underneath, so
// the result is dropped and the search starts again. The caller must keep the symbol's memory from
// being freed while using it.
struct bpf_ksym *bpf_ksym_lookup(unsigned long addr)
{
	for (;;) {
		u32 seq = READ_ONCE(bpf_tree.seq);
		smp_rmb();
		int idx = (int)(seq & 1);
		struct rb_node *n = READ_ONCE(bpf_tree.tree[idx].node);
		struct bpf_ksym *found = nullptr;

		while (n) {
			struct bpf_ksym *k = bpf_tree_entry(n, idx);
			if (addr < k->start) {
				n = READ_ONCE(n->left);
			} else if (addr > k->end) {
				n = READ_ONCE(n->right);
			} else {
				found = k;
				break;
			}
		}
		smp_rmb();
		if (READ_ONCE(bpf_tree.seq) == seq)
			return found;
	}
}

// Needs the tag to be computed already. A tag beginning with bytes 0a 1b gives a name beginning
// bpf_prog_0a1b, and the program's own name follows the tag after an underscore.
static void bpf_prog_ksym_set_name(struct bpf_prog *prog)
{
	struct bpf_ksym *ksym = &prog->aux->ksym;
	char *sym = ksym->name;
	const char *end = sym + sizeof(ksym->name);

	sym += snprintf(sym, (size_t)(end - sym), "bpf_prog_");
	for (int i = 0; i < BPF_TAG_SIZE; i++)
		sym += snprintf(sym, (size_t)(end - sym), "%02x", prog->tag[i]);
	// Function names come with type information, which this system does not carry.
	if (prog->aux->name[0])
		snprintf(sym, (size_t)(end - sym), "_%.*s", (int)sizeof(prog->aux->name), prog->aux->name);
	else
		*sym = 0;
}

void bpf_prog_kallsyms_add(struct bpf_prog *fp)
{
	if (!(fp->flags & bpf_prog::jited) || fp->type == 0 || !bpf_capable_caller())
		return;
	struct bpf_ksym *ksym = &fp->aux->ksym;
	ksym->start = (unsigned long)fp->entry;
	// This is the first address past the image, yet bpf_ksym_lookup counts it as inside, so the
	// return address of a call that ends the image is still found.
	ksym->end = ksym->start + fp->jited_len;
	bpf_prog_ksym_set_name(fp);
	ksym->is_prog = 1;
	bpf_ksym_insert(ksym);
}

void bpf_prog_kallsyms_remove(struct bpf_prog *fp)
{
	bpf_ksym_remove(&fp->aux->ksym);
}

void bpf_prog_kallsyms_del_all(struct bpf_prog *fp)
{
	for (u32 i = 0; i < fp->aux->func_cnt; i++)
		bpf_prog_kallsyms_remove(fp->aux->func[i]);
	bpf_prog_kallsyms_remove(fp);
}

const struct exception_table_entry *bpf_prog_search_extable(unsigned long addr)
{
	struct bpf_ksym *ksym = bpf_ksym_lookup(addr);

	// is_prog has to be tested before container_of, which would give a bogus record for a symbol
	// not embedded in a bpf_prog_aux.
	if (!ksym || !ksym->is_prog)
		return nullptr;
	struct bpf_prog_aux *aux = container_of(ksym, struct bpf_prog_aux, ksym);
	if (!aux->num_exentries)
		return nullptr;
	return search_extable(aux->extable, aux->num_exentries, addr);
}

// ---- Program arrays ----

static u32 dummy_bpf_prog_entry(const void *, const struct bpf_insn *) { return 1; }

// Recognised by its address. A reader that runs it anyway gets 1, but aux is null, so code that
// needs an id must skip it first.
struct bpf_prog dummy_bpf_prog = {
	.page_count = 0,
	.flags = 0,
	.type = 0,
	.expected_attach_type = 0,
	.insn_count = 0,
	.jited_len = 0,
	.tag = {},
	.stats = nullptr,
	.recursion = nullptr,
	.entry = dummy_bpf_prog_entry,
	.aux = nullptr,
	.classic = nullptr,
};

// Stands in for arrays of length zero. It is static, so bpf_prog_array_free has to recognise it
// and leave it alone.
struct bpf_prog_array_empty bpf_empty_prog_array = {};

struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags)
{
	if (!prog_cnt)
		return bpf_empty_prog_array_ptr();
	// The extra item stays zero from kzalloc and is the null entry that ends every walk.
	size_t size = sizeof(struct bpf_prog_array) + sizeof(struct bpf_prog_array_item) * ((size_t)prog_cnt + 1);
	return (struct bpf_prog_array *)kzalloc(size, flags);
}

static void bpf_prog_array_free_rcu(struct callback_head *rcu)
{
	kfree(container_of(rcu, struct bpf_prog_array, rcu));
}

void bpf_prog_array_free(struct bpf_prog_array *progs)
{
	if (!progs || progs == bpf_empty_prog_array_ptr())
		return;
	call_rcu(&progs->rcu, bpf_prog_array_free_rcu);
}

int bpf_prog_array_length(const struct bpf_prog_array *array)
{
	int cnt = 0;
	for (const struct bpf_prog_array_item *item = array->items; item->prog; item++)
		if (item->prog != &dummy_bpf_prog)
			cnt++;
	return cnt;
}

int bpf_prog_array_copy_to_user(const struct bpf_prog_array *array, u32 __user *prog_ids, u32 cnt)
{
	// The ids are gathered in kernel memory first: no user copy under the caller's locks.
	if (cnt > 0x3fffffffU)
		return -ENOMEM;
	// With cnt 0 one unused entry is still allocated, so the call goes on to return -ENOSPC if the
	// array holds a real program and 0 if not.
	u32 *ids = (u32 *)kcalloc(cnt ? cnt : 1, sizeof(u32), GFP_USER | __GFP_NOWARN);
	if (!ids)
		return -ENOMEM;
	u32 i = 0;
	bool nospc = false;
	for (const struct bpf_prog_array_item *item = array->items; item->prog; item++) {
		if (item->prog == &dummy_bpf_prog)
			continue;
		// Reached only with another real program in hand, so an array of exactly cnt programs
		// still returns 0.
		if (i == cnt) {
			nospc = true;
			break;
		}
		ids[i++] = item->prog->aux->id;
	}
	// All cnt places are copied, so unused ones read as 0, and on -ENOSPC the user still gets the
	// first cnt ids.
	int err = copy_to_user(prog_ids, ids, (unsigned long)cnt * sizeof(u32)) ? -EFAULT : 0;
	kfree(ids);
	if (err)
		return err;
	return nospc ? -ENOSPC : 0;
}

// index counts real programs only: if a dummy sits between two programs, index 1 is the second
// program, in the third slot.
static int bpf_prog_array_item_at(struct bpf_prog_array *array, int index, struct bpf_prog_array_item **out)
{
	if (index < 0)
		return -EINVAL;
	for (struct bpf_prog_array_item *item = array->items; item->prog; item++) {
		if (item->prog == &dummy_bpf_prog)
			continue;
		if (!index) {
			*out = item;
			return 0;
		}
		index--;
	}
	return -ENOENT;
}

// A single pointer is replaced, so a running reader sees either the old or the new program. The
// old one is not released here.
int bpf_prog_array_update_at(struct bpf_prog_array *array, int index, struct bpf_prog *prog)
{
	struct bpf_prog_array_item *item;
	int err = bpf_prog_array_item_at(array, index, &item);

	if (!err)
		WRITE_ONCE(item->prog, prog);
	return err;
}

// Needs no memory, so it can't fail for lack of it. The slot stays but no longer counts: once
// index 0 is deleted, the former index 1 answers to 0.
int bpf_prog_array_delete_safe_at(struct bpf_prog_array *array, int index)
{
	return bpf_prog_array_update_at(array, index, &dummy_bpf_prog);
}

// ---- Run-time services ----

extern "C" u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

// The cast through s64 sign-extends the error, so it still reads as a negative number in the
// 64-bit result.
u64 bpf_event_output(struct bpf_map *, u64, void *, u64, void *, u64, void *) { return (u64)(s64)-ENOTSUPP; }

static struct rnd_state bpf_user_rnd_state;

static void bpf_user_rnd_seed(void *) { prandom_seed_full_state(&bpf_user_rnd_state); }

void bpf_user_rnd_init_once(void)
{
	static bool seeded;
	if (!seeded) {
		seeded = true;
		bpf_user_rnd_seed(nullptr);
	}
}

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64) { return prandom_u32_state(&bpf_user_rnd_state); }

u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64) { return (u64)raw_smp_processor_id(); }

// ---- Running ----

u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	// Decided once, before the run: if statistics are switched on meanwhile, this run goes
	// uncounted rather than being booked without a start time.
	if (!bpf_stats_on())
		return prog->entry(ctx, prog->insns);
	u64 start = local_clock();
	u32 ret = prog->entry(ctx, prog->insns);
	bpf_prog_stats_add(prog, start);
	return ret;
}
