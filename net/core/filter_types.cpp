// The networking program types: what the verifier asks of each (which
// helpers it may call, which context fields it sees, what runs in front
// of its programs) and what bpf() runs for a test run of one.
//
// Each type's helpers are a plain id list answered first, then a fallback
// set. A helper joins its lists together with its body.
#include <net/bpf_net_progs.h>
#include <net/bpf_sk_storage.h>
#include <net/bpf_sock_helpers.h>
#include <net/filter_skb.h>
#include <net/filter_fwd.h>
#include <net/filter_xdp.h>
#include <net/sock_map.h>
#include <zelvo/bpf-cgroup.h>
#include <net/dst_metadata.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/capability.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/init.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/skmsg.h>

// Helper ids the selectors test by name (the helper-name table's numbering).
enum {
	// A program's call instruction carries one of these numbers, so a wrong value would hand out
	// another helper. The list is not in numeric order: 29 stands between 21 and 23.
	// FN_skb_pull_data is also put into the instructions that bpf_unclone_prologue writes.
	FN_get_smp_processor_id = 8,
	FN_skb_store_bytes = 9,
	FN_l3_csum_replace = 10,
	FN_l4_csum_replace = 11,
	FN_clone_redirect = 13,
	FN_get_current_pid_tgid = 14,
	FN_get_current_uid_gid = 15,
	FN_get_cgroup_classid = 17,
	FN_skb_vlan_push = 18,
	FN_skb_vlan_pop = 19,
	FN_skb_get_tunnel_key = 20,
	FN_skb_set_tunnel_key = 21,
	FN_skb_get_tunnel_opt = 29,
	FN_redirect = 23,
	FN_get_route_realm = 24,
	FN_perf_event_output = 25,
	FN_skb_load_bytes = 26,
	FN_csum_diff = 28,
	FN_skb_set_tunnel_opt = 30,
	FN_skb_change_proto = 31,
	FN_skb_change_type = 32,
	FN_skb_under_cgroup = 33,
	FN_get_hash_recalc = 34,
	FN_skb_change_tail = 38,
	FN_skb_pull_data = 39,
	FN_csum_update = 40,
	FN_set_hash_invalid = 41,
	FN_skb_change_head = 43,
	FN_xdp_adjust_head = 44,
	FN_set_hash = 48,
	FN_setsockopt = 49,
	FN_skb_adjust_room = 50,
	FN_redirect_map = 51,
	FN_sk_redirect_map = 52,
	FN_sock_map_update = 53,
	FN_msg_redirect_map = 60,
	FN_sock_hash_update = 70,
	FN_msg_redirect_hash = 71,
	FN_sk_redirect_hash = 72,
	FN_xdp_adjust_meta = 54,
	FN_getsockopt = 57,
	FN_bind = 64,
	FN_xdp_adjust_tail = 65,
	FN_skb_get_xfrm_state = 66,
	FN_skb_load_bytes_relative = 68,
	FN_lwt_push_encap = 73,
	FN_lwt_seg6_store_bytes = 74,
	FN_lwt_seg6_adjust_srh = 75,
	FN_lwt_seg6_action = 76,
	FN_fib_lookup = 69,
	FN_check_mtu = 163,
	FN_skb_cgroup_id = 79,
	FN_skb_ancestor_cgroup_id = 83,
	FN_skb_ecn_set_ce = 97,
	FN_csum_level = 135,
	FN_skc_to_tcp6_sock = 136,
	FN_skc_to_tcp_sock = 137,
	FN_skc_to_tcp_timewait_sock = 138,
	FN_skc_to_tcp_request_sock = 139,
	FN_skc_to_udp6_sock = 140,
	FN_skb_cgroup_classid = 151,
	FN_redirect_neigh = 152,
	FN_redirect_peer = 155,
	FN_ktime_get_coarse_ns = 160,
	FN_skc_to_unix_sock = 178,
	FN_xdp_get_buff_len = 188,
	FN_xdp_load_bytes = 189,
	FN_xdp_store_bytes = 190,
	FN_skb_set_tstamp = 192,
	FN_skc_to_mptcp_sock = 196,
	FN_get_socket_uid = 47,
	FN_sk_select_reuseport = 82,
	FN_sk_lookup_tcp = 84,
	FN_sk_lookup_udp = 85,
	FN_sk_release = 86,
	FN_get_listener_sock = 98,
	FN_skc_lookup_tcp = 99,
	FN_sk_assign = 124,
	FN_sk_cgroup_id = 128,
	FN_sk_ancestor_cgroup_id = 129,
	FN_msg_apply_bytes = 61,
	FN_msg_cork_bytes = 62,
	FN_msg_pull_data = 63,
	FN_msg_push_data = 90,
	FN_msg_pop_data = 91,
	FN_get_socket_cookie = 46,
	FN_sock_ops_cb_flags_set = 59,
	FN_sk_fullsock = 95,
	FN_tcp_sock = 96,
	FN_tcp_check_syncookie = 100,
	FN_sk_storage_get = 107,
	FN_sk_storage_delete = 108,
	FN_tcp_gen_syncookie = 110,
	FN_get_netns_cookie = 122,
	FN_load_hdr_opt = 142,
	FN_store_hdr_opt = 143,
	FN_reserve_hdr_opt = 144,
	FN_tcp_raw_gen_syncookie_ipv4 = 204,
	FN_tcp_raw_gen_syncookie_ipv6 = 205,
	FN_tcp_raw_check_syncookie_ipv4 = 206,
	FN_tcp_raw_check_syncookie_ipv6 = 207,
};

