/*
 * The instruction printer: one line per instruction, in the form the
 * verifier log shows, and the helper names by id. Pure functions over
 * constant tables; the only buffers are two small ones on the stack.
 */
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/filter.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>

namespace {

// Turns one BPF instruction into one line of text, handed to the caller's cb_print callback with
// its private_data. print_bpf_insn picks a printer by instruction class, and each path through it
// makes exactly one cb_print call. The printers index the string tables below with bits shifted
// out of the opcode, so the position of an entry is its meaning, and empty strings only hold
// places. The optional cb_call and cb_imm callbacks can supply the text for call targets and
// 64-bit constants; otherwise it is built in a stack buffer that lives until cb_print returns.
constexpr const char *func_id_str[] = {
	/* 0 */
	"bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem",
	"bpf_probe_read", "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32",
	"bpf_get_smp_processor_id", "bpf_skb_store_bytes",
	/* 10 */
	"bpf_l3_csum_replace", "bpf_l4_csum_replace", "bpf_tail_call", "bpf_clone_redirect",
	"bpf_get_current_pid_tgid", "bpf_get_current_uid_gid", "bpf_get_current_comm",
	"bpf_get_cgroup_classid", "bpf_skb_vlan_push", "bpf_skb_vlan_pop",
	/* 20 */
	"bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key", "bpf_perf_event_read", "bpf_redirect",
	"bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes", "bpf_get_stackid",
	"bpf_csum_diff", "bpf_skb_get_tunnel_opt",
	/* 30 */
	"bpf_skb_set_tunnel_opt", "bpf_skb_change_proto", "bpf_skb_change_type",
	"bpf_skb_under_cgroup", "bpf_get_hash_recalc", "bpf_get_current_task",
	"bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail",
	"bpf_skb_pull_data",
	/* 40 */
	"bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id", "bpf_skb_change_head",
	"bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie", "bpf_get_socket_uid",
	"bpf_set_hash", "bpf_setsockopt",
	/* 50 */
	"bpf_skb_adjust_room", "bpf_redirect_map", "bpf_sk_redirect_map", "bpf_sock_map_update",
	"bpf_xdp_adjust_meta", "bpf_perf_event_read_value", "bpf_perf_prog_read_value",
	"bpf_getsockopt", "bpf_override_return", "bpf_sock_ops_cb_flags_set",
	/* 60 */
	"bpf_msg_redirect_map", "bpf_msg_apply_bytes", "bpf_msg_cork_bytes", "bpf_msg_pull_data",
	"bpf_bind", "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state", "bpf_get_stack",
	"bpf_skb_load_bytes_relative", "bpf_fib_lookup",
	/* 70 */
	"bpf_sock_hash_update", "bpf_msg_redirect_hash", "bpf_sk_redirect_hash",
	"bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes", "bpf_lwt_seg6_adjust_srh",
	"bpf_lwt_seg6_action", "bpf_rc_repeat", "bpf_rc_keydown", "bpf_skb_cgroup_id",
	/* 80 */
	"bpf_get_current_cgroup_id", "bpf_get_local_storage", "bpf_sk_select_reuseport",
	"bpf_skb_ancestor_cgroup_id", "bpf_sk_lookup_tcp", "bpf_sk_lookup_udp", "bpf_sk_release",
	"bpf_map_push_elem", "bpf_map_pop_elem", "bpf_map_peek_elem",
	/* 90 */
	"bpf_msg_push_data", "bpf_msg_pop_data", "bpf_rc_pointer_rel", "bpf_spin_lock",
	"bpf_spin_unlock", "bpf_sk_fullsock", "bpf_tcp_sock", "bpf_skb_ecn_set_ce",
	"bpf_get_listener_sock", "bpf_skc_lookup_tcp",
	/* 100 */
	"bpf_tcp_check_syncookie", "bpf_sysctl_get_name", "bpf_sysctl_get_current_value",
	"bpf_sysctl_get_new_value", "bpf_sysctl_set_new_value", "bpf_strtol", "bpf_strtoul",
	"bpf_sk_storage_get", "bpf_sk_storage_delete", "bpf_send_signal",
	/* 110 */
	"bpf_tcp_gen_syncookie", "bpf_skb_output", "bpf_probe_read_user", "bpf_probe_read_kernel",
	"bpf_probe_read_user_str", "bpf_probe_read_kernel_str", "bpf_tcp_send_ack",
	"bpf_send_signal_thread", "bpf_jiffies64", "bpf_read_branch_records",
	/* 120 */
	"bpf_get_ns_current_pid_tgid", "bpf_xdp_output", "bpf_get_netns_cookie",
	"bpf_get_current_ancestor_cgroup_id", "bpf_sk_assign", "bpf_ktime_get_boot_ns",
	"bpf_seq_printf", "bpf_seq_write", "bpf_sk_cgroup_id", "bpf_sk_ancestor_cgroup_id",
	/* 130 */
	"bpf_ringbuf_output", "bpf_ringbuf_reserve", "bpf_ringbuf_submit", "bpf_ringbuf_discard",
	"bpf_ringbuf_query", "bpf_csum_level", "bpf_skc_to_tcp6_sock", "bpf_skc_to_tcp_sock",
	"bpf_skc_to_tcp_timewait_sock", "bpf_skc_to_tcp_request_sock",
	/* 140 */
	"bpf_skc_to_udp6_sock", "bpf_get_task_stack", "bpf_load_hdr_opt", "bpf_store_hdr_opt",
	"bpf_reserve_hdr_opt", "bpf_inode_storage_get", "bpf_inode_storage_delete", "bpf_d_path",
	"bpf_copy_from_user", "bpf_snprintf_btf",
	/* 150 */
	"bpf_seq_printf_btf", "bpf_skb_cgroup_classid", "bpf_redirect_neigh", "bpf_per_cpu_ptr",
	"bpf_this_cpu_ptr", "bpf_redirect_peer", "bpf_task_storage_get", "bpf_task_storage_delete",
	"bpf_get_current_task_btf", "bpf_bprm_opts_set",
	/* 160 */
	"bpf_ktime_get_coarse_ns", "bpf_ima_inode_hash", "bpf_sock_from_file", "bpf_check_mtu",
	"bpf_for_each_map_elem", "bpf_snprintf", "bpf_sys_bpf", "bpf_btf_find_by_name_kind",
	"bpf_sys_close", "bpf_timer_init",
	/* 170 */
	"bpf_timer_set_callback", "bpf_timer_start", "bpf_timer_cancel", "bpf_get_func_ip",
	"bpf_get_attach_cookie", "bpf_task_pt_regs", "bpf_get_branch_snapshot",
	"bpf_trace_vprintk", "bpf_skc_to_unix_sock", "bpf_kallsyms_lookup_name",
	/* 180 */
	"bpf_find_vma", "bpf_loop", "bpf_strncmp", "bpf_get_func_arg", "bpf_get_func_ret",
	"bpf_get_func_arg_cnt", "bpf_get_retval", "bpf_set_retval", "bpf_xdp_get_buff_len",
	"bpf_xdp_load_bytes",
	/* 190 */
	"bpf_xdp_store_bytes", "bpf_copy_from_user_task", "bpf_skb_set_tstamp",
	"bpf_ima_file_hash", "bpf_kptr_xchg", "bpf_map_lookup_percpu_elem",
	"bpf_skc_to_mptcp_sock", "bpf_dynptr_from_mem", "bpf_ringbuf_reserve_dynptr",
	"bpf_ringbuf_submit_dynptr",
	/* 200 */
	"bpf_ringbuf_discard_dynptr", "bpf_dynptr_read", "bpf_dynptr_write", "bpf_dynptr_data",
	"bpf_tcp_raw_gen_syncookie_ipv4", "bpf_tcp_raw_gen_syncookie_ipv6",
	"bpf_tcp_raw_check_syncookie_ipv4", "bpf_tcp_raw_check_syncookie_ipv6",
	"bpf_ktime_get_tai_ns", "bpf_user_ringbuf_drain",
	/* 210 */
	"bpf_cgrp_storage_get", "bpf_cgrp_storage_delete",
};
// The id is the array index, so a name inserted or dropped in the middle shifts every later one.
// This check catches a wrong count but not a wrong order.
static_assert(ARRAY_SIZE(func_id_str) == BPF_FUNC_ID_MAX + 1);

/* By op >> 4. */
constexpr const char *bpf_alu_string[16] = {
	"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", "", "",
};

/* Signed division and remainder (off 1), by op >> 4. */
constexpr const char *bpf_alu_sign_string[16] = {
	"", "", "", "s/=", "", "", "", "", "", "s%=", "", "", "", "", "", "",
};

/* Sign-extending moves, by (off >> 3) - 1. */
constexpr const char *bpf_movsx_string[4] = { "(s8)", "(s16)", "", "(s32)" };

/* By size >> 3. */
constexpr const char *bpf_ldst_string[4] = { "u32", "u16", "u8", "u64" };
/* An 8-byte sign-extending load is refused before it is printed. */
constexpr const char *bpf_ldsx_string[4] = { "s32", "s16", "s8", "" };

/* By op >> 4. */
constexpr const char *bpf_jmp_string[16] = {
	"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit", "<", "<=", "s<", "s<=", "", "",
};

/* By (imm & 0xf0) >> 4. */
constexpr const char *bpf_atomic_alu_string[16] = {
	"add", "", "", "", "or", "and", "", "", "", "", "xor", "", "", "", "", "",
};

// Ample for what is formatted here: the longest text is a 64-bit hex value, "0x" plus 16 digits
// and the terminator, 19 bytes.
constexpr size_t NAME_BUF = 64;

// Signed and unsigned division share an opcode and differ only in off. Code 0x37 prints as "/="
// with off 0 and as "s/=" with off 1.
bool is_sdiv_smod(const struct bpf_insn *insn)
{
	u8 op = BPF_OP(insn->code);
	return (op == BPF_DIV || op == BPF_MOD) && insn->off == 1;
}

// True only for the three source widths in bits that have a name in bpf_movsx_string. print_alu
// relies on this before it computes an index from off.
bool is_movsx(const struct bpf_insn *insn)
{
	s16 off = insn->off;
	return BPF_OP(insn->code) == BPF_MOV && (off == 8 || off == 16 || off == 32);
}

// The signed table is filled only at the division and remainder slots, so it may be used only once
// is_sdiv_smod has said yes. BPF_DIV is 0x30, which gives slot 3 in both tables.
const char *alu_op_name(const struct bpf_insn *insn)
{
	u8 idx = BPF_OP(insn->code) >> 4;
	return is_sdiv_smod(insn) ? bpf_alu_sign_string[idx] : bpf_alu_string[idx];
}

/* The call's target: a helper name, the caller's name, or the printer's own. */
const char *call_target_name(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, char *buf,
			     size_t len)
{
	s32 imm = insn->imm;

	// Source register 0 marks a helper call, where imm is the helper id. The range test must come
	// before the table is read, because imm is signed and may hold anything.
	if (insn->src_reg() == 0 && imm >= 0 && imm <= BPF_FUNC_ID_MAX && func_id_str[imm])
		return func_id_str[imm];
	// The callback is optional and may decline by returning null, in which case the text is made
	// here.
	if (cbs->cb_call) {
		const char *res = cbs->cb_call(cbs->private_data, insn);
		if (res)
			return res;
	}
	// A BPF-to-BPF call shows its displacement with an explicit sign, so imm 5 becomes "+5" and
	// print_jmp prints "call pc+5".
	if (insn->src_reg() == BPF_PSEUDO_CALL)
		snprintf(buf, len, "%+d", imm);
	else if (insn->src_reg() == BPF_PSEUDO_KFUNC_CALL)
		snprintf(buf, len, "kernel-function");
	// When no case above wrote to it, buf still holds what print_jmp put there. That is why the
	// caller must fill it first; helper id 5000 with no callback comes out as "call unknown#5000".
	return buf;
}

// The byte-order and negate operations are handled first because they have a form of their own.
// Their "endian" and "neg" entries in bpf_alu_string therefore never reach the output from here.
void print_alu(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	bpf_insn_print_fn verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code);
	// A 32-bit operation names its registers w0, w1 and so on, a 64-bit one r0, r1.
	char p = cls == BPF_ALU ? 'w' : 'r';
	u8 op = BPF_OP(insn->code);

