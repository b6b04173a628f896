// Attach targets: the target checks in their order, on a hand-made
// JIT-compiled target whose functions are named by a loaded type blob,
// and whole loads of an extension that takes its target's operations,
// attach type and trampoline.
#include <functional>

#include "ktest.h"
#include "support/kbtf.h"
#include "support/bpf_verifier_fixture.h"
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

using namespace kbpf;
using namespace kbpf_verifier;

namespace {

constexpr u32 SCHED_CLS = 3, TRACING = 26, EXT = 28, SYSCALL = 31;
// The target's program id is the upper half of its trampoline keys, with the function's type id
// below: gf is found under 0x1234 shifted left by 32, or'ed with the id of gf.
constexpr u32 TARGET_ID = 0x1234;

// Holds one set of types and builds targets from it. Tests based directly on this class call the
// target check by hand with a program that was never loaded, so each field the check reads is set
// in the test.
class attach : public btf_test {
protected:
	// Kept after SetUp so that a test can load the same types a second time and get its own
	// descriptor. The ids are the same in both copies.
	btfw::writer w;
	u32 main_fn = 0, ext0 = 0, gf = 0, sf = 0, two = 0, ext = 0, unnamed = 0, trace_tp = 0, bad_tp = 0, int_tp = 0,
	    data_tp = 0;
	struct btf *btf = nullptr;
	struct bpf_verifier_log vlog = {};
	std::vector<struct bpf_prog *> targets;
	// One record lent to every hand-made extension. The programs only point at it, so a test
	// clears that pointer before it frees the program.
	struct bpf_func_info ext_fi = {};

