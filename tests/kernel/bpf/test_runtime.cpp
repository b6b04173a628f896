// Runtime selection and the JIT's services: interpreter variants by stack
// size, required compilation, constant blinding against the interpreter,
// the JIT memory limit, poke descriptors, packs, line tables, call
// addresses and the compatibility of program-carrying maps.
#include "kernel/cred_env.h"
#include "support/kcred.h"
#include "support/kbpf.h"
#include "support/bpf_gen.h"
#include "support/klog.h"
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1;

class bpf_runtime : public ::testing::Test {
protected:
	static void SetUpTestSuite() { cred_test_boot(); }
	void TearDown() override
	{
		bpf_jit_enable = 1;
		bpf_jit_harden = 0;
		bpf_jit_limit = saved_limit;
	}
	long saved_limit = bpf_jit_limit;

	static struct bpf_prog *fresh(const prog &p, u32 depth)
	{
		struct bpf_prog *fp = make(p, depth);
		fp->entry = nullptr;
		return fp;
	}
	static void release(struct bpf_prog *fp)
	{
		if (fp->flags & bpf_prog::jited)
			bpf_jit_free(fp);
		else
			__bpf_prog_free(fp);
	}
};

TEST_F(bpf_runtime, interpreter_variants_follow_the_stack_depth)
{
	bpf_jit_enable = 0;
	struct {
		u32 depth;
		unsigned int variant;
	} cases[] = {{0, 0}, {1, 0}, {32, 0}, {33, 1}, {64, 1}, {65, 2}, {511, 15}, {512, 15}};
	for (auto &c : cases) {
		struct bpf_prog *fp = fresh({mov64_imm(R0, 7), exit_insn()}, c.depth);
		int err = 1;
		fp = bpf_prog_select_runtime(fp, &err);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(fp->entry, bpf_interpreters[c.variant]) << c.depth;
		EXPECT_EQ(bpf_prog_run(fp, nullptr), 7u);
		release(fp);
	}
}