	if (op == BPF_END) {
		// For byte-order operations imm is the width in bits. The 64-bit class is the
		// unconditional swap, as in "r1 = bswap16 r1"; in the 32-bit class the source bit chooses
		// between "be" and "le".
		if (cls == BPF_ALU64)
			verbose(priv, "(%02x) r%d = bswap%d r%d\n", insn->code, insn->dst_reg(), (s32)insn->imm,
				insn->dst_reg());
		else
			verbose(priv, "(%02x) r%d = %s%d r%d\n", insn->code, insn->dst_reg(),
				BPF_SRC(insn->code) == BPF_TO_BE ? "be" : "le", (s32)insn->imm, insn->dst_reg());
	} else if (op == BPF_NEG) {
		verbose(priv, "(%02x) %c%d = -%c%d\n", insn->code, p, insn->dst_reg(), p, insn->dst_reg());
	} else if (BPF_SRC(insn->code) == BPF_X) {
		// The guard is needed because a plain move has off 0, which would give index -1. With off
		// 16 the index is (16 >> 3) - 1 = 1, and the line reads "r1 = (s16)r2".
		const char *prefix = is_movsx(insn) ? bpf_movsx_string[((s16)insn->off >> 3) - 1] : "";
		verbose(priv, "(%02x) %c%d %s %s%c%d\n", insn->code, p, insn->dst_reg(), alu_op_name(insn), prefix,
			p, insn->src_reg());
	} else {
		// Immediates of arithmetic are shown as signed decimals, unlike those of conditional
		// jumps, which print_jmp shows in hex.
		verbose(priv, "(%02x) %c%d %s %d\n", insn->code, p, insn->dst_reg(), alu_op_name(insn),
			(s32)insn->imm);
	}
}

