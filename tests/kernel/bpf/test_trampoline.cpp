// Trampolines and dispatchers: the key table, the link rules and limits,
// images built and released through processor hooks that this test
// controls (refusing, as this processor's do, or succeeding), the entry
// wrapper's recursion guard, and the dispatcher's 48 slots.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/string.h>
#include <vector>

namespace {

// What the hooks answer: -ENOTSUPP as on this processor, or success.
int generate_result = -ENOTSUPP, poke_result = -ENOTSUPP, dispatcher_result = -ENOTSUPP;
int generated, poked, dispatchers_built;
// SetUp does not reset this value or the dispatcher count below. Each holds what the latest build
// was asked for, so a test reads them only after a build of its own.
u32 last_flags;
int last_dispatch_count;

} // namespace

// The three hooks stand outside the unnamed namespace because they need external linkage: the
// kernel code under test calls them by name. This one writes no instructions, so an image built
// here can be inspected and installed on paper but must never be run.
int arch_prepare_bpf_trampoline(struct bpf_tramp_image *, void *, void *, const struct btf_func_model *, u32 flags,
				struct bpf_tramp_links *, void *)
{
	generated++;
	last_flags = flags;
	return generate_result;
}

// Nothing is patched, and traced_function keeps its own code. The answer alone decides whether the
// caller takes an attach, a replacement or a detach as done, so poke_result can fail any of them.
int bpf_arch_text_poke(void *, enum bpf_text_poke_type, void *, void *)
{
	poked++;
	return poke_result;
}

// The range it is given is left untouched, which is why the dispatcher test can look for a page
// that is still zero after a build.
int arch_prepare_bpf_dispatcher(void *, void *, s64 *, int num_funcs)
{
	dispatchers_built++;
	last_dispatch_count = num_funcs;
	return dispatcher_result;
}

namespace {

int traced_function(int x) { return x; }

// The fixture owns the programs and links that its tests make. A test has to unlink whatever it
// linked before it ends, because TearDown deletes the links without asking the trampoline, whose
// lists would then point at freed nodes.
struct trampoline : ::testing::Test {
	static inline struct task_struct *trace_gp_thread;

	// Image release waits for the tasks-trace grace period: its thread runs here.
	static void SetUpTestSuite()
	{
		// Runs once for the suite: the scheduler comes first, since the grace-period thread
		// created at the end is a task that it has to run.
		ktest_sched_boot();
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		trace_gp_thread =
			ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		// Gives the new thread its first turn before any test releases an image.
		ktest_run_tasks();
	}
	std::vector<struct bpf_prog *> progs;
	std::vector<struct bpf_tramp_link *> links;

