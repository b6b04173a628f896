// Test image: the e500 JIT proven against the interpreter. Seeded
// programs (tests/support/bpf_gen.h) run in the interpreter and, compiled
// with and without constant blinding, as machine code on the same
// context; the return value and every context byte must agree. Programs
// holding a form the JIT declines by design must be declined, and only
// those. Then the long program runs a hundred times each way for the
// instruction counts of both engines.
//
// The register table (bpf_gen.h) runs the same way, each row plain and
// blinded (level 1 for a loader without capabilities, level 2). Every
// compiled run goes through run_kept, which holds canaries where the
// calling convention says a called function leaves things alone: the
// registers r14-r31, its own frame and the current task in r2.
#include <zelvo/init.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>
#include "../../../support/bpf_gen.h"

namespace {

constexpr u32 SEEDS = 400;
constexpr u32 TAIL_SLOTS = 3;

struct bpf_array *make_array(bool jit)
{
	auto *a = (struct bpf_array *)kzalloc(sizeof(struct bpf_array) + TAIL_SLOTS * sizeof(void *), GFP_KERNEL);
	if (!a)
		return nullptr;
	a->map.max_entries = TAIL_SLOTS;
	for (u32 k = 0; k < TAIL_SLOTS; k++) {
		// Slot 1 stays empty: a tail call there falls through.
		if (k == 1)
			continue;
		struct bpf_insn t[8];
		u32 n = bpf_gen::tail_target(t, k);
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(n), 0);
		if (!fp)
			return nullptr;
		memcpy(fp->insns, t, n * sizeof(t[0]));
		fp->insn_count = n;
		fp->aux->stack_depth = 0;
		if (jit) {
			fp = bpf_int_jit_compile(fp);
			if (!(fp->flags & bpf_prog::jited))
				return nullptr;
		} else {
			fp->entry = bpf_interpreters[0];
		}
		a->ptrs[k] = fp;
	}
	return a;
}

// harden 1 blinds only for a loader without CAP_BPF and CAP_SYS_ADMIN: such a one loads it.
struct bpf_prog *load(const bpf_gen::program &p, bool jit, int harden, u32 stack_depth = 512)
{
	int saved = bpf_jit_harden;
	const struct cred *old = nullptr;
	bpf_jit_harden = harden;
	if (harden == 1) {
		struct cred *c = prepare_creds();
		if (!c)
			return nullptr;
		c->cap_effective = CAP_EMPTY_SET;
		old = override_creds(c);
		put_cred(c);
	}
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(p.len), 0);
	if (old)
		revert_creds(old);
	bpf_jit_harden = saved;
	if (!fp)
		return nullptr;
	memcpy(fp->insns, p.insns, p.len * sizeof(p.insns[0]));
	fp->insn_count = p.len;
	fp->aux->stack_depth = stack_depth;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	if (!jit) {
		fp->entry = bpf_interpreters[15];
		return fp;
	}
	return bpf_int_jit_compile(fp);
}

void unload(struct bpf_prog *fp)
{
	if (fp->flags & bpf_prog::jited)
		bpf_jit_free(fp);
	else
		__bpf_prog_free(fp);
}

alignas(8) u8 ctx_interp[bpf_gen::CTX_SIZE], ctx_jit[bpf_gen::CTX_SIZE];

// ---- What the caller keeps ----

// More values than r14-r31 hold: the compiler keeps those registers full
// across the call and the rest in the frame.
volatile u32 kept_canaries[24] = {
	0xc0de0e14, 0xc0de0e15, 0xc0de0e16, 0xc0de0e17, 0xc0de0e18, 0xc0de0e19, 0xc0de0e1a, 0xc0de0e1b,
	0xc0de0e1c, 0xc0de0e1d, 0xc0de0e1e, 0xc0de0e1f, 0xc0de0e20, 0xc0de0e21, 0xc0de0e22, 0xc0de0e23,
	0xc0de0e24, 0xc0de0e25, 0xc0de0e26, 0xc0de0e27, 0xc0de0e28, 0xc0de0e29, 0xc0de0e2a, 0xc0de0e2b};
// Deeper than the largest stack of a program here (512) above the frame's
// first words: what a program writing outside its own frame reaches.
constexpr u32 AREA_WORDS = 320;
volatile u32 calls_made;
u32 broken_runs, compiled_runs;

