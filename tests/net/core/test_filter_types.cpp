// The networking program types' records: helper selection per type and
// loader, the shared tunnel destination, the unclone prologue run on a
// cloned packet, writes through type-described pointers and the
// kernel-function registrations.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/bpf_verifier_fixture.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "net/core/skb_env.h"
#include <net/bpf_net_progs.h>
#include <net/bpf_sk_storage.h>
#include <net/bpf_sock_helpers.h>
#include <net/filter_skb.h>
#include <net/filter_fwd.h>
#include <net/filter_xdp.h>
#include <zelvo/skmsg.h>
#include <zelvo/btf.h>
#include <net/dst_metadata.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/fault_inject.h>
#include <zelvo/mutex.h>

using namespace kbpf;

namespace {

constexpr u32 NET_TYPES[] = {1, 3, 4, 6, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19, 21, 22, 30};
constexpr int CASTS[] = {136, 137, 138, 139, 140, 178, 196};
constexpr kernel_cap_t NOBODY = 0, ROOT = cap(CAP_SYS_ADMIN), PERFMON = cap(CAP_PERFMON),
		       BPF_ONLY = cap(CAP_BPF);

class filter_types : public ::testing::Test {
public:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
		skb_test_boot();
	}
	void SetUp() override
	{
		prog = kbpf::make({exit_insn()});
		ASSERT_NE(prog, nullptr);
	}
	void TearDown() override
	{
		alloc_fault_inject_reset();
		bpf_prog_free(prog);
	}
	const struct bpf_func_proto *ask(u32 type, int id, kernel_cap_t caps, u32 attach = 0)
	{
		as_user who(0, 0, caps);
		prog->type = type;
		prog->expected_attach_type = attach;
		return bpf_verifier_ops_table[type]->get_func_proto(id, prog);
	}
	struct bpf_prog *prog = nullptr;
};

bool one_of(u32 type, std::initializer_list<u32> types)
{
	for (u32 t : types)
		if (t == type)
			return true;
	return false;
}

TEST_F(filter_types, the_records_as_tabled)
{
	for (u32 t = 0; t < BPF_PROG_TYPE_MAX; t++) {
		bool net = one_of(t, {1, 3, 4, 6, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19, 21, 22, 30});
		if (!net)
			continue;
		const struct bpf_verifier_ops *ops = bpf_verifier_ops_table[t];
		ASSERT_NE(ops, nullptr) << t;
		ASSERT_NE(bpf_prog_types[t], nullptr) << t;
		EXPECT_NE(ops->get_func_proto, nullptr) << t;
		EXPECT_EQ(ops->gen_ld_abs != nullptr, one_of(t, {1, 3, 4})) << t;
		EXPECT_EQ(ops->gen_prologue != nullptr, one_of(t, {3, 4, 6, 12, 14, 16})) << t;
		EXPECT_EQ(ops->btf_struct_access != nullptr, one_of(t, {3, 4, 6})) << t;
	}
	EXPECT_EQ(bpf_verifier_ops_table[3], bpf_verifier_ops_table[4]);
	EXPECT_EQ(bpf_prog_types[3], bpf_prog_types[4]);
	EXPECT_EQ(bpf_prog_types[22]->test_run, bpf_prog_test_run_flow_dissector);
	for (u32 t : {1u, 3u, 8u, 10u, 11u, 12u, 19u})
		EXPECT_EQ(bpf_prog_types[t]->test_run, bpf_prog_test_run_skb) << t;
	EXPECT_EQ(bpf_prog_types[6]->test_run, bpf_prog_test_run_xdp);
	EXPECT_EQ(bpf_prog_types[30]->test_run, bpf_prog_test_run_sk_lookup);
	EXPECT_EQ(bpf_prog_types[32]->test_run, bpf_prog_test_run_nf);
	for (u32 t : {9u, 13u, 14u, 16u, 18u, 21u})
		EXPECT_EQ(bpf_prog_types[t]->test_run, nullptr) << t;
	for (u32 t : {0u, 2u, 5u, 7u, 17u, 20u, 24u, 26u, 29u})
		EXPECT_EQ(bpf_verifier_ops_table[t], nullptr) << t;
}

