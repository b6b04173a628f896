// What a verified program runs with: compiled e500 code when the JIT is
// asked for and succeeds, an interpreter variant sized to its stack
// otherwise. Also what the JIT needs around it: constant blinding, image
// memory under a global limit, packs of small executable blocks, line
// tables, tail-call poke descriptors and the owner record that keeps the
// programs of one program-carrying map alike.
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/moduleloader.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/bug.h>
#include <arch/pgtable.h>
#include <arch/cacheflush.h>

// Decides how a verified program runs and supplies the memory and records its compiled form needs.
// bpf_prog_select_runtime installs an interpreter, lets the JIT replace it, makes interpreted
// programs read-only and finally checks the program against the program-carrying maps it uses;
// that check must follow compilation, because a map's owner record notes whether its programs are
// compiled. Blinding rewrites a clone that shares the original's auxiliary record, so one of the
// two must later be released. Image memory is charged to one global counter that privileged
// callers may overrun, and the program packs share a list under pack_mutex.
static bool bpf_capable_caller(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// ---- Selection ----

static unsigned int bpf_interp_index(u32 stack_depth)
{
	u32 depth = stack_depth ? stack_depth : 1;
	// Each variant covers 32 more bytes of stack: depths 1 to 32 give index 0, 33 gives 1 and 512
	// gives 15. Depth 0 is raised to 1 first, as it would otherwise yield -1.
	return round_up(depth, 32U) / 32 - 1;
}

// An interpreted program's block becomes read-only; its pages get their
// permissions back when the block is freed.
static int bpf_prog_lock_ro(struct bpf_prog *fp)
{
	struct vm_struct *vm = vmap_find_area(fp);

	if (vm)
		vm->area_flags |= VMAP_F_FLUSH_RESET_PERMS;
	return change_memory_attr((unsigned long)fp, fp->page_count, MEMORY_ATTR_RO);
}

// Looks only at map types that carry programs. A map that has no owner record yet takes this
// program as its model, so the check can also write to the map.
static int bpf_check_tail_call(const struct bpf_prog *fp)
{
	struct bpf_prog_aux *aux = fp->aux;
	int ret = 0;

	mutex_lock(&aux->used_maps_mutex);
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		struct bpf_map *map = aux->used_maps[i];
		if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY && map->map_type != BPF_MAP_TYPE_DEVMAP &&
		    map->map_type != BPF_MAP_TYPE_CPUMAP)
			continue;
		if (!__bpf_prog_map_compatible(map, fp)) {
			ret = -EINVAL;
			break;
		}
	}
	mutex_unlock(&aux->used_maps_mutex);
	return ret;
}

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err)
{
	// Kernel-function calls can only run compiled.
	bool jit_needed = (fp->flags & bpf_prog::jit_requested) || bpf_prog_has_kfunc_call(fp);

	// A program that already has an entry skips selection and compilation, but still goes through
	// the locking and the map check below.
	if (fp->entry)
		goto finalize;
	// Set before the JIT runs, so that a program it leaves alone still has an entry.
	fp->entry = bpf_interpreters[bpf_interp_index(fp->aux->stack_depth)];
	if (fp->aux->offload_requested) {
		*err = bpf_prog_offload_compile(fp);
		if (*err)
			return fp;
	} else {
		*err = bpf_prog_alloc_jited_linfo(fp);
		if (*err)
			return fp;
		// The JIT may hand back a different program, so from here on only the returned pointer
		// counts, for the callers as well.
		fp = bpf_int_jit_compile(fp);
		bpf_prog_jit_attempt_done(fp);
		// When compiled code was requested or is needed, a failed compilation refuses the program,
		// although its entry still names an interpreter.
		if (!(fp->flags & bpf_prog::jited) && jit_needed) {
			*err = -ENOTSUPP;
			return fp;
		}
	}
finalize:
	if (!(fp->flags & bpf_prog::jited)) {
		*err = bpf_prog_lock_ro(fp);
		if (*err)
			return fp;
	}
	*err = bpf_check_tail_call(fp);
	return fp;
}

// ---- Program-carrying maps ----