// Handles plain register stores and the atomic operations. These share a class, and for atomics
// imm, not the opcode, selects the operation.
void print_stx(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	bpf_insn_print_fn verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	const char *size = bpf_ldst_string[BPF_SIZE(insn->code) >> 3];
	// Only the fetching, exchange and compare-exchange forms carry this suffix, giving
	// "atomic64_xchg" for 8 bytes and "atomic_xchg" otherwise.
	const char *wide = BPF_SIZE(insn->code) == BPF_DW ? "64" : "";
	s32 imm = insn->imm;
	int off = (s16)insn->off;

	if (BPF_MODE(insn->code) == BPF_MEM) {
		verbose(priv, "(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, size, insn->dst_reg(), off,
			insn->src_reg());
		return;
	}
	if (BPF_MODE(insn->code) != BPF_ATOMIC) {
		verbose(priv, "BUG_%02x\n", insn->code);
		return;
	}
	switch (imm) {
	case BPF_ADD:
	case BPF_OR:
	case BPF_AND:
	case BPF_XOR:
		// Without the fetch flag imm equals the ALU operation code, so the ALU table serves here
		// too: BPF_OR is 0x40, slot 4, "|=".
		verbose(priv, "(%02x) lock *(%s *)(r%d %+d) %s r%d\n", insn->code, size, insn->dst_reg(), off,
			bpf_alu_string[imm >> 4], insn->src_reg());
		break;
	case BPF_ADD | BPF_FETCH:
	case BPF_OR | BPF_FETCH:
	case BPF_AND | BPF_FETCH:
	case BPF_XOR | BPF_FETCH:
		// The mask removes the fetch flag before the shift: 0x41 becomes 0x40 and selects "or".
		// The source register appears on both sides because it supplies the operand and then
		// receives the old value.
		verbose(priv, "(%02x) r%d = atomic%s_fetch_%s((%s *)(r%d %+d), r%d)\n", insn->code, insn->src_reg(),
			wide, bpf_atomic_alu_string[(imm & 0xf0) >> 4], size, insn->dst_reg(), off, insn->src_reg());
		break;
	case BPF_CMPXCHG:
		// Compare-exchange uses r0 implicitly, both as the expected value and as the place for the
		// old one, so r0 is fixed text.
		verbose(priv, "(%02x) r0 = atomic%s_cmpxchg((%s *)(r%d %+d), r0, r%d)\n", insn->code, wide, size,
			insn->dst_reg(), off, insn->src_reg());
		break;
	case BPF_XCHG:
		verbose(priv, "(%02x) r%d = atomic%s_xchg((%s *)(r%d %+d), r%d)\n", insn->code, insn->src_reg(), wide,
			size, insn->dst_reg(), off, insn->src_reg());
		break;
	default:
		verbose(priv, "BUG_%02x\n", insn->code);
		break;
	}
}