TEST_F(filter_types, socket_casts_need_perfmon_or_admin_and_a_socket_base)
{
	for (u32 t : NET_TYPES) {
		for (int id : CASTS) {
			EXPECT_EQ(ask(t, id, NOBODY), nullptr) << t << " " << id;
			EXPECT_EQ(ask(t, id, BPF_ONLY), nullptr) << t << " " << id;
		}
	}
	// Their fallback is the generic base set, which has no casts at all.
	for (u32 t : {9u, 21u})
		for (kernel_cap_t caps : {ROOT, PERFMON})
			EXPECT_EQ(ask(t, 137, caps), nullptr) << t;
}

TEST_F(filter_types, selectors_by_type_and_helper)
{
	struct case_t {
		int id;
		std::initializer_list<u32> types;
		const struct bpf_func_proto *proto;
	} own[] = {
		// The coarse clock: in the socket base and in the two generic-based lists.
		{160, {1, 3, 4, 6, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19, 21, 22, 30}, &bpf_ktime_get_coarse_ns_proto},
		{8, {3, 4, 6, 10, 11, 12, 19}, &bpf_get_smp_processor_id_proto},
		{25, {9, 13, 16, 18, 30}, &bpf_perf_event_output_proto},
		// The current task's ids: message programs' own, and the cgroup current-task set's.
		{14, {9, 16, 18}, &bpf_get_current_pid_tgid_proto},
		{15, {9, 16, 18}, &bpf_get_current_uid_gid_proto},
		// Packet helpers by type, and the variants written for a context.
		{26, {1, 3, 4, 8, 10, 11, 12, 14, 19}, &bpf_skb_load_bytes_proto},
		{26, {21}, &sk_reuseport_load_bytes_proto},
		{26, {22}, &bpf_flow_dissector_load_bytes_proto},
		{9, {3, 4, 12}, &bpf_skb_store_bytes_proto},
		{9, {14}, &sk_skb_store_bytes_proto},
		{23, {3, 4, 12}, &bpf_redirect_proto},
		{23, {6}, &bpf_xdp_redirect_proto},
		{28, {3, 4, 6, 10, 11, 12, 19}, &bpf_csum_diff_proto},
		{44, {6}, &bpf_xdp_adjust_head_proto},
		{73, {12}, &bpf_lwt_xmit_push_encap_proto},
		{73, {10}, &bpf_lwt_in_push_encap_proto},
		// Forwarding: the packet and frame forms, segment routing for SRv6 programs, tunnel keys.
		{69, {3, 4}, &bpf_skb_fib_lookup_proto},
		{69, {6}, &bpf_xdp_fib_lookup_proto},
		{163, {3, 4}, &bpf_skb_check_mtu_proto},
		{163, {6}, &bpf_xdp_check_mtu_proto},
		{74, {19}, &bpf_lwt_seg6_store_bytes_proto},
		{75, {19}, &bpf_lwt_seg6_adjust_srh_proto},
		{76, {19}, &bpf_lwt_seg6_action_proto},
		{20, {3, 4, 12}, &bpf_skb_get_tunnel_key_proto},
		{29, {3, 4, 12}, &bpf_skb_get_tunnel_opt_proto},
		// The class id: the packet's for packet programs, the current task's through the cgroup set.
		{17, {3, 4, 10, 11, 12, 19}, &bpf_skb_get_cgroup_classid_proto},
		{17, {9, 16, 18}, &bpf_get_cgroup_classid_curr_proto},
		// Socket helpers: the cookie of each context, views, storage, SYN cookies and header options.
		{46, {1, 3, 4, 8, 14}, &bpf_get_socket_cookie_proto},
		{46, {9}, &bpf_get_socket_cookie_sock_proto},
		{46, {13}, &bpf_get_socket_cookie_sock_ops_proto},
		{46, {18}, &bpf_get_socket_cookie_sock_addr_proto},
		{46, {21}, &bpf_get_socket_ptr_cookie_proto},
		{122, {9}, &bpf_get_netns_cookie_sock_proto},
		{122, {13}, &bpf_get_netns_cookie_sock_ops_proto},
		{122, {16}, &bpf_get_netns_cookie_sk_msg_proto},
		{61, {16}, &bpf_msg_apply_bytes_proto},
		{62, {16}, &bpf_msg_cork_bytes_proto},
		{122, {18}, &bpf_get_netns_cookie_sock_addr_proto},
		{95, {3, 4, 8}, &bpf_sk_fullsock_proto},
		{96, {3, 4, 8, 13}, &bpf_tcp_sock_proto},
		{107, {3, 4, 8, 13, 16, 18}, &bpf_sk_storage_get_proto},
		{107, {9}, &bpf_sk_storage_get_cg_sock_proto},
		{108, {3, 4, 8, 13, 16, 18}, &bpf_sk_storage_delete_proto},
		{100, {3, 4, 6}, &bpf_tcp_check_syncookie_proto},
		{110, {3, 4, 6}, &bpf_tcp_gen_syncookie_proto},
		{204, {3, 4, 6}, &bpf_tcp_raw_gen_syncookie_ipv4_proto},
		{207, {3, 4, 6}, &bpf_tcp_raw_check_syncookie_ipv6_proto},
		{49, {13}, &bpf_sock_ops_setsockopt_proto},
		{57, {13}, &bpf_sock_ops_getsockopt_proto},
		{59, {13}, &bpf_sock_ops_cb_flags_set_proto},
		{142, {13}, &bpf_sock_ops_load_hdr_opt_proto},
		{143, {13}, &bpf_sock_ops_store_hdr_opt_proto},
		{144, {13}, &bpf_sock_ops_reserve_hdr_opt_proto},
	};
	for (const case_t &k : own) {
		for (u32 t : NET_TYPES) {
			const struct bpf_func_proto *got = ask(t, k.id, ROOT);
			if (one_of(t, k.types))
				EXPECT_EQ(got, k.proto) << "type " << t << " id " << k.id;
			else
				EXPECT_NE(got, k.proto) << "type " << t << " id " << k.id;
		}
	}
	// The cgroup common set comes first for the four cgroup-attached types: its local storage.
	for (u32 t : NET_TYPES)
		EXPECT_EQ(ask(t, 81, ROOT) != nullptr, one_of(t, {8, 9, 13, 18})) << t;
	// The generic base set answers every type, for any loader.
	for (u32 t : NET_TYPES) {
		EXPECT_EQ(ask(t, 1, NOBODY), bpf_base_func_proto(1)) << t;
		EXPECT_EQ(ask(t, 212, ROOT), nullptr) << t;
		EXPECT_EQ(ask(t, -1, ROOT), nullptr) << t;
	}
	// Packet programs keep the generic processor id: their own variant comes with their helpers.
	EXPECT_NE(ask(1, 8, ROOT), nullptr);
	EXPECT_EQ(ask(1, 8, ROOT), bpf_base_func_proto(8));
}