static u64 bpf_storage_cookie(const struct bpf_prog *fp, int i)
{
	// Cookie 0 stands for no storage, and the compatibility check depends on that meaning.
	struct bpf_map *map = fp->aux->cgroup_storage[i];
	return map ? map->cookie : 0;
}

bool __bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp)
{
	u32 prog_type = fp->type;
	bool ret;

	// An extension stands in for its target.
	if (prog_type == BPF_PROG_TYPE_EXT && fp->aux->saved_dst_prog_type)
		prog_type = fp->aux->saved_dst_prog_type;
	if (fp->flags & bpf_prog::return_override)
		return false;

	spin_lock(&map->owner_lock);
	struct bpf_map_owner *owner = map->owner;
	if (!owner) {
		// The allocation happens under a spinlock and must not sleep, hence GFP_ATOMIC. If it
		// fails the program is refused and the map stays without an owner.
		owner = (struct bpf_map_owner *)kzalloc(sizeof(*owner), GFP_ATOMIC);
		if (!owner) {
			ret = false;
			goto out;
		}
		// The first program sets the pattern that every later one is compared with.
		owner->type = prog_type;
		owner->jited = !!(fp->flags & bpf_prog::jited);
		owner->xdp_has_frags = fp->aux->xdp_has_frags;
		owner->attach_func_proto = fp->aux->attach_func_proto;
		for (int i = 0; i < 2; i++)
			owner->storage_cookie[i] = bpf_storage_cookie(fp, i);
		map->owner = owner;
		ret = true;
		goto out;
	}
	// The compiled state must match because a tail call jumps from one program straight into the
	// next: compiled code cannot enter an interpreted program, nor the reverse.
	ret = owner->type == prog_type && owner->jited == !!(fp->flags & bpf_prog::jited) &&
	      owner->xdp_has_frags == fp->aux->xdp_has_frags;
	for (int i = 0; ret && i < 2; i++) {
		u64 cookie = bpf_storage_cookie(fp, i);
		// A program without storage passes whatever the owner recorded. One with storage needs the
		// same cookie, so an owner recorded with 0 turns it away.
		if (cookie && cookie != owner->storage_cookie[i])
			ret = false;
	}
	// Programs attached to kernel functions must also share the prototype.
	if (ret && prog_type >= BPF_PROG_TYPE_TRACING && prog_type <= BPF_PROG_TYPE_LSM &&
	    owner->attach_func_proto != fp->aux->attach_func_proto)
		ret = false;
out:
	spin_unlock(&map->owner_lock);
	return ret;
}

bool bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp)
{
	// A device-bound program runs only where its device is.
	if (fp->aux->dev_bound)
		return false;
	return __bpf_prog_map_compatible(map, fp);
}

// ---- Constant blinding ----

static struct bpf_prog *bpf_prog_clone_create(struct bpf_prog *fp_other)
{
	struct bpf_prog *fp = (struct bpf_prog *)__vmalloc(fp_other->page_count * PAGE_SIZE, GFP_USER | __GFP_ZERO);

	if (fp) {
		// The auxiliary record, statistics and recursion counters stay shared.
		memcpy(fp, fp_other, fp_other->page_count * PAGE_SIZE);
		// The shared auxiliary record now names the clone. If the original is kept in the end,
		// bpf_jit_prog_release_other has to point it back.
		fp->aux->prog = fp;
	}
	return fp;
}

static void bpf_prog_clone_free(struct bpf_prog *fp)
{
	// These three still belong to the surviving program. Clearing them first makes the free
	// release only this copy's own pages.
	fp->aux = nullptr;
	fp->stats = nullptr;
	fp->recursion = nullptr;
	__bpf_prog_free(fp);
}

// The first argument is the program that survives, the second the copy to drop. Swapping them
// would free the program still in use.
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other)
{
	fp->aux->prog = fp;
	bpf_prog_clone_free(fp_other);
}

static constexpr struct bpf_insn blind_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	// The destination goes into the high four bits: destination 1 with source 2 gives 0x12.
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}

