// The seeded programs of the JIT's proof, run in the interpreter on the
// host: each is well formed (no fault, no sanitizer report), and a seed
// that mismatched on the target replays here (BPF_GEN_SEED=n prints its
// instructions and the context it leaves).
#include <cstdlib>
#include "ktest.h"
#include "support/kboot.h"
#include "support/bpf_gen.h"
#include <zelvo/bpf.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

namespace {

class bpf_gen_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

struct bpf_array *interp_targets()
{
	auto *a = (struct bpf_array *)kzalloc(sizeof(struct bpf_array) + 3 * sizeof(void *), GFP_KERNEL);
	a->map.max_entries = 3;
	for (u32 k = 0; k < 3; k += 2) {
		struct bpf_insn t[8];
		u32 n = bpf_gen::tail_target(t, k);
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(n), 0);
		memcpy(fp->insns, t, n * sizeof(t[0]));
		fp->insn_count = n;
		fp->entry = bpf_interpreters[0];
		a->ptrs[k] = fp;
	}
	return a;
}

TEST_F(bpf_gen_test, every_seed_runs_in_the_interpreter)
{
	auto *p = (bpf_gen::program *)vmalloc(sizeof(bpf_gen::program));
	struct bpf_array *a = interp_targets();
	alignas(8) u8 ctx[bpf_gen::CTX_SIZE], again[bpf_gen::CTX_SIZE];
	const char *one = getenv("BPF_GEN_SEED");
	u32 declined = 0, tails = 0, calls = 0;
	for (u64 seed = 1; seed <= 402; seed++) {
		if (one && seed != strtoull(one, nullptr, 0))
			continue;
		bool big = seed > 400;
		bpf_gen::generate(*p, big ? 999 + seed : seed, (unsigned long)a, big);
		declined += p->declined;
		tails += p->tail_calls;
		calls += p->calls;
		if (one)
			for (u32 i = 0; i < p->len; i++)
				printf("%4u: %02x %x %x %6d %d\n", i, p->insns[i].code, p->insns[i].dst_reg(), p->insns[i].src_reg(),
				       (s16)p->insns[i].off, (s32)p->insns[i].imm);
		fflush(stdout);
		bpf_gen::fill_ctx(ctx, seed);
		u32 r = bpf_interpreters[15](ctx, p->insns);
		// The same seed gives the same program and the same run.
		bpf_gen::generate(*p, big ? 999 + seed : seed, (unsigned long)a, big);
		bpf_gen::fill_ctx(again, seed);
		EXPECT_EQ(bpf_interpreters[15](again, p->insns), r) << seed;
		EXPECT_EQ(memcmp(ctx, again, sizeof(ctx)), 0) << seed;
		if (one)
			for (u32 i = 0; i < sizeof(ctx); i++)
				if (ctx[i] != again[i])
					printf("differs at %u: %02x %02x\n", i, ctx[i], again[i]);
		if (one) {
			for (u32 i = bpf_gen::OUTPUT; i < bpf_gen::CTX_SIZE; i += 8) {
				u64 v;
				memcpy(&v, ctx + i, 8);
				printf("out %u: %016llx\n", i, (unsigned long long)v);
			}
			printf("returned %x\n", r);
		}
	}
	if (!one) {
		EXPECT_GT(declined, 10u);
		EXPECT_LT(declined, 200u);
		EXPECT_GT(tails, 20u);
		EXPECT_GT(calls, 20u);
	}
	for (u32 k = 0; k < 3; k++)
		if (a->ptrs[k])
			__bpf_prog_free((struct bpf_prog *)a->ptrs[k]);
	kfree(a);
	vfree(p);
}

} // namespace