TEST_F(bpf_runtime, required_compilation_that_fails_is_enotsupp)
{
	prog declined = {raw(BPF_ALU64 | BPF_DIV | BPF_X, R0, R1, 0, 0), exit_insn()};
	struct bpf_prog *fp = fresh(declined, 0);
	int err = 0;
	fp = bpf_prog_select_runtime(fp, &err);
	EXPECT_EQ(err, -524);
	EXPECT_FALSE(fp->flags & bpf_prog::jited);
	release(fp);

	bpf_jit_enable = 0;
	fp = fresh(declined, 0);
	fp = bpf_prog_select_runtime(fp, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(fp->entry, bpf_interpreters[0]);
	release(fp);

	bpf_jit_enable = 1;
	fp = fresh({mov64_imm(R0, 7), exit_insn()}, 0);
	fp = bpf_prog_select_runtime(fp, &err);
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(fp->flags & bpf_prog::jited);
	EXPECT_GT(fp->jited_len, 0u);
	EXPECT_GT(bpf_jit_current_bytes(), 0);
	release(fp);
	EXPECT_EQ(bpf_jit_current_bytes(), 0) << "the image's charge goes with it";
}

TEST_F(bpf_runtime, blinded_programs_compute_what_the_originals_do)
{
	auto *p = (bpf_gen::program *)vmalloc(sizeof(bpf_gen::program));
	auto *none = (struct bpf_array *)kzalloc(sizeof(struct bpf_array), GFP_KERNEL);
	alignas(8) u8 a[bpf_gen::CTX_SIZE], b[bpf_gen::CTX_SIZE];
	bpf_jit_harden = 2;
	for (u64 seed = 1; seed <= 60; seed++) {
		bpf_gen::generate(*p, seed, (unsigned long)none);
		prog insns(p->insns, p->insns + p->len);
		struct bpf_prog *fp = make(insns, 512);
		ASSERT_TRUE(fp->flags & bpf_prog::blinding_requested);
		struct bpf_prog *bl = bpf_jit_blind_constants(fp);
		ASSERT_FALSE(IS_ERR(bl));
		ASSERT_NE(bl, fp);
		EXPECT_TRUE(bl->flags & bpf_prog::constants_blinded);
		EXPECT_GT(bl->insn_count, fp->insn_count);
		EXPECT_EQ(bpf_jit_blind_constants(bl), bl) << "a second time: unchanged";
		bpf_gen::fill_ctx(a, seed);
		bpf_gen::fill_ctx(b, seed);
		u32 want = bpf_interpreters[15](a, fp->insns);
		EXPECT_EQ(bpf_interpreters[15](b, bl->insns), want) << seed;
		EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << seed;
		bpf_jit_prog_release_other(fp, bl);
		EXPECT_EQ(fp->aux->prog, fp);
		__bpf_prog_free(fp);
	}
	kfree(none);
	vfree(p);
}

TEST_F(bpf_runtime, blinding_hides_the_immediates_and_skips_ax)
{
	bpf_jit_harden = 2;
	prog p = {mov64_imm(R0, 0x12345678), raw(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_AX, 0, 0, 0x12345678),
		  jmp_imm(BPF_JEQ, R0, 0x12345678, -3), raw(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 0x12345678),
		  mov64_imm(R1, 0), exit_insn()};
	struct bpf_prog *fp = make(p, 32);
	struct bpf_prog *bl = bpf_jit_blind_constants(fp);
	ASSERT_FALSE(IS_ERR(bl));
	int plain = 0;
	for (u32 i = 0; i < bl->insn_count; i++)
		plain += (s32)bl->insns[i].imm == 0x12345678;
	EXPECT_EQ(plain, 1) << "only the instruction on AX keeps its constant";
	// mov, ax add, jump, store, zero move, exit: 3 + 1 + 3 + 3 + 1 + 1.
	EXPECT_EQ(bl->insn_count, 12u);
	EXPECT_EQ(bl->insns[6].code, BPF_JMP | BPF_JEQ | BPF_X);
	EXPECT_EQ((s16)bl->insns[6].off, -7) << "a backward jump two further";
	EXPECT_EQ(bl->insns[10].code, BPF_ALU64 | BPF_XOR | BPF_X) << "a zero move is a self-XOR";
	bpf_jit_prog_release_other(fp, bl);
	__bpf_prog_free(fp);
	bpf_jit_harden = 0;
	fp = make(p, 32);
	EXPECT_EQ(bpf_jit_blind_constants(fp), fp) << "not requested";
	__bpf_prog_free(fp);
}

TEST_F(bpf_runtime, only_privileged_loaders_go_past_the_limit)
{
	bpf_jit_limit = bpf_jit_current_bytes() + 4096;
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(bpf_jit_charge_modmem(4096), 0) << "up to the limit itself";
		EXPECT_EQ(bpf_jit_charge_modmem(1), -EPERM);
		EXPECT_EQ(bpf_jit_current_bytes(), 4096) << "nothing stays charged";
		u8 *image;
		EXPECT_EQ(bpf_jit_binary_alloc(100, &image, 4, bpf_jit_fill_zero), nullptr);
	}
	{
		as_user bpf_only(1000, 1000, cap(CAP_BPF));
		EXPECT_EQ(bpf_jit_charge_modmem(1), 0);
		bpf_jit_uncharge_modmem(1);
	}
	EXPECT_EQ(bpf_jit_charge_modmem(8192), 0) << "the boot task holds every capability";
	bpf_jit_uncharge_modmem(8192);
	bpf_jit_uncharge_modmem(4096);
	EXPECT_EQ(bpf_jit_current_bytes(), 0);
}

void fill_ab(void *area, unsigned int size) { memset(area, 0xab, size); }

TEST_F(bpf_runtime, images_sit_at_a_random_aligned_gap)
{
	for (unsigned int len : {100u, 3960u, 3961u}) {
		u8 *image = nullptr;
		struct bpf_binary_header *hdr = bpf_jit_binary_alloc(len, &image, 4, fill_ab);
		ASSERT_TRUE(hdr);
		EXPECT_EQ(hdr->size, round_up(len + 8 + 128, 4096u)) << len;
		EXPECT_EQ(bpf_jit_current_bytes(), (long)hdr->size);
		EXPECT_GE(image, hdr->image);
		EXPECT_LE(image + len, (u8 *)hdr + hdr->size);
		EXPECT_LT(image, hdr->image + 4088);
		EXPECT_EQ((unsigned long)image & 3, 0u);
		EXPECT_EQ(image[0], 0xab);
		bpf_jit_binary_free(hdr);
		EXPECT_EQ(bpf_jit_current_bytes(), 0);
	}
}