// One rewritten instruction into to[]: how many were written, 0 for none.
static int bpf_jit_blind_insn(const struct bpf_insn *from, const struct bpf_insn *ld_first, struct bpf_insn *to,
			      bool emit_zext)
{
	struct bpf_insn *start = to;
	// A new random number for each instruction keeps the loader's constant out of the image. With
	// constant 5 and random 10, AX is loaded with 15, and the XOR with 10 restores 5 just before
	// use.
	u32 imm_rnd = get_random_u32();
	s32 rnd = (s32)imm_rnd;
	s32 imm = (s32)from->imm;
	s16 off = (s16)from->off;
	u8 dst = from->dst_reg();
	const u8 AX = BPF_REG_AX;

	// A zero move loses nothing to an attacker: a self-XOR says the same.
	if ((from->code == (BPF_ALU | BPF_MOV | BPF_K) || from->code == (BPF_ALU64 | BPF_MOV | BPF_K)) && imm == 0) {
		*to++ = blind_insn(BPF_ALU64 | BPF_XOR | BPF_X, dst, dst, 0, 0);
		return (int)(to - start);
	}
	// Codes without a case carry no constant that is blinded here. They write nothing, and the 0
	// returned tells the caller to leave them alone.
	switch (from->code) {
	// The 32-bit forms rebuild the constant with 32-bit operations. The offset is passed on
	// because division and modulo use it to select their signed forms.
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MOV | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
		*to++ = blind_insn(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ imm);
		*to++ = blind_insn(BPF_ALU | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		*to++ = blind_insn((u8)(BPF_ALU | BPF_OP(from->code) | BPF_X), dst, AX, off, 0);
		break;
	// Both the load and the XOR sign-extend their 32-bit values, so AX ends up as the
	// sign-extended constant, just as the immediate form would use it.
	case BPF_ALU64 | BPF_ADD | BPF_K:
	case BPF_ALU64 | BPF_SUB | BPF_K:
	case BPF_ALU64 | BPF_AND | BPF_K:
	case BPF_ALU64 | BPF_OR | BPF_K:
	case BPF_ALU64 | BPF_XOR | BPF_K:
	case BPF_ALU64 | BPF_MUL | BPF_K:
	case BPF_ALU64 | BPF_MOV | BPF_K:
	case BPF_ALU64 | BPF_DIV | BPF_K:
	case BPF_ALU64 | BPF_MOD | BPF_K:
		*to++ = blind_insn(BPF_ALU64 | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ imm);
		*to++ = blind_insn(BPF_ALU64 | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		*to++ = blind_insn((u8)(BPF_ALU64 | BPF_OP(from->code) | BPF_X), dst, AX, off, 0);
		break;
	// The jump is the last of three instructions. Offset -5 becomes -7, while +5 stays, because
	// the distance from the jump to what follows it has not changed.
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JNE | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JLT | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JLE | BPF_K:
	case BPF_JMP | BPF_JSGT | BPF_K:
	case BPF_JMP | BPF_JSLT | BPF_K:
	case BPF_JMP | BPF_JSGE | BPF_K:
	case BPF_JMP | BPF_JSLE | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_K:
		// The jump moves two instructions down: a backward target is two further away.
		*to++ = blind_insn(BPF_ALU64 | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ imm);
		*to++ = blind_insn(BPF_ALU64 | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		*to++ = blind_insn((u8)(BPF_JMP | BPF_OP(from->code) | BPF_X), dst, AX, (s16)(off < 0 ? off - 2 : off), 0);
		break;
	case BPF_JMP32 | BPF_JEQ | BPF_K:
	case BPF_JMP32 | BPF_JNE | BPF_K:
	case BPF_JMP32 | BPF_JGT | BPF_K:
	case BPF_JMP32 | BPF_JLT | BPF_K:
	case BPF_JMP32 | BPF_JGE | BPF_K:
	case BPF_JMP32 | BPF_JLE | BPF_K:
	case BPF_JMP32 | BPF_JSGT | BPF_K:
	case BPF_JMP32 | BPF_JSLT | BPF_K:
	case BPF_JMP32 | BPF_JSGE | BPF_K:
	case BPF_JMP32 | BPF_JSLE | BPF_K:
	case BPF_JMP32 | BPF_JSET | BPF_K:
		*to++ = blind_insn(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ imm);
		*to++ = blind_insn(BPF_ALU | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		*to++ = blind_insn((u8)(BPF_JMP32 | BPF_OP(from->code) | BPF_X), dst, AX, (s16)(off < 0 ? off - 2 : off), 0);
		break;
	// The shift by 32 drops the sign bits of the load. For 0x1122334455667788 this half leaves
	// 0x1122334400000000 in the destination, and the second half adds 0x55667788.
	case BPF_LD | BPF_IMM | BPF_DW:
		// First half: the high word, from the second instruction.
		*to++ = blind_insn(BPF_ALU64 | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ (s32)from[1].imm);
		*to++ = blind_insn(BPF_ALU64 | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		*to++ = blind_insn(BPF_ALU64 | BPF_LSH | BPF_K, AX, 0, 0, 32);
		*to++ = blind_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, AX, 0, 0);
		break;
	case 0:
		// Second half: the low word, into the first half's destination.
		*to++ = blind_insn(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ (s32)ld_first->imm);
		*to++ = blind_insn(BPF_ALU | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		// The OR is 64 bits wide, so stray upper bits in AX would spoil the high word already in
		// place. This move clears them where 32-bit operations do not do so by themselves.
		if (emit_zext)
			*to++ = blind_insn(BPF_ALU | BPF_MOV | BPF_X, AX, AX, 0, 1);
		*to++ = blind_insn(BPF_ALU64 | BPF_OR | BPF_X, ld_first->dst_reg(), AX, 0, 0);
		break;
	// A store of a constant becomes a store from AX. BPF_SIZE keeps the width, so only the low
	// bytes that the original stored are written.
	case BPF_ST | BPF_MEM | BPF_DW:
	case BPF_ST | BPF_MEM | BPF_W:
	case BPF_ST | BPF_MEM | BPF_H:
	case BPF_ST | BPF_MEM | BPF_B:
		*to++ = blind_insn(BPF_ALU64 | BPF_MOV | BPF_K, AX, 0, 0, rnd ^ imm);
		*to++ = blind_insn(BPF_ALU64 | BPF_XOR | BPF_K, AX, 0, 0, rnd);
		*to++ = blind_insn((u8)(BPF_STX | BPF_MEM | BPF_SIZE(from->code)), dst, AX, off, 0);
		break;
	}
	return (int)(to - start);
}

// Returns the program itself when there is nothing to do, a blinded clone, or an error pointer.
// With a clone the original still exists, and the caller must release one of them with
// bpf_jit_prog_release_other. After an error only the original is left.
struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog)
{
	if (!(prog->flags & bpf_prog::blinding_requested) || (prog->flags & bpf_prog::constants_blinded))
		return prog;
	struct bpf_prog *clone = bpf_prog_clone_create(prog);
	if (!clone)
		return (struct bpf_prog *)ERR_PTR(-ENOMEM);

	// ld_first must be a copy: by the time the second half is handled, the first has been
	// overwritten and the program may have moved. The longest rewrite is four instructions, so the
	// buffer has room to spare.
	struct bpf_insn buff[16], ld_first = {};
	u32 insn_cnt = clone->insn_count;
	bool in_ld_imm64 = false;
	for (u32 i = 0; i < insn_cnt; i++) {
		struct bpf_insn *insn = clone->insns + i;

		// Addresses of BPF functions are no constants the loader chose.
		if (insn->code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg() == BPF_PSEUDO_FUNC) {
			i++;
			continue;
		}
		// Code 0 means something only directly after the first half of a 64-bit load. The flag is
		// taken and cleared in each round, so it lasts for one instruction.
		bool second_half = in_ld_imm64;
		in_ld_imm64 = false;
		if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
			ld_first = insn[0];
			in_ld_imm64 = true;
		} else if (insn->code == 0 && !second_half) {
			continue;
		}
		// An instruction that already uses AX cannot be rewritten, since the rewrite would
		// overwrite that register.
		if (insn->dst_reg() == BPF_REG_AX || insn->src_reg() == BPF_REG_AX)
			continue;
		int rewritten = bpf_jit_blind_insn(insn, &ld_first, buff, prog->aux->verifier_zext);
		if (!rewritten)
			continue;
		struct bpf_prog *tmp = bpf_patch_insn_single(clone, i, buff, (u32)rewritten);
		if (IS_ERR(tmp)) {
			// The original stays; the half-patched copy goes.
			bpf_jit_prog_release_other(prog, clone);
			return tmp;
		}
		clone = tmp;
		// The loop must not blind its own output. A load at 10 becomes four instructions at 10 to
		// 13: i moves to 13, and the loop's increment reaches the second half at 14.
		insn_cnt += (u32)rewritten - 1;
		i += (u32)rewritten - 1;
	}
	// The flag makes a second call return the program unchanged instead of blinding it again.
	clone->flags |= bpf_prog::constants_blinded;
	return clone;
}

// ---- Image memory ----

static atomic_long_t bpf_jit_current;

long bpf_jit_current_bytes(void) { return atomic_long_read(&bpf_jit_current); }

int bpf_jit_charge_modmem(u32 size)
{
	// Adding first and comparing afterwards stops two loaders from both passing on the same
	// remaining room. A refused charge is taken back.
	if (atomic_long_add_return((long)size, &bpf_jit_current) > READ_ONCE(bpf_jit_limit)) {
		// Only privileged loaders may go past the limit.
		if (!bpf_capable_caller()) {
			atomic_long_sub((long)size, &bpf_jit_current);
			return -EPERM;
		}
	}
	return 0;
}

void bpf_jit_uncharge_modmem(u32 size) { atomic_long_sub((long)size, &bpf_jit_current); }

void *bpf_jit_alloc_exec(unsigned long size) { return module_alloc(size); }

void bpf_jit_free_exec(void *addr) { vfree(addr); }

#define BPF_IMAGE_ALIGNMENT 8

// Returns a writable block filled by the callback, with the image at a random offset, or null with
// nothing left charged. The alignment must be a power of two no larger than 8.
struct bpf_binary_header *bpf_jit_binary_alloc(unsigned int proglen, u8 **image_ptr, unsigned int alignment,
					       bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	if (WARN_ON_ONCE(alignment == 0 || (alignment & (alignment - 1)) || alignment > BPF_IMAGE_ALIGNMENT))
		return nullptr;
	// At least 128 bytes spare, for a random gap before the image.
	u32 size = round_up(proglen + (u32)sizeof(struct bpf_binary_header) + 128, (u32)PAGE_SIZE);
	if (bpf_jit_charge_modmem(size))
		return nullptr;
	struct bpf_binary_header *hdr = (struct bpf_binary_header *)bpf_jit_alloc_exec(size);
	if (!hdr) {
		bpf_jit_uncharge_modmem(size);
		return nullptr;
	}
	// The fill covers the header too, so the size must be stored after it.
	bpf_fill_ill_insns(hdr, size);
	hdr->size = size;
	// The second bound keeps the image's start in the first page, where bpf_jit_free finds the
	// header by rounding the entry down. With 4 KiB pages and 1000 bytes of header and image
	// together, the block is 4096 bytes and the hole 3096.
	u32 hole = min_t(u32, size - (proglen + (u32)sizeof(*hdr)), (u32)PAGE_SIZE - (u32)sizeof(*hdr));
	// Rounding down can only make the offset smaller. In that example it is at most 3088 with
	// alignment 8, so the image ends by byte 4088.
	u32 start = get_random_u32_below(hole) & ~(alignment - 1);
	*image_ptr = &hdr->image[start];
	return hdr;
}

void bpf_jit_binary_free(struct bpf_binary_header *hdr)
{
	// The size lies in the block itself and must be read before the block is freed.
	u32 size = hdr->size;

	bpf_jit_free_exec(hdr);
	bpf_jit_uncharge_modmem(size);
}

void bpf_jit_free(struct bpf_prog *fp)
{
	if (fp->flags & bpf_prog::jited) {
		// The header starts the page that holds the entry.
		struct bpf_binary_header *hdr = (struct bpf_binary_header *)((unsigned long)fp->entry & PAGE_MASK);
		bpf_jit_binary_free(hdr);
		// Symbols are removed at the last put, before any grace period.
		WARN_ON_ONCE(!list_empty(&fp->aux->ksym.lnode));
	}
	// An interpreted program has no image, so for it this is the only step.
	__bpf_prog_free(fp);
}

void bpf_jit_fill_zero(void *area, unsigned int size) { memset(area, 0, size); }

// ---- Program packs: small executable blocks in shared 2 MiB areas ----

#define BPF_PROG_PACK_SIZE (2UL << 20)
#define BPF_PROG_CHUNK_SHIFT 6
#define BPF_PROG_CHUNK_SIZE (1U << BPF_PROG_CHUNK_SHIFT)
#define BPF_PROG_CHUNK_COUNT (BPF_PROG_PACK_SIZE / BPF_PROG_CHUNK_SIZE)

// The blocks in a pack share its mapping and permissions. Being on pack_list means that at least
// one chunk is in use, since the last free removes the pack.
struct bpf_prog_pack {
	struct list_head list;
	void *ptr;
	// One bit for each 64-byte chunk: 2 MiB gives 32768 chunks, so the map takes 4096 bytes.
	unsigned long bitmap[BPF_PROG_CHUNK_COUNT / (8 * sizeof(unsigned long))];
};

static DEFINE_MUTEX(pack_mutex);
static LIST_HEAD(pack_list);

unsigned int bpf_prog_pack_count(void)
{
	unsigned int n = 0;
	struct bpf_prog_pack *pack;

	mutex_lock(&pack_mutex);
	list_for_each_entry(pack, &pack_list, list)
		n++;
	mutex_unlock(&pack_mutex);
	return n;
}

static void bpf_prog_pack_protect(void *ptr, unsigned long size)
{
	struct vm_struct *vm = vmap_find_area(ptr);
	int pages = (int)(size >> PAGE_SHIFT);

	if (vm)
		vm->area_flags |= VMAP_F_FLUSH_RESET_PERMS;
	// Write permission is removed before execution is allowed, so this function does not make the
	// range writable and executable at once.
	change_memory_attr((unsigned long)ptr, pages, MEMORY_ATTR_RO);
	change_memory_attr((unsigned long)ptr, pages, MEMORY_ATTR_X);
}

// The caller must hold pack_mutex, as the new pack goes straight onto the shared list.
static struct bpf_prog_pack *alloc_new_pack(bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	struct bpf_prog_pack *pack = (struct bpf_prog_pack *)kzalloc(sizeof(*pack), GFP_KERNEL);

	if (!pack)
		return nullptr;
	pack->ptr = bpf_jit_alloc_exec(BPF_PROG_PACK_SIZE);
	if (!pack->ptr) {
		kfree(pack);
		return nullptr;
	}
	// Has to come before the protection below, after which the area is read-only.
	bpf_fill_ill_insns(pack->ptr, BPF_PROG_PACK_SIZE);
	bitmap_zero(pack->bitmap, BPF_PROG_CHUNK_COUNT);
	list_add_tail(&pack->list, &pack_list);
	bpf_prog_pack_protect(pack->ptr, BPF_PROG_PACK_SIZE);
	return pack;
}

void *bpf_prog_pack_alloc(u32 size, bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
	// A block of 100 bytes is rounded up to 128 and takes 2 chunks. Found at chunk 5, it starts
	// 320 bytes into the pack.
	unsigned int nbits = round_up(size, BPF_PROG_CHUNK_SIZE) >> BPF_PROG_CHUNK_SHIFT;
	struct bpf_prog_pack *pack;
	unsigned long pos = 0;
	void *ptr = nullptr;

	mutex_lock(&pack_mutex);
	// A block larger than a pack gets an area of its own, which is not on the list. The free
	// recognises it by its size alone, so hdr->size must be above the same bound.
	if (size > BPF_PROG_PACK_SIZE) {
		size = round_up(size, (u32)PAGE_SIZE);
		ptr = bpf_jit_alloc_exec(size);
		if (ptr) {
			bpf_fill_ill_insns(ptr, size);
			bpf_prog_pack_protect(ptr, size);
		}
		goto out;
	}
	list_for_each_entry(pack, &pack_list, list) {
		// Searches for a run of free chunks, first fit from the oldest pack. A result of
		// BPF_PROG_CHUNK_COUNT or more means that this pack has none.
		pos = bitmap_find_next_zero_area_off(pack->bitmap, BPF_PROG_CHUNK_COUNT, 0, nbits, 0, 0);
		if (pos < BPF_PROG_CHUNK_COUNT)
			goto found_free_area;
	}
	pack = alloc_new_pack(bpf_fill_ill_insns);
	if (!pack)
		goto out;
	pos = 0;
found_free_area:
	bitmap_set(pack->bitmap, (unsigned int)pos, nbits);
	ptr = (u8 *)pack->ptr + (pos << BPF_PROG_CHUNK_SHIFT);
out:
	mutex_unlock(&pack_mutex);
	return ptr;
}

void bpf_prog_pack_free(struct bpf_binary_header *hdr)
{
	struct bpf_prog_pack *pack = nullptr, *tmp;
	// Read once at the start: the number of chunks to release depends on it, and invalidating the
	// block may overwrite the header.
	u32 size = hdr->size;

	mutex_lock(&pack_mutex);
	if (size > BPF_PROG_PACK_SIZE) {
		bpf_jit_free_exec(hdr);
		goto out;
	}
	// The header's address tells which pack it came from. The range is half-open, so an address
	// exactly at a pack's end belongs to the next area.
	list_for_each_entry(tmp, &pack_list, list) {
		if ((void *)hdr >= tmp->ptr && (u8 *)tmp->ptr + BPF_PROG_PACK_SIZE > (void *)hdr) {
			pack = tmp;
			break;
		}
	}
	if (WARN_ONCE(!pack, "bpf_prog_pack bug\n"))
		goto out;
	{
		unsigned int nbits = round_up(size, BPF_PROG_CHUNK_SIZE) >> BPF_PROG_CHUNK_SHIFT;
		unsigned int pos = (unsigned int)(((unsigned long)hdr - (unsigned long)pack->ptr) >> BPF_PROG_CHUNK_SHIFT);

		// This processor cannot invalidate text in place; the chunk is freed all the same.
		WARN_ONCE(bpf_arch_text_invalidate(hdr, size), "bpf_prog_pack bug: missing bpf_arch_text_invalidate?\n");
		bitmap_clear(pack->bitmap, pos, nbits);
		// The pack goes back as soon as its last block does, even if it is the only one. The next
		// small allocation then builds a new pack.
		if (bitmap_empty(pack->bitmap, BPF_PROG_CHUNK_COUNT)) {
			list_del(&pack->list);
			bpf_jit_free_exec(pack->ptr);
			kfree(pack);
		}
	}
out:
	mutex_unlock(&pack_mutex);
}

// ---- Line information ----

int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog)
{
	// With no line records or no JIT request there is nothing to translate. This returns 0, and
	// later code takes the null table as its sign to skip the work.
	if (!prog->aux->nr_linfo || !(prog->flags & bpf_prog::jit_requested))
		return 0;
	prog->aux->jited_linfo = (void **)kvcalloc(prog->aux->nr_linfo, sizeof(void *), GFP_KERNEL);
	return prog->aux->jited_linfo ? 0 : -ENOMEM;
}

void bpf_prog_jit_attempt_done(struct bpf_prog *prog)
{
	// A null first entry means that the JIT did not fill the table, so an untranslated table is
	// dropped even for a compiled program.
	if (prog->aux->jited_linfo && (!(prog->flags & bpf_prog::jited) || !prog->aux->jited_linfo[0])) {
		kvfree(prog->aux->jited_linfo);
		prog->aux->jited_linfo = nullptr;
	}
	// The table is only needed while compiling, so it goes whether or not the JIT succeeded.
	kfree(prog->aux->kfunc_tab);
	prog->aux->kfunc_tab = nullptr;
}

// insn_to_jit_off[k] is taken as the offset where instruction k's code ends, which is where k + 1
// begins. With the first line at instruction 10, a line at 13 reads entry 2, the end of the third
// instruction.
void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off)
{
	struct bpf_prog_aux *aux = prog->aux;

	if (!aux->jited_linfo)
		return;
	const struct bpf_line_info *linfo = (const struct bpf_line_info *)aux->linfo;
	u32 first = aux->linfo_idx;
	// Line records count instructions across the whole load, while the offset table counts from
	// this program's first one. The difference converts between them, and insn_end stops the loop
	// at the next subprogram's lines.
	u32 insn_start = linfo[first].insn_off;
	u32 insn_end = insn_start + prog->insn_count;
	aux->jited_linfo[first] = (void *)prog->entry;
	for (u32 i = first + 1; i < aux->nr_linfo && linfo[i].insn_off < insn_end; i++)
		aux->jited_linfo[i] = (u8 *)prog->entry + insn_to_jit_off[linfo[i].insn_off - insn_start - 1];
}

// ---- Tail-call poke descriptors ----

int bpf_jit_add_poke_descriptor(struct bpf_prog *prog, struct bpf_jit_poke_descriptor *poke)
{
	struct bpf_prog_aux *aux = prog->aux;
	u32 slot = aux->size_poke_tab;

	if (slot >= BPF_MAX_POKE_DESCRIPTORS)
		return -ENOSPC;
	// The JIT fills these in; a descriptor arriving with them set is misused.
	if (poke->tailcall_target || poke->tailcall_target_stable || poke->tailcall_bypass || poke->adj_off ||
	    poke->bypass_addr)
		return -EINVAL;
	if (poke->reason != 0 || !poke->tail_call.map)
		return -EINVAL;
	// The result goes into a local first: if growing fails, the old table is still valid and stays
	// in place. Success may move the table, so callers should keep the returned index and not a
	// pointer into it.
	struct bpf_jit_poke_descriptor *tab = (struct bpf_jit_poke_descriptor *)krealloc(
		aux->poke_tab, (slot + 1) * sizeof(*tab), GFP_KERNEL);
	if (!tab)
		return -ENOMEM;
	memcpy(&tab[slot], poke, sizeof(*poke));
	aux->poke_tab = tab;
	aux->size_poke_tab = slot + 1;
	return (int)slot;
}

// ---- Calls ----

int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass, u64 *func_addr,
			  bool *func_addr_fixed)
{
	s16 off = (s16)insn->off;
	unsigned long addr;

	*func_addr_fixed = insn->src_reg() != BPF_PSEUDO_CALL;
	// On the first pass a subprogram's address is reported as 0 and not as an error, so the caller
	// has to come back with extra_pass set. The offset field is the subprogram's index and is
	// checked against func_cnt.
	if (!*func_addr_fixed) {
		// A subprogram's address is known only once every one is compiled.
		if (!extra_pass)
			addr = 0;
		else if (prog->aux->func && off >= 0 && (u32)off < prog->aux->func_cnt)
			addr = (unsigned long)prog->aux->func[off]->entry;
		else
			return -EINVAL;
	} else {
		// A helper's immediate is its distance from __bpf_call_base. It is signed, so helpers may
		// lie on either side of the base.
		addr = (unsigned long)__bpf_call_base + (unsigned long)(long)(s32)insn->imm;
	}
	*func_addr = addr;
	return 0;
}