TEST_F(filter_types, address_hooks_that_may_bind_and_set_options)
{
	for (u32 at = 0; at < 45; at++) {
		EXPECT_EQ(sock_addr_bind_allowed(at), at == 10 || at == 11) << at;
		EXPECT_EQ(sock_addr_sockopt_allowed(at), one_of(at, {8, 9, 10, 11, 14, 15, 19, 20, 29, 30, 31, 32})) << at;
	}
}

// ---- The tunnel destination ----

struct tunnel_race {
	const struct bpf_func_proto *inner;
	struct metadata_dst *winner;
};
void race_in(void *arg)
{
	tunnel_race *r = (tunnel_race *)arg;
	r->inner = bpf_get_skb_set_tunnel_proto(21);
	r->winner = bpf_skb_tunnel_md_dst();
}
bool count_allocs(gfp_t, unsigned int, void *arg)
{
	(*(unsigned long *)arg)++;
	return false;
}

// One test holds every step: the destination lives as long as the program.
TEST_F(filter_types, one_tunnel_destination_for_every_loader)
{
	as_user root(0, 0, ROOT);
	auto sel = [&](u32 type, int id) {
		prog->type = type;
		return bpf_verifier_ops_table[type]->get_func_proto(id, prog);
	};
	ASSERT_EQ(bpf_skb_tunnel_md_dst(), nullptr);
	alloc_fault_inject_all(true);
	EXPECT_EQ(sel(3, 21), nullptr);
	alloc_fault_inject_all(false);
	EXPECT_EQ(bpf_skb_tunnel_md_dst(), nullptr) << "a failed set-up installs nothing";

	// A second loader installs its own while the first allocates: the first keeps the winner's.
	tunnel_race r = {};
	alloc_fault_inject_callback(race_in, &r);
	sel(3, 21);
	ASSERT_NE(r.winner, nullptr);
	EXPECT_EQ(bpf_skb_tunnel_md_dst(), r.winner);
	EXPECT_EQ(r.winner->type, METADATA_IP_TUNNEL);

	// Later programs of both kinds reuse it without allocating.
	unsigned long allocs = 0;
	alloc_fault_inject_filter(count_allocs, &allocs);
	for (u32 t : {3u, 4u, 12u})
		for (int id : {21, 30})
			sel(t, id);
	alloc_fault_inject_reset();
	EXPECT_EQ(allocs, 0u);
	EXPECT_EQ(bpf_skb_tunnel_md_dst(), r.winner);
	// What they get are the setters themselves (the readers come with the types' own lists).
	for (u32 t : {3u, 4u, 12u}) {
		EXPECT_EQ(sel(t, 21), &bpf_skb_set_tunnel_key_proto) << t;
		EXPECT_EQ(sel(t, 30), &bpf_skb_set_tunnel_opt_proto) << t;
	}
	EXPECT_EQ(sel(19, 21), nullptr);
}