TEST_F(bpf_runtime, poke_descriptors)
{
	struct bpf_prog *fp = make({exit_insn()}, 0);
	struct bpf_map map = {};
	struct bpf_jit_poke_descriptor d = {};
	d.tail_call.map = &map;
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(bpf_jit_add_poke_descriptor(fp, &d), i);
	EXPECT_EQ(bpf_jit_add_poke_descriptor(fp, &d), -ENOSPC);
	__bpf_prog_free(fp);

	fp = make({exit_insn()}, 0);
	struct bpf_jit_poke_descriptor bad[5] = {d, d, d, d, d};
	bad[0].tail_call.map = nullptr;
	bad[1].reason = 1;
	bad[2].tailcall_target = (void *)4;
	bad[3].adj_off = 1;
	bad[4].tailcall_target_stable = 1;
	for (auto &b : bad)
		EXPECT_EQ(bpf_jit_add_poke_descriptor(fp, &b), -EINVAL);
	EXPECT_EQ(fp->aux->size_poke_tab, 0u);
	__bpf_prog_free(fp);
}

TEST_F(bpf_runtime, a_packs_last_chunk_frees_its_area)
{
	unsigned int before = bpf_prog_pack_count();
	u8 *a = (u8 *)bpf_prog_pack_alloc(100, bpf_jit_fill_zero);
	u8 *b = (u8 *)bpf_prog_pack_alloc(64, bpf_jit_fill_zero);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(bpf_prog_pack_count(), before + 1);
	EXPECT_EQ(b, a + 128) << "two chunks for 100 bytes";
	KlogCapture log;
	((struct bpf_binary_header *)a)->size = 100;
	((struct bpf_binary_header *)b)->size = 64;
	bpf_prog_pack_free((struct bpf_binary_header *)a);
	EXPECT_EQ(bpf_prog_pack_count(), before + 1);
	EXPECT_TRUE(log.contains("bpf_prog_pack bug: missing bpf_arch_text_invalidate?"));
	u8 *c = (u8 *)bpf_prog_pack_alloc(128, bpf_jit_fill_zero);
	EXPECT_EQ(c, a) << "the freed chunks come back";
	((struct bpf_binary_header *)c)->size = 128;
	bpf_prog_pack_free((struct bpf_binary_header *)c);
	bpf_prog_pack_free((struct bpf_binary_header *)b);
	EXPECT_EQ(bpf_prog_pack_count(), before);
	struct bpf_binary_header stray = {64};
	bpf_prog_pack_free(&stray);
	EXPECT_TRUE(log.contains("bpf_prog_pack bug"));
}

TEST_F(bpf_runtime, line_tables_map_instructions_to_image_offsets)
{
	struct bpf_prog *fp = make({mov64_imm(R0, 1), mov64_imm(R0, 2), mov64_imm(R0, 3), exit_insn()}, 0);
	struct bpf_line_info linfo[3] = {{0, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}};
	fp->aux->linfo = linfo;
	fp->aux->nr_linfo = 3;
	ASSERT_EQ(bpf_prog_alloc_jited_linfo(fp), 0);
	ASSERT_TRUE(fp->aux->jited_linfo);
	u32 offsets[4] = {8, 16, 24, 32};
	fp->entry = (bpf_func_t)0x1000;
	bpf_prog_fill_jited_linfo(fp, offsets);
	EXPECT_EQ(fp->aux->jited_linfo[0], (void *)0x1000);
	EXPECT_EQ(fp->aux->jited_linfo[1], (void *)(0x1000 + 16));
	EXPECT_EQ(fp->aux->jited_linfo[2], (void *)(0x1000 + 24));
	// Not compiled: the table goes.
	bpf_prog_jit_attempt_done(fp);
	EXPECT_EQ(fp->aux->jited_linfo, nullptr);
	fp->aux->linfo = nullptr;
	__bpf_prog_free(fp);
}

u64 some_helper(u64, u64, u64, u64, u64) { return 0; }