// ---- What this platform's JIT offers ----

bool bpf_jit_supports_kfunc_call(void) { return false; }
bool bpf_jit_supports_far_kfunc_call(void) { return false; }
bool bpf_jit_supports_subprog_tailcalls(void) { return false; }
// Compiled text cannot be changed in place here, so the three text operations report -ENOTSUPP and
// callers have to handle that.
int bpf_arch_text_poke(void *, int, void *, void *) { return -ENOTSUPP; }
void *bpf_arch_text_copy(void *, void *, size_t) { return ERR_PTR(-ENOTSUPP); }
int bpf_arch_text_invalidate(void *, size_t) { return -ENOTSUPP; }
// Returned unchanged, so a classic program stays with the interpreter.
struct bpf_prog *bpf_jit_compile_classic(struct bpf_prog *prog) { return prog; }

// ---- Start-up ----

// Half the module area may hold JIT images unless the loader is privileged.
static int bpf_jit_charge_init(void)
{
	bpf_jit_limit_max = (long)(ioremap_bot - VMALLOC_START);
	// Halved, then rounded up to a whole page: a 256 MiB area gives a limit of 128 MiB. The sum is
	// unsigned, and the next line caps it so that the signed limit cannot turn negative.
	unsigned long half = round_up((unsigned long)bpf_jit_limit_max >> 1, PAGE_SIZE);
	bpf_jit_limit = half > (unsigned long)__LONG_MAX__ ? __LONG_MAX__ : (long)half;
	return 0;
}
pure_initcall(bpf_jit_charge_init);