// ---- Prologues ----

bool pull_fails;
u64 pull_stand_in(u64 skb, u64, u64, u64, u64)
{
	if (pull_fails)
		return (u64)-ENOMEM;
	struct sk_buff *b = (struct sk_buff *)(unsigned long)skb;
	int err = skb_unclone(b, GFP_ATOMIC);
	// A new head moves the data: the stored end follows, as the pull helper keeps it.
	bpf_compute_data_pointers(b);
	return (u64)err;
}

TEST_F(filter_types, a_writing_program_gets_the_unclone_prologue)
{
	// Stores 0x55 in the first packet byte, answers 7.
	const s16 data_off = (s16)offsetof(struct sk_buff, data);
	const struct bpf_insn body[] = {ldx(BPF_W, 2, 1, data_off), raw(BPF_ST | BPF_MEM | BPF_B, 2, 0, 0, 0x55),
				   mov64_imm(0, 7), exit_insn()};
	bpf_prog_free(prog);
	prog = kbpf::make(std::vector<struct bpf_insn>(body, body + 4));
	struct bpf_insn buf[16];
	const struct bpf_verifier_ops *tc = bpf_verifier_ops_table[3];
	EXPECT_EQ(tc->gen_prologue(buf, false, prog), 0);
	for (u32 t : {6u, 16u})
		EXPECT_EQ(bpf_verifier_ops_table[t]->gen_prologue(buf, true, prog), 0) << t;

	struct case_t {
		u32 type;
		s32 drop;
	} kinds[] = {{3, 2}, {4, 2}, {12, 2}, {14, 0}};
	for (const case_t &k : kinds) {
		ASSERT_EQ(bpf_verifier_ops_table[k.type]->gen_prologue(buf, true, prog), 11) << k.type;
		const struct bpf_insn want[] = {
			raw(BPF_LDX | BPF_MEM | BPF_B, 6, 1, bpf_skb_cloned_offset(), 0),
			raw(BPF_ALU | BPF_AND | BPF_K, 6, 0, 0, bpf_skb_cloned_mask()),
			raw(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 7, 0),
			raw(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0),
			raw(BPF_ALU64 | BPF_XOR | BPF_X, 2, 2, 0, 0),
			raw(BPF_JMP | BPF_CALL, 0, 0, 0, 39),
			raw(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2, 0),
			raw(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, k.drop),
			exit_insn(),
			raw(BPF_ALU64 | BPF_MOV | BPF_X, 1, 6, 0, 0),
			body[0],
		};
		for (int i = 0; i < 11; i++)
			EXPECT_EQ(memcmp(&buf[i], &want[i], sizeof(want[i])), 0) << "type " << k.type << " insn " << i;
	}

	// Run in front of the body (which it already holds the first instruction of).
	ASSERT_EQ(tc->gen_prologue(buf, true, prog), 11);
	std::vector<struct bpf_insn> p(buf, buf + 11);
	p.insert(p.end(), body + 1, body + 4);
	p[5].imm = helper_imm(pull_stand_in);
	const u8 cloned_mask = bpf_skb_cloned_mask();
	EXPECT_EQ(__builtin_popcount(cloned_mask), 1);
	for (bool fails : {false, true}) {
		struct sk_buff *orig = alloc_skb(128, GFP_KERNEL);
		ASSERT_NE(orig, nullptr);
		memset(skb_put(orig, 64), 0x11, 64);
		struct sk_buff *clone = skb_clone(orig, GFP_KERNEL);
		ASSERT_NE(clone, nullptr);
		ASSERT_TRUE(*((u8 *)clone + bpf_skb_cloned_offset()) & cloned_mask) << "the probe finds the bit";
		pull_fails = fails;
		u64 ret = run(p, (u64)(unsigned long)clone);
		EXPECT_EQ(orig->data[0], 0x11) << "the original's head is never written";
		if (fails) {
			EXPECT_EQ(ret, 2u) << "a failed pull drops the packet";
			EXPECT_EQ(clone->data[0], 0x11);
		} else {
			EXPECT_EQ(ret, 7u);
			EXPECT_NE(clone->head, orig->head) << "the program saw a private head";
			EXPECT_EQ(clone->data[0], 0x55);
		}
		kfree_skb(clone);
		kfree_skb(orig);
	}
	pull_fails = false;

	// An unshared packet skips straight to the body.
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	memset(skb_put(skb, 8), 0, 8);
	unsigned char *head = skb->head;
	pull_fails = true;
	EXPECT_EQ(run(p, (u64)(unsigned long)skb), 7u);
	pull_fails = false;
	EXPECT_EQ(skb->head, head);
	EXPECT_EQ(skb->data[0], 0x55);
	kfree_skb(skb);
}

