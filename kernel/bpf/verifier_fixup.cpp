/*
 * Rewriting of a verified program: what the walk proved is made to hold
 * at run time, and the program is put in the form the interpreter runs.
 * Every patch and removal keeps the side tables in step with the
 * instructions.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/bsearch.h>
#include <zelvo/bpf_offload.h>
#include <net/bpf_net_progs.h>
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/btf.h>
#include <zelvo/bug.h>
#include <zelvo/module_ref.h>
#include <zelvo/sched.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/random.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Rewrites the program through two primitives: bpf_patch_insn_data puts several instructions in
// the place of one, and verifier_remove_insns deletes a run. Both also shift insn_aux_data and the
// subprogram starts, on which the passes rely. The passes that grow the program address it by i
// plus a delta of instructions added so far, and must reload their pointers after a patch. Passes
// that recognise helpers by number have to run before do_misc_fixups turns the numbers into
// address offsets. fixup_call_args then settles calls between subprograms, by the JIT or for the
// interpreter.
#define verbose bpf_verifier_log_write

// Helper numbers as they stand in the imm of a call until do_misc_fixups replaces them. They have
// to agree with the numbers that get_func_proto understands.
enum {
	FUNC_GET_PRANDOM_U32 = 7,
	FUNC_TAIL_CALL = 12,
	FUNC_GET_ROUTE_REALM = 24,
	FUNC_OVERRIDE_RETURN = 58,
	FUNC_SK_STORAGE_GET = 107,
	FUNC_INODE_STORAGE_GET = 145,
	FUNC_TASK_STORAGE_GET = 156,
	FUNC_TIMER_SET_CALLBACK = 170,
	FUNC_LOOP = 181,
	FUNC_CGRP_STORAGE_GET = 210,
};

#define PATCH_MAX 16
#define BPF_LOOP_LIMIT 0x800000
// map_ptr_state holds a map pointer or this mark, with MAP_PTR_UNPRIV in the lowest bit. The
// mark's own lowest bit is clear, so it still compares equal after the flag is masked off, and
// aligned pointers leave that bit free too.
#define MAP_PTR_POISON 0x1D73EUL
#define MAP_PTR_UNPRIV 1UL
#define GFP_KERNEL_VALUE 0xcc0
#define GFP_ATOMIC_VALUE 0x820
/* Load flag: scramble the upper halves the program must not rely on. */
#define PROG_FLAG_RND_HI32 0x4U