TEST_F(bpf_runtime, call_addresses)
{
	struct bpf_prog *fp = make({exit_insn()}, 0), *sub = make({exit_insn()}, 0);
	sub->entry = (bpf_func_t)0x2000;
	struct bpf_prog *funcs[1] = {sub};
	fp->aux->func = funcs;
	fp->aux->func_cnt = 1;
	u64 addr;
	bool fixed;
	struct bpf_insn h = raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(some_helper));
	EXPECT_EQ(bpf_jit_get_func_addr(fp, &h, false, &addr, &fixed), 0);
	EXPECT_TRUE(fixed);
	EXPECT_EQ(addr, (u64)(unsigned long)some_helper);
	struct bpf_insn c = raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 5);
	EXPECT_EQ(bpf_jit_get_func_addr(fp, &c, false, &addr, &fixed), 0);
	EXPECT_FALSE(fixed);
	EXPECT_EQ(addr, 0u);
	EXPECT_EQ(bpf_jit_get_func_addr(fp, &c, true, &addr, &fixed), 0);
	EXPECT_EQ(addr, 0x2000u);
	c.off = 1;
	EXPECT_EQ(bpf_jit_get_func_addr(fp, &c, true, &addr, &fixed), -EINVAL);
	c.off = -1;
	EXPECT_EQ(bpf_jit_get_func_addr(fp, &c, true, &addr, &fixed), -EINVAL);
	fp->aux->func = nullptr;
	fp->aux->func_cnt = 0;
	__bpf_prog_free(fp);
	__bpf_prog_free(sub);
	EXPECT_FALSE(bpf_jit_supports_kfunc_call());
	EXPECT_FALSE(bpf_jit_supports_subprog_tailcalls());
	EXPECT_EQ(bpf_arch_text_poke(nullptr, 0, nullptr, nullptr), -524);
	EXPECT_EQ(PTR_ERR(bpf_arch_text_copy(nullptr, nullptr, 0)), -524);
}