// The verifier's own pass puts the prologue in front of a program that writes the packet.
const struct bpf_func_proto pull_proto = {
	.func = pull_stand_in, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING, .arg3_type = 0, .arg4_type = 0, .arg5_type = 0,
	.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr,
	.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,
};
const struct bpf_func_proto *with_pull(int id, const struct bpf_prog *prog)
{
	return id == 39 ? &pull_proto : bpf_verifier_ops_table[3]->get_func_proto(id, prog);
}

TEST_F(filter_types, the_verifier_prologues_writers_only)
{
	struct bpf_verifier_ops ops = *bpf_verifier_ops_table[3];
	ops.get_func_proto = with_pull;
	bpf_verifier_test_ops[3] = &ops;
	const s16 data = 76, data_end = 80;
	// Bounds-checked first byte; the writer stores 0x55 there. Both answer 7.
	auto body = [&](bool write) {
		kbpf::prog p = {ldx(BPF_W, 2, 1, data), ldx(BPF_W, 3, 1, data_end), mov64_reg(4, 2),
				alu64_imm(BPF_ADD, 4, 1), jmp_reg(BPF_JGT, 4, 3, 1),
				write ? raw(BPF_ST | BPF_MEM | BPF_B, 2, 0, 0, 0x55) : ldx(BPF_B, 5, 2, 0),
				mov64_imm(0, 7), exit_insn()};
		return p;
	};
	for (bool write : {false, true}) {
		kbpf_verifier::load l;
		l.insns = body(write);
		l.type = 3;
		auto o = kbpf_verifier::check(l, true);
		ASSERT_EQ(o.err, 0) << o.log;
		std::vector<struct bpf_insn> p(o.prog->insns, o.prog->insns + o.prog->insn_count);
		bpf_prog_free(o.prog);
		int calls = 0;
		for (const struct bpf_insn &i : p)
			calls += i.code == (BPF_JMP | BPF_CALL);
		EXPECT_EQ(calls, write ? 1 : 0) << "only a writer pulls";
		if (!write)
			continue;
		const struct bpf_insn first = raw(BPF_LDX | BPF_MEM | BPF_B, 6, 1, bpf_skb_cloned_offset(), 0);
		EXPECT_EQ(memcmp(&p[0], &first, sizeof(first)), 0) << "the prologue comes first";

		struct sk_buff *orig = alloc_skb(128, GFP_KERNEL);
		memset(skb_put(orig, 16), 0x11, 16);
		struct sk_buff *clone = skb_clone(orig, GFP_KERNEL);
		bpf_compute_data_pointers(clone);
		EXPECT_EQ(run(p, (u64)(unsigned long)clone), 7u);
		EXPECT_EQ(orig->data[0], 0x11);
		EXPECT_EQ(clone->data[0], 0x55);
		EXPECT_NE(clone->head, orig->head);
		kfree_skb(clone);
		kfree_skb(orig);
	}
	bpf_verifier_test_ops[3] = nullptr;
}