// The register byte has dst in its high half and src in its low half: dst 3 and src 10 give 0x3a.
// The helpers below all go through here, so the layout is stated once.
static constexpr struct bpf_insn mk(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	return {code, (u8)((dst << 4) | (src & 0xf)), off, imm};
}
static constexpr struct bpf_insn alu64_imm(u8 op, u8 dst, s32 imm) { return mk(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu64_reg(u8 op, u8 dst, u8 src) { return mk(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
static constexpr struct bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return mk(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
static constexpr struct bpf_insn alu32_reg(u8 op, u8 dst, u8 src) { return mk(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
static constexpr struct bpf_insn ja(s16 off) { return mk(BPF_JMP | BPF_JA, 0, 0, off, 0); }
static constexpr struct bpf_insn ldx(u8 size, u8 dst, u8 src, s16 off) { return mk(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
static constexpr struct bpf_insn stx(u8 size, u8 dst, u8 src, s16 off) { return mk(BPF_STX | BPF_MEM | size, dst, src, off, 0); }

static bool is_ldimm64(const struct bpf_insn *insn) { return insn->code == (BPF_LD | BPF_IMM | BPF_DW); }

// Gives the register an instruction writes, or -1 for none. An atomic fetch returns the old memory
// value in its source register, except compare-and-exchange, which returns it in R0. Calls are of
// class BPF_JMP and so give -1.
int insn_def_regno(const struct bpf_insn *insn)
{
	switch (BPF_CLASS(insn->code)) {
	case BPF_JMP:
	case BPF_JMP32:
	case BPF_ST:
		return -1;
	case BPF_STX:
		if (BPF_MODE(insn->code) == BPF_ATOMIC && (insn->imm & BPF_FETCH)) {
			if (insn->imm == BPF_CMPXCHG)
				return BPF_REG_0;
			return insn->src_reg();
		}
		return -1;
	default:
		return insn->dst_reg();
	}
}

/* Whether the instruction's destination is a 32-bit value the JIT must extend. */
static bool insn_has_def32(struct bpf_verifier_env *env, const struct bpf_insn *insn)
{
	int dst_reg = insn_def_regno(insn);
	if (dst_reg == -1)
		return false;
	return !is_reg64(env, insn, (u32)dst_reg, nullptr, DST_OP);
}

// Builds the side array for the grown program and frees the old one. With off 5 and cnt 3, old
// entries from 5 on move to 7 on, since the original instruction is expected last in the patch.
// Entries 5 and 6 are new: they get seen and zext_dst, and their other fields stay zero from
// kcalloc.
static int adjust_insn_aux_data(struct bpf_verifier_env *env, struct bpf_insn_aux_data *new_data,
				struct bpf_prog *new_prog, u32 off, u32 cnt)
{
	struct bpf_insn_aux_data *old_data = env->insn_aux_data;
	struct bpf_insn *insn = new_prog->insns;
	u32 old_seen = old_data[off].seen;
	u32 prog_len;

	/* The last patch instruction takes the place of the old one. */
	old_data[off].zext_dst = insn_has_def32(env, insn + off + cnt - 1);
	// A one-for-one replacement moves nothing: new_data is null in this case and the old array
	// stays in use.
	if (cnt == 1)
		return 0;
	prog_len = new_prog->insn_count;
	memcpy(new_data, old_data, sizeof(struct bpf_insn_aux_data) * off);
	memcpy(new_data + off + cnt - 1, old_data + off, sizeof(struct bpf_insn_aux_data) * (prog_len - off - cnt + 1));
	for (u32 i = off; i < off + cnt - 1; i++) {
		// Added instructions count as reached whenever the replaced one was. Left at zero, they
		// would be taken for dead code by the passes that test seen.
		new_data[i].seen = old_seen;
		new_data[i].zext_dst = insn_has_def32(env, insn + i);
	}
	env->insn_aux_data = new_data;
	kfree(old_data);
	return 0;
}

static void adjust_subprog_starts(struct bpf_verifier_env *env, u32 off, u32 len)
{
	if (len == 1)
		return;
	// The loop includes the entry at subprog_cnt, whose start marks the end of the program. A
	// subprogram that starts exactly at off keeps its start, so the patch becomes its beginning.
	for (u32 i = 0; i <= env->subprog_cnt; i++) {
		if (env->subprog_info[i].start <= off)
			continue;
		env->subprog_info[i].start += len - 1;
	}
}

static void adjust_poke_descs(struct bpf_prog *prog, u32 off, u32 len)
{
	auto *tab = (struct bpf_jit_poke_descriptor *)prog->aux->poke_tab;
	for (u32 i = 0; i < prog->aux->size_poke_tab; i++)
		if (tab[i].insn_idx > off)
			tab[i].insn_idx += len - 1;
}

// Returns null on failure, with env->prog unchanged, and callers report that as -ENOMEM. On
// success env->prog is the new program, and with len above 1 insn_aux_data has been reallocated as
// well, so pointers into either array from before the call must not be used again.
struct bpf_prog *bpf_patch_insn_data(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len)
{
	struct bpf_insn_aux_data *new_data = nullptr;

	// The side array is allocated before the program is touched, so running out of memory cannot
	// leave a grown program with a side array that is too short.
	if (len > 1) {
		size_t n = (size_t)env->prog->insn_count + len - 1;
		new_data = (struct bpf_insn_aux_data *)kcalloc(n, sizeof(struct bpf_insn_aux_data), GFP_KERNEL);
		if (!new_data)
			return nullptr;
	}
	struct bpf_prog *new_prog = bpf_patch_insn_single(env->prog, off, patch, len);
	if (IS_ERR(new_prog)) {
		// Growth can push a jump's distance past what its 16-bit offset holds. The message names
		// orig_idx because earlier patches may have moved the instruction.
		if (PTR_ERR(new_prog) == -ERANGE)
			verbose(env, "insn %d cannot be patched due to 16-bit range\n",
				env->insn_aux_data[off].orig_idx);
		kfree(new_data);
		return nullptr;
	}
	env->prog = new_prog;
	adjust_insn_aux_data(env, new_data, new_prog, off, len);
	adjust_subprog_starts(env, off, len);
	adjust_poke_descs(new_prog, off, len);
	return new_prog;
}

// Drops the subprograms that vanish whole and moves the later starts down. With starts 0, 10, 20
// and end 30, removing 10 to 19 gives i 1 and j 2: one entry goes, and the rest become 0, 10 and
// end 20. Removing 12 to 15 instead drops none and only moves the starts from 20 on.
static int adjust_subprog_starts_after_remove(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	u32 i, j;

	/* The first subprogram starting at or after off. */
	for (i = 0; i < env->subprog_cnt; i++)
		if (env->subprog_info[i].start >= off)
			break;
	/* The first subprogram starting at or after off + cnt, the one before unless it starts right there. */
	for (j = i; j < env->subprog_cnt; j++)
		if (env->subprog_info[j].start >= off + cnt)
			break;
	if (env->subprog_info[j].start != off + cnt)
		j--;

	if (j > i) {
		struct bpf_prog_aux *aux = env->prog->aux;
		u32 move = env->subprog_cnt + 1 - j;
		memmove(env->subprog_info + i, env->subprog_info + j, sizeof(*env->subprog_info) * move);
		env->subprog_cnt -= j - i;
		// Function records run parallel to subprog_info, so the same range of indexes leaves both
		// tables and the auxiliary one.
		if (aux->func_info) {
			auto *fi = (struct bpf_func_info *)aux->func_info;
			auto *fia = (struct bpf_func_info_aux *)aux->func_info_aux;
			u32 fmove = aux->func_info_cnt - j;
			memmove(fi + i, fi + j, sizeof(*fi) * fmove);
			if (fia)
				memmove(fia + i, fia + j, sizeof(*fia) * fmove);
			aux->func_info_cnt -= j - i;
		}
	} else {
		/* A subprogram that starts at off keeps its start: its first instructions went. */
		if (env->subprog_info[i].start == off)
			i++;
	}
	for (; i <= env->subprog_cnt; i++)
		env->subprog_info[i].start -= cnt;
	return 0;
}

// Runs after the instructions are gone, so insn_count is already the new length while insn_off
// values still refer to the old one. That is why an insn_count equal to off means the tail was cut
// and nothing is left to inherit a line.
static int bpf_adj_linfo_after_remove(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	struct bpf_prog *prog = env->prog;
	u32 nr_linfo = prog->aux->nr_linfo;
	if (!nr_linfo)
		return 0;
	auto *linfo = (struct bpf_line_info *)prog->aux->linfo;
	u32 i, l_off, l_cnt;

	for (i = 0; i < nr_linfo; i++)
		if (linfo[i].insn_off >= off)
			break;
	l_off = i;
	l_cnt = 0;
	for (; i < nr_linfo; i++)
		if (linfo[i].insn_off < off + cnt)
			l_cnt++;
		else
			break;

	/* The first instruction left after the range inherits the last removed line. */
	if (prog->insn_count != off && l_cnt && (i == nr_linfo || linfo[i].insn_off != off + cnt)) {
		// With records at 0, 4 and 8 and instructions 4 and 5 removed, the record at 4 is kept and
		// set to 6. The loop below then takes 2 off each, which leaves 0, 4 and 6.
		l_cnt--;
		linfo[--i].insn_off = off + cnt;
	}
	if (l_cnt) {
		memmove(linfo + l_off, linfo + i, sizeof(*linfo) * (nr_linfo - i));
		prog->aux->nr_linfo -= l_cnt;
		nr_linfo = prog->aux->nr_linfo;
	}
	for (i = l_off; i < nr_linfo; i++)
		linfo[i].insn_off -= cnt;

	// A subprogram's first-line index past the deleted records moves down by their number. One
	// that pointed among them falls to l_off, the first record that stayed.
	for (i = 0; i <= env->subprog_cnt; i++)
		if (env->subprog_info[i].linfo_idx > l_off) {
			if (env->subprog_info[i].linfo_idx >= l_off + l_cnt)
				env->subprog_info[i].linfo_idx -= l_cnt;
			else
				env->subprog_info[i].linfo_idx = l_off;
		}
	return 0;
}

// The order matters. An offload device hears of the removal while the old positions still hold,
// then the program shrinks, then the subprogram and line tables follow, and last the side array
// closes up in place. orig_len is read first because the tail to move is measured in the old
// length.
int verifier_remove_insns(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	struct bpf_insn_aux_data *aux_data = env->insn_aux_data;
	u32 orig_len = env->prog->insn_count;

	if (env->prog->aux->offload_requested)
		bpf_prog_offload_remove_insns(env, off, cnt);

	int err = bpf_prog_remove_insns(env->prog, off, cnt);
	if (err)
		return err;
	err = adjust_subprog_starts_after_remove(env, off, cnt);
	if (err)
		return err;
	err = bpf_adj_linfo_after_remove(env, off, cnt);
	if (err)
		return err;
	memmove(aux_data + off, aux_data + off + cnt, sizeof(*aux_data) * (orig_len - off - cnt));
	return 0;
}

/* Unreached code of an unprivileged program: a jump to itself minus one, which no path takes. */
void sanitize_dead_code(struct bpf_verifier_env *env)
{
	struct bpf_insn_aux_data *aux_data = env->insn_aux_data;
	// Jump offsets count from the next instruction, so -1 makes the jump land on itself.
	struct bpf_insn trap = ja(-1);
	struct bpf_insn *insn = env->prog->insns;
	for (u32 i = 0; i < env->prog->insn_count; i++) {
		if (aux_data[i].seen)
			continue;
		memcpy(insn + i, &trap, sizeof(trap));
		// A jump defines no register. With the flag still set, opt_subreg_zext_lo32_rnd_hi32 could
		// find a result to extend but no register that holds it.
		aux_data[i].zext_dst = false;
	}
}

// In class BPF_JMP the jump, exit and call codes share the class with the comparisons and have to
// be ruled out by name.
static bool insn_is_cond_jump(u8 code)
{
	u8 op;
	if (BPF_CLASS(code) == BPF_JMP32)
		return BPF_OP(code) != BPF_JA;
	if (BPF_CLASS(code) != BPF_JMP)
		return false;
	op = BPF_OP(code);
	return op != BPF_JA && op != BPF_EXIT && op != BPF_CALL;
}

void opt_hard_wire_dead_code_branches(struct bpf_verifier_env *env)
{
	struct bpf_insn_aux_data *aux_data = env->insn_aux_data;
	struct bpf_insn ja_insn = ja(0);
	struct bpf_insn *insn = env->prog->insns;
	u32 insn_cnt = env->prog->insn_count;

	for (u32 i = 0; i < insn_cnt; i++, insn++) {
		if (!insn_is_cond_jump(insn->code))
			continue;
		// An unreached next instruction means the branch was taken on every path walked, so the
		// jump keeps its distance. An unreached target means it was never taken, and offset 0
		// makes it a no-op that opt_remove_nops can delete.
		if (!aux_data[i + 1].seen)
			ja_insn.off = insn->off;
		else if (!aux_data[i + 1 + insn->off].seen)
			ja_insn.off = 0;
		else
			continue;
		if (env->prog->aux->offload_requested)
			bpf_prog_offload_replace_insn(env, i, &ja_insn);
		memcpy(insn, &ja_insn, sizeof(ja_insn));
	}
}

int opt_remove_dead_code(struct bpf_verifier_env *env)
{
	struct bpf_insn_aux_data *aux_data = env->insn_aux_data;
	int insn_cnt = (int)env->prog->insn_count;

	// Each dead run is removed in one call, which spares repeated moves of the tail. The cached
	// aux_data stays valid because verifier_remove_insns closes the array in place and does not
	// reallocate it.
	for (int i = 0; i < insn_cnt; i++) {
		int j = 0;
		while (i + j < insn_cnt && !aux_data[i + j].seen)
			j++;
		if (!j)
			continue;
		int err = verifier_remove_insns(env, (u32)i, (u32)j);
		if (err)
			return err;
		insn_cnt = (int)env->prog->insn_count;
	}
	return 0;
}

int opt_remove_nops(struct bpf_verifier_env *env)
{
	const struct bpf_insn nop = ja(0);
	int insn_cnt = (int)env->prog->insn_count;

	for (int i = 0; i < insn_cnt; i++) {
		if (memcmp(&env->prog->insns[i], &nop, sizeof(nop)))
			continue;
		int err = verifier_remove_insns(env, (u32)i, 1);
		if (err)
			return err;
		insn_cnt--;
		// The instruction after the removed one now sits at i and must be tested too, or the
		// second of two adjacent no-ops would stay.
		i--;
	}
	return 0;
}

int convert_ctx_accesses(struct bpf_verifier_env *env)
{
	const struct bpf_verifier_ops *ops = env->ops;
	struct bpf_insn insn_buf[PATCH_MAX];
	struct bpf_prog *new_prog;
	u32 cnt, size, target_size;
	int i, insn_cnt, delta = 0;
	int ctx_field_size;
	bool is_narrower_load;
	enum { READ = 1, WRITE = 2 } type;

	if (ops && ops->gen_prologue) {
		// The patch takes the place of instruction 0, so gen_prologue has to put that instruction
		// into the buffer itself. A count of zero means no prologue is wanted.
		cnt = (u32)ops->gen_prologue(insn_buf, env->seen_direct_write, env->prog);
		if (cnt >= PATCH_MAX) {
			verbose(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		if (cnt) {
			new_prog = bpf_patch_insn_data(env, 0, insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
		}
	} else if (env->seen_direct_write) {
		verbose(env, "bpf verifier is misconfigured\n");
		return -EINVAL;
	}
	// An offloaded program gets its prologue but keeps its context accesses as written.
	if (env->prog->aux->offload_requested)
		return 0;

	insn_cnt = (int)env->prog->insn_count;
	for (i = 0; i < insn_cnt; i++) {
		struct bpf_insn *insn = &env->prog->insns[i + delta];
		u8 code = insn->code;
		bool sext = false;
		u32 (*convert)(int, const struct bpf_insn *, struct bpf_insn *, struct bpf_prog *, u32 *) = nullptr;

		if (code == (BPF_LDX | BPF_MEM | BPF_B) || code == (BPF_LDX | BPF_MEM | BPF_H) ||
		    code == (BPF_LDX | BPF_MEM | BPF_W) || code == (BPF_LDX | BPF_MEM | BPF_DW)) {
			type = READ;
		} else if (code == (BPF_LDX | BPF_MEMSX | BPF_B) || code == (BPF_LDX | BPF_MEMSX | BPF_H) ||
			   code == (BPF_LDX | BPF_MEMSX | BPF_W)) {
			type = READ;
			sext = true;
		} else if ((BPF_CLASS(code) == BPF_ST || BPF_CLASS(code) == BPF_STX) && BPF_MODE(code) == BPF_MEM) {
			type = WRITE;
		} else {
			continue;
		}

		struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
		// The store is followed by a speculation barrier, so later instructions cannot run ahead
		// on the slot's old content. The access itself is kept and needs no conversion.
		if (type == WRITE && aux->sanitize_stack_spill) {
			struct bpf_insn patch[] = {*insn, mk(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0)};
			cnt = 2;
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), patch, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			continue;
		}

		u32 ptr_type = aux->ptr_type;
		if (ptr_type == PTR_TO_CTX) {
			if (!ops || !ops->convert_ctx_access)
				continue;
			convert = ops->convert_ctx_access;
		} else if (base_type(ptr_type) == PTR_TO_BTF_ID) {
			// Such a load may meet a bad address at run time, so it becomes a probing load, and
			// num_exentries counts the exception-table entry it will need. Stores are left as they
			// are.
			if (type == READ) {
				insn->code = (u8)(BPF_LDX | (sext ? BPF_PROBE_MEMSX : BPF_PROBE_MEM) | BPF_SIZE(code));
				env->prog->aux->num_exentries++;
			}
			continue;
		} else if (base_type(ptr_type) == PTR_TO_SOCKET || base_type(ptr_type) == PTR_TO_SOCK_COMMON) {
			convert = bpf_sock_convert_ctx_access;
		} else if (base_type(ptr_type) == PTR_TO_TCP_SOCK) {
			convert = bpf_tcp_sock_convert_ctx_access;
		} else if (base_type(ptr_type) == PTR_TO_XDP_SOCK) {
			convert = bpf_xdp_sock_convert_ctx_access;
		} else {
			continue;
		}

		ctx_field_size = aux->ctx_field_size;
		size = bpf_size_to_bytes(BPF_SIZE(code));
		/* The widest load the machine does at once. */
		u32 size_default = (u32)ctx_field_size;
		// A field wider than a machine word is read a word at a time: with 8-byte words, a 16-byte
		// field gives size_default 8.
		if (size_default > sizeof(long) && size_default % sizeof(long) == 0)
			size_default = sizeof(long);
		is_narrower_load = size < (u32)ctx_field_size;
		// Kept as written, because insn->off may be rounded down below while the shift is still
		// computed from the original offset.
		u32 off = (u32)insn->off;
		if (is_narrower_load) {
			// A load can read the whole field and cut out the part wanted, but a narrow store done
			// that way would overwrite the neighbouring bytes, so it is refused.
			if (type == WRITE) {
				verbose(env, "bpf verifier narrow ctx access misconfigured\n");
				return -EINVAL;
			}
			u8 size_code = BPF_H;
			if (ctx_field_size == 4)
				size_code = BPF_W;
			else if (ctx_field_size == 8)
				size_code = BPF_DW;
			insn->off = (s16)(off & ~(size_default - 1));
			insn->code = (u8)(BPF_LDX | BPF_MEM | size_code);
		}

		target_size = 0;
		// convert has to return at least one instruction and fewer than PATCH_MAX. When the field
		// size is known it must also fill target_size, which decides below whether the result
		// still has to be narrowed.
		cnt = convert(type, insn, insn_buf, env->prog, &target_size);
		if (cnt == 0 || cnt >= PATCH_MAX || (ctx_field_size && !target_size)) {
			verbose(env, "bpf verifier is misconfigured\n");
			return -EINVAL;
		}

		if (is_narrower_load && size < target_size) {
			// Byte 0 is the most significant one in this layout. A one-byte load at offset 5 of a
			// four-byte field at 4 reads the field from 4, and shift is (4 - (1 + 1)) * 8 = 16.
			// The mask 0xff then leaves only that byte.
			u8 shift = (u8)((size_default - (off % size_default + size)) * 8);
			if (shift && cnt + 1 >= PATCH_MAX) {
				verbose(env, "bpf verifier narrow ctx load misconfigured\n");
				return -EINVAL;
			}
			if (ctx_field_size <= 4) {
				if (shift)
					insn_buf[cnt++] = alu32_imm(BPF_RSH, insn->dst_reg(), shift);
				insn_buf[cnt++] = alu32_imm(BPF_AND, insn->dst_reg(), (s32)((1ULL << size * 8) - 1));
			} else {
				if (shift)
					insn_buf[cnt++] = alu64_imm(BPF_RSH, insn->dst_reg(), shift);
				insn_buf[cnt++] = alu32_imm(BPF_AND, insn->dst_reg(), (s32)((1ULL << size * 8) - 1));
			}
		}
		// Sign extension comes last, because the mask before it clears the upper bits. The off
		// field carries the width in bits, 16 for a two-byte load.
		if (sext)
			insn_buf[cnt++] = mk(BPF_ALU64 | BPF_MOV | BPF_X, insn->dst_reg(), insn->dst_reg(), (s16)(size * 8), 0);

		new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
		if (!new_prog)
			return -ENOMEM;
		delta += (int)cnt - 1;
	}
	return 0;
}

static struct bpf_map *aux_map_ptr(const struct bpf_insn_aux_data *aux)
{
	return (struct bpf_map *)(aux->map_ptr_state & ~MAP_PTR_UNPRIV);
}
static bool aux_map_ptr_poisoned(const struct bpf_insn_aux_data *aux)
{
	return (aux->map_ptr_state & ~MAP_PTR_UNPRIV) == MAP_PTR_POISON;
}
static bool aux_map_ptr_unpriv(const struct bpf_insn_aux_data *aux) { return aux->map_ptr_state & MAP_PTR_UNPRIV; }

// Expands what the run-time form does not accept as it stands and resolves helper calls. Each
// branch that patches ends with env->prog, prog and insn renewed. Calls that need extra arguments
// are patched first and then join the others at patch_call_imm.
int do_misc_fixups(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_insn insn_buf[PATCH_MAX];
	struct bpf_insn *insn = prog->insns;
	const int insn_cnt = (int)prog->insn_count;
	const struct bpf_func_proto *fn;
	struct bpf_prog *new_prog;
	int i, delta = 0;
	u32 cnt;

	for (i = 0; i < insn_cnt; i++, insn++) {
		/* x / 0 = 0 and x % 0 = x: the divisor is tested first. */
		if (insn->code == (BPF_ALU64 | BPF_MOD | BPF_X) || insn->code == (BPF_ALU64 | BPF_DIV | BPF_X) ||
		    insn->code == (BPF_ALU | BPF_MOD | BPF_X) || insn->code == (BPF_ALU | BPF_DIV | BPF_X)) {
			bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
			bool isdiv = BPF_OP(insn->code) == BPF_DIV;
			// A 32-bit division uses only the lower half of the divisor, so the test must be
			// 32-bit too: a register holding 1 << 32 is nonzero as a whole but divides by zero.
			u8 jcls = is64 ? BPF_JMP : BPF_JMP32;
			if (isdiv) {
				// A nonzero divisor jumps over two instructions to the division. Zero falls into
				// the XOR, which clears the result, and then skips the division.
				struct bpf_insn p[] = {
					mk(jcls | BPF_JNE | BPF_K, insn->src_reg(), 0, 2, 0),
					alu32_reg(BPF_XOR, insn->dst_reg(), insn->dst_reg()),
					ja(1),
					*insn,
				};
				memcpy(insn_buf, p, sizeof(p));
				cnt = 4;
			} else if (is64) {
				struct bpf_insn p[] = {
					mk(jcls | BPF_JEQ | BPF_K, insn->src_reg(), 0, 1, 0),
					*insn,
				};
				memcpy(insn_buf, p, sizeof(p));
				cnt = 2;
			} else {
				// With a zero divisor the dividend stays, but a 32-bit operation must also clear
				// the upper half of its register. The move of dst to itself does that, and the
				// jump before it skips the move after a real modulo.
				struct bpf_insn p[] = {
					mk(jcls | BPF_JEQ | BPF_K, insn->src_reg(), 0, 2, 0),
					*insn,
					ja(1),
					alu32_reg(BPF_MOV, insn->dst_reg(), insn->dst_reg()),
				};
				memcpy(insn_buf, p, sizeof(p));
				cnt = 4;
			}
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			env->prog = prog = new_prog;
			// insn now points at the last instruction of the patch, so the loop's own step goes on
			// to the next original instruction and does not expand the copied one again.
			insn = new_prog->insns + i + delta;
			continue;
		}

		if (BPF_CLASS(insn->code) == BPF_LD && (BPF_MODE(insn->code) == BPF_ABS || BPF_MODE(insn->code) == BPF_IND)) {
			// The program type supplies the replacement for these packet loads. A type without a
			// generator gets cnt 0 and is refused.
			cnt = env->ops && env->ops->gen_ld_abs ? (u32)env->ops->gen_ld_abs(insn, insn_buf) : 0;
			if (cnt == 0 || cnt >= PATCH_MAX) {
				verbose(env, "bpf verifier is misconfigured\n");
				return -EINVAL;
			}
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			env->prog = prog = new_prog;
			insn = new_prog->insns + i + delta;
			continue;
		}

		/* Speculation masks of pointer arithmetic, from the limits the walk recorded. */
		if (insn->code == (BPF_ALU64 | BPF_ADD | BPF_X) || insn->code == (BPF_ALU64 | BPF_SUB | BPF_X)) {
			const u8 code_add = BPF_ALU64 | BPF_ADD | BPF_X;
			const u8 code_sub = BPF_ALU64 | BPF_SUB | BPF_X;
			struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
			struct bpf_insn *patch = insn_buf;
			if (!aux->alu_state || aux->alu_state == BPF_ALU_NON_POINTER)
				continue;
			bool isneg = aux->alu_state & BPF_ALU_NEG_VALUE;
			bool issrc = (aux->alu_state & BPF_ALU_SANITIZE) == BPF_ALU_SANITIZE_SRC;
			bool isimm = aux->alu_state & BPF_ALU_IMMEDIATE;
			u8 off_reg = issrc ? insn->src_reg() : insn->dst_reg();
			// With an immediate offset the recorded limit is itself the amount to apply, so it
			// goes into AX and no mask is computed.
			if (isimm) {
				*patch++ = alu32_imm(BPF_MOV, BPF_REG_AX, (s32)aux->alu_limit);
			} else {
				// Leaves off_reg in AX if it lies within the limit, else 0. With limit 7 and
				// offset 3: 7-3=4, 4|3=7, negated it is negative, and the shift by 63 gives all
				// ones, so the AND keeps 3. With offset 9, 7-9 is negative, the OR stays negative,
				// its negation is positive, and the mask is 0.
				if (isneg)
					*patch++ = alu64_imm(BPF_MUL, off_reg, -1);
				*patch++ = alu32_imm(BPF_MOV, BPF_REG_AX, (s32)aux->alu_limit);
				*patch++ = alu64_reg(BPF_SUB, BPF_REG_AX, off_reg);
				*patch++ = alu64_reg(BPF_OR, BPF_REG_AX, off_reg);
				*patch++ = alu64_imm(BPF_NEG, BPF_REG_AX, 0);
				*patch++ = alu64_imm(BPF_ARSH, BPF_REG_AX, 63);
				*patch++ = alu64_reg(BPF_AND, BPF_REG_AX, off_reg);
			}
			// Here dst held the offset and src the pointer. The offset is already in AX, so dst
			// takes the pointer and the operation is done on it.
			if (!issrc)
				*patch++ = alu64_reg(BPF_MOV, insn->dst_reg(), insn->src_reg());
			insn->set_src_reg(BPF_REG_AX);
			// A negative offset was made positive for the mask, so the operation turns round:
			// adding -3 becomes subtracting 3.
			if (isneg)
				insn->code = insn->code == code_add ? code_sub : code_add;
			*patch++ = *insn;
			// The program may read its offset register again, so the sign is put back. That is not
			// needed when dst was the offset, as the result has overwritten it.
			if (issrc && isneg && !isimm)
				*patch++ = alu64_imm(BPF_MUL, off_reg, -1);
			cnt = (u32)(patch - insn_buf);
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			env->prog = prog = new_prog;
			insn = new_prog->insns + i + delta;
			continue;
		}

		if (insn->code != (BPF_JMP | BPF_CALL))
			continue;
		// Calls between subprograms keep their relative target here and are left to
		// fixup_call_args.
		if (insn->src_reg() == BPF_PSEUDO_CALL)
			continue;
		if (insn->src_reg() == BPF_PSEUDO_KFUNC_CALL) {
			/* Kernel functions are refused at load: none gets here with a descriptor. */
			if (!insn->imm) {
				verbose(env, "invalid kernel function call not eliminated in verifier pass\n");
				return -EINVAL;
			}
			verbose(env, "verifier internal error: kernel function descriptor not found for func_id %u\n",
				(u32)insn->imm);
			return -EFAULT;
		}

		if (insn->imm == FUNC_GET_ROUTE_REALM)
			prog->aux->dst_needed = true;
		if (insn->imm == FUNC_GET_PRANDOM_U32)
			bpf_user_rnd_init_once();
		if (insn->imm == FUNC_OVERRIDE_RETURN)
			prog->flags |= bpf_prog::return_override;

		if (insn->imm == FUNC_TAIL_CALL) {
			// The program that will be entered is not known here, so the flags and the packet
			// offset take the widest assumption.
			prog->flags |= bpf_prog::cb_access;
			prog->aux->cb_access = true;
			/* This JIT runs no tail calls from subprograms: the program's frame is the whole stack. */
			if (!bpf_jit_supports_subprog_tailcalls() || !(prog->flags & bpf_prog::jit_requested))
				prog->aux->stack_depth = MAX_BPF_STACK;
			prog->aux->max_pkt_offset = 0xffff;
			insn->imm = 0;
			// A tail call has its own opcode and no helper address, so both ways out of this
			// branch skip patch_call_imm.
			insn->code = BPF_JMP | BPF_TAIL_CALL;

			struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
			if (!aux_map_ptr_unpriv(aux))
				continue;
			if (aux_map_ptr_poisoned(aux)) {
				verbose(env, "tail_call abusing map_ptr\n");
				return -EINVAL;
			}
			struct bpf_map *map_ptr = aux_map_ptr(aux);
			struct bpf_array *array = container_of(map_ptr, struct bpf_array, map);
			// R3 is the index into the program array. An index at or past max_entries jumps over
			// two instructions, past the call, so the program simply goes on. The AND bounds the
			// index even when the processor runs ahead of the comparison.
			insn_buf[0] = mk(BPF_JMP | BPF_JGE | BPF_K, BPF_REG_3, 0, 2, (s32)map_ptr->max_entries);
			insn_buf[1] = alu32_imm(BPF_AND, BPF_REG_3, (s32)array->index_mask);
			insn_buf[2] = *insn;
			cnt = 3;
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			env->prog = prog = new_prog;
			insn = new_prog->insns + i + delta;
			continue;
		}

		if (insn->imm == FUNC_TIMER_SET_CALLBACK) {
			u64 addr = (u64)(unsigned long)prog->aux;
			// The helper receives the program's aux as a third argument that the program itself
			// did not pass. A 64-bit immediate load takes two slots, the lower half of the address
			// in the first and the upper half in the second.
			insn_buf[0] = mk(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_3, 0, 0, (s32)(u32)addr);
			insn_buf[1] = mk(0, 0, 0, 0, (s32)(u32)(addr >> 32));
			insn_buf[2] = *insn;
			cnt = 3;
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			env->prog = prog = new_prog;
			insn = new_prog->insns + i + delta;
			goto patch_call_imm;
		}

		if (insn->imm == FUNC_SK_STORAGE_GET || insn->imm == FUNC_INODE_STORAGE_GET ||
		    insn->imm == FUNC_TASK_STORAGE_GET || insn->imm == FUNC_CGRP_STORAGE_GET) {
			// R5 carries the allocation flags to the helper. Allocation may sleep only if the
			// program may sleep and the walk did not mark this very call as atomic.
			bool atomic = !prog->aux->sleepable || env->insn_aux_data[i + delta].storage_get_func_atomic;
			insn_buf[0] = mk(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_5, 0, 0,
					 atomic ? GFP_ATOMIC_VALUE : GFP_KERNEL_VALUE);
			insn_buf[1] = *insn;
			cnt = 2;
			new_prog = bpf_patch_insn_data(env, (u32)(i + delta), insn_buf, cnt);
			if (!new_prog)
				return -ENOMEM;
			delta += (int)cnt - 1;
			env->prog = prog = new_prog;
			insn = new_prog->insns + i + delta;
			goto patch_call_imm;
		}

patch_call_imm:
		fn = env->ops && env->ops->get_func_proto ? env->ops->get_func_proto(insn->imm, env->prog) : nullptr;
		if (!fn || !fn->func) {
			verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(insn->imm), (int)insn->imm);
			return -EFAULT;
		}
		// The call is stored as a distance from __bpf_call_base, which fits the 32-bit field where
		// a full address might not. From here on the helper's number can no longer be read from
		// the instruction.
		insn->imm = (s32)((unsigned long)fn->func - (unsigned long)__bpf_call_base);
	}
	return 0;
}

// Appends to a 32-bit definition either a move that clears the upper half or, under the load flag,
// instructions that fill it with random bits. The first is for results whose upper half the
// program relies on, marked by zext_dst. The second is for the rest, so that a wrong mark shows up
// as a wrong result.
int opt_subreg_zext_lo32_rnd_hi32(struct bpf_verifier_env *env, const union bpf_attr *attr)
{
	struct bpf_insn_aux_data *aux = env->insn_aux_data;
	int i, patch_len, delta = 0, len = (int)env->prog->insn_count;
	struct bpf_insn *insns = env->prog->insns;
	bool rnd_hi32 = (u32)attr->prog_flags & PROG_FLAG_RND_HI32;
	struct bpf_insn zext_patch[2] = {{}, mk(BPF_ALU | BPF_MOV | BPF_X, 0, 0, 0, 1)};
	struct bpf_insn rnd_hi32_patch[4] = {{}, mk(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_AX, 0, 0, 0),
					     alu64_imm(BPF_LSH, BPF_REG_AX, 32), alu64_reg(BPF_OR, 0, BPF_REG_AX)};
	struct bpf_prog *new_prog;

	for (i = 0; i < len; i++) {
		int adj_idx = i + delta;
		struct bpf_insn insn = insns[adj_idx];
		int load_reg = insn_def_regno(&insn);
		struct bpf_insn *patch;

		if (!aux[adj_idx].zext_dst) {
			if (!rnd_hi32)
				continue;
			if (load_reg == -1)
				continue;
			/* A 64-bit definition has no upper half to scramble. */
			if (!insn_has_def32(env, &insn)) {
				// The second slot of a 64-bit immediate load is data and not an instruction, so it
				// is stepped over.
				if (is_ldimm64(&insn))
					i++;
				continue;
			}
			if (BPF_CLASS(insn.code) == BPF_LDX && aux[adj_idx].ptr_type == PTR_TO_CTX)
				continue;
			rnd_hi32_patch[0] = insn;
			// The random value goes into AX, is shifted to the upper half and is ORed into the
			// register, so the lower 32 bits keep their value.
			rnd_hi32_patch[1].imm = (s32)get_random_u32();
			rnd_hi32_patch[3].set_dst_reg((u8)load_reg);
			patch = rnd_hi32_patch;
			patch_len = 4;
			goto apply_patch_buffer;
		}
		// If the JIT extends 32-bit results itself nothing is added, except after
		// compare-and-exchange, whose result in R0 gets an explicit extension in either case.
		if (!bpf_jit_wants_zext() &&
		    !(BPF_CLASS(insn.code) == BPF_STX && BPF_MODE(insn.code) == BPF_ATOMIC && insn.imm == BPF_CMPXCHG))
			continue;
		/* A kernel function's caller extends its result itself. */
		if (insn.code == (BPF_JMP | BPF_CALL) && insn.src_reg() == BPF_PSEUDO_KFUNC_CALL)
			continue;
		if (WARN_ON(load_reg == -1)) {
			verbose(env, "verifier bug. zext_dst is set, but no reg is defined\n");
			return -EFAULT;
		}
		zext_patch[0] = insn;
		zext_patch[1].set_dst_reg((u8)load_reg);
		zext_patch[1].set_src_reg((u8)load_reg);
		patch = zext_patch;
		patch_len = 2;
apply_patch_buffer:
		new_prog = bpf_patch_insn_data(env, (u32)adj_idx, patch, (u32)patch_len);
		if (!new_prog)
			return -ENOMEM;
		env->prog = new_prog;
		insns = new_prog->insns;
		// The patch freed the old side array, so both cached pointers are taken anew before the
		// next turn.
		aux = env->insn_aux_data;
		delta += patch_len - 1;
	}
	return 0;
}

/* A loop helper call as an inline loop whose three saved registers live at stack_base. */
static struct bpf_prog *inline_bpf_loop(struct bpf_verifier_env *env, int position, s32 stack_base,
					u32 callback_subprogno, u32 *cnt)
{
	// R6, R7 and R8 keep their values across calls, so they hold the limit, the counter and the
	// callback's context. The caller's own values wait in these three slots and are loaded back at
	// the end.
	s32 r6_offset = stack_base + 0 * 8;
	s32 r7_offset = stack_base + 1 * 8;
	s32 r8_offset = stack_base + 2 * 8;
	// Jump distances are counted by hand over the 19 entries. Entry 2 skips 16 to leave the patch,
	// entry 9 is the loop head and skips 5 to entry 15 once the counter reaches the limit, and
	// entry 14 goes back 6 to entry 9 while the callback returns 0. R0 ends as the number of turns
	// done. Adding or removing an entry means recounting these and the index of the call below.
	struct bpf_insn insn_buf[] = {
		mk(BPF_JMP | BPF_JLE | BPF_K, BPF_REG_1, 0, 2, BPF_LOOP_LIMIT),
		alu32_imm(BPF_MOV, BPF_REG_0, -E2BIG),
		ja(16),
		stx(BPF_DW, BPF_REG_10, BPF_REG_6, (s16)r6_offset),
		stx(BPF_DW, BPF_REG_10, BPF_REG_7, (s16)r7_offset),
		stx(BPF_DW, BPF_REG_10, BPF_REG_8, (s16)r8_offset),
		alu64_reg(BPF_MOV, BPF_REG_6, BPF_REG_1),
		alu32_imm(BPF_MOV, BPF_REG_7, 0),
		alu64_reg(BPF_MOV, BPF_REG_8, BPF_REG_3),
		mk(BPF_JMP | BPF_JGE | BPF_X, BPF_REG_7, BPF_REG_6, 5, 0),
		alu64_reg(BPF_MOV, BPF_REG_1, BPF_REG_7),
		alu64_reg(BPF_MOV, BPF_REG_2, BPF_REG_8),
		mk(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 0),
		alu64_imm(BPF_ADD, BPF_REG_7, 1),
		mk(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, -6, 0),
		alu64_reg(BPF_MOV, BPF_REG_0, BPF_REG_7),
		ldx(BPF_DW, BPF_REG_6, BPF_REG_10, (s16)r6_offset),
		ldx(BPF_DW, BPF_REG_7, BPF_REG_10, (s16)r7_offset),
		ldx(BPF_DW, BPF_REG_8, BPF_REG_10, (s16)r8_offset),
	};
	*cnt = sizeof(insn_buf) / sizeof(insn_buf[0]);
	struct bpf_prog *new_prog = bpf_patch_insn_data(env, (u32)position, insn_buf, *cnt);
	if (!new_prog)
		return nullptr;
	int call_insn_offset = position + 12;
	// Read only after the patch, since that may have moved the callback's start. The call's target
	// is relative to the instruction after it.
	int callback_start = (int)env->subprog_info[callback_subprogno].start;
	new_prog->insns[call_insn_offset].imm = callback_start - call_insn_offset - 1;
	return new_prog;
}

// Has to run while loop calls still carry their helper number, and before do_misc_fixups, since
// the main program's stack depth written at the end would replace the one set there for tail
// calls.
int optimize_bpf_loop(struct bpf_verifier_env *env)
{
	struct bpf_subprog_info *subprogs = env->subprog_info;
	int i, cur_subprog = 0, cnt, delta = 0;
	struct bpf_insn *insn = env->prog->insns;
	int insn_cnt = (int)env->prog->insn_count;
	u16 stack_depth = subprogs[cur_subprog].stack_depth;
	u16 stack_depth_roundup = (u16)(((stack_depth + 7) & ~7) - stack_depth);
	u16 stack_depth_extra = 0;

	for (i = 0; i < insn_cnt; i++, insn++) {
		struct bpf_insn_aux_data *aux = &env->insn_aux_data[i + delta];
		if (insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == 0 && insn->imm == FUNC_LOOP &&
		    aux->loop_inline_state.fit_for_inline) {
			// A depth of 20 rounds up by 4, so the extra is 28 and stack_base is -48. The saved
			// registers then take -48 to -25, aligned and below all that the subprogram uses.
			stack_depth_extra = (u16)(3 * 8 + stack_depth_roundup);
			u32 c;
			struct bpf_prog *new_prog = inline_bpf_loop(env, i + delta, -(stack_depth + stack_depth_extra),
								    aux->loop_inline_state.callback_subprogno, &c);
			if (!new_prog)
				return -ENOMEM;
			cnt = (int)c;
			delta += cnt - 1;
			env->prog = new_prog;
			insn = new_prog->insns + i + delta;
		}
		// True at the last instruction of a subprogram. The extra depth is added once here however
		// many loops were inlined, because they all use the same three slots.
		if (subprogs[cur_subprog + 1].start == (u32)(i + delta + 1)) {
			subprogs[cur_subprog].stack_depth += stack_depth_extra;
			cur_subprog++;
			stack_depth = subprogs[cur_subprog].stack_depth;
			stack_depth_roundup = (u16)(((stack_depth + 7) & ~7) - stack_depth);
			stack_depth_extra = 0;
		}
	}
	env->prog->aux->stack_depth = env->subprog_info[0].stack_depth;
	return 0;
}

#ifdef ZELVO_HOST_BUILD
struct bpf_prog *(*bpf_verifier_test_jit)(struct bpf_prog *prog);
#endif

static struct bpf_prog *jit_compile_func(struct bpf_prog *fp)
{
#ifdef ZELVO_HOST_BUILD
	if (bpf_verifier_test_jit)
		return bpf_verifier_test_jit(fp);
#endif
	return bpf_int_jit_compile(fp);
}

static bool bpf_pseudo_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg() == BPF_PSEUDO_CALL;
}

static bool bpf_pseudo_func(const struct bpf_insn *insn)
{
	return is_ldimm64(insn) && insn->src_reg() == BPF_PSEUDO_FUNC;
}

/* Loads that may fault and need an exception-table entry. */
static u32 count_probe_loads(const struct bpf_prog *fp)
{
	u32 n = 0;
	for (u32 i = 0; i < fp->insn_count; i++) {
		const struct bpf_insn *insn = &fp->insns[i];
		if (BPF_CLASS(insn->code) == BPF_LDX &&
		    (BPF_MODE(insn->code) == BPF_PROBE_MEM || BPF_MODE(insn->code) == BPF_PROBE_MEMSX))
			n++;
	}
	return n;
}

/*
 * One program object per function, each compiled by the JIT, calls and
 * callback addresses patched with the final entries, and each compiled
 * again with them known. Anything but a call without a target leaves
 * the program as it was, for the interpreter.
 */
static int jit_subprogs(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog, **func = nullptr;
	struct bpf_jit_poke_descriptor *pokes = (struct bpf_jit_poke_descriptor *)prog->aux->poke_tab;
	u32 cnt = env->subprog_cnt, subprog_end = 0;
	struct bpf_insn *insn;
	int err, subprog;

	if (cnt <= 1)
		return 0;

	for (u32 i = 0; i < prog->insn_count; i++) {
		insn = &prog->insns[i];
		if (!bpf_pseudo_func(insn) && !bpf_pseudo_call(insn))
			continue;
		// Targets count from the next instruction: a call at 5 with imm 4 goes to 10, where a
		// subprogram has to start. A miss returns -EFAULT, which fixup_call_args passes on instead
		// of falling back to the interpreter.
		subprog = find_subprog(env, (int)i + insn->imm + 1);
		if (subprog < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", (int)i + insn->imm + 1);
			return -EFAULT;
		}
		/* The target by number while the immediate waits for its address. */
		insn->off = (s16)subprog;
		// Keeps the original distance, needed for the dump after success and for the interpreter
		// after failure.
		env->insn_aux_data[i].call_imm = insn->imm;
		insn->imm = 1;
		if (bpf_pseudo_func(insn))
			insn[1].imm = 1;
	}

	err = bpf_prog_alloc_jited_linfo(prog);
	if (err)
		goto out_undo_insn;
	// Covers the failures up to the first compilation: too many functions, no table, no program
	// object or no tag.
	err = -ENOMEM;
	if (cnt > 0x3fffffff)
		goto out_undo_insn;
	func = (struct bpf_prog **)kcalloc(cnt, sizeof(prog), GFP_KERNEL);
	if (!func)
		goto out_undo_insn;

	for (u32 i = 0; i < cnt; i++) {
		u32 subprog_start = subprog_end;
		// The extra entry after the last subprogram holds the program's end, so i + 1 is valid for
		// the last one too.
		subprog_end = env->subprog_info[i + 1].start;
		u32 len = subprog_end - subprog_start;

		func[i] = bpf_prog_alloc_no_stats(bpf_prog_size(len), GFP_USER);
		if (!func[i])
			goto out_free;
		memcpy(func[i]->insns, &prog->insns[subprog_start], len * sizeof(struct bpf_insn));
		func[i]->type = prog->type;
		func[i]->insn_count = len;
		if (bpf_prog_calc_tag(func[i]))
			goto out_free;
		struct bpf_prog_aux *aux = func[i]->aux;
		aux->is_func = true;
		aux->func_idx = i;
		/* Shared with the main program, which alone frees them. */
		aux->btf = prog->aux->btf;
		aux->func_info = prog->aux->func_info;
		aux->func_info_cnt = prog->aux->func_info_cnt;
		aux->poke_tab = prog->aux->poke_tab;
		aux->size_poke_tab = prog->aux->size_poke_tab;
		// Descriptors within this function's range are pointed at its own aux. The range is in
		// whole-program positions, like insn_idx.
		for (u32 j = 0; j < prog->aux->size_poke_tab; j++)
			if (pokes[j].insn_idx < subprog_end && pokes[j].insn_idx >= subprog_start)
				pokes[j].aux = aux;
		aux->name[0] = 'F';
		aux->stack_depth = env->subprog_info[i].stack_depth;
		func[i]->flags |= bpf_prog::jit_requested;
		func[i]->flags |= prog->flags & bpf_prog::blinding_requested;
		aux->kfunc_tab = prog->aux->kfunc_tab;
		aux->kfunc_btf_tab = prog->aux->kfunc_btf_tab;
		aux->linfo = prog->aux->linfo;
		aux->nr_linfo = prog->aux->nr_linfo;
		aux->jited_linfo = prog->aux->jited_linfo;
		aux->linfo_idx = env->subprog_info[i].linfo_idx;
		aux->num_exentries = count_probe_loads(func[i]);
		aux->tail_call_reachable = env->subprog_info[i].tail_call_reachable;
		aux->changes_pkt_data = env->subprog_info[i].changes_pkt_data;
		func[i] = jit_compile_func(func[i]);
		if (!(func[i]->flags & bpf_prog::jited)) {
			err = -ENOTSUPP;
			goto out_free;
		}
		cond_resched();
	}

	/* Every entry is known now: calls and callback loads get their targets. */
	for (u32 i = 0; i < cnt; i++) {
		insn = func[i]->insns;
		for (u32 j = 0; j < func[i]->insn_count; j++, insn++) {
			if (bpf_pseudo_func(insn)) {
				// off still holds the target's number from the first loop, copied here along with
				// the instructions.
				unsigned long addr = (unsigned long)func[insn->off]->entry;
				insn[0].imm = (s32)(u32)addr;
				/* The upper half of the address as a 64-bit value holds it. */
				insn[1].imm = (s32)(u32)((u64)(s64)(long)addr >> 32);
				continue;
			}
			if (!bpf_pseudo_call(insn))
				continue;
			insn->imm = (s32)((unsigned long)func[insn->off]->entry - (unsigned long)__bpf_call_base);
		}
		func[i]->aux->func = func;
		func[i]->aux->func_cnt = cnt;
	}
	// The second pass must give the same object at the same entry, because the addresses just
	// written into the other functions point there. A JIT that moves its output cannot be used for
	// such calls.
	for (u32 i = 0; i < cnt; i++) {
		bpf_func_t old_bpf_func = func[i]->entry;
		struct bpf_prog *tmp = jit_compile_func(func[i]);
		if (tmp != func[i] || func[i]->entry != old_bpf_func) {
			verbose(env, "JIT doesn't support bpf-to-bpf calls\n");
			err = -ENOTSUPP;
			goto out_free;
		}
		cond_resched();
	}
	/* Compiled objects are read-only already; the main program's symbol is the loader's. */
	for (u32 i = 1; i < cnt; i++)
		bpf_prog_kallsyms_add(func[i]);

	/* The main program's instructions as verified, for dumps. */
	for (u32 i = 0; i < prog->insn_count; i++) {
		insn = &prog->insns[i];
		if (bpf_pseudo_func(insn)) {
			insn[0].imm = env->insn_aux_data[i].call_imm;
			insn[1].imm = insn->off;
			insn->off = 0;
			continue;
		}
		if (!bpf_pseudo_call(insn))
			continue;
		// For dumps a call shows its original distance in off and the number of its target in imm.
		insn->off = (s16)env->insn_aux_data[i].call_imm;
		insn->imm = find_subprog(env, (int)i + insn->off + 1);
	}

	prog->flags |= bpf_prog::jited;
	// The main program runs through the code of function 0, so it also takes over its length and
	// exception table.
	prog->entry = func[0]->entry;
	prog->jited_len = func[0]->jited_len;
	prog->aux->extable = func[0]->aux->extable;
	prog->aux->num_exentries = func[0]->aux->num_exentries;
	prog->aux->func = func;
	prog->aux->func_cnt = cnt;
	bpf_prog_jit_attempt_done(prog);
	return 0;

out_free:
	// The maps stop tracking the program before any compiled function is freed, as the descriptors
	// they know of refer to that code.
	for (u32 i = 0; i < prog->aux->size_poke_tab; i++) {
		struct bpf_map *map_ptr = pokes[i].tail_call.map;
		if (map_ptr->ops->map_poke_untrack)
			map_ptr->ops->map_poke_untrack(map_ptr, prog->aux);
	}
	for (u32 i = 0; i < cnt; i++) {
		if (!func[i])
			continue;
		// Detached first, because the table belongs to the main program, which is still in use
		// after this failure.
		func[i]->aux->poke_tab = nullptr;
		bpf_jit_free(func[i]);
	}
	kfree(func);
out_undo_insn:
	prog->flags &= (u16)~(bpf_prog::jit_requested | bpf_prog::blinding_requested);
	// Only calls get their distance back. A program with callback loads is refused by
	// fixup_call_args, so those need no repair.
	for (u32 i = 0; i < prog->insn_count; i++) {
		insn = &prog->insns[i];
		if (!bpf_pseudo_call(insn))
			continue;
		insn->off = 0;
		insn->imm = env->insn_aux_data[i].call_imm;
	}
	bpf_prog_jit_attempt_done(prog);
	return err;
}

int bpf_get_kfunc_addr(const struct bpf_prog *prog, s32 func_id, u16 btf_fd_idx, u8 **func_addr)
{
	const struct bpf_kfunc_desc_tab *tab = (const struct bpf_kfunc_desc_tab *)prog->aux->kfunc_tab;
	if (!tab)
		return -EFAULT;
	struct bpf_kfunc_desc key = {};
	key.imm = func_id;
	key.offset = btf_fd_idx;
	// The binary search needs descs sorted by the order of kfunc_desc_cmp_by_imm_off. Both imm and
	// offset have to match.
	auto *desc = (const struct bpf_kfunc_desc *)bsearch(&key, tab->descs, tab->nr_descs, sizeof(tab->descs[0]),
							   kfunc_desc_cmp_by_imm_off);
	if (!desc)
		return -EFAULT;
	*func_addr = (u8 *)desc->addr;
	return 0;
}

void bpf_free_kfunc_btf_tab(struct bpf_kfunc_btf_tab *tab)
{
	if (!tab)
		return;
	// Each descriptor holds a reference to its module and to its BTF, and both are dropped before
	// the table goes.
	while (tab->nr_descs--) {
		module_put(tab->descs[tab->nr_descs].module);
		btf_put(tab->descs[tab->nr_descs].btf);
	}
	kfree(tab);
}

bool bpf_prog_has_kfunc_call(const struct bpf_prog *prog) { return prog->aux->kfunc_tab != nullptr; }

// Zero from jit_subprogs ends the work, and -EFAULT is final because the program itself is
// inconsistent. Other errors fall through to the interpreter, which cannot run kernel function
// calls, callbacks, or tail calls mixed with subprograms, so programs with these are refused.
int fixup_call_args(struct bpf_verifier_env *env)
{
	struct bpf_prog *prog = env->prog;
	struct bpf_insn *insn = prog->insns;
	bool has_kfunc_call = bpf_prog_has_kfunc_call(prog);
	int i, depth, err = 0;

	if ((prog->flags & bpf_prog::jit_requested) && !prog->aux->offload_requested) {
		err = jit_subprogs(env);
		if (err == 0)
			return 0;
		if (err == -EFAULT)
			return err;
	}
	if (has_kfunc_call) {
		verbose(env, "calling kernel functions are not allowed in non-JITed programs\n");
		return -EINVAL;
	}
	if (env->subprog_cnt > 1 && env->prog->aux->tail_call_reachable) {
		verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
		return -EINVAL;
	}
	for (i = 0; i < (int)prog->insn_count; i++, insn++) {
		if (is_ldimm64(insn) && insn->src_reg() == BPF_PSEUDO_FUNC) {
			verbose(env, "callbacks are not allowed in non-JITed programs\n");
			return -EINVAL;
		}
		if (insn->code != (BPF_JMP | BPF_CALL) || insn->src_reg() != BPF_PSEUDO_CALL)
			continue;
		depth = find_subprog(env, i + insn->imm + 1);
		if (depth < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", i + insn->imm + 1);
			return -EFAULT;
		}
		// The interpreter has to know how much stack the callee needs, so the call is rewritten
		// with that depth.
		bpf_patch_call_args(insn, env->subprog_info[depth].stack_depth);
	}
	return 0;
}