// Attach types of address hooks, by number.
enum {
	// These are compared with a program's expected_attach_type. The gaps matter: 12 and 13 are not
	// listed, so programs with those types get neither binding nor socket options from the checks
	// below.
	AT_INET4_BIND = 8,
	AT_INET6_BIND = 9,
	AT_INET4_CONNECT = 10,
	AT_INET6_CONNECT = 11,
	AT_UDP4_SENDMSG = 14,
	AT_UDP6_SENDMSG = 15,
	AT_UDP4_RECVMSG = 19,
	AT_UDP6_RECVMSG = 20,
	AT_INET4_GETPEERNAME = 29,
	AT_INET6_GETPEERNAME = 30,
	AT_INET4_GETSOCKNAME = 31,
	AT_INET6_GETSOCKNAME = 32,
};

// ---- Helper lists ----

struct helper_entry {
	int id;
	// Points at a record defined elsewhere; the list owns nothing. The same id may point at
	// different records in different lists, so each type gets a body that fits its context.
	const struct bpf_func_proto *proto;
};

// Scans the list in order and returns the first match, so a repeated id is answered by its earlier
// entry. Null means the list does not have the helper, and the caller decides whether to try a
// fallback.
template <size_t N> static const struct bpf_func_proto *pick(const helper_entry (&list)[N], int func_id)
{
	for (const helper_entry &e : list)
		if (e.id == func_id)
			return e.proto;
	return nullptr;
}

// A list may begin with {-1, nullptr}: an entry no helper id matches.

// The socket casts: kernel socket views, for loaders that may read kernel memory.
static constexpr helper_entry sk_cast_helpers[] = {
	{-1, nullptr},
	{FN_skc_to_mptcp_sock, &bpf_skc_to_mptcp_sock_proto},
	{FN_skc_to_tcp6_sock, &bpf_skc_to_tcp6_sock_proto},
	{FN_skc_to_tcp_sock, &bpf_skc_to_tcp_sock_proto},
	{FN_skc_to_tcp_timewait_sock, &bpf_skc_to_tcp_timewait_sock_proto},
	{FN_skc_to_tcp_request_sock, &bpf_skc_to_tcp_request_sock_proto},
	{FN_skc_to_udp6_sock, &bpf_skc_to_udp6_sock_proto},
	{FN_skc_to_unix_sock, &bpf_skc_to_unix_sock_proto},
};
// The ids here and in sk_cast_helpers have to match. An id missing here would go to
// bpf_base_func_proto without the capability check; one missing there would be refused even to a
// privileged loader.
static constexpr int sk_cast_ids[] = {
	FN_skc_to_tcp6_sock,	    FN_skc_to_tcp_sock,	 FN_skc_to_tcp_timewait_sock, FN_skc_to_tcp_request_sock,
	FN_skc_to_udp6_sock,	    FN_skc_to_unix_sock, FN_skc_to_mptcp_sock,
};

static bool is_sk_cast(int func_id)
{
	for (int id : sk_cast_ids)
		if (id == func_id)
			return true;
	return false;
}

// The common last step for types that use sk_base. Socket casts are settled here for good: a
// loader with neither capability gets null and the generic set is not asked. Other ids go on to
// the coarse clock and then the generic set.
const struct bpf_func_proto *bpf_sk_base_func_proto(int func_id)
{
	if (is_sk_cast(func_id)) {
		if (!capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN))
			return nullptr;
		return pick(sk_cast_helpers, func_id);
	}
	// Types that fall back on generic_base do not pass this line, so cg_sock_helpers and
	// sk_reuseport_helpers list the coarse clock themselves.
	if (func_id == FN_ktime_get_coarse_ns)
		return &bpf_ktime_get_coarse_ns_proto;
	return bpf_base_func_proto(func_id);
}