// This instruction fills two slots, and the second is read through insn[1]. The caller must pass a
// pointer with both slots behind it and step over the second one itself.
void print_ld_imm64(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks)
{
	char tmp[NAME_BUF];
	// The casts to u32 stop a negative low half from spreading into the high half. Low imm -1 with
	// high imm 1 gives 0x1ffffffff.
	u64 imm = ((u64)(u32)(s32)insn[1].imm << 32) | (u32)(s32)insn[0].imm;
	bool is_ptr = insn->src_reg() == BPF_PSEUDO_MAP_FD || insn->src_reg() == BPF_PSEUDO_MAP_VALUE;
	const char *text = tmp;

	/* A map's address is a kernel pointer: shown only to who may see those. */
	if (is_ptr && !allow_ptr_leaks)
		imm = 0;
	// The address has been zeroed by now if it had to be, so the callback receives the hidden
	// value as well. Keep this order.
	if (cbs->cb_imm)
		text = cbs->cb_imm(cbs->private_data, insn, imm);
	else
		snprintf(tmp, sizeof(tmp), "0x%llx", (unsigned long long)imm);
	cbs->cb_print(cbs->private_data, "(%02x) r%d = %s\n", insn->code, insn->dst_reg(), text);
}

void print_jmp(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	bpf_insn_print_fn verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	char p = BPF_CLASS(insn->code) == BPF_JMP32 ? 'w' : 'r';
	u8 op = BPF_OP(insn->code);
	int off = (s16)insn->off;

	if (op == BPF_CALL) {
		char tmp[NAME_BUF];

		if (insn->src_reg() == BPF_PSEUDO_CALL) {
			// The empty string is the fallback for call_target_name, which overwrites it with the
			// signed displacement unless cb_call supplies a name.
			tmp[0] = '\0';
			verbose(priv, "(%02x) call pc%s\n", insn->code, call_target_name(cbs, insn, tmp, sizeof(tmp)));
		} else {
			strscpy(tmp, "unknown", sizeof(tmp));
			verbose(priv, "(%02x) call %s#%d\n", insn->code, call_target_name(cbs, insn, tmp, sizeof(tmp)),
				(s32)insn->imm);
		}
	} else if (insn->code == (BPF_JMP | BPF_JA)) {
		// Displacements count from the following instruction, so "pc+0" is the next one.
		verbose(priv, "(%02x) goto pc%+d\n", insn->code, off);
	} else if (insn->code == (BPF_JMP32 | BPF_JA)) {
		// The long jump takes its distance from the 32-bit imm instead of the 16-bit off, hence
		// the comparison of the whole opcode, class included.
		verbose(priv, "(%02x) gotol pc%+d\n", insn->code, (s32)insn->imm);
	} else if (insn->code == (BPF_JMP | BPF_EXIT)) {
		verbose(priv, "(%02x) exit\n", insn->code);
	} else if (BPF_SRC(insn->code) == BPF_X) {
		verbose(priv, "(%02x) if %c%d %s %c%d goto pc%+d\n", insn->code, p, insn->dst_reg(), bpf_jmp_string[op >> 4],
			p, insn->src_reg(), off);
	} else {
		// The immediate is shown as its 32-bit pattern, so -1 prints as 0xffffffff even in a
		// 64-bit compare.
		verbose(priv, "(%02x) if %c%d %s 0x%x goto pc%+d\n", insn->code, p, insn->dst_reg(),
			bpf_jmp_string[op >> 4], (u32)(s32)insn->imm, off);
	}
}

} // namespace