// A read of r2 the compiler cannot fold into an earlier one.
noinline struct task_struct *current_task(const volatile u32 *tick)
{
	(void)*tick;
	return current;
}

// Runs a compiled program with canaries in every register and frame word
// it must leave alone; false when one changed. Each kept value is read
// before the call and compared with a read of its canary after it, so
// each must live across the call.
noinline bool run_kept(struct bpf_prog *fp, void *ctx, u32 *ret)
{
#define KEEP(n) u32 k##n = kept_canaries[n];
#define KEPT(n) diff |= k##n ^ kept_canaries[n];
	KEEP(0) KEEP(1) KEEP(2) KEEP(3) KEEP(4) KEEP(5) KEEP(6) KEEP(7) KEEP(8) KEEP(9) KEEP(10) KEEP(11)
	KEEP(12) KEEP(13) KEEP(14) KEEP(15) KEEP(16) KEEP(17) KEEP(18) KEEP(19) KEEP(20) KEEP(21) KEEP(22) KEEP(23)
	volatile u32 area[AREA_WORDS];
	for (u32 i = 0; i < AREA_WORDS; i++)
		area[i] = 0xa5ea0000u + i;
	struct task_struct *task = current_task(&calls_made);
	*ret = fp->entry(ctx, fp->insns);
	calls_made = calls_made + 1;
	u32 diff = 0;
	KEPT(0) KEPT(1) KEPT(2) KEPT(3) KEPT(4) KEPT(5) KEPT(6) KEPT(7) KEPT(8) KEPT(9) KEPT(10) KEPT(11)
	KEPT(12) KEPT(13) KEPT(14) KEPT(15) KEPT(16) KEPT(17) KEPT(18) KEPT(19) KEPT(20) KEPT(21) KEPT(22) KEPT(23)
#undef KEEP
#undef KEPT
	for (u32 i = 0; i < AREA_WORDS; i++)
		diff |= area[i] ^ (0xa5ea0000u + i);
	return !diff && current_task(&calls_made) == task;
}

// A compiled run through run_kept: its result, and the run counted and
// reported when it changed what its caller keeps.
u32 run_compiled(struct bpf_prog *fp, void *ctx, const char *what, u32 which)
{
	u32 ret = 0;
	compiled_runs++;
	if (!run_kept(fp, ctx, &ret) && broken_runs++ < 20)
		pr_info("bpf-jit: BROKEN %s %u: a register or frame word of the caller changed\n", what, which);
	return ret;
}