// ---- Writes through type-described pointers ----

int hook_calls;
bool hook_saw_lock;
int hook_stand_in(struct bpf_verifier_log *, const struct bpf_reg_state *, int off, int size)
{
	hook_calls++;
	hook_saw_lock = mutex_is_locked(&nf_conn_btf_access_lock);
	return off == 8 && size == 4 ? 0 : -EACCES;
}

TEST_F(filter_types, type_pointer_writes_are_refused_without_the_tracking_hook)
{
	for (u32 t : {3u, 6u}) {
		auto check = bpf_verifier_ops_table[t]->btf_struct_access;
		EXPECT_EQ(check(nullptr, nullptr, 8, 4), -EACCES) << t;
		nfct_btf_struct_access = hook_stand_in;
		hook_calls = 0;
		EXPECT_EQ(check(nullptr, nullptr, 8, 4), 0) << t;
		EXPECT_EQ(check(nullptr, nullptr, 8, 2), -EACCES) << t;
		nfct_btf_struct_access = nullptr;
		EXPECT_EQ(hook_calls, 2) << t;
		EXPECT_TRUE(hook_saw_lock);
		EXPECT_FALSE(mutex_is_locked(&nf_conn_btf_access_lock));
	}
}

// ---- Kernel-function sets ----

// Without the kernel's own type object a registration records nothing and
// succeeds, so the start-up call does too.
TEST_F(filter_types, kernel_function_sets_register_without_a_kernel_object)
{
	ASSERT_EQ(bpf_get_kernel_btf(), nullptr);
	EXPECT_EQ(bpf_kfunc_init(), 0);
}

} // namespace