	void SetUp() override
	{
		btf_test::SetUp();
		u32 i = w.int_("int", 4, 32);
		// gf, sf and ext share this prototype of one int argument, so ext can replace gf. main and
		// ext0 share the one without arguments, and two has a pair that fits neither.
		u32 pa = w.func_proto(i, {{"x", i}});
		u32 p0 = w.func_proto(i, {});
		main_fn = w.func("main", p0, BTF_FUNC_GLOBAL);
		ext0 = w.func("ext0", p0, BTF_FUNC_GLOBAL);
		gf = w.func("gf", pa, BTF_FUNC_GLOBAL);
		sf = w.func("sf", pa, BTF_FUNC_STATIC);
		two = w.func("two", w.func_proto(i, {{"x", i}, {"y", i}}), BTF_FUNC_GLOBAL);
		ext = w.func("ext", pa, BTF_FUNC_GLOBAL);
		unnamed = w.ptr(i);
		u32 fn_ptr = w.ptr(w.func_proto(0, {{"x", i}}));
		// The one complete raw tracepoint type: the right prefix and a pointer to a prototype.
		// Each of the three below lacks one thing: the prefix, the pointer, or the prototype
		// behind the pointer.
		trace_tp = w.typedef_("btf_trace_tick", fn_ptr);
		bad_tp = w.typedef_("tick_t", fn_ptr);
		int_tp = w.typedef_("btf_trace_int", i);
		data_tp = w.typedef_("btf_trace_data", unnamed);
		int fd = (int)load(w);
		ASSERT_GE(fd, 0) << log_text();
		btf = btf_of(fd);
		ext_fi = {0, ext};
	}
	void TearDown() override
	{
		// The subprograms are found through func and func_cnt, so a test that alters either has to
		// restore it first. The targets go before the base class tears down, as they point at its
		// types.
		for (struct bpf_prog *t : targets) {
			for (u32 i = 0; i < t->aux->func_cnt; i++)
				__bpf_prog_free(t->aux->func[i]);
			kfree(t->aux->func);
			kfree(t->aux->func_info);
			kfree(t->aux->func_info_aux);
			__bpf_prog_free(t);
		}
		btf_test::TearDown();
	}
	// A JIT-compiled program of type `type` split into main, gf, sf (its arguments unproven) and two.
	struct bpf_prog *target(u32 type = SYSCALL)
	{
		struct bpf_prog *t = kbpf::make({mov64_imm(0, 0), exit_insn()});
		t->type = type;
		// No JIT runs here; the flag is set by hand because the check insists on a compiled
		// target.
		t->flags |= bpf_prog::jited;
		t->aux->id = TARGET_ID;
		// The test's own reference: a load's put never frees it.
		atomic64_set(&t->aux->refcnt, 1);
		t->aux->btf = btf;
		const u32 ids[] = {main_fn, gf, sf, two};
		// One record past the count names ext: a search that overruns finds it.
		auto *fi = (struct bpf_func_info *)kcalloc(5, sizeof(struct bpf_func_info), GFP_KERNEL);
		auto *fia = (struct bpf_func_info_aux *)kcalloc(5, sizeof(struct bpf_func_info_aux), GFP_KERNEL);
		fi[4] = {8, ext};
		t->aux->func = (struct bpf_prog **)kcalloc(4, sizeof(struct bpf_prog *), GFP_KERNEL);
		for (u32 k = 0; k < 4; k++) {
			// Function k starts at instruction 2 * k. gf is number 1, so its record starts at 2
			// and its entry below is 0x10000 + 0x100 = 0x10100.
			fi[k] = {2 * k, ids[k]};
			t->aux->func[k] = kbpf::make({exit_insn()});
			// Distinct entries, never run: only their addresses are compared.
			t->aux->func[k]->entry = (bpf_func_t)(0x10000UL + 0x100 * k);
		}
		// Number 2 is sf. The mark makes it a function whose arguments cannot be relied on, which
		// is one reason to refuse replacing it.
		fia[2].unreliable = true;
		t->aux->func_info = fi;
		t->aux->func_info_aux = fia;
		t->aux->func_info_cnt = 4;
		t->aux->func_cnt = 4;
		targets.push_back(t);
		return t;
	}
	void fresh_log()
	{
		// The buffer is wiped and the log state rebuilt, so a row that logs nothing reads back as
		// an empty string and not as the previous row's message.
		put_user_bytes(LOG, std::string(LOG_SIZE, '\0'));
		vlog = {};
		ASSERT_EQ(bpf_vlog_init(&vlog, 1, (char __user *)uptr(LOG), LOG_SIZE), 0);
	}
};

// What a row changes before the call.
struct call {
	struct bpf_prog *prog;
	struct bpf_prog *tgt;
	u32 btf_id;
};

TEST_F(attach, target_checks_in_order)
{
	// Each setup alters a call that would otherwise pass, an extension over gf of a fresh target.
	// The checks have an order, so a row reaches the one it is named for only if it satisfies
	// those before it.
	struct row {
		const char *name;
		std::function<void(call &)> setup;
		int err;
		const char *log;
		// The message names an id: only its end is compared.
		bool tail = false;
	} rows[] = {
		{"no btf id", [](call &c) { c.tgt = nullptr, c.btf_id = 0; }, -EINVAL,
		 "Tracing programs must provide btf_id\n"},
		{"no target and no type object", [](call &c) { c.tgt = nullptr; }, -EINVAL,
		 "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n"},
		{"a kernel function", [&](call &c) { c.tgt = nullptr, c.prog->aux->attach_btf = btf; }, -EINVAL,
		 "Cannot replace kernel functions\n"},
		{"an id past the types", [](call &c) { c.btf_id = 999; }, -EINVAL, "attach_btf_id 999 is invalid\n"},
		{"a type without a name", [&](call &c) { c.btf_id = unnamed; }, -EINVAL, " doesn't have a name\n", true},
		{"a function the target does not have", [&](call &c) { c.btf_id = ext; }, -EINVAL,
		 "Subprog ext doesn't exist\n"},
		{"an unproven static function", [&](call &c) { c.btf_id = sf; }, -EINVAL, "Cannot replace static functions\n"},
		{"not asking for the JIT", [](call &c) { c.prog->flags &= (u16)~bpf_prog::jit_requested; }, -EINVAL,
		 "Extension programs should be JITed\n"},
		{"packet changes over a function without", [](call &c) { c.prog->aux->changes_pkt_data = true; }, -EINVAL,
		 "Extension program changes packet data, while original does not\n"},
		{"packet changes over a function with them",
		 [](call &c) { c.prog->aux->changes_pkt_data = c.tgt->aux->func[1]->aux->changes_pkt_data = true; }, 0, ""},
		// Unsplit, the target's own record counts (its function 0 is then the one asked for).
		{"packet changes over an unsplit target without",
		 [&](call &c) {
			 // With a count of 0 the target looks unsplit. Its function array is parked in the
			 // extension, where the pointer is null so far, and the loop below recognises the row
			 // by that pointer and swaps it back.
			 c.prog->aux->changes_pkt_data = true;
			 c.tgt->aux->func_cnt = 0;
			 std::swap(c.tgt->aux->func, c.prog->aux->func);
			 c.btf_id = main_fn;
		 },
		 -EINVAL, "Extension program changes packet data, while original does not\n"},
		{"a target the JIT did not compile", [](call &c) { c.tgt->flags &= (u16)~bpf_prog::jited; }, -EINVAL,
		 "Can attach to only JITed progs\n"},
		{"an extension of an extension", [](call &c) { c.tgt->type = EXT; }, -EINVAL, "Cannot recursively attach\n"},
		{"an extension of an entry program",
		 [](call &c) { c.tgt->type = TRACING, c.tgt->expected_attach_type = 24; }, -EINVAL,
		 "Cannot extend fentry/fexit\n"},
		{"an extension of an exit program",
		 [](call &c) { c.tgt->type = TRACING, c.tgt->expected_attach_type = 25; }, -EINVAL,
		 "Cannot extend fentry/fexit\n"},
		{"an extension of a return-modifying program",
		 [](call &c) { c.tgt->type = TRACING, c.tgt->expected_attach_type = 26; }, 0, ""},
		{"another device",
		 [](call &c) {
			 // Static because the check runs after this lambda has returned, while the programs
			 // still point at the records. The device addresses are made up and serve only to be
			 // compared.
			 static struct bpf_prog_offload mine = {}, theirs = {};
			 mine.netdev = (struct net_device *)8, theirs.netdev = (struct net_device *)16;
			 c.prog->aux->dev_bound = 1, c.prog->aux->offload = &mine, c.tgt->aux->offload = &theirs;
		 },
		 -EINVAL, "Target program bound device mismatch"},
		{"the same device",
		 [](call &c) {
			 // Two separate records name the same device, so the row passes only if the devices
			 // are compared and not the records.
			 static struct bpf_prog_offload mine = {}, theirs = {};
			 mine.netdev = theirs.netdev = (struct net_device *)8;
			 c.prog->aux->dev_bound = 1, c.prog->aux->offload = &mine, c.tgt->aux->offload = &theirs;
		 },
		 0, ""},
		{"a prototype of two arguments", [&](call &c) { c.btf_id = two; }, -EINVAL,
		 "ext() has 1 args while two() has 2 args\n"},
		// Once attached to a program of one kind, only programs of that kind.
		{"another saved target type", [](call &c) { c.prog->aux->saved_dst_prog_type = SCHED_CLS; }, -EINVAL, ""},
		{"another saved attach type", [](call &c) { c.prog->aux->saved_dst_attach_type = 1; }, -EINVAL, ""},
		{"the saved target kind",
		 [](call &c) { c.prog->aux->saved_dst_prog_type = SYSCALL, c.prog->aux->saved_dst_attach_type = 1;
			       c.tgt->expected_attach_type = 1; },
		 0, ""},
		// Tracing programs by attach type.
		{"tracing a kernel function", [&](call &c) {
			 // The types are now taken as the kernel's own, and gf has to be found among the
			 // kernel's symbols. No such symbol exists, hence -ENOENT.
			 c.prog->type = TRACING, c.prog->expected_attach_type = 24, c.tgt = nullptr;
			 c.prog->aux->attach_btf = btf;
		 },
		 -ENOENT, "The address of function gf cannot be found\n"},
		{"changing a program's return code", [](call &c) { c.prog->type = TRACING, c.prog->expected_attach_type = 26; },
		 -EINVAL, "can't modify return codes of BPF programs\n"},
		{"sleeping at a program's entry", [](call &c) {
			 c.prog->type = TRACING, c.prog->expected_attach_type = 24, c.prog->aux->sleepable = 1;
		 },
		 -EINVAL, "gf is not sleepable\n"},
		{"a raw tracepoint on a program", [](call &c) { c.prog->type = TRACING, c.prog->expected_attach_type = 23; },
		 -EINVAL, "Only FENTRY/FEXIT progs are attachable to another BPF prog\n"},
		{"a raw tracepoint of a function", [&](call &c) {
			 c.prog->type = TRACING, c.prog->expected_attach_type = 23, c.tgt = nullptr, c.prog->aux->attach_btf = btf;
		 },
		 -EINVAL, " is not a typedef\n", true},
		{"a raw tracepoint of another typedef", [&](call &c) {
			 c.prog->type = TRACING, c.prog->expected_attach_type = 23, c.tgt = nullptr, c.prog->aux->attach_btf = btf;
			 c.btf_id = bad_tp;
		 },
		 -EINVAL, " points to wrong type name tick_t\n", true},
		{"a raw tracepoint of a non-pointer", [&](call &c) {
			 c.prog->type = TRACING, c.prog->expected_attach_type = 23, c.tgt = nullptr, c.prog->aux->attach_btf = btf;
			 c.btf_id = int_tp;
		 },
		 -EINVAL, ""},
		{"a raw tracepoint of a pointer to data", [&](call &c) {
			 c.prog->type = TRACING, c.prog->expected_attach_type = 23, c.tgt = nullptr, c.prog->aux->attach_btf = btf;
			 c.btf_id = data_tp;
		 },
		 -EINVAL, ""},
		{"an iterator of a typedef", [&](call &c) {
			 c.prog->type = TRACING, c.prog->expected_attach_type = 28, c.tgt = nullptr, c.prog->aux->attach_btf = btf;
			 c.btf_id = trace_tp;
		 },
		 -EINVAL, " is not a function\n", true},
		{"tracing at attach type 0", [](call &c) { c.prog->type = TRACING; }, -EINVAL, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct bpf_prog *prog = kbpf::make({exit_insn()}, 0);
		prog->type = EXT;
		prog->flags |= bpf_prog::jit_requested;
		prog->aux->btf = btf;
		prog->aux->func_info = &ext_fi;
		prog->aux->func_info_cnt = 1;
		// A new target for every row, so that flags, types and counts changed by one setup do not
		// reach the next. TearDown frees them all.
		call c = {prog, target(), gf};
		r.setup(c);
		fresh_log();
		struct bpf_attach_target_info info = {};
		EXPECT_EQ(bpf_check_attach_target(&vlog, c.prog, c.tgt, c.btf_id, &info), r.err);
		std::string got = log_text();
		// These messages start with an id that depends on the order of the types. The text must be
		// longer than the expected end, so a message without its beginning fails too.
		if (r.tail)
			EXPECT_TRUE(got.size() > strlen(r.log) && got.ends_with(r.log)) << got;
		else
			EXPECT_EQ(got, r.log);
		// True only for the unsplit row. The array and its count go back to the target before the
		// extension is freed, since TearDown needs both to free the functions.
		if (c.tgt && c.prog->aux->func) {
			std::swap(c.tgt->aux->func, c.prog->aux->func);
			c.tgt->aux->func_cnt = 4;
		}
		// The types and the record are borrowed, so the program is freed without them.
		prog->aux->btf = nullptr;
		prog->aux->func_info = nullptr;
		// The device rows' records are the rows' own.
		prog->aux->dev_bound = 0, prog->aux->offload = nullptr;
		if (c.tgt)
			c.tgt->aux->offload = nullptr;
		__bpf_prog_free(prog);
	}
}

TEST_F(attach, a_resolved_target_is_described)
{
	struct bpf_prog *prog = kbpf::make({exit_insn()}, 0);
	prog->type = EXT;
	prog->flags |= bpf_prog::jit_requested;
	prog->aux->btf = btf;
	prog->aux->func_info = &ext_fi;
	prog->aux->func_info_cnt = 1;
	struct bpf_prog *tgt = target();
	struct bpf_attach_target_info info = {};
	ASSERT_EQ(bpf_check_attach_target(&vlog, prog, tgt, gf, &info), 0);
	// gf is function 1 of the target, so the address is that function's entry, 0x10100, and not
	// the program's.
	EXPECT_EQ(info.tgt_addr, (long)tgt->aux->func[1]->entry);
	EXPECT_STREQ(info.tgt_name, "gf");
	// The type returned is the prototype, one step past the function's own type.
	EXPECT_EQ(info.tgt_type, btf_type_by_id(btf, btf_type_by_id(btf, gf)->type));
	EXPECT_EQ(info.tgt_mod, nullptr);
	EXPECT_EQ(info.fmodel.nr_args, 1);
	EXPECT_EQ(info.fmodel.arg_size[0], 4);
	EXPECT_EQ(info.fmodel.ret_size, 4);

	// The first function is the target's own entry.
	ext_fi.type_id = ext0;
	// Different from the 0x10000 of function 0, so the result shows which of the two was taken.
	// The extension poses as ext0 here because main takes no arguments and the prototypes have to
	// agree.
	tgt->entry = (bpf_func_t)0x20000UL;
	info = {};
	ASSERT_EQ(bpf_check_attach_target(&vlog, prog, tgt, main_fn, &info), 0);
	EXPECT_EQ(info.tgt_addr, 0x20000L);
	EXPECT_EQ(info.fmodel.nr_args, 0);

	// A raw tracepoint is named after its typedef, the prefix left out, and typed by the prototype pointed to.
	prog->type = TRACING;
	prog->expected_attach_type = 23;
	prog->aux->attach_btf = btf;
	info = {};
	ASSERT_EQ(bpf_check_attach_target(&vlog, prog, nullptr, trace_tp, &info), 0);
	// The typedef is btf_trace_tick, and the name starts after its prefix.
	EXPECT_STREQ(info.tgt_name, "tick");
	const struct btf_type *proto = info.tgt_type;
	ASSERT_NE(proto, nullptr);
	EXPECT_TRUE(btf_type_is_func_proto(proto));
	EXPECT_EQ(btf_type_vlen(proto), 1);
	prog->aux->btf = nullptr;
	prog->aux->func_info = nullptr;
	__bpf_prog_free(prog);
}

// Adds whole loads through the verifier's entry, where the target check is followed by taking the
// target's settings and its trampoline.
class attach_load : public attach {
protected:
	// An extension of gf that reads the clock: a helper only the target's operations offer.
	kbpf_verifier::load ext_load(struct bpf_prog *tgt, int btf_fd)
	{
		// The qualified name is needed because the fixture has a member called load, which hides
		// the type.
		kbpf_verifier::load l;
		l.insns = {raw(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ktime_get_ns), mov64_imm(0, 0), exit_insn()};
		l.type = EXT;
		l.dst_prog = tgt;
		l.attach_btf_id = gf;
		// Without this the load would stop at the demand that extensions be compiled.
		l.jit_requested = 1;
		// The extension's own types come from this descriptor, while attach_btf_id is looked up in
		// the target's. Both were loaded from the same writer, so one set of ids serves both.
		l.prog_btf_fd = btf_fd;
		add_func_info(l.func_info, 0, ext);
		l.func_info_cnt = 1;
		return l;
	}
};

TEST_F(attach_load, an_extension_runs_under_its_target)
{
	int btf_fd = (int)load(w);
	ASSERT_GE(btf_fd, 0);
	struct bpf_prog *tgt = target();
	// A value other than the default 0, so that finding 3 in the saved field below shows it was
	// copied from the target.
	tgt->expected_attach_type = 3;
	// The second argument has the loaded program kept; it comes back in o.prog and is freed by the
	// test.
	outcome o = check(ext_load(tgt, btf_fd), true);
	ASSERT_EQ(o.err, 0) << o.log;
	struct bpf_prog *p = o.prog;
	// The target's attach type held for the verification; the loaded extension keeps it as the saved one.
	EXPECT_EQ(p->expected_attach_type, 0u);
	EXPECT_EQ(p->aux->saved_dst_prog_type, SYSCALL);
	EXPECT_EQ(p->aux->saved_dst_attach_type, 3u);
	EXPECT_STREQ(p->aux->attach_func_name, "gf");
	EXPECT_EQ(p->aux->attach_func_proto, btf_type_by_id(btf, btf_type_by_id(btf, gf)->type));
	struct bpf_trampoline *tr = bpf_trampoline_lookup_existing(((u64)TARGET_ID << 32) | gf);
	ASSERT_NE(tr, nullptr);
	EXPECT_EQ(p->aux->dst_trampoline, tr);
	EXPECT_EQ(tr->func.addr, (void *)tgt->aux->func[1]->entry);
	EXPECT_EQ(tr->flags, 0u);
	// The program's symbols are taken down first, as they must not outlive it. Freeing the program
	// then drops the only reference on the trampoline.
	bpf_prog_kallsyms_del_all(p);
	bpf_prog_free(p);
	EXPECT_EQ(bpf_trampoline_lookup_existing(((u64)TARGET_ID << 32) | gf), nullptr) << "put with the program";
}

TEST_F(attach_load, a_tail_call_target_sets_the_context_flag_alone)
{
	int btf_fd = (int)load(w);
	ASSERT_GE(btf_fd, 0);
	struct bpf_prog *tgt = target();
	tgt->aux->tail_call_reachable = true;
	u64 key = ((u64)TARGET_ID << 32) | gf;
	// Creates the trampoline before the load does, with no target description. The load then has
	// to find this one by its key, and the extra reference keeps it readable throughout.
	struct bpf_trampoline *held = bpf_trampoline_get(key, nullptr);
	ASSERT_NE(held, nullptr);
	held->flags = 0x41;
	outcome o = check(ext_load(tgt, btf_fd), true);
	ASSERT_EQ(o.err, 0) << o.log;
	EXPECT_EQ(o.prog->aux->dst_trampoline, held);
	// The old value 0x41 is gone: the load assigns the flag and does not add it to what was there.
	EXPECT_EQ(held->flags, (u32)BPF_TRAMP_F_TAIL_CALL_CTX);
	bpf_prog_kallsyms_del_all(o.prog);
	bpf_prog_free(o.prog);
	// The program's reference went with the program, so this one is the last.
	bpf_trampoline_put(held);
}

TEST_F(attach_load, an_entry_program_on_a_function_of_a_program_gets_its_trampoline)
{
	// No function is denied to tracing programs: the entry program reaches the trampoline.
	struct bpf_prog *tgt = target();
	// No type descriptor and no function record are given: an entry program only observes gf, so
	// its prototype is not compared with the target's.
	kbpf_verifier::load l;
	l.insns = {mov64_imm(0, 0), exit_insn()};
	l.type = TRACING;
	l.expected_attach_type = 24;
	l.dst_prog = tgt;
	l.attach_btf_id = gf;
	outcome o = check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	struct bpf_trampoline *tr = bpf_trampoline_lookup_existing(((u64)TARGET_ID << 32) | gf);
	ASSERT_NE(tr, nullptr);
	EXPECT_EQ(o.prog->aux->dst_trampoline, tr);
	EXPECT_STREQ(o.prog->aux->attach_func_name, "gf");
	bpf_prog_kallsyms_del_all(o.prog);
	bpf_prog_free(o.prog);
}

TEST_F(attach_load, a_refused_target_keeps_the_load_out)
{
	int btf_fd = (int)load(w);
	ASSERT_GE(btf_fd, 0);
	struct bpf_prog *tgt = target();
	kbpf_verifier::load l = ext_load(tgt, btf_fd);
	// sf has the right prototype but is static and marked unreliable, so the refusal comes before
	// any trampoline is asked for.
	l.attach_btf_id = sf;
	outcome o = check(l);
	EXPECT_EQ(o.err, -EINVAL);
	EXPECT_EQ(o.last, "Cannot replace static functions");
	EXPECT_EQ(bpf_trampoline_lookup_existing(((u64)TARGET_ID << 32) | sf), nullptr);
	// The count starts at 1 for the test's own reference, so reading 1 again after the failure
	// means that what the load took was given back.
	EXPECT_EQ(atomic64_read(&tgt->aux->refcnt), 1) << "the load's reference on the target is dropped";
}

} // namespace