	void SetUp() override
	{
		// Every test starts with refusing hooks. A test that wants images or patches to succeed
		// sets its answers in its own body, after this has run.
		generate_result = poke_result = dispatcher_result = -ENOTSUPP;
		generated = poked = dispatchers_built = 0;
	}
	void TearDown() override
	{
		for (auto *l : links)
			delete l;
		for (auto *p : progs)
			__bpf_prog_free(p);
	}
	// Makes the smallest program, r0 = 0 and exit, and writes its type and attach type by hand
	// without passing the verifier. It goes on the progs list for TearDown to free, so a test must
	// not free it.
	struct bpf_prog *prog(u32 type, u32 attach)
	{
		struct bpf_prog *p = kbpf::make({ kbpf::mov64_imm(0, 0), kbpf::exit_insn() });
		p->type = type;
		p->expected_attach_type = attach;
		progs.push_back(p);
		return p;
	}
	// Only prepares a link; attaching it is up to bpf_trampoline_link_prog. The node starts out
	// unhashed, which lets tests ask hlist_unhashed whether a link is on a trampoline's list.
	// Calling this twice with one program gives two links to it, as the duplicate check needs.
	struct bpf_tramp_link *link(struct bpf_prog *p)
	{
		auto *l = new bpf_tramp_link{};
		l->link.prog = p;
		INIT_HLIST_NODE(&l->tramp_hlist);
		links.push_back(l);
		return l;
	}
	// Describes traced_function as the target, with a return value of 4 bytes and no arguments.
	// Each successful call takes a reference, which the test gives back with bpf_trampoline_put.
	static struct bpf_trampoline *get(u64 key)
	{
		struct bpf_attach_target_info info = {};
		info.tgt_addr = (long)(unsigned long)traced_function;
		info.fmodel.ret_size = 4;
		return bpf_trampoline_get(key, &info);
	}
	// Sums the counts of the entry, exit and return-modifying programs. An extension is not among
	// them: it is held in extension_prog.
	static int links_on(const struct bpf_trampoline *tr)
	{
		return tr->progs_cnt[0] + tr->progs_cnt[1] + tr->progs_cnt[2];
	}
	// Past the lazy wait of the tasks-trace callbacks, then the RCU grace period and the work.
	static void settle()
	{
		// Time moves one tick per round, and the tasks run before each tick, so a thread that
		// sleeps for a while between steps gets its turn when its timeout has passed.
		for (int i = 0; i < 40; i++) {
			ktest_run_tasks();
			ktest_tick(1);
		}
		// Releasing an image takes several steps, and one step can queue the next. Each round ends
		// a grace period, runs the work and then the tasks, so what one round queues is picked up
		// by the next.
		for (int i = 0; i < 3; i++) {
			rcu_test_end_grace_period();
			ktest_run_work();
			ktest_run_tasks();
		}
	}
};

TEST_F(trampoline, table_buckets_and_full_keys)
{
	// Keys that differ only in their high word: the products land them apart.
	const struct {
		// The four keys share the low word 5 and have the high words 1, 2, 0 and 0x596. High words
		// 1 and 0x596 both give bucket 0x3e9, which supplies the collision used below.
		u64 key;
		u32 bucket;
	} cases[] = { { 0x100000005ULL, 0x3e9 }, { 0x200000005ULL, 0x285 }, { 5, 0x3a3 }, { 0x59600000005ULL, 0x3e9 } };
	for (const auto &c : cases)
		EXPECT_EQ(bpf_trampoline_hash(c.key), c.bucket) << std::hex << c.key;

	// The first and last share a bucket: a lookup tells them apart by all 64 bits.
	struct bpf_trampoline *a = get(0x100000005ULL), *b = get(0x59600000005ULL);
	ASSERT_TRUE(a && b);
	EXPECT_NE(a, b);
	EXPECT_EQ(bpf_trampoline_lookup_existing(0x100000005ULL), a);
	EXPECT_EQ(bpf_trampoline_lookup_existing(0x59600000005ULL), b);
	// Key 5 was hashed above but never got, and looking it up does not create a trampoline for it.
	EXPECT_EQ(bpf_trampoline_lookup_existing(5), nullptr);
	EXPECT_EQ(get(0x100000005ULL), a) << "a second get finds the same one";
	// One reference comes from each get of this key. The lookup in between took none, or the count
	// would be 3.
	EXPECT_EQ(a->refcnt, 2);
	EXPECT_EQ(a->func.addr, (void *)traced_function);
	// The first put lowers the count from 2 to 1 and the trampoline stays in the table; the second
	// reaches 0 and takes it out.
	bpf_trampoline_put(a);
	EXPECT_EQ(bpf_trampoline_lookup_existing(0x100000005ULL), a);
	bpf_trampoline_put(a);
	bpf_trampoline_put(b);
	EXPECT_EQ(bpf_trampoline_lookup_existing(0x100000005ULL), nullptr);
	EXPECT_EQ(bpf_trampoline_lookup_existing(0x59600000005ULL), nullptr);
}

TEST_F(trampoline, refusing_hooks_leave_nothing_behind)
{
	struct bpf_trampoline *tr = get(7);
	ASSERT_NE(tr, nullptr);
	// Images of earlier tests may still be waiting for their release, so the counts are compared
	// with a baseline and not with zero.
	int pending = bpf_tramp_images_pending();
	long jit_bytes = bpf_jit_current_bytes();
	// A marker bit. An update works out new flags before it builds, so finding 0x40 alone after
	// the failure shows that the old value was put back.
	tr->flags = 0x40;

	struct bpf_tramp_link *fentry = link(prog(BPF_PROG_TYPE_TRACING, 24));
	EXPECT_EQ(bpf_trampoline_link_prog(fentry, tr), -ENOTSUPP);
	// The refusal comes from the generator, which was asked once; the link had already been listed
	// and counted by then and has to be taken off again.
	EXPECT_EQ(generated, 1);
	EXPECT_EQ(links_on(tr), 0);
	EXPECT_TRUE(hlist_empty(&tr->progs_hlist[BPF_TRAMP_FENTRY]));
	// Only an unhashed link can be offered again. If the failure left it on a list, the retry
	// below would answer -EBUSY in place of -ENOTSUPP.
	EXPECT_TRUE(hlist_unhashed(&fentry->tramp_hlist));
	EXPECT_EQ(tr->cur_image, nullptr);
	EXPECT_EQ(tr->flags, 0x40u);
	EXPECT_EQ(bpf_tramp_images_pending(), pending);
	EXPECT_EQ(bpf_jit_current_bytes(), jit_bytes) << "the page's charge went back";

	// An extension needs no image, so its refusal comes from the patching hook instead of the
	// generator. extension_prog must stay null, or the retry of the entry program would find the
	// trampoline busy.
	struct bpf_tramp_link *ext = link(prog(BPF_PROG_TYPE_EXT, 0));
	EXPECT_EQ(bpf_trampoline_link_prog(ext, tr), -ENOTSUPP);
	EXPECT_EQ(tr->extension_prog, nullptr);
	// Neither failure holds the other off.
	EXPECT_EQ(bpf_trampoline_link_prog(fentry, tr), -ENOTSUPP);
	bpf_trampoline_put(tr);
	EXPECT_EQ(bpf_trampoline_lookup_existing(7), nullptr);
}

TEST_F(trampoline, link_limits_kinds_and_images)
{
	// A positive answer counts as success, just as zero does for the patching hook. Both hooks
	// must agree before a link can stand.
	generate_result = 100;
	poke_result = 0;
	struct bpf_trampoline *tr = get(9);
	ASSERT_NE(tr, nullptr);
	// Starts with two high bits and BPF_TRAMP_F_IP_ARG set. After the first link 0xc0 is still
	// there while the IP_ARG bit is gone: an update keeps the former and works out the latter anew
	// from the linked programs.
	tr->flags = 0xc0 | BPF_TRAMP_F_IP_ARG;

	struct bpf_prog *first = prog(BPF_PROG_TYPE_TRACING, 24);
	struct bpf_tramp_link *l0 = link(first);
	ASSERT_EQ(bpf_trampoline_link_prog(l0, tr), 0);
	EXPECT_EQ(last_flags, 0xc0u | BPF_TRAMP_F_RESTORE_REGS) << "entry programs only; high bits kept";
	struct bpf_tramp_image *im1 = tr->cur_image;
	ASSERT_NE(im1, nullptr);
	EXPECT_STREQ(im1->ksym.name, "bpf_trampoline_9");
	// The end address is the last byte of the page, not the one after it: a page of 4096 bytes
	// gives start + 4095.
	EXPECT_EQ(im1->ksym.end - im1->ksym.start, 4095u) << "one page, both ends inside";

	// The same link, or the same program again in its kind, is busy; in another kind it is not.
	EXPECT_EQ(bpf_trampoline_link_prog(l0, tr), -EBUSY);
	// A fresh link around the same program, so the refusal here must come from comparing programs
	// and not from the state of the link.
	EXPECT_EQ(bpf_trampoline_link_prog(link(first), tr), -EBUSY);
	struct bpf_prog *exit_prog = prog(BPF_PROG_TYPE_TRACING, 25);
	ASSERT_EQ(bpf_trampoline_link_prog(link(exit_prog), tr), 0);
	// An exit program makes the image call the traced function itself and skip the return to it,
	// so these two flags replace BPF_TRAMP_F_RESTORE_REGS, which served entry programs only.
	EXPECT_EQ(last_flags, 0xc0u | BPF_TRAMP_F_CALL_ORIG | BPF_TRAMP_F_SKIP_FRAME);
	EXPECT_NE(tr->cur_image, im1) << "a new image replaces the old";
	EXPECT_EQ(tr->progs_cnt[BPF_TRAMP_FEXIT], 1);

	// An extension beside linked programs is busy.
	EXPECT_EQ(bpf_trampoline_link_prog(link(prog(BPF_PROG_TYPE_EXT, 0)), tr), -EBUSY);
	EXPECT_EQ(tr->extension_prog, nullptr);

	// 38 links in all, then -E2BIG.
	while (links_on(tr) < BPF_MAX_TRAMP_LINKS)
		ASSERT_EQ(bpf_trampoline_link_prog(link(prog(BPF_PROG_TYPE_TRACING, 26)), tr), 0);
	// One entry, one exit and 36 return-modifying programs make 38. The refused one is an entry
	// program, a kind that holds just one, so the limit covers the kinds together.
	EXPECT_EQ(bpf_trampoline_link_prog(link(prog(BPF_PROG_TYPE_TRACING, 24)), tr), -E2BIG);
	EXPECT_EQ(links_on(tr), 38);

	// A failing install keeps the current image, flags and lists.
	poke_result = -EIO;
	struct bpf_tramp_image *cur = tr->cur_image;
	u32 flags = tr->flags;
	struct bpf_tramp_link *extra = l0;
	// The link leaves its list before the image is rebuilt. When the patch then fails, the caller
	// gets the error although the link is already off, and the count goes from 38 to 37.
	ASSERT_EQ(bpf_trampoline_unlink_prog(extra, tr), -EIO);
	EXPECT_EQ(tr->cur_image, cur);
	EXPECT_EQ(tr->flags, flags);
	EXPECT_EQ(links_on(tr), 37) << "the unlink itself stands";
	// The same link can be offered again because the failed unlink left it unhashed. This time the
	// failure takes it back off the list, so the count stays at 37.
	EXPECT_EQ(bpf_trampoline_link_prog(extra, tr), -EIO);
	EXPECT_TRUE(hlist_unhashed(&extra->tramp_hlist));
	EXPECT_EQ(links_on(tr), 37);
	EXPECT_EQ(tr->cur_image, cur);

	// Unlinking everything releases the last image; it is freed after the grace periods.
	poke_result = 0;
	// The list also holds links that were refused, and l0, which is already off. Unlinking is only
	// for those still on a list, hence the test of the node.
	for (auto *l : links)
		if (!hlist_unhashed(&l->tramp_hlist))
			ASSERT_EQ(bpf_trampoline_unlink_prog(l, tr), 0);
	EXPECT_EQ(tr->cur_image, nullptr);
	// The image is out of use but not yet freed, since a task could still be running in it. It
	// stays pending until settle has driven the grace periods and the work.
	EXPECT_GT(bpf_tramp_images_pending(), 0);
	settle();
	EXPECT_EQ(bpf_tramp_images_pending(), 0);
	bpf_trampoline_put(tr);
}

TEST_F(trampoline, extension_excludes_others)
{
	// The warning is provoked below, by the put that drops the last reference while the extension
	// is still attached. It has to be announced before it is raised.
	ktest_expect_warning("kernel/bpf/trampoline.cpp:");
	poke_result = 0;
	struct bpf_trampoline *tr = get(11);
	struct bpf_tramp_link *ext = link(prog(BPF_PROG_TYPE_EXT, 0));
	ASSERT_EQ(bpf_trampoline_link_prog(ext, tr), 0);
	EXPECT_EQ(tr->extension_prog, ext->link.prog);
	EXPECT_EQ(bpf_trampoline_link_prog(link(prog(BPF_PROG_TYPE_TRACING, 24)), tr), -EBUSY);
	EXPECT_EQ(bpf_trampoline_link_prog(link(prog(BPF_PROG_TYPE_EXT, 0)), tr), -EBUSY);
	// Attaching an extension patches the target directly, so the generator is never asked, and the
	// refused entry program is turned away before it would be.
	EXPECT_EQ(generated, 0);
	// The last put of a trampoline still in use keeps it.
	struct bpf_trampoline *again = get(11);
	EXPECT_EQ(again, tr);
	// The second get made the count 2, so these two puts bring it to 0 with the extension still in
	// place. That is the case in which the trampoline must stay in the table.
	bpf_trampoline_put(again);
	bpf_trampoline_put(tr);
	EXPECT_EQ(bpf_trampoline_lookup_existing(11), tr) << "an extension is still attached";
	// The count is already 0, so one reference is put back by hand. The final put then goes from 1
	// to 0 as usual and removes the trampoline.
	tr->refcnt = 1;
	EXPECT_EQ(bpf_trampoline_unlink_prog(ext, tr), 0);
	EXPECT_EQ(tr->extension_prog, nullptr);
	bpf_trampoline_put(tr);
	EXPECT_EQ(bpf_trampoline_lookup_existing(11), nullptr);
}

TEST_F(trampoline, functions_of_the_function_tracer_are_refused)
{
	generate_result = 100;
	poke_result = 0;
	// Filled in here and not through get(), which has no way to mark the target as managed by the
	// function tracer.
	struct bpf_attach_target_info info = {};
	info.tgt_addr = (long)(unsigned long)traced_function;
	info.ftrace_managed = true;
	struct bpf_trampoline *tr = bpf_trampoline_get(13, &info);
	ASSERT_NE(tr, nullptr);
	EXPECT_EQ(bpf_trampoline_link_prog(link(prog(BPF_PROG_TYPE_TRACING, 24)), tr), -ENODEV);
	EXPECT_EQ(tr->cur_image, nullptr);
	EXPECT_EQ(links_on(tr), 0);
	// With both hooks set to succeed, -ENODEV can only come from the trampoline code, which gives
	// up before it tries to patch anything.
	EXPECT_EQ(poked, 0);
	bpf_trampoline_put(tr);
}

TEST_F(trampoline, kinds_by_attach_type)
{
	struct bpf_trampoline with_value = {}, without = {};
	// The return size decides the two rows with type 29 and attach type 27: 4 bytes give the
	// return-modifying kind, no return value gives the exit kind.
	with_value.func.model.ret_size = 4;
	// Two answers are checked for each pair. The kind follows the attach type, while
	// has_trampoline also needs a matching program type: attach type 24 is the entry kind for
	// types 26 and 29 alike, but only type 26 has a trampoline there.
	const struct {
		u32 type, attach;
		const struct bpf_trampoline *tr;
		enum bpf_tramp_prog_type kind;
		bool has_trampoline;
	} cases[] = {
		{ 26, 24, &with_value, BPF_TRAMP_FENTRY, true },
		{ 26, 25, &with_value, BPF_TRAMP_FEXIT, true },
		{ 26, 26, &with_value, BPF_TRAMP_MODIFY_RETURN, true },
		{ 29, 27, &with_value, BPF_TRAMP_MODIFY_RETURN, true },
		{ 29, 27, &without, BPF_TRAMP_FEXIT, true },
		{ 26, 27, &with_value, BPF_TRAMP_MODIFY_RETURN, false },
		{ 29, 24, &with_value, BPF_TRAMP_FENTRY, false },
		{ 28, 0, &with_value, BPF_TRAMP_REPLACE, false },
		{ 26, 23, &with_value, BPF_TRAMP_REPLACE, false },
		{ 26, 28, &with_value, BPF_TRAMP_REPLACE, false },
	};
	for (const auto &c : cases) {
		struct bpf_prog *p = prog(c.type, c.attach);
		EXPECT_EQ(bpf_attach_type_to_tramp(p, c.tr), c.kind) << c.type << " " << c.attach;
		EXPECT_EQ(bpf_prog_has_trampoline(p), c.has_trampoline) << c.type << " " << c.attach;
	}
}

TEST_F(trampoline, entry_wrapper_skips_a_reentered_program)
{
	struct bpf_prog *p = prog(BPF_PROG_TYPE_TRACING, 24);
	struct bpf_tramp_run_ctx outer = {}, inner = {};
	u64 misses = this_cpu_ptr(p->stats)->recursion_misses;
	// The result tells the caller what to do: 0 means skip the program, anything else means run it
	// and hand the value to the exit wrapper.
	u64 start = __bpf_prog_enter(p, &outer);
	EXPECT_NE(start, 0u);
	EXPECT_EQ(__bpf_prog_enter(p, &inner), 0u) << "re-entered: skipped";
	EXPECT_EQ(this_cpu_ptr(p->stats)->recursion_misses, misses + 1);
	// The exit wrapper is called for the skipped entry too, with its 0, because the entry raised
	// the per-CPU recursion count even while refusing. Leaving this out would keep the count above
	// 0 and block every later run on this CPU.
	__bpf_prog_exit(p, 0, &inner);
	__bpf_prog_exit(p, start, &outer);
	EXPECT_EQ(*this_cpu_ptr(p->recursion), 0);
	// Once left, it runs again.
	start = __bpf_prog_enter(p, &outer);
	EXPECT_NE(start, 0u);
	__bpf_prog_exit(p, start, &outer);
	EXPECT_EQ(this_cpu_ptr(p->stats)->recursion_misses, misses + 1);

	// A run entered while statistics were off is not counted when they come on meanwhile.
	ASSERT_FALSE(bpf_stats_on());
	u64 runs = this_cpu_ptr(p->stats)->run_count;
	start = __bpf_prog_enter(p, &outer);
	// With statistics off the result is 1: not 0, so the program runs, but not a time either. The
	// exit wrapper can tell from it that there is no start time to measure from.
	EXPECT_EQ(start, 1u);
	atomic_inc(&bpf_stats_enabled_key.enabled);
	__bpf_prog_exit(p, start, &outer);
	EXPECT_EQ(this_cpu_ptr(p->stats)->run_count, runs);
	start = __bpf_prog_enter(p, &outer);
	EXPECT_GT(start, 1u);
	__bpf_prog_exit(p, start, &outer);
	EXPECT_EQ(this_cpu_ptr(p->stats)->run_count, runs + 1);
	// The key is global, so it is lowered again for the tests that follow.
	atomic_dec(&bpf_stats_enabled_key.enabled);
}

TEST_F(trampoline, dispatcher_slots)
{
	struct bpf_dispatcher d = {};
	// A zeroed dispatcher is not ready for use: its mutex and the list node of its symbol need
	// their own initial values. The default function stays null here.
	mutex_init(&d.mutex);
	INIT_LIST_HEAD(&d.ksym.lnode);
	strscpy(d.ksym.name, "bpf_dispatcher_test", sizeof(d.ksym.name));
	d.target = nullptr;

	// One program more than the 48 slots, to try the full dispatcher.
	struct bpf_prog *p[49];
	for (auto &x : p)
		x = prog(6, 0);
	long refs = (long)atomic64_read(&p[0]->aux->refcnt);
	bpf_dispatcher_change_prog(&d, p[0], p[0]);
	EXPECT_EQ(d.image, nullptr) << "from itself to itself does nothing";
	EXPECT_EQ(dispatchers_built, 0);

	bpf_dispatcher_change_prog(&d, nullptr, p[0]);
	ASSERT_NE(d.image, nullptr);
	for (u32 i = 0; i < 4096; i++)
		ASSERT_EQ(((u8 *)d.image)[i], 0) << "a zero-filled page";
	EXPECT_EQ(d.num_progs, 1);
	// The program is recorded and referenced even though the generator refused: the slots describe
	// what is wanted, and a later change builds from them again.
	EXPECT_EQ((long)atomic64_read(&p[0]->aux->refcnt), refs + 1);
	EXPECT_EQ(dispatchers_built, 1);
	EXPECT_EQ(d.target, nullptr) << "the generator refused: nothing switched";
	EXPECT_EQ(d.image_off, 0u);

	// A second user of the same program changes nothing.
	bpf_dispatcher_change_prog(&d, nullptr, p[0]);
	EXPECT_EQ(d.num_progs, 1);
	// A repeated program shares its slot and only raises the user count. It therefore takes two
	// removals to free slot 0, the second of them in the loop at the end.
	EXPECT_EQ(d.progs[0].users, 2);
	EXPECT_EQ(dispatchers_built, 1);

	dispatcher_result = 0;
	for (int i = 1; i < 48; i++)
		bpf_dispatcher_change_prog(&d, nullptr, p[i]);
	EXPECT_EQ(d.num_progs, 48);
	EXPECT_EQ(last_dispatch_count, 48);
	// Taken after the dispatcher is full, so the checks below show that the 49th program takes no
	// slot, no reference and no new build.
	int built = dispatchers_built;
	long refs48 = (long)atomic64_read(&p[48]->aux->refcnt);
	bpf_dispatcher_change_prog(&d, nullptr, p[48]);
	EXPECT_EQ(d.num_progs, 48) << "a 49th is not added";
	EXPECT_EQ((long)atomic64_read(&p[48]->aux->refcnt), refs48);
	EXPECT_EQ(dispatchers_built, built);
	// The live half alternates with each change.
	u32 off = d.image_off;
	bpf_dispatcher_change_prog(&d, p[47], nullptr);
	// The page has two halves of 2048 bytes, and a new version is written to the one not in use:
	// offset 0 becomes 2048 and 2048 becomes 0.
	EXPECT_EQ(d.image_off, off ^ 2048u);
	EXPECT_EQ((void *)d.target, (u8 *)d.image + d.image_off);

	// Removing every user leaves the default function.
	bpf_dispatcher_change_prog(&d, p[0], nullptr);
	// Removing p[47] left 47 programs. This removal only lowers the users of p[0] from 2 to 1, so
	// the number does not move.
	EXPECT_EQ(d.num_progs, 47);
	for (int i = 0; i < 47; i++)
		bpf_dispatcher_change_prog(&d, p[i], nullptr);
	EXPECT_EQ(d.num_progs, 0);
	EXPECT_EQ((void *)d.target, d.func);
	EXPECT_EQ((long)atomic64_read(&p[0]->aux->refcnt), refs);
	// The dispatcher lives on this stack frame. Its symbol must leave the kernel's list before the
	// function returns, or the list would keep a pointer into a dead frame.
	bpf_ksym_remove(&d.ksym);
}

} // namespace