// Every ALU operation alone on chosen values, plain and right after a
// register move into its destination: the failing cases by name.
u32 sweep(bpf_gen::program *p)
{
	static const u8 codes[] = {
		0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x84, 0x94, 0xa4, 0xb4, 0xc4, 0x0c, 0x1c, 0x2c, 0x3c, 0x4c,
		0x5c, 0x6c, 0x7c, 0x9c, 0xac, 0xbc, 0xcc, 0x07, 0x17, 0x27, 0x47, 0x57, 0x67, 0x77, 0x87, 0xa7, 0xb7, 0xc7,
		0x0f, 0x1f, 0x2f, 0x4f, 0x5f, 0x6f, 0x7f, 0xaf, 0xbf, 0xcf, 0xd4, 0xdc, 0x37, 0x97};
	static const u64 values[] = {0, 1, 0x7fffffffULL, 0x80000000ULL, 0xffffffffULL, 0x100000000ULL,
				     0xffffffffffffffffULL, 0x8000000000000000ULL, 0x123456789abcdef0ULL, 0xfedcba9876543210ULL};
	u32 bad = 0;
	for (u8 code : codes) {
		for (u32 vi = 0; vi < sizeof(values) / sizeof(values[0]); vi++) {
			for (u32 ki = 0; ki < sizeof(bpf_gen::special_imms) / sizeof(bpf_gen::special_imms[0]) + 3; ki++) {
				s32 k = ki < sizeof(bpf_gen::special_imms) / sizeof(bpf_gen::special_imms[0])
						? bpf_gen::special_imms[ki]
						: (s32)(ki * 0x1357913u);
				u8 op = code & 0xf0;
				bool reg = (code & 0x08) && (code & 0xf0) != 0xd0, wide = (code & 7) == 7;
				if ((op == 0x60 || op == 0x70 || op == 0xc0) && !reg)
					k = (s32)((u32)k & (wide ? 63 : 31));
				if ((op == 0x30 || op == 0x90) && !reg) {
					if (!k)
						continue;
					if (wide && (k < 0 || (k & (k - 1))))
						continue;
				}
				if (op == 0xd0)
					k = 16 << (ki % 3);
				for (int fused = 0; fused < 2; fused++) {
					p->len = 0;
					p->put(bpf_gen::insn(BPF_ALU64 | BPF_MOV | BPF_X, 9, 1, 0, 0));
					p->ld64(3, values[vi]);
					p->ld64(4, values[(vi + 3) % 10] | ((op == 0x30 || op == 0x90) ? 1 : 0));
					p->ld64(5, values[(vi + 7) % 10]);
					if (fused)
						p->put(bpf_gen::insn(BPF_ALU64 | BPF_MOV | BPF_X, 3, 5, 0, 0));
					p->put(bpf_gen::insn(code, 3, 4, 0, reg ? 0 : k));
					p->put(bpf_gen::insn(BPF_STX | BPF_MEM | BPF_DW, 9, 3, 128, 0));
					p->put(bpf_gen::insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
					struct bpf_prog *ip = load(*p, false, 0), *fp = load(*p, true, 0);
					memset(ctx_interp, 0, 256);
					memset(ctx_jit, 0, 256);
					bpf_prog_run(ip, ctx_interp);
					if (fp->flags & bpf_prog::jited) {
						run_compiled(fp, ctx_jit, "sweep code", code);
						if (memcmp(ctx_jit, ctx_interp, 256) && bad++ < 40) {
							u64 a, b;
							memcpy(&a, ctx_interp + 128, 8);
							memcpy(&b, ctx_jit + 128, 8);
							pr_info("bpf-jit: sweep %02x imm %x value %llx fused %d: interpreter %llx, JIT %llx\n",
								code, (u32)k, (unsigned long long)values[vi], fused, (unsigned long long)a,
								(unsigned long long)b);
						}
					}
					unload(ip);
					unload(fp);
					if (reg)
						break;
				}
				if (reg && ki > 0)
					break;
			}
		}
	}
	return bad;
}

// The register table: every row interpreted, then compiled plain and
// blinded at both levels; mismatches and wrong declines by row.
void table(bpf_gen::program *p, struct bpf_array *ia, struct bpf_array *ja)
{
	u32 rows = 0, programs = 0, mismatches = 0, declined = 0, wrong = 0;
	bpf_gen::for_each_table_row([&](const bpf_gen::table_row &t) {
		rows++;
		bpf_gen::table_program(*p, t, (unsigned long)ia);
		struct bpf_prog *ip = load(*p, false, 0, bpf_gen::TABLE_STACK);
		if (!ip) {
			mismatches++;
			return;
		}
		bpf_gen::fill_ctx(ctx_interp, rows);
		u32 want = bpf_prog_run(ip, ctx_interp);
		unload(ip);
		for (int harden = 0; harden <= 2; harden++) {
			bpf_gen::table_program(*p, t, (unsigned long)ja);
			struct bpf_prog *fp = load(*p, true, harden, bpf_gen::TABLE_STACK);
			programs++;
			if (!fp) {
				mismatches++;
				continue;
			}
			if (!(fp->flags & bpf_prog::jited)) {
				declined++;
				if (!(harden && p->declined_blinded) && wrong++ < 20)
					pr_info("bpf-jit: table row %u (code %02x imm %d harden %d) declined\n", rows, t.code, t.imm,
						harden);
			} else {
				bpf_gen::fill_ctx(ctx_jit, rows);
				u32 got = run_compiled(fp, ctx_jit, "table row", rows);
				if ((got != want || memcmp(ctx_jit, ctx_interp, sizeof(ctx_jit))) && mismatches++ < 20)
					pr_info("bpf-jit: MISMATCH table row %u: code %02x dst %u src %u imm %d harden %d: "
						"returned %x, interpreter %x\n",
						rows, t.code, t.dst, t.src, t.imm, harden, got, want);
			}
			unload(fp);
		}
	});
	pr_info("bpf-jit: table of %u rows, %u programs, %u mismatches, %u declined, %u declines not by design\n", rows,
		programs, mismatches, declined, wrong);
}

int __init bpf_jit_image_init(void)
{
	auto *p = (bpf_gen::program *)vmalloc(sizeof(bpf_gen::program));
	struct bpf_array *ia = make_array(false), *ja = make_array(true);
	if (!p || !ia || !ja) {
		pr_info("bpf-jit: FAILED: no memory or tail targets not compiled\n");
		return 0;
	}
	u32 swept = sweep(p);
	pr_info("bpf-jit: sweep %u mismatches\n", swept);
	table(p, ia, ja);
	u32 programs = 0, mismatches = 0, declined = 0, wrong_declines = 0, calls = 0, tails = 0;
	for (u32 s = 0; s < SEEDS + 2; s++) {
		bool big = s >= SEEDS;
		u64 seed = big ? 1000 + s : s + 1;
		bpf_gen::generate(*p, seed, (unsigned long)ia, big);
		struct bpf_prog *ip = load(*p, false, 0);
		bpf_gen::fill_ctx(ctx_interp, seed);
		u32 want = bpf_prog_run(ip, ctx_interp);
		__bpf_prog_free(ip);
		calls += p->calls;
		tails += p->tail_calls;
		for (int harden = 0; harden <= 2; harden += 2) {
			bpf_gen::generate(*p, seed, (unsigned long)ja, big);
			struct bpf_prog *fp = load(*p, true, harden);
			programs++;
			if (!fp) {
				mismatches++;
				continue;
			}
			bool jited = fp->flags & bpf_prog::jited;
			bool by_design = harden ? p->declined_blinded : p->declined;
			if (!jited) {
				declined++;
				if (!by_design) {
					wrong_declines++;
					pr_info("bpf-jit: seed %llu (harden %d) declined without a declined form\n",
						(unsigned long long)seed, harden);
				}
			} else if (by_design) {
				wrong_declines++;
				pr_info("bpf-jit: seed %llu (harden %d) compiled a declined form\n", (unsigned long long)seed,
					harden);
			} else {
				bpf_gen::fill_ctx(ctx_jit, seed);
				u32 got = run_compiled(fp, ctx_jit, "seed", (u32)seed);
				if (got != want || memcmp(ctx_jit, ctx_interp, sizeof(ctx_jit))) {
					mismatches++;
					u32 at = 0;
					while (at < sizeof(ctx_jit) && ctx_jit[at] == ctx_interp[at])
						at++;
					pr_info("bpf-jit: MISMATCH seed %llu harden %d: returned %x, interpreter %x, first byte apart %u\n",
						(unsigned long long)seed, harden, got, want, at);
				}
			}
			unload(fp);
		}
	}
	pr_info("bpf-jit: %u programs, %u mismatches, %u declined\n", programs, mismatches, declined);
	pr_info("bpf-jit: %u with calls, %u with tail calls, %u declines not by design\n", calls, tails, wrong_declines);
	pr_info("bpf-jit: %u compiled runs, %u changed what their caller keeps\n", compiled_runs, broken_runs);
	if (!mismatches && !wrong_declines && calls && tails && !broken_runs)
		pr_info("bpf-jit: ok\n");

	// The long program, a hundred runs each way.
	bpf_gen::generate(*p, 1000 + SEEDS + 1, (unsigned long)ja, true);
	struct bpf_prog *ip = load(*p, false, 0), *fp = load(*p, true, 0);
	if (ip && fp && (fp->flags & bpf_prog::jited)) {
		u64 t0 = local_clock();
		for (int n = 0; n < 100; n++)
			bpf_prog_run(ip, ctx_interp);
		u64 t1 = local_clock();
		for (int n = 0; n < 100; n++)
			fp->entry(ctx_jit, fp->insns);
		u64 t2 = local_clock();
		u64 ti = t1 - t0, tj = t2 - t1 ? t2 - t1 : 1;
		pr_info("bpf-jit: 100 runs of %u instructions: interpreter %llu, JIT %llu, ratio %llu.%02llu\n", p->len,
			(unsigned long long)ti, (unsigned long long)tj, (unsigned long long)(ti / tj),
			(unsigned long long)(ti * 100 / tj % 100));
	}
	if (ip)
		unload(ip);
	if (fp)
		unload(fp);
	vfree(p);
	return 0;
}

} // namespace

late_initcall(bpf_jit_image_init);