static constexpr helper_entry sk_filter_helpers[] = {
	{FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
	{FN_skb_load_bytes_relative, &bpf_skb_load_bytes_relative_proto},
	{FN_perf_event_output, &bpf_skb_event_output_proto},
	{FN_get_socket_uid, &bpf_get_socket_uid_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
};
// The two tunnel setters are left out because tc_cls_act_func_proto answers them first. Socket
// lookups use the bpf_tc_ records here, while other lists tie the same ids to records for their
// own contexts.
static constexpr helper_entry tc_cls_act_helpers[] = {
	{FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
	{FN_skb_store_bytes, &bpf_skb_store_bytes_proto},
	{FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
	{FN_skb_load_bytes_relative, &bpf_skb_load_bytes_relative_proto},
	{FN_skb_pull_data, &bpf_skb_pull_data_proto},
	{FN_csum_diff, &bpf_csum_diff_proto},
	{FN_csum_update, &bpf_csum_update_proto},
	{FN_csum_level, &bpf_csum_level_proto},
	{FN_l3_csum_replace, &bpf_l3_csum_replace_proto},
	{FN_l4_csum_replace, &bpf_l4_csum_replace_proto},
	{FN_clone_redirect, &bpf_clone_redirect_proto},
	{FN_redirect, &bpf_redirect_proto},
	{FN_redirect_neigh, &bpf_redirect_neigh_proto},
	{FN_redirect_peer, &bpf_redirect_peer_proto},
	{FN_get_cgroup_classid, &bpf_skb_get_cgroup_classid_proto},
	{FN_skb_cgroup_classid, &bpf_skb_cgroup_classid_proto},
	{FN_skb_vlan_push, &bpf_skb_vlan_push_proto},
	{FN_skb_vlan_pop, &bpf_skb_vlan_pop_proto},
	{FN_skb_change_proto, &bpf_skb_change_proto_proto},
	{FN_skb_change_type, &bpf_skb_change_type_proto},
	{FN_skb_adjust_room, &bpf_skb_adjust_room_proto},
	{FN_skb_change_tail, &bpf_skb_change_tail_proto},
	{FN_skb_change_head, &bpf_skb_change_head_proto},
	{FN_skb_under_cgroup, &bpf_skb_under_cgroup_proto},
	{FN_skb_cgroup_id, &bpf_skb_cgroup_id_proto},
	{FN_skb_ancestor_cgroup_id, &bpf_skb_ancestor_cgroup_id_proto},
	{FN_get_route_realm, &bpf_get_route_realm_proto},
	{FN_get_hash_recalc, &bpf_get_hash_recalc_proto},
	{FN_set_hash_invalid, &bpf_set_hash_invalid_proto},
	{FN_set_hash, &bpf_set_hash_proto},
	{FN_perf_event_output, &bpf_skb_event_output_proto},
	{FN_skb_get_xfrm_state, &bpf_skb_get_xfrm_state_proto},
	{FN_skb_ecn_set_ce, &bpf_skb_ecn_set_ce_proto},
	{FN_skb_set_tstamp, &bpf_skb_set_tstamp_proto},
	{FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
	{FN_sk_lookup_tcp, &bpf_tc_sk_lookup_tcp_proto},  {FN_sk_lookup_udp, &bpf_tc_sk_lookup_udp_proto},
	{FN_skc_lookup_tcp, &bpf_tc_skc_lookup_tcp_proto}, {FN_sk_release, &bpf_sk_release_proto},
	{FN_get_listener_sock, &bpf_get_listener_sock_proto}, {FN_sk_assign, &bpf_sk_assign_proto},
	{FN_get_socket_uid, &bpf_get_socket_uid_proto},
	{FN_fib_lookup, &bpf_skb_fib_lookup_proto},
	{FN_check_mtu, &bpf_skb_check_mtu_proto},
	{FN_skb_get_tunnel_key, &bpf_skb_get_tunnel_key_proto},
	{FN_skb_get_tunnel_opt, &bpf_skb_get_tunnel_opt_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
	{FN_sk_fullsock, &bpf_sk_fullsock_proto},
	{FN_tcp_sock, &bpf_tcp_sock_proto},
	{FN_sk_storage_get, &bpf_sk_storage_get_proto},
	{FN_sk_storage_delete, &bpf_sk_storage_delete_proto},
	{FN_tcp_check_syncookie, &bpf_tcp_check_syncookie_proto},
	{FN_tcp_gen_syncookie, &bpf_tcp_gen_syncookie_proto},
	{FN_tcp_raw_gen_syncookie_ipv4, &bpf_tcp_raw_gen_syncookie_ipv4_proto},
	{FN_tcp_raw_gen_syncookie_ipv6, &bpf_tcp_raw_gen_syncookie_ipv6_proto},
	{FN_tcp_raw_check_syncookie_ipv4, &bpf_tcp_raw_check_syncookie_ipv4_proto},
	{FN_tcp_raw_check_syncookie_ipv6, &bpf_tcp_raw_check_syncookie_ipv6_proto},
};
// XDP has its own records for ids it shares with traffic control, for example FN_redirect and
// FN_fib_lookup, since its context is not an sk_buff. Copying such an entry from the list above
// without changing the record would pass the wrong context to the body.
static constexpr helper_entry xdp_helpers[] = {
	{FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
	{FN_csum_diff, &bpf_csum_diff_proto},
	{FN_redirect, &bpf_xdp_redirect_proto},
	{FN_perf_event_output, &bpf_xdp_event_output_proto},
	{FN_xdp_adjust_head, &bpf_xdp_adjust_head_proto},
	{FN_redirect_map, &bpf_xdp_redirect_map_proto},
	{FN_xdp_adjust_meta, &bpf_xdp_adjust_meta_proto},
	{FN_xdp_adjust_tail, &bpf_xdp_adjust_tail_proto},
	{FN_xdp_get_buff_len, &bpf_xdp_get_buff_len_proto},
	{FN_xdp_load_bytes, &bpf_xdp_load_bytes_proto},
	{FN_xdp_store_bytes, &bpf_xdp_store_bytes_proto},
	{FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
	{FN_sk_lookup_tcp, &bpf_xdp_sk_lookup_tcp_proto},  {FN_sk_lookup_udp, &bpf_xdp_sk_lookup_udp_proto},
	{FN_skc_lookup_tcp, &bpf_xdp_skc_lookup_tcp_proto}, {FN_sk_release, &bpf_sk_release_proto},
	{FN_fib_lookup, &bpf_xdp_fib_lookup_proto},
	{FN_check_mtu, &bpf_xdp_check_mtu_proto},
	{FN_tcp_check_syncookie, &bpf_tcp_check_syncookie_proto},
	{FN_tcp_gen_syncookie, &bpf_tcp_gen_syncookie_proto},
	{FN_tcp_raw_gen_syncookie_ipv4, &bpf_tcp_raw_gen_syncookie_ipv4_proto},
	{FN_tcp_raw_gen_syncookie_ipv6, &bpf_tcp_raw_gen_syncookie_ipv6_proto},
	{FN_tcp_raw_check_syncookie_ipv4, &bpf_tcp_raw_check_syncookie_ipv4_proto},
	{FN_tcp_raw_check_syncookie_ipv6, &bpf_tcp_raw_check_syncookie_ipv6_proto},
};
// cgroup_common_func_proto is asked before this list, so an entry here has no effect for an id
// that set already answers.
static constexpr helper_entry cg_skb_helpers[] = {
	{FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
	{FN_skb_load_bytes_relative, &bpf_skb_load_bytes_relative_proto},
	{FN_perf_event_output, &bpf_skb_event_output_proto},
	{FN_skb_cgroup_id, &bpf_skb_cgroup_id_proto},
	{FN_skb_ancestor_cgroup_id, &bpf_skb_ancestor_cgroup_id_proto},
	{FN_skb_ecn_set_ce, &bpf_skb_ecn_set_ce_proto},
	{FN_sk_lookup_tcp, &bpf_skb_sk_lookup_tcp_proto},  {FN_sk_lookup_udp, &bpf_skb_sk_lookup_udp_proto},
	{FN_skc_lookup_tcp, &bpf_skb_skc_lookup_tcp_proto}, {FN_sk_release, &bpf_sk_release_proto},
	{FN_get_listener_sock, &bpf_get_listener_sock_proto}, {FN_get_socket_uid, &bpf_get_socket_uid_proto},
	{FN_sk_cgroup_id, &bpf_sk_cgroup_id_proto},	  {FN_sk_ancestor_cgroup_id, &bpf_sk_ancestor_cgroup_id_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
	{FN_sk_fullsock, &bpf_sk_fullsock_proto},
	{FN_tcp_sock, &bpf_tcp_sock_proto},
	{FN_sk_storage_get, &bpf_sk_storage_get_proto},
	{FN_sk_storage_delete, &bpf_sk_storage_delete_proto},
};
// Storage here uses its own cg_sock record, and this list has no entry for FN_sk_storage_delete.
static constexpr helper_entry cg_sock_helpers[] = {
	{FN_perf_event_output, &bpf_perf_event_output_proto},
	{FN_ktime_get_coarse_ns, &bpf_ktime_get_coarse_ns_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_sock_proto},
	{FN_get_netns_cookie, &bpf_get_netns_cookie_sock_proto},
	{FN_sk_storage_get, &bpf_sk_storage_get_cg_sock_proto},
};
// The base for the four tunnel program types: input, transmit and seg6local programs fall through
// to it, and output programs use it directly. An entry added here reaches all four.
static constexpr helper_entry lwt_out_helpers[] = {
	{FN_get_smp_processor_id, &bpf_get_smp_processor_id_proto},
	{FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
	{FN_skb_pull_data, &bpf_skb_pull_data_proto},
	{FN_csum_diff, &bpf_csum_diff_proto},
	{FN_get_cgroup_classid, &bpf_skb_get_cgroup_classid_proto},
	{FN_get_route_realm, &bpf_get_route_realm_proto},
	{FN_get_hash_recalc, &bpf_get_hash_recalc_proto},
	{FN_perf_event_output, &bpf_skb_event_output_proto},
	{FN_skb_under_cgroup, &bpf_skb_under_cgroup_proto},
};
// The same id 73 leads to a different body for transmit programs, so this entry cannot move into
// the shared list above.
static constexpr helper_entry lwt_in_only_helpers[] = {
	{FN_lwt_push_encap, &bpf_lwt_in_push_encap_proto},
};
// Of the four tunnel types, only transmit programs get FN_redirect and FN_skb_store_bytes from
// these lists. The tunnel setters are answered before this list, in lwt_xmit_func_proto.
static constexpr helper_entry lwt_xmit_only_helpers[] = {
	{FN_redirect, &bpf_redirect_proto},
	{FN_clone_redirect, &bpf_clone_redirect_proto},
	{FN_skb_change_tail, &bpf_skb_change_tail_proto},
	{FN_skb_change_head, &bpf_skb_change_head_proto},
	{FN_skb_store_bytes, &bpf_skb_store_bytes_proto},
	{FN_csum_update, &bpf_csum_update_proto},
	{FN_csum_level, &bpf_csum_level_proto},
	{FN_l3_csum_replace, &bpf_l3_csum_replace_proto},
	{FN_l4_csum_replace, &bpf_l4_csum_replace_proto},
	{FN_set_hash_invalid, &bpf_set_hash_invalid_proto},
	{FN_lwt_push_encap, &bpf_lwt_xmit_push_encap_proto},
	{FN_skb_get_tunnel_key, &bpf_skb_get_tunnel_key_proto},
	{FN_skb_get_tunnel_opt, &bpf_skb_get_tunnel_opt_proto},
};
static constexpr helper_entry lwt_seg6_only_helpers[] = {
	{FN_lwt_seg6_store_bytes, &bpf_lwt_seg6_store_bytes_proto},
	{FN_lwt_seg6_adjust_srh, &bpf_lwt_seg6_adjust_srh_proto},
	{FN_lwt_seg6_action, &bpf_lwt_seg6_action_proto},
};
// Both option helpers take their socket from the context. bpf_sock_ops_getsockopt also serves the
// SYN headers, which bpf_sock_addr_getsockopt does not, so the two records are not
// interchangeable.
static constexpr helper_entry sock_ops_helpers[] = {
	{FN_perf_event_output, &bpf_perf_event_output_proto},
	{FN_sock_map_update, &bpf_sock_map_update_proto}, {FN_sock_hash_update, &bpf_sock_hash_update_proto},
	{FN_setsockopt, &bpf_sock_ops_setsockopt_proto},
	{FN_getsockopt, &bpf_sock_ops_getsockopt_proto},
	{FN_sock_ops_cb_flags_set, &bpf_sock_ops_cb_flags_set_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_sock_ops_proto},
	{FN_get_netns_cookie, &bpf_get_netns_cookie_sock_ops_proto},
	{FN_sk_storage_get, &bpf_sk_storage_get_proto},
	{FN_sk_storage_delete, &bpf_sk_storage_delete_proto},
	{FN_tcp_sock, &bpf_tcp_sock_proto},
	{FN_load_hdr_opt, &bpf_sock_ops_load_hdr_opt_proto},
	{FN_store_hdr_opt, &bpf_sock_ops_store_hdr_opt_proto},
	{FN_reserve_hdr_opt, &bpf_sock_ops_reserve_hdr_opt_proto},
};
// Packet-changing ids lead to sk_skb_ records here, not to the bpf_skb_ ones of traffic control.
// FN_skb_pull_data has to stay in the list, because sk_skb_prologue emits a call to it.
static constexpr helper_entry sk_skb_helpers[] = {
	{FN_skb_store_bytes, &sk_skb_store_bytes_proto},
	{FN_skb_load_bytes, &bpf_skb_load_bytes_proto},
	{FN_skb_pull_data, &sk_skb_pull_data_proto},
	{FN_skb_change_tail, &sk_skb_change_tail_proto},
	{FN_skb_change_head, &sk_skb_change_head_proto},
	{FN_skb_adjust_room, &sk_skb_adjust_room_proto},
	{FN_perf_event_output, &bpf_skb_event_output_proto},
	{FN_sk_lookup_tcp, &bpf_skb_sk_lookup_tcp_proto},  {FN_sk_lookup_udp, &bpf_skb_sk_lookup_udp_proto},
	{FN_skc_lookup_tcp, &bpf_skb_skc_lookup_tcp_proto}, {FN_sk_release, &bpf_sk_release_proto},
	{FN_get_socket_uid, &bpf_get_socket_uid_proto},
	{FN_sk_redirect_map, &bpf_sk_redirect_map_proto}, {FN_sk_redirect_hash, &bpf_sk_redirect_hash_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_proto},
};
// The context here is a message, not a packet, so FN_get_cgroup_classid is tied to the _curr
// record and not to the one traffic control uses for an sk_buff.
static constexpr helper_entry sk_msg_helpers[] = {
	{FN_msg_apply_bytes, &bpf_msg_apply_bytes_proto},
	{FN_msg_cork_bytes, &bpf_msg_cork_bytes_proto},
	{FN_msg_pull_data, &bpf_msg_pull_data_proto},
	{FN_msg_push_data, &bpf_msg_push_data_proto},
	{FN_msg_pop_data, &bpf_msg_pop_data_proto},
	{FN_perf_event_output, &bpf_perf_event_output_proto},
	{FN_msg_redirect_map, &bpf_msg_redirect_map_proto}, {FN_msg_redirect_hash, &bpf_msg_redirect_hash_proto},
	{FN_get_current_pid_tgid, &bpf_get_current_pid_tgid_proto},
	{FN_get_current_uid_gid, &bpf_get_current_uid_gid_proto},
	{FN_get_cgroup_classid, &bpf_get_cgroup_classid_curr_proto},
	{FN_sk_storage_get, &bpf_sk_storage_get_proto},
	{FN_sk_storage_delete, &bpf_sk_storage_delete_proto},
	{FN_get_netns_cookie, &bpf_get_netns_cookie_sk_msg_proto},
};
// Binding and the socket options are handled by sock_addr_func_proto before it gets to this list,
// so an entry for them here would never be used.
static constexpr helper_entry sock_addr_helpers[] = {
	{FN_perf_event_output, &bpf_perf_event_output_proto},
	{FN_sk_lookup_tcp, &bpf_sock_addr_sk_lookup_tcp_proto},	 {FN_sk_lookup_udp, &bpf_sock_addr_sk_lookup_udp_proto},
	{FN_skc_lookup_tcp, &bpf_sock_addr_skc_lookup_tcp_proto}, {FN_sk_release, &bpf_sk_release_proto},
	{FN_get_socket_cookie, &bpf_get_socket_cookie_sock_addr_proto},
	{FN_get_netns_cookie, &bpf_get_netns_cookie_sock_addr_proto},
	{FN_sk_storage_get, &bpf_sk_storage_get_proto},
	{FN_sk_storage_delete, &bpf_sk_storage_delete_proto},
};
// Entries here are answered only for the attach types below.
static constexpr helper_entry sock_addr_bind_helpers[] = {
	{-1, nullptr},
	{FN_bind, &bpf_bind_proto},
};
static constexpr helper_entry sock_addr_sockopt_helpers[] = {
	{-1, nullptr},
	{FN_setsockopt, &bpf_sock_addr_setsockopt_proto},
	{FN_getsockopt, &bpf_sock_addr_getsockopt_proto},
};
// With generic_base as the fallback, the socket casts do not come through bpf_sk_base_func_proto
// for these programs. FN_skb_load_bytes is tied to a reuseport record rather than the general one.
static constexpr helper_entry sk_reuseport_helpers[] = {
	{FN_ktime_get_coarse_ns, &bpf_ktime_get_coarse_ns_proto},
	{FN_skb_load_bytes, &sk_reuseport_load_bytes_proto},
	{FN_skb_load_bytes_relative, &sk_reuseport_load_bytes_relative_proto},
	{FN_sk_select_reuseport, &sk_select_reuseport_proto},
	{FN_get_socket_cookie, &bpf_get_socket_ptr_cookie_proto},
};
static constexpr helper_entry flow_dissector_helpers[] = {
	{FN_skb_load_bytes, &bpf_flow_dissector_load_bytes_proto},
};
// FN_sk_assign leads to a different record than in traffic control, where the context is a packet.
static constexpr helper_entry sk_lookup_helpers[] = {
	{FN_perf_event_output, &bpf_perf_event_output_proto},
	{FN_sk_release, &bpf_sk_release_proto},
	{FN_sk_assign, &bpf_sk_lookup_assign_proto},
};
// The tunnel-setting helpers of traffic-control and tunnel-transmit programs.
static constexpr helper_entry set_tunnel_helpers[] = {
	{FN_skb_set_tunnel_key, &bpf_skb_set_tunnel_key_proto},
	{FN_skb_set_tunnel_opt, &bpf_skb_set_tunnel_opt_proto},
};

// ---- The shared tunnel destination ----

#define BPF_TUNNEL_OPTS_MAX 255
// Null until a loader first asks for a tunnel setter, then set once; nothing here replaces or
// frees it, so a reader that saw it non-null may keep using it. It is a per-processor pointer and
// needs this_cpu_ptr before use.
static struct metadata_dst *md_dst;

struct metadata_dst *bpf_skb_tunnel_md_dst(void) { return READ_ONCE(md_dst); }

// Makes the destination exist before handing out a helper that needs it, so a loaded program does
// not have to allocate while handling a packet. The GFP_KERNEL allocation may sleep, so this must
// be called where sleeping is allowed.
const struct bpf_func_proto *bpf_get_skb_set_tunnel_proto(int func_id)
{
	if (!READ_ONCE(md_dst)) {
		// The room must be no smaller than BPF_TUNNEL_OPTS_ROOM in the tunnel helpers, because
		// bpf_skb_set_tunnel_key clears that many bytes behind the record. 255 is also the largest
		// length those helpers can keep in their one-byte options_len cast.
		struct metadata_dst *tmp = metadata_dst_alloc_percpu(BPF_TUNNEL_OPTS_MAX, METADATA_IP_TUNNEL, GFP_KERNEL);

		// Refusing the helper is the only sign of a failed allocation; a later request tries again
		// if md_dst is still null.
		if (!tmp)
			return nullptr;
		// Another loader got there first: keep its destination, free ours.
		if (cmpxchg(&md_dst, (struct metadata_dst *)nullptr, tmp))
			metadata_dst_free_percpu(tmp);
	}
	return pick(set_tunnel_helpers, func_id);
}

// ---- Selectors ----

typedef const struct bpf_func_proto *(*selector_t)(int func_id, const struct bpf_prog *prog);

static const struct bpf_func_proto *sk_base(int func_id, const struct bpf_prog *) { return bpf_sk_base_func_proto(func_id); }
// Goes past bpf_sk_base_func_proto, so its capability check and socket casts play no part for
// types using this.
static const struct bpf_func_proto *generic_base(int func_id, const struct bpf_prog *) { return bpf_base_func_proto(func_id); }

// A type's own list first, then its fallback.
template <const auto &List, selector_t Fallback>
static const struct bpf_func_proto *own_then(int func_id, const struct bpf_prog *prog)
{
	// Because the type's list wins, it can replace a generic helper of the same id with its own
	// record. List and fallback are fixed when the template is compiled, so each combination is a
	// separate function.
	const struct bpf_func_proto *fn = pick(List, func_id);
	return fn ? fn : Fallback(func_id, prog);
}

// A cgroup set first, then the type's own selector.
template <selector_t First, selector_t Then>
static const struct bpf_func_proto *first_then(int func_id, const struct bpf_prog *prog)
{
	// Order decides here too: whatever First answers hides the same id in the type's own selector,
	// including any check made there.
	const struct bpf_func_proto *fn = First(func_id, prog);
	return fn ? fn : Then(func_id, prog);
}


static bool is_set_tunnel(int func_id) { return func_id == FN_skb_set_tunnel_key || func_id == FN_skb_set_tunnel_opt; }

static const struct bpf_func_proto *tc_cls_act_func_proto(int func_id, const struct bpf_prog *prog)
{
	// The setters are taken out first because they need the shared destination; for a program that
	// does not ask for them nothing is allocated.
	if (is_set_tunnel(func_id))
		return bpf_get_skb_set_tunnel_proto(func_id);
	return own_then<tc_cls_act_helpers, sk_base>(func_id, prog);
}

// A name for one template instance, used both as the output type's selector and as the fallback of
// the other three tunnel types.
#define lwt_out_func_proto own_then<lwt_out_helpers, sk_base>

static const struct bpf_func_proto *lwt_xmit_func_proto(int func_id, const struct bpf_prog *prog)
{
	// Input, output and seg6local programs have no such check, so of the tunnel types only
	// transmit programs can cause the allocation.
	if (is_set_tunnel(func_id))
		return bpf_get_skb_set_tunnel_proto(func_id);
	return own_then<lwt_xmit_only_helpers, lwt_out_func_proto>(func_id, prog);
}

// Binding from a program makes sense only before a connect.
bool sock_addr_bind_allowed(u32 attach_type)
{
	return attach_type == AT_INET4_CONNECT || attach_type == AT_INET6_CONNECT;
}

// The hooks that run with the socket locked, where options may be changed.
bool sock_addr_sockopt_allowed(u32 attach_type)
{
	switch (attach_type) {
	case AT_INET4_BIND:
	case AT_INET6_BIND:
	case AT_INET4_CONNECT:
	case AT_INET6_CONNECT:
	case AT_UDP4_SENDMSG:
	case AT_UDP6_SENDMSG:
	case AT_UDP4_RECVMSG:
	case AT_UDP6_RECVMSG:
	case AT_INET4_GETPEERNAME:
	case AT_INET6_GETPEERNAME:
	case AT_INET4_GETSOCKNAME:
	case AT_INET6_GETSOCKNAME:
		return true;
	default:
		return false;
	}
}

// Three ids depend on where the program attaches, and the answer given here is final: a refusal
// returns null without asking the list or sk_base. The operation record puts
// cgroup_shared_func_proto in front, so an id answered there would skip these checks.
static const struct bpf_func_proto *sock_addr_func_proto(int func_id, const struct bpf_prog *prog)
{
	if (func_id == FN_bind)
		return sock_addr_bind_allowed(prog->expected_attach_type) ? pick(sock_addr_bind_helpers, func_id)
									  : nullptr;
	// A program attached at 8 gets the option helpers but not FN_bind; one at 10 gets all three.
	if (func_id == FN_setsockopt || func_id == FN_getsockopt)
		return sock_addr_sockopt_allowed(prog->expected_attach_type) ? pick(sock_addr_sockopt_helpers, func_id)
									     : nullptr;
	return own_then<sock_addr_helpers, sk_base>(func_id, prog);
}

// ---- Prologues ----

static int bpf_noop_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

// The arguments are opcode, destination register, source register, jump or memory offset, and
// immediate value, in that order.
#define insn_of bpf_net_insn

// Writes instructions that run ahead of the program and returns how many. They test the cloned
// bit; if it is set they save the context in R6, call FN_skb_pull_data with length 0 and, if that
// fails, end the program with drop_verdict. R6 is free to use since the program has not started
// yet, and R1 is restored because a call overwrites the argument registers.
int bpf_unclone_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog, int drop_verdict)
{
	// The jump offsets count from the next instruction, so they depend on this exact sequence.
	// Numbering from 0, the test at 2 jumps 7 ahead to 10, the program's own first instruction;
	// the check at 6 jumps 2 ahead to 9, which restores R1. Adding or removing an instruction in
	// between means changing the offsets.
	struct bpf_insn *insn = insn_buf;

	// Programs that do not write packet data directly need no private head; 0 leaves them
	// unchanged.
	if (!direct_write)
		return 0;
	// A clone shares its head: make it private before the program writes into it.
	*insn++ = insn_of(BPF_LDX | BPF_MEM | BPF_B, BPF_REG_6, BPF_REG_1, bpf_skb_cloned_offset(), 0);
	*insn++ = insn_of(BPF_ALU | BPF_AND | BPF_K, BPF_REG_6, 0, 0, bpf_skb_cloned_mask());
	*insn++ = insn_of(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_6, 0, 7, 0);
	*insn++ = insn_of(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0);
	*insn++ = insn_of(BPF_ALU64 | BPF_XOR | BPF_X, BPF_REG_2, BPF_REG_2, 0, 0);
	*insn++ = insn_of(BPF_JMP | BPF_CALL, 0, 0, 0, FN_skb_pull_data);
	*insn++ = insn_of(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 0);
	*insn++ = insn_of(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, drop_verdict);
	*insn++ = insn_of(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
	*insn++ = insn_of(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0);
	*insn++ = prog->insns[0];
	// The count is 11 and includes the copy of the program's first instruction, so the buffer is
	// meant to take the place of that instruction, not to precede it. insn_buf must have room for
	// all 11.
	return (int)(insn - insn_buf);
}

#define TC_ACT_SHOT 2
// Also used for transmit tunnel programs, so the verdict 2 must mean drop for them as well.
static int tc_cls_act_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog)
{
	return bpf_unclone_prologue(insn_buf, direct_write, prog, TC_ACT_SHOT);
}

// These programs answer with SK_DROP rather than a traffic-control code, which is all that differs
// from the prologue above.
static int sk_skb_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog)
{
	return bpf_unclone_prologue(insn_buf, direct_write, prog, SK_DROP);
}

// ---- Writes through type-described pointers ----

int (*nfct_btf_struct_access)(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size);
// Guards nfct_btf_struct_access: code that sets or clears the hook must hold it, or the hook could
// vanish between the test and the call.
DEFINE_MUTEX(nf_conn_btf_access_lock);

// Decides whether a program may write size bytes at off. With no hook installed the answer stays
// -EACCES, so such writes are refused by default. The hook runs with the mutex held and must not
// take it again.
static int nf_conn_btf_write_check(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size)
{
	int ret = -EACCES;

	mutex_lock(&nf_conn_btf_access_lock);
	if (nfct_btf_struct_access)
		ret = nfct_btf_struct_access(log, reg, off, size);
	mutex_unlock(&nf_conn_btf_access_lock);
	return ret;
}

static int tc_cls_act_btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off,
					int size)
{
	return nf_conn_btf_write_check(log, reg, off, size);
}

static int xdp_btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size)
{
	return nf_conn_btf_write_check(log, reg, off, size);
}

// ---- Operation records ----

const struct bpf_verifier_ops sk_filter_verifier_ops = {
	.get_func_proto = own_then<sk_filter_helpers, sk_base>,
	.is_valid_access = sk_filter_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = bpf_gen_ld_abs,
	.convert_ctx_access = bpf_convert_ctx_access,
	.btf_struct_access = nullptr,
};
// If tc_cls_act_is_valid_access lets a program write packet data, this prologue has to stay, or
// the write could reach a head shared with a clone.
const struct bpf_verifier_ops tc_cls_act_verifier_ops = {
	.get_func_proto = tc_cls_act_func_proto,
	.is_valid_access = tc_cls_act_is_valid_access,
	.gen_prologue = tc_cls_act_prologue,
	.gen_ld_abs = bpf_gen_ld_abs,
	.convert_ctx_access = tc_cls_act_convert_ctx_access,
	.btf_struct_access = tc_cls_act_btf_struct_access,
};
// The no-op prologue adds no instructions; the cloned-head test would make no sense for a context
// that is not an sk_buff.
const struct bpf_verifier_ops xdp_verifier_ops = {
	.get_func_proto = own_then<xdp_helpers, sk_base>,
	.is_valid_access = xdp_is_valid_access,
	.gen_prologue = bpf_noop_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = xdp_convert_ctx_access,
	.btf_struct_access = xdp_btf_struct_access,
};
// gen_ld_abs is set only for socket filters and traffic control, so it is null here although the
// context is also converted by bpf_convert_ctx_access.
const struct bpf_verifier_ops cg_skb_verifier_ops = {
	.get_func_proto = first_then<cgroup_common_func_proto, own_then<cg_skb_helpers, sk_base>>,
	.is_valid_access = cg_skb_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops cg_sock_verifier_ops = {
	.get_func_proto = first_then<cgroup_shared_func_proto, own_then<cg_sock_helpers, generic_base>>,
	.is_valid_access = sock_filter_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_sock_convert_ctx_access,
	.btf_struct_access = nullptr,
};
// A lookup walks three sets: FN_lwt_push_encap is found in the first, FN_csum_diff in the output
// list, and the rest goes to sk_base.
const struct bpf_verifier_ops lwt_in_verifier_ops = {
	.get_func_proto = own_then<lwt_in_only_helpers, lwt_out_func_proto>,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops lwt_out_verifier_ops = {
	.get_func_proto = lwt_out_func_proto,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
	.btf_struct_access = nullptr,
};
// The only tunnel type with a prologue here. It calls FN_skb_pull_data, which this type's selector
// finds in the shared output list.
const struct bpf_verifier_ops lwt_xmit_verifier_ops = {
	.get_func_proto = lwt_xmit_func_proto,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = tc_cls_act_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops sock_ops_verifier_ops = {
	.get_func_proto = first_then<cgroup_common_func_proto, own_then<sock_ops_helpers, sk_base>>,
	.is_valid_access = sock_ops_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sock_ops_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops sk_skb_verifier_ops = {
	.get_func_proto = own_then<sk_skb_helpers, sk_base>,
	.is_valid_access = sk_skb_is_valid_access,
	.gen_prologue = sk_skb_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sk_skb_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops sk_msg_verifier_ops = {
	.get_func_proto = own_then<sk_msg_helpers, sk_base>,
	.is_valid_access = sk_msg_is_valid_access,
	.gen_prologue = bpf_noop_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sk_msg_convert_ctx_access,
	.btf_struct_access = nullptr,
};
// The selector is named directly rather than through own_then because it has to look at the attach
// type first.
const struct bpf_verifier_ops cg_sock_addr_verifier_ops = {
	.get_func_proto = first_then<cgroup_shared_func_proto, sock_addr_func_proto>,
	.is_valid_access = sock_addr_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sock_addr_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops lwt_seg6local_verifier_ops = {
	.get_func_proto = own_then<lwt_seg6_only_helpers, lwt_out_func_proto>,
	.is_valid_access = lwt_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = bpf_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops sk_reuseport_verifier_ops = {
	.get_func_proto = own_then<sk_reuseport_helpers, generic_base>,
	.is_valid_access = sk_reuseport_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sk_reuseport_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops flow_dissector_verifier_ops = {
	.get_func_proto = own_then<flow_dissector_helpers, sk_base>,
	.is_valid_access = flow_dissector_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = flow_dissector_convert_ctx_access,
	.btf_struct_access = nullptr,
};
const struct bpf_verifier_ops sk_lookup_verifier_ops = {
	.get_func_proto = own_then<sk_lookup_helpers, sk_base>,
	.is_valid_access = sk_lookup_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sk_lookup_convert_ctx_access,
	.btf_struct_access = nullptr,
};

// Test runs: each slot fills in as the test-run code for its context lands.
const struct bpf_prog_ops sk_filter_prog_ops = {.test_run = bpf_prog_test_run_skb};
// One runner serves seven packet types, from socket filters to seg6local, so a change to it
// touches them all.
const struct bpf_prog_ops tc_cls_act_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops xdp_prog_ops = {.test_run = bpf_prog_test_run_xdp};
const struct bpf_prog_ops cg_skb_prog_ops = {.test_run = bpf_prog_test_run_skb};
// A null test_run means this type has no test run, so callers have to check the pointer before
// calling.
const struct bpf_prog_ops cg_sock_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops lwt_in_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops lwt_out_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops lwt_xmit_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops sock_ops_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops sk_skb_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops sk_msg_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops cg_sock_addr_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops lwt_seg6local_prog_ops = {.test_run = bpf_prog_test_run_skb};
const struct bpf_prog_ops sk_reuseport_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops flow_dissector_prog_ops = {.test_run = bpf_prog_test_run_flow_dissector};
const struct bpf_prog_ops sk_lookup_prog_ops = {.test_run = bpf_prog_test_run_sk_lookup};

// ---- Kernel-function sets ----

// Without the kernel's own type information these sets hold no functions.
static const struct btf_kfunc_id_set bpf_kfunc_set_skb = {.owner = nullptr, .set = nullptr};
static const struct btf_kfunc_id_set bpf_kfunc_set_xdp = {.owner = nullptr, .set = nullptr};
static const struct btf_kfunc_id_set bpf_kfunc_set_sock_addr = {.owner = nullptr, .set = nullptr};

// bpf_kfunc_set_skb is registered once for each of these ten types; a type missing here does not
// get the set from this loop.
static constexpr int skb_kfunc_types[] = {
	BPF_NET_SCHED_CLS, BPF_NET_SCHED_ACT, BPF_NET_SK_SKB,	 BPF_NET_SOCKET_FILTER, BPF_NET_CGROUP_SKB,
	BPF_NET_LWT_OUT,   BPF_NET_LWT_IN,    BPF_NET_LWT_XMIT, BPF_NET_LWT_SEG6LOCAL, BPF_NET_NETFILTER,
};

// Registers the three sets and stops at the first error, which it returns. Registrations made
// before the error stay in place, since there is no undo: a failure at the third type leaves two
// registered.
int __init bpf_kfunc_init(void)
{
	int ret = 0;

	for (int type : skb_kfunc_types) {
		ret = register_btf_kfunc_id_set(type, &bpf_kfunc_set_skb);
		if (ret)
			return ret;
	}
	ret = register_btf_kfunc_id_set(BPF_NET_XDP, &bpf_kfunc_set_xdp);
	if (ret)
		return ret;
	return register_btf_kfunc_id_set(BPF_NET_CGROUP_SOCK_ADDR, &bpf_kfunc_set_sock_addr);
}
// Runs once during boot, in the late group of init calls, after the earlier groups have finished.
late_initcall(bpf_kfunc_init);