TEST_F(bpf_runtime, program_carrying_maps_keep_their_programs_alike)
{
	auto prog_of = [](u32 type, u16 flags) {
		struct bpf_prog *fp = make({exit_insn()}, 0);
		fp->type = type;
		fp->flags = flags;
		return fp;
	};
	struct bpf_map map = {};
	map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
	struct bpf_prog *first = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog::jited);
	struct bpf_prog *same = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog::jited);
	struct bpf_prog *interp = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, 0);
	struct bpf_prog *other = prog_of(BPF_PROG_TYPE_SK_REUSEPORT, bpf_prog::jited);
	struct bpf_prog *ext = prog_of(BPF_PROG_TYPE_EXT, bpf_prog::jited);
	struct bpf_prog *ext_unset = prog_of(BPF_PROG_TYPE_EXT, bpf_prog::jited);
	struct bpf_prog *overriding = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog::jited | bpf_prog::return_override);
	struct bpf_prog *frags = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog::jited);
	struct bpf_prog *bound = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog::jited);
	ext->aux->saved_dst_prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
	frags->aux->xdp_has_frags = 1;
	bound->aux->dev_bound = 1;

	EXPECT_FALSE(__bpf_prog_map_compatible(&map, overriding)) << "never, not even first";
	EXPECT_EQ(map.owner, nullptr);
	EXPECT_TRUE(__bpf_prog_map_compatible(&map, first));
	ASSERT_TRUE(map.owner);
	EXPECT_EQ(map.owner->type, (u32)BPF_PROG_TYPE_SOCKET_FILTER);
	EXPECT_TRUE(__bpf_prog_map_compatible(&map, same));
	EXPECT_TRUE(__bpf_prog_map_compatible(&map, ext)) << "an extension counts as its target's type";
	EXPECT_FALSE(__bpf_prog_map_compatible(&map, ext_unset));
	EXPECT_FALSE(__bpf_prog_map_compatible(&map, interp));
	EXPECT_FALSE(__bpf_prog_map_compatible(&map, other));
	EXPECT_FALSE(__bpf_prog_map_compatible(&map, frags));
	EXPECT_TRUE(__bpf_prog_map_compatible(&map, bound));
	EXPECT_FALSE(bpf_prog_map_compatible(&map, bound)) << "device-bound programs never";
	EXPECT_TRUE(bpf_prog_map_compatible(&map, same));

	// Storage cookies: a program's non-zero cookie must match the first's.
	struct bpf_map storage = {}, storage2 = {};
	storage.cookie = 5;
	storage2.cookie = 6;
	struct bpf_map map2 = {};
	first->aux->cgroup_storage[0] = &storage;
	EXPECT_TRUE(__bpf_prog_map_compatible(&map2, first));
	EXPECT_TRUE(__bpf_prog_map_compatible(&map2, same)) << "no cookie of its own";
	same->aux->cgroup_storage[0] = &storage2;
	EXPECT_FALSE(__bpf_prog_map_compatible(&map2, same));
	same->aux->cgroup_storage[0] = nullptr;
	same->aux->cgroup_storage[1] = &storage2;
	EXPECT_FALSE(__bpf_prog_map_compatible(&map2, same));
	same->aux->cgroup_storage[1] = nullptr;

	// Tracing programs share the attach target's prototype too.
	struct bpf_map map3 = {};
	struct bpf_prog *t1 = prog_of(BPF_PROG_TYPE_TRACING, bpf_prog::jited), *t2 = prog_of(BPF_PROG_TYPE_TRACING, bpf_prog::jited);
	t1->aux->attach_func_proto = &map;
	t2->aux->attach_func_proto = &map2;
	EXPECT_TRUE(__bpf_prog_map_compatible(&map3, t1));
	EXPECT_FALSE(__bpf_prog_map_compatible(&map3, t2));
	t2->aux->attach_func_proto = &map;
	EXPECT_TRUE(__bpf_prog_map_compatible(&map3, t2));
	struct bpf_map map5 = {};
	struct bpf_prog *l1 = prog_of(BPF_PROG_TYPE_LSM, bpf_prog::jited), *l2 = prog_of(BPF_PROG_TYPE_LSM, bpf_prog::jited);
	l1->aux->attach_func_proto = &map;
	EXPECT_TRUE(__bpf_prog_map_compatible(&map5, l1));
	EXPECT_FALSE(__bpf_prog_map_compatible(&map5, l2)) << "the last type that compares prototypes";
	kfree(map5.owner);
	__bpf_prog_free(l1);
	__bpf_prog_free(l2);
	struct bpf_map map4 = {};
	struct bpf_prog *s1 = prog_of(BPF_PROG_TYPE_SOCKET_FILTER, bpf_prog::jited);
	s1->aux->attach_func_proto = &map;
	EXPECT_TRUE(__bpf_prog_map_compatible(&map4, s1));
	EXPECT_TRUE(__bpf_prog_map_compatible(&map4, same)) << "other types ignore the prototype";

	// The selection checks every program-carrying map the program uses.
	bpf_jit_enable = 0;
	struct bpf_prog *user = fresh({exit_insn()}, 0);
	user->type = BPF_PROG_TYPE_SK_REUSEPORT;
	struct bpf_map *maps[2] = {&storage, &map};
	user->aux->used_maps = (struct bpf_map **)kmemdup(maps, sizeof(maps), GFP_KERNEL);
	user->aux->used_map_cnt = 2;
	int err = 0;
	user = bpf_prog_select_runtime(user, &err);
	EXPECT_EQ(err, -EINVAL);
	// The maps here are records on the stack, not referenced maps.
	kfree(user->aux->used_maps);
	user->aux->used_maps = nullptr;
	user->aux->used_map_cnt = 0;
	__bpf_prog_free(user);

	for (struct bpf_map *m : {&map, &map2, &map3, &map4})
		kfree(m->owner);
	for (struct bpf_prog *p : {first, same, interp, other, ext, ext_unset, overriding, frags, bound, t1, t2, s1})
		__bpf_prog_free(p);
}

TEST_F(bpf_runtime, device_bound_programs_match_their_device)
{
	struct bpf_prog *fp = make({exit_insn()}, 0);
	struct net_device *a = (struct net_device *)0x1000, *b = (struct net_device *)0x2000;
	struct bpf_prog_offload binding = {};
	binding.netdev = a;
	fp->aux->offload = &binding;
	EXPECT_FALSE(bpf_offload_dev_match(fp, a)) << "not bound";
	fp->aux->dev_bound = 1;
	EXPECT_TRUE(bpf_offload_dev_match(fp, a));
	// Neither device is in the registry: no sibling of an offload device.
	EXPECT_FALSE(bpf_offload_dev_match(fp, b));
	fp->aux->offload = nullptr;
	EXPECT_FALSE(bpf_offload_dev_match(fp, a)) << "bound, but no binding";
	__bpf_prog_free(fp);
}

} // namespace
