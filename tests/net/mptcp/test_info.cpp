// The queries of level SOL_MPTCP: the connection summary and its three
// protections, per-subflow TCP information and addresses with their query
// header, and the full query with its two arrays.
#include "conn_fixture.h"
#include <arch/uaccess.h>
#include <uapi/errno.h>
#include <uapi/tcp.h>
#include <uapi/mptcp.h>

namespace {

// The tests share one layout of the user range: the option buffer at offset 0, the arrays of the
// full query at 4096 and 6144, and the length word at 8192. With 4096-byte pages, the buffer, the
// arrays and the length lie in different pages, so a test can make one read-only and leave the
// others as they are.
struct mptcp_info_query : mptcp_conn_fixture {
	void SetUp() override
	{
		mptcp_conn_fixture::SetUp();
		host_user_reset();
	}
	static char *U(unsigned int off = 0) { return (char *)HOST_USER_START + off; }
	// User access is open only around the memcpy. The query under test therefore starts with
	// access closed and has to open it for its own copies.
	static void put(unsigned int off, const void *v, size_t n)
	{
		allow_user_access();
		memcpy(U(off), v, n);
		prevent_user_access();
	}
	static void take(unsigned int off, void *v, size_t n)
	{
		allow_user_access();
		memcpy(v, U(off), n);
		prevent_user_access();
	}
	// The query at U(0) with length len kept at U(8192): the answer, and len as written back.
	int query(int opt, int *len)
	{
		put(8192, len, sizeof(*len));
		int r = sk->skc_prot->getsockopt(sk, SOL_MPTCP, opt, U(0), (int *)U(8192));
		// The length is read back after a failure too, so callers can check that a refused query
		// left it unchanged.
		take(8192, len, sizeof(*len));
		return r;
	}
	// A subflow 10.0.0.9:4000+n -> 10.0.0.1:5000.
	struct sock *addressed(unsigned int n)
	{
		struct sock *ssk = subflow(n == 0);
		ssk->skc_rcv_saddr = htonl(0x0a000009);
		inet_sk(ssk)->inet_saddr = htonl(0x0a000009);
		inet_sk(ssk)->inet_sport = htons((u16)(4000 + n));
		ssk->skc_daddr = htonl(0x0a000001);
		ssk->skc_dport = htons(5000);
		// Ids start at 1, so addressed(0) gives id 1 and local port 4000, and addressed(1) gives
		// id 2 and port 4001.
		mptcp_subflow_ctx(ssk)->subflow_id = n + 1;
		return ssk;
	}
};

TEST_F(mptcp_info_query, the_summary_is_cut_to_the_callers_length)
{
	msk->token = 0x11223344;
	msk->write_seq = 0x0102030405060708ull;
	msk->bytes_sent = 77;
	msk->pm.subflows = 2;
	msk->pm.local_addr_used = 3;
	// 8 cuts the record short, 80 is its full size and 200 is more than there is. A length of -1
	// is taken as the full 80 here, whereas the per-subflow queries refuse it.
	for (int len : {8, 80, 200, -1}) {
		u8 raw[96];
		// The pattern makes an overrun visible: raw[want] must still be 0xee after the query. At
		// the full length that is byte 80 of 96.
		memset(raw, 0xee, sizeof(raw));
		put(0, raw, sizeof(raw));
		int l = len;
		ASSERT_EQ(query(MPTCP_INFO, &l), 0);
		int want = len >= 0 && len < 80 ? len : 80;
		EXPECT_EQ(l, want) << len;
		take(0, raw, sizeof(raw));
		EXPECT_EQ(raw[want], 0xee) << "nothing past the copy";
		struct mptcp_conn_info info = {};
		memcpy(&info, raw, (size_t)want);
		EXPECT_EQ(info.subflows, 2);
		// The flags lie from byte 8 and the token from byte 12. A copy of 8 bytes reaches neither,
		// so both keep the zero that info started with.
		EXPECT_EQ(info.flags, want > 8 ? (u32)MPTCP_INFO_FLAG_REMOTE_KEY_RECEIVED : 0u);
		EXPECT_EQ(info.token, want > 12 ? 0x11223344u : 0u);
		if (want == 80) {
			EXPECT_EQ(info.write_seq, 0x0102030405060708ull);
			EXPECT_EQ(info.snd_una, ISN);
			EXPECT_EQ(info.local_addr_used, 3);
			EXPECT_EQ(info.bytes_sent, 77u);
			EXPECT_EQ(info.subflows_max, mptcp_pm_get_subflows_max(msk));
		}
	}
	// A length that cannot be read faults before anything is written.
	for (int opt : {MPTCP_INFO, MPTCP_TCPINFO, MPTCP_SUBFLOW_ADDRS, MPTCP_FULL_INFO})
		EXPECT_EQ(sk->skc_prot->getsockopt(sk, SOL_MPTCP, opt, U(0), (int *)1), -EFAULT) << opt;
	// The summary reads the fallback bit from msk->flags, so setting it adds one flag to the
	// remote-key flag already seen above.
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	struct mptcp_conn_info info;
	mptcp_diag_fill_info(msk, &info);
	EXPECT_EQ(info.flags, (u32)(MPTCP_INFO_FLAG_FALLBACK | MPTCP_INFO_FLAG_REMOTE_KEY_RECEIVED));
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
}

TEST_F(mptcp_info_query, a_listener_or_a_user_space_connection_leaves_fields_zero)
{
	unsigned int accept = 3, subflows = 4;
	unsigned int old_accept, old_subflows;
	// The limits belong to init_net, which outlives this test, so the old values are kept here and
	// put back at the end.
	mptcp_pm_nl_get_limits(&init_net, &old_accept, &old_subflows);
	ASSERT_EQ(mptcp_pm_nl_set_limits(&init_net, &accept, &subflows), 0);
	msk->pm.add_addr_signaled = 1;
	msk->pm.add_addr_accepted = 2;
	msk->pm.subflows = 3;
	msk->pm.local_addr_used = 4;
	struct mptcp_conn_info info;
	mptcp_diag_fill_info(msk, &info);
	EXPECT_EQ(info.subflows_max, 4);
	EXPECT_EQ(info.add_addr_accept_max, 3);

	msk->pm.pm_type = PM_TYPE_USERSPACE;
	mptcp_diag_fill_info(msk, &info);
	// One sum stands for the four limit fields, which are left at zero once the path manager type
	// is the user-space one.
	EXPECT_EQ(info.subflows_max + info.add_addr_signal_max + info.add_addr_accept_max + info.local_addr_max, 0);
	EXPECT_EQ(info.write_seq, ISN) << "the rest is filled";
	msk->pm.pm_type = PM_TYPE_KERNEL;

	sk->skc_state = SK_ST_LISTEN;
	mptcp_diag_fill_info(msk, &info);
	sk->skc_state = SK_ST_ESTABLISHED;
	struct mptcp_conn_info only = {};
	only.add_addr_signaled = 1;
	only.add_addr_accepted = 2;
	only.subflows = 3;
	only.local_addr_used = 4;
	// Comparing the whole record catches a stray value in any field. info still held the previous
	// answer, with write_seq at ISN, so this also shows that the fill clears old contents.
	EXPECT_EQ(memcmp(&info, &only, sizeof(info)), 0) << "a listener: the four counters only";
	ASSERT_EQ(mptcp_pm_nl_set_limits(&init_net, &old_accept, &old_subflows), 0);
}

TEST_F(mptcp_info_query, a_subflow_query_copies_what_fits_and_counts_every_subflow)
{
	addressed(0);
	// The caller supplies the first field, the header size, and the last, the element size. The
	// two between them are for the kernel's answer and must arrive as zero.
	struct mptcp_subflow_query q = {16, 0, 0, 0};
	put(0, &q, sizeof(q));
	// 16 bytes hold the header and no element, yet the subflow count and the kernel's element size
	// still come back. A caller can size its buffer from them.
	int len = 16;
	ASSERT_EQ(query(MPTCP_SUBFLOW_ADDRS, &len), 0);
	take(0, &q, sizeof(q));
	EXPECT_EQ(q.num_subflows, 1u);
	EXPECT_EQ(q.size_kernel, 256u);
	EXPECT_EQ(len, 16);

	addressed(1);
	addressed(2);
	q = {16, 0, 0, 1000};
	put(0, &q, sizeof(q));
	// The 100 bytes left after one element of 256 cannot hold a second. Elements are copied whole,
	// so the returned length leaves the spare bytes out.
	len = 16 + 256 + 100;
	ASSERT_EQ(query(MPTCP_SUBFLOW_ADDRS, &len), 0);
	take(0, &q, sizeof(q));
	EXPECT_EQ(q.num_subflows, 3u);
	EXPECT_EQ(q.size_user, 256u) << "capped at the kernel's size";
	EXPECT_EQ(len, 16 + 256) << "one element fitted";
	struct mptcp_subflow_addr_pair p;
	take(16, &p, sizeof(p));
	EXPECT_EQ(p.local.sin.sin_family, AF_INET);
	EXPECT_EQ(p.local.sin.sin_port, htons(4000));
	EXPECT_EQ(p.local.sin.sin_addr.s_addr, htonl(0x0a000009));
	EXPECT_EQ(p.remote.sin.sin_family, AF_INET);
	EXPECT_EQ(p.remote.sin.sin_port, htons(5000));
	EXPECT_EQ(p.remote.sin.sin_addr.s_addr, htonl(0x0a000001));
	EXPECT_EQ(p.local.area[16], 0) << "the rest of each area is zero";

	// A header the caller says is longer: the elements start after it, and 16 bytes come back.
	q = {24, 0, 0, 248};
	put(0, &q, sizeof(q));
	// Two of the three subflows fit: 24 + 2 * 248 is 520. The count still reports three.
	len = 24 + 2 * 248;
	ASSERT_EQ(query(MPTCP_TCPINFO, &len), 0);
	take(0, &q, sizeof(q));
	EXPECT_EQ(q.size_kernel, 248u);
	EXPECT_EQ(q.num_subflows, 3u);
	EXPECT_EQ(len, 24 + 2 * 248);
	struct tcp_conn_info ti;
	take(24, &ti, sizeof(ti));
	EXPECT_EQ(ti.state, SK_ST_ESTABLISHED);
}

TEST_F(mptcp_info_query, a_query_header_with_kernel_fields_or_bad_sizes_is_refused)
{
	addressed(0);
	// In order: a subflow count already set, a kernel size already set, a header size below 16, a
	// header longer than the buffer, a buffer below 16, an element size and a header size above
	// 0x7fffffff, and a negative length.
	struct {
		struct mptcp_subflow_query q;
		int len;
	} cases[] = {
		{{16, 1, 0, 0}, 16},	      {{16, 0, 248, 0}, 16}, {{15, 0, 0, 0}, 16},
		{{17, 0, 0, 0}, 16},	      {{16, 0, 0, 0}, 15},   {{16, 0, 0, 0x80000000u}, 16},
		{{0x80000000u, 0, 0, 0}, 16}, {{16, 0, 0, 0}, -1},
	};
	for (int opt : {MPTCP_TCPINFO, MPTCP_SUBFLOW_ADDRS}) {
		for (auto &c : cases) {
			put(0, &c.q, sizeof(c.q));
			int len = c.len;
			EXPECT_EQ(query(opt, &len), -EINVAL) << opt << " " << c.q.size_query << " " << c.len;
			EXPECT_EQ(len, c.len) << "nothing written back";
		}
	}
	// The limits themselves are taken.
	struct mptcp_subflow_query q = {16, 0, 0, 0x7fffffff};
	put(0, &q, sizeof(q));
	int len = 16;
	EXPECT_EQ(query(MPTCP_TCPINFO, &len), 0);
	q = {0x7fffffff, 0, 0, 0};
	put(0, &q, sizeof(q));
	// The header size equals the length, so no space is left for elements and the large length
	// causes no copy beyond the 16 header bytes.
	len = 0x7fffffff;
	EXPECT_EQ(query(MPTCP_TCPINFO, &len), 0);
	EXPECT_EQ(len, 16) << "nothing copied: the header alone";
	int unknown = 16;
	EXPECT_EQ(query(5, &unknown), -EOPNOTSUPP);
}

TEST_F(mptcp_info_query, the_full_query_fills_both_arrays_with_or_without_the_summary)
{
	addressed(0);
	addressed(1);
	msk->token = 0xabcdef01;
	struct mptcp_full_query f = {};
	// 300 is above both kernel sizes, so the answers are cut to 248 and 260. That cut size is also
	// the step from one array element to the next.
	f.size_tcpinfo_user = 300;
	f.size_sfinfo_user = 300;
	f.size_arrays_user = 1;
	f.subflow_info = (u64)(unsigned long)U(4096);
	f.tcp_info = (u64)(unsigned long)U(6144);
	put(0, &f, sizeof(f));
	// 40 bytes cover the record up to the summary. The summary adds 80, which gives the 120
	// returned further down.
	int len = 40;
	ASSERT_EQ(query(MPTCP_FULL_INFO, &len), 0);
	EXPECT_EQ(len, 40) << "no summary";
	struct mptcp_full_query out;
	take(0, &out, sizeof(out));
	EXPECT_EQ(out.num_subflows, 2u) << "all subflows counted";
	EXPECT_EQ(out.size_tcpinfo_kernel, 248u);
	EXPECT_EQ(out.size_tcpinfo_user, 248u);
	EXPECT_EQ(out.size_sfinfo_kernel, 260u);
	EXPECT_EQ(out.size_sfinfo_user, 260u);
	struct mptcp_subflow_entry e[2];
	memset(e, 0xee, sizeof(e));
	take(4096, e, sizeof(e));
	EXPECT_EQ(e[0].id, 1u);
	EXPECT_EQ(e[0].addrs.local.sin.sin_port, htons(4000));
	u8 after;
	// A second entry would begin at byte 260 of the array. The user range reads as zero where
	// nothing was written, so a zero here means the copy stopped at size_arrays_user.
	take(4096 + 260, &after, 1);
	EXPECT_EQ(after, 0) << "room for one element only: the second was not written";
	struct tcp_conn_info ti;
	take(6144, &ti, sizeof(ti));
	EXPECT_EQ(ti.state, SK_ST_ESTABLISHED);

	// With room for the summary; an entry of 4 bytes carries the id alone.
	f.size_sfinfo_user = 4;
	f.size_tcpinfo_user = 0;
	f.size_arrays_user = 2;
	put(0, &f, sizeof(f));
	// The reset wipes what the first query wrote, so the zero found at 6144 below is not a
	// leftover. It wipes the record too, which is why the record is put again.
	host_user_reset();
	put(0, &f, sizeof(f));
	len = 200;
	ASSERT_EQ(query(MPTCP_FULL_INFO, &len), 0);
	EXPECT_EQ(len, 120);
	take(0, &out, sizeof(out));
	EXPECT_EQ(out.mptcp_info.token, 0xabcdef01u);
	u32 ids[2];
	// The ids stand 4 bytes apart because the accepted entry size is 4.
	take(4096, ids, sizeof(ids));
	EXPECT_EQ(ids[0], 1u);
	EXPECT_EQ(ids[1], 2u);
	u8 tcp0;
	take(6144, &tcp0, 1);
	EXPECT_EQ(tcp0, 0) << "no TCP information wanted";
}

TEST_F(mptcp_info_query, the_full_query_refuses_kernel_fields_and_faults_release_the_lock)
{
	addressed(0);
	struct mptcp_full_query f = {};
	f.size_arrays_user = 1;
	f.size_sfinfo_user = 260;
	f.subflow_info = (u64)(unsigned long)U(4096);
	// Each case overwrites one 32-bit word of a valid record at byte offset at. The first three
	// set fields reserved for the kernel, the next two set sizes above 0x7fffffff, and the last
	// changes nothing but gives a length one byte short of 40.
	struct {
		unsigned int at;
		u32 v;
		int len;
	} cases[] = {{0, 248, 40}, {8, 260, 40}, {16, 1, 40}, {4, 0x80000000u, 40}, {12, 0x80000000u, 40}, {0, 0, 39}};
	for (auto &c : cases) {
		struct mptcp_full_query g = f;
		memcpy((char *)&g + c.at, &c.v, 4);
		put(0, &g, sizeof(g));
		int len = c.len;
		EXPECT_EQ(query(MPTCP_FULL_INFO, &len), -EINVAL) << c.at;
	}
	// An array in a page the caller cannot write.
	put(0, &f, sizeof(f));
	// Only the page of the arrays becomes read-only. The record and the length stay accessible, so
	// the fault arises while subflow entries are copied.
	host_user_set_pages((unsigned long)U(4096), 4096, HOST_USER_RO);
	int len = 120;
	EXPECT_EQ(query(MPTCP_FULL_INFO, &len), -EFAULT);
	EXPECT_FALSE(sock_owned_by_user(sk)) << "released before answering";
	host_user_set_pages((unsigned long)U(4096), 4096, HOST_USER_RW);
	// The record itself in a page the caller can only read: the arrays are written, the record not.
	put(0, &f, sizeof(f));
	// The length word at 8192 is in another page and stays writable, so the fault comes from the
	// record itself.
	host_user_set_pages((unsigned long)U(0), 4096, HOST_USER_RO);
	len = 120;
	EXPECT_EQ(query(MPTCP_FULL_INFO, &len), -EFAULT);
	host_user_set_pages((unsigned long)U(0), 4096, HOST_USER_RW);
	// An address a 32-bit process cannot have is a fault, not a truncated pointer.
	f.subflow_info |= 1ull << 32;
	put(0, &f, sizeof(f));
	EXPECT_EQ(query(MPTCP_FULL_INFO, &len), -EFAULT);
	// The per-subflow queries fault the same way.
	struct mptcp_subflow_query q = {16, 0, 0, 256};
	put(0, &q, sizeof(q));
	host_user_set_pages((unsigned long)U(0), 4096, HOST_USER_RO);
	// One element fits, but it would go to offset 16 of the read-only page, so writing the answer
	// there must fail.
	len = 16 + 256;
	put(8192, &len, 4);
	EXPECT_EQ(sk->skc_prot->getsockopt(sk, SOL_MPTCP, MPTCP_SUBFLOW_ADDRS, U(0), (int *)U(8192)), -EFAULT);
	EXPECT_FALSE(sock_owned_by_user(sk));
}

} // namespace