// Never returns null: a negative id, or one past the table, gives "unknown", so the result can go
// straight to a %s.
const char *func_id_name(int id)
{
	if (id >= 0 && id <= BPF_FUNC_ID_MAX && func_id_str[id])
		return func_id_str[id];
	return "unknown";
}

// The entry point. cb_print must be set, as it is called without a test. allow_ptr_leaks matters
// only for 64-bit immediate loads; forms with no text of their own in the store and load classes
// come out as a BUG_ line with the opcode.
void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks)
{
	bpf_insn_print_fn verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code);
	// Computed before the class is known. The size field has two bits, so the index stays within 0
	// to 3 even for classes where it means nothing.
	const char *size = bpf_ldst_string[BPF_SIZE(insn->code) >> 3];

	switch (cls) {
	case BPF_ALU:
	case BPF_ALU64:
		print_alu(cbs, insn);
		break;
	case BPF_STX:
		print_stx(cbs, insn);
		break;
	case BPF_ST:
		if (BPF_MODE(insn->code) == BPF_MEM)
			verbose(priv, "(%02x) *(%s *)(r%d %+d) = %d\n", insn->code, size, insn->dst_reg(),
				(int)(s16)insn->off, (s32)insn->imm);
		else if (BPF_MODE(insn->code) == BPF_NOSPEC)
			verbose(priv, "(%02x) nospec\n", insn->code);
		else
			verbose(priv, "BUG_st_%02x\n", insn->code);
		break;
	case BPF_LDX:
		if (BPF_MODE(insn->code) == BPF_MEM || BPF_MODE(insn->code) == BPF_MEMSX) {
			// The sign-extending forms differ from plain loads only in the type shown, s8 in place
			// of u8 for example.
			const char *sz = BPF_MODE(insn->code) == BPF_MEMSX ? bpf_ldsx_string[BPF_SIZE(insn->code) >> 3]
									   : size;
			verbose(priv, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg(), sz, insn->src_reg(),
				(int)(s16)insn->off);
		} else {
			verbose(priv, "BUG_ldx_%02x\n", insn->code);
		}
		break;
	case BPF_LD:
		// The packet loads name no destination in the instruction: the result goes to r0, which is
		// written out as fixed text.
		if (BPF_MODE(insn->code) == BPF_ABS)
			verbose(priv, "(%02x) r0 = *(%s *)skb[%d]\n", insn->code, size, (s32)insn->imm);
		else if (BPF_MODE(insn->code) == BPF_IND)
			verbose(priv, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code, size, insn->src_reg(),
				(s32)insn->imm);
		else if (BPF_MODE(insn->code) == BPF_IMM && BPF_SIZE(insn->code) == BPF_DW)
			print_ld_imm64(cbs, insn, allow_ptr_leaks);
		else
			verbose(priv, "BUG_ld_%02x\n", insn->code);
		break;
	default:
		// The class field has three bits and the cases above take six of its eight values, so only
		// BPF_JMP and BPF_JMP32 arrive here.
		print_jmp(cbs, insn);
		break;
	}
}
