/*
 * Socket-lookup programs on a namespace for the lookup tests: a run array
 * put where attaching puts it, with the switch the lookups test, and two
 * kinds of program: checked ones (instructions through the verifier, run
 * by the interpreter) and ones whose body is a test function that calls
 * the real helper on the context. Include after the system headers.
 */
#pragma once

#include <functional>
#include <vector>

#include "support/bpf_verifier_fixture.h"
#include <net/bpf_net_progs.h>
#include <net/net_namespace.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf-netns.h>
#include <zelvo/filter.h>
#include <uapi/bpf_ctx.h>

namespace ksk_lookup {

constexpr u32 SK_LOOKUP_TYPE = 30, SK_LOOKUP_ATTACH = 36;
#define KSK_LOOKUP_OFF(f) ((s16)offsetof(struct bpf_sk_lookup, f))

/* A checked socket-lookup program; null (and a test failure) when the verifier refuses it. */
inline struct bpf_prog *checked(const kbpf::prog &insns)
{
	kbpf_verifier::load l;
	l.type = SK_LOOKUP_TYPE;
	l.expected_attach_type = SK_LOOKUP_ATTACH;
	l.insns = insns;
	auto o = kbpf_verifier::check(l, true);
	EXPECT_EQ(o.err, 0) << o.log;
	if (o.err) {
		bpf_prog_free(o.prog);
		return nullptr;
	}
	return o.prog;
}

/* Drops when the context word at off (read with size) equals v, else passes. */
inline struct bpf_prog *drop_if(s16 off, u8 size, u32 v)
{
	return checked({
		kbpf::ldx(size, 2, 1, off),
		kbpf::raw(BPF_JMP32 | BPF_JNE | BPF_K, 2, 0, 2, (s32)v),
		kbpf::mov64_imm(0, SK_DROP),
		kbpf::exit_insn(),
		kbpf::mov64_imm(0, SK_PASS),
		kbpf::exit_insn(),
	});
}

/* Passes; re-assigns the choice so far (if any) with flags, as a later program of a chain would. */
inline struct bpf_prog *reassign(u32 flags)
{
	return checked({
		kbpf::ldx(BPF_DW, 2, 1, KSK_LOOKUP_OFF(sk)),
		kbpf::jmp_imm(BPF_JEQ, 2, 0, 2),
		kbpf::mov64_imm(3, (s32)flags),
		kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, 124),
		kbpf::mov64_imm(0, SK_PASS),
		kbpf::exit_insn(),
	});
}

/*
 * A program whose body is a test function: it sees the kernel record and
 * returns the verdict. The body lives as long as the program.
 */
using body_fn = std::function<u32(struct bpf_sk_lookup_kern *)>;
inline u32 body_entry(const void *ctx, const struct bpf_insn *insns)
{
	// The first instruction's immediate holds the body (32-bit test host).
	auto *fn = (body_fn *)(uintptr_t)(u32)insns[0].imm;
	return (*fn)((struct bpf_sk_lookup_kern *)ctx);
}

/* Assigns sk with flags (the helper's result in *err when given) and returns verdict. */
inline body_fn assigning(struct sock *sk, u64 flags = 0, u32 verdict = SK_PASS, s64 *err = nullptr)
{
	return [=](struct bpf_sk_lookup_kern *ctx) {
		s64 r = (s64)bpf_sk_lookup_assign((u64)(unsigned long)ctx, (u64)(unsigned long)sk, flags, 0, 0);
		if (err)
			*err = r;
		return verdict;
	};
}

/*
 * The programs of one namespace's socket-lookup array, in order. Holding
 * one turns the lookups' switch on; it gives back the array, the switch
 * and the programs when it goes.
 */
struct attached {
	struct net_namespace *net;
	std::vector<struct bpf_prog *> progs;
	std::vector<body_fn *> bodies;
	struct bpf_prog_array *array = nullptr;
	bool on = false;

	explicit attached(struct net_namespace *n = &init_net) : net(n) {}
	attached(const attached &) = delete;
	~attached()
	{
		detach();
		for (struct bpf_prog *p : progs)
			bpf_prog_free(p);
		for (body_fn *b : bodies)
			delete b;
	}
	attached &add(struct bpf_prog *p)
	{
		EXPECT_TRUE(p);
		if (p)
			progs.push_back(p);
		return *this;
	}
	attached &add(body_fn fn)
	{
		auto *b = new body_fn(std::move(fn));
		bodies.push_back(b);
		struct bpf_prog *p = kbpf::make({kbpf::raw(0, 0, 0, 0, (s32)(uintptr_t)b)});
		p->type = SK_LOOKUP_TYPE;
		p->entry = body_entry;
		return add(p);
	}
	/* Publishes the programs as the namespace's run array; enable: and turns the switch on. */
	attached &attach(bool enable = true)
	{
		detach();
		array = bpf_prog_array_alloc((u32)progs.size(), GFP_KERNEL);
		for (size_t i = 0; i < progs.size(); i++)
			array->items[i].prog = progs[i];
		net->bpf.run_array[NETNS_BPF_SK_LOOKUP] = array;
		if (enable)
			EXPECT_TRUE(static_key_fast_inc_not_disabled(&bpf_sk_lookup_enabled));
		on = enable;
		return *this;
	}
	void detach()
	{
		if (on)
			static_key_slow_dec(&bpf_sk_lookup_enabled);
		on = false;
		if (array) {
			net->bpf.run_array[NETNS_BPF_SK_LOOKUP] = nullptr;
			bpf_prog_array_free(array);
			array = nullptr;
		}
	}
};

} // namespace ksk_lookup
