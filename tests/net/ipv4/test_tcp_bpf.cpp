// TCP sockets in socket maps: which table a psock's programs choose, the
// IPv6 table's source, the send path with corking and apply-byte
// redirects, and the parser receive's end of stream and full queue.
#include "net/core/sock_map_env.h"
#include <zelvo/filter.h>
#include <net/filter_skb.h>
#include <net/udp.h>
#include <net/ip.h>
#include "support/ktask.h"
#include <zelvo/fault_inject.h>

namespace {

constexpr u32 SOCKMAP = BPF_MAP_TYPE_SOCKMAP;
constexpr u32 AT_STREAM_VERDICT = 5, AT_MSG_VERDICT = 7;
constexpr u32 SK_SKB = 14, SK_MSG = 16;

using tcp_bpf = sockmap_test;

TEST_F(tcp_bpf, table_follows_the_programs)
{
	struct sock *sk = ktcp_sock();
	ASSERT_NE(sk, nullptr);
	struct sk_psock psock = {};
	psock.sk_proto = &tcp_prot;
	auto *p = (struct bpf_prog *)0x1000;
	struct {
		bool msg, stream, skb;
		int want;
	} cases[] = {
		{false, false, false, TCP_BPF_BASE}, {true, false, false, TCP_BPF_TX},  {true, true, false, TCP_BPF_TXRX},
		{true, false, true, TCP_BPF_TXRX},   {false, true, false, TCP_BPF_RX},  {false, false, true, TCP_BPF_RX},
	};
	for (auto &c : cases) {
		psock.progs.msg_parser = c.msg ? p : nullptr;
		psock.progs.stream_verdict = c.stream ? p : nullptr;
		psock.progs.skb_verdict = c.skb ? p : nullptr;
		EXPECT_EQ(tcp_bpf_update_proto(sk, &psock, false), 0);
		EXPECT_EQ(sk->skc_prot, tcp_bpf_prot(0, c.want)) << c.msg << c.stream << c.skb;
	}
	const struct proto *tx = tcp_bpf_prot(0, TCP_BPF_TX), *rx = tcp_bpf_prot(0, TCP_BPF_RX);
	EXPECT_EQ(tx->close, sock_map_close);
	EXPECT_EQ(tx->destroy, sock_map_destroy);
	EXPECT_NE(tx->sendmsg, tcp_prot.sendmsg);
	EXPECT_EQ(rx->sendmsg, tcp_prot.sendmsg);
	EXPECT_NE(rx->recvmsg, tx->recvmsg);
	EXPECT_EQ(tx->sock_is_readable, sk_msg_is_readable);
	EXPECT_EQ(tx->connect, tcp_prot.connect);

	// A child cloned from a member starts with the plain table, whichever of the eight it was.
	struct sock child = {};
	for (int fam : {0, 1})
		for (int cfg : {TCP_BPF_BASE, TCP_BPF_TXRX}) {
			child.skc_prot = (struct proto *)tcp_bpf_prot(fam, cfg);
			tcp_bpf_clone(sk, &child);
			EXPECT_EQ(child.skc_prot, &tcp_prot) << fam << " " << cfg;
		}
	child.skc_prot = &udp_prot;
	tcp_bpf_clone(sk, &child);
	EXPECT_EQ(child.skc_prot, &udp_prot) << "other tables stay";

	psock.saved_write_space = sk_default_write_space;
	sk->sk_write_space = nullptr;
	EXPECT_EQ(tcp_bpf_update_proto(sk, &psock, true), 0);
	EXPECT_EQ(sk->skc_prot, &tcp_prot);
	EXPECT_EQ(sk->sk_write_space, sk_default_write_space);
	sk_free(sk);
}

TEST_F(tcp_bpf, ipv6_table_is_built_from_the_saved_record)
{
	struct sock *sk = ktcp_sock();
	ASSERT_NE(sk, nullptr);
	sk->skc_family = AF_INET6;
	static struct proto v6a, v6b, foreign;
	v6a = tcp_prot;
	strscpy(v6a.name, "TCPv6-a", sizeof(v6a.name));
	v6b = v6a;
	strscpy(v6b.name, "TCPv6-b", sizeof(v6b.name));
	foreign = v6a;
	foreign.recvmsg = udp_prot.recvmsg;
	struct sk_psock psock = {};

	psock.sk_proto = &foreign;
	EXPECT_EQ(tcp_bpf_update_proto(sk, &psock, false), -EINVAL);
	foreign = v6a;
	foreign.sendmsg = udp_prot.sendmsg;
	EXPECT_EQ(tcp_bpf_update_proto(sk, &psock, false), -EINVAL);

	psock.sk_proto = &v6a;
	EXPECT_EQ(tcp_bpf_update_proto(sk, &psock, false), 0);
	EXPECT_EQ(sk->skc_prot, tcp_bpf_prot(1, TCP_BPF_BASE));
	EXPECT_STREQ(sk->skc_prot->name, "TCPv6-a");
	psock.sk_proto = &v6b;
	EXPECT_EQ(tcp_bpf_update_proto(sk, &psock, false), 0);
	EXPECT_STREQ(tcp_bpf_prot(1, TCP_BPF_TX)->name, "TCPv6-b") << "a new saved record rebuilds the row";
	EXPECT_STREQ(tcp_bpf_prot(0, TCP_BPF_TX)->name, "TCP");
	sk->skc_prot = &tcp_prot;
	sk->skc_family = AF_INET;
	sk_free(sk);
}

// ---- The send path ----

// An established socket that sends at once: what it hands to IP is captured.
void tcp_sending(struct sock *sk)
{
	tcp_sk(sk)->snd_wnd = 1 << 20;
	tcp_snd_cwnd_set(tcp_sk(sk), 1000);
	tcp_sk(sk)->nonagle = TCP_NAGLE_OFF;
	sk->sk_pacing_rate = 1000000;
	ktcp_capture_on(sk);
	ktcp_captured().clear();
}
// The payload of the captured segments, in order; each segment's PSH flag in *psh.
std::string tcp_sent(std::vector<bool> *psh = nullptr)
{
	std::string out;
	for (auto &p : ktcp_captured().pkts) {
		size_t doff = (size_t)(p[12] >> 4) * 4;
		if (p.size() > doff) {
			out.append((const char *)p.data() + doff, p.size() - doff);
			if (psh)
				psh->push_back(p[13] & TCPHDR_PSH);
		}
	}
	ktcp_captured().clear();
	return out;
}
// The bytes of a message, in ring order.
std::string kmsg_bytes_of(const struct sk_msg *m)
{
	std::string out;
	for (u32 i = m->sg.start; i != m->sg.end;) {
		out.append((const char *)sg_virt(&m->sg.data[i]), m->sg.data[i].length);
		sk_msg_iter_var_next(i);
	}
	return out;
}
// A message of one element per part, each on its own page at offset 100.
void msg_of(struct sk_msg *m, const std::vector<std::string> &parts)
{
	sk_msg_init(m);
	for (auto &part : parts) {
		struct page *pg = alloc_page(GFP_KERNEL);
		memcpy((u8 *)page_address(pg) + 100, part.data(), part.size());
		sg_set_page(&m->sg.data[m->sg.end], pg, (u32)part.size(), 100);
		sg_unmark_end(&m->sg.data[m->sg.end]);
		m->sg.size += (u32)part.size();
		sk_msg_iter_next(m, end);
	}
}

// What the message program does, through its helper.
struct msg_plan {
	u32 cork_bytes, apply_bytes;
	u64 verdict = SK_PASS;
	struct sock *redir;
	u32 flags;
	int runs;
	std::vector<u32> sizes, elems;
};
msg_plan plan;

u64 msg_act(u64 r1, u64, u64, u64, u64)
{
	auto *msg = (struct sk_msg *)(unsigned long)r1;
	plan.runs++;
	plan.sizes.push_back(msg->sg.size);
	plan.elems.push_back(sk_msg_elem_used(msg));
	msg->cork_bytes = plan.cork_bytes;
	msg->apply_bytes = plan.apply_bytes;
	if (plan.redir) {
		msg->sk_redir = plan.redir;
		msg->flags = plan.flags;
	}
	return plan.verdict;
}

struct tcp_bpf_send : sockmap_test {
	int map = -1;
	long msg_prog = -1;
	void SetUp() override
	{
		sockmap_test::SetUp();
		plan = {};
		map = map_create(SOCKMAP, 4);
		kbpf::prog p = {
			kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(msg_act)),
			kbpf::exit_insn(),
		};
		msg_prog = kprog::bpf_prog_test::load(p, SK_MSG);
		ASSERT_GE(msg_prog, 0);
		ASSERT_EQ(attach(msg_prog, map, AT_MSG_VERDICT), 0);
	}
	void TearDown() override
	{
		close_fd(map);
		close_fd((int)msg_prog);
		settle();
		sockmap_test::TearDown();
	}
};

TEST_F(tcp_bpf_send, cork_larger_than_the_data_keeps_it_corked)
{
	int a = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	plan.cork_bytes = 100;
	EXPECT_EQ(send(sock_of(a), std::string(10, 'x')), 10) << "corked bytes count as sent";
	struct sk_psock *psock = psock_of(a);
	ASSERT_NE(psock->cork, nullptr);
	EXPECT_EQ(psock->cork->sg.size, 10u);
	EXPECT_EQ(psock->cork_bytes, 90u);
	EXPECT_EQ(plan.runs, 1);
	// The next send adds to the cork; the program waits for the rest.
	EXPECT_EQ(send(sock_of(a), std::string(30, 'y')), 30);
	EXPECT_EQ(psock->cork->sg.size, 40u);
	EXPECT_EQ(sk_msg_elem_used(psock->cork), 1u) << "adjacent bytes of the page share one element";
	EXPECT_EQ(psock->cork_bytes, 60u);
	EXPECT_EQ(plan.runs, 1);
	// A send queue at the send buffer's size takes nothing more.
	struct sock *sk = sk_of(a);
	int queued = sk->sk_wmem_queued;
	sk->sk_wmem_queued = sk->sk_sndbuf;
	EXPECT_EQ(send(sock_of(a), "z"), -EAGAIN);
	sk->sk_wmem_queued = sk->sk_sndbuf - 1;
	EXPECT_EQ(send(sock_of(a), "z"), 1);
	sk->sk_wmem_queued = queued;
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
}

TEST_F(tcp_bpf_send, apply_bytes_split_a_redirect_and_keep_its_target)
{
	int a = tcp_fd(SK_ST_ESTABLISHED), b = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	ASSERT_EQ(update(map, 1, (u64)b), 0);
	plan.apply_bytes = 3;
	plan.redir = sk_of(b);
	plan.flags = BPF_F_INGRESS;
	EXPECT_EQ(send(sock_of(a), "abcdefghi"), 9);
	// Each verdict covers 3 bytes: the program runs again for the rest.
	EXPECT_EQ(plan.sizes, (std::vector<u32>{9, 6, 3}));
	auto r = recv(sock_of(b), 64);
	EXPECT_EQ(r.ret, 9);
	EXPECT_EQ(r.data, "abcdefghi");
	r = recv(sock_of(b), 64);
	EXPECT_EQ(r.ret, -EAGAIN) << "nothing is left, nothing waits";

	// Apply bytes above the message: one run, and the target stays set for the next send.
	plan = {};
	plan.apply_bytes = 100;
	plan.redir = sk_of(b);
	plan.flags = BPF_F_INGRESS;
	EXPECT_EQ(send(sock_of(a), "xyz"), 3);
	EXPECT_EQ(psock_of(a)->sk_redir, sk_of(b));
	EXPECT_EQ(psock_of(a)->apply_bytes, 97u);
	plan.redir = nullptr;
	EXPECT_EQ(send(sock_of(a), "uv"), 2);
	EXPECT_EQ(plan.runs, 1) << "the verdict still covers these bytes";
	r = recv(sock_of(b), 64);
	EXPECT_EQ(r.data, "xyzuv");

	// A verdict left with bytes to cover carries over into the next send.
	plan = {};
	plan.apply_bytes = 4;
	plan.redir = sk_of(b);
	plan.flags = BPF_F_INGRESS;
	psock_of(a)->apply_bytes = 0;
	psock_of(a)->eval = __SK_NONE;
	sock_put(psock_of(a)->sk_redir);
	psock_of(a)->sk_redir = nullptr;
	EXPECT_EQ(send(sock_of(a), "12"), 2);
	EXPECT_EQ(psock_of(a)->apply_bytes, 2u);
	EXPECT_EQ(send(sock_of(a), "345"), 3);
	EXPECT_EQ(plan.sizes, (std::vector<u32>{2, 1})) << "2 bytes still covered, the program sees the third";
	EXPECT_EQ(recv(sock_of(b), 64).data, "12345");
	EXPECT_EQ(del(map, 0), 0);
	EXPECT_EQ(del(map, 1), 0);
	tcp_close_fd(a);
	tcp_close_fd(b);
}

TEST_F(tcp_bpf_send, cork_of_exactly_the_data_sends_it_and_drop_refuses)
{
	int a = tcp_fd(SK_ST_ESTABLISHED), b = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	ASSERT_EQ(update(map, 1, (u64)b), 0);
	plan.cork_bytes = 4;
	plan.redir = sk_of(b);
	plan.flags = BPF_F_INGRESS;
	EXPECT_EQ(send(sock_of(a), "abcd"), 4);
	EXPECT_EQ(psock_of(a)->cork, nullptr);
	EXPECT_EQ(recv(sock_of(b), 16).data, "abcd");

	plan = {};
	plan.verdict = SK_DROP;
	EXPECT_EQ(send(sock_of(a), "efgh"), -EACCES);
	EXPECT_EQ(recv(sock_of(b), 16).ret, -EAGAIN);
	EXPECT_EQ(del(map, 0), 0);
	EXPECT_EQ(del(map, 1), 0);
	tcp_close_fd(a);
	tcp_close_fd(b);
}

TEST_F(tcp_bpf_send, a_full_ring_ends_the_cork_early)
{
	int a = tcp_fd(SK_ST_ESTABLISHED), b = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	ASSERT_EQ(update(map, 1, (u64)b), 0);
	plan.cork_bytes = 1 << 20;
	plan.redir = sk_of(b);
	plan.flags = BPF_F_INGRESS;
	std::string data(700000, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)('a' + i % 26);
	EXPECT_EQ(send(sock_of(a), data), (int)data.size());
	// More than one ring holds: each full ring runs the program before the cork is complete.
	EXPECT_GE(plan.runs, 2);
	for (u32 sz : plan.sizes)
		EXPECT_LT(sz, data.size());
	std::string got;
	for (int i = 0; i < 1000 && got.size() < data.size(); i++) {
		auto r = recv(sock_of(b), 65536);
		if (r.ret <= 0)
			break;
		got += r.data;
	}
	struct sk_psock *pa = psock_of(a);
	size_t corked = pa->cork ? pa->cork->sg.size : 0;
	EXPECT_EQ(got.size() + corked, data.size());
	EXPECT_EQ(got, data.substr(0, got.size()));
	EXPECT_EQ(del(map, 0), 0);
	EXPECT_EQ(del(map, 1), 0);
	tcp_close_fd(a);
	tcp_close_fd(b);
}

TEST_F(tcp_bpf_send, pass_puts_every_element_into_tcp_in_order)
{
	int a = tcp_fd(SK_ST_ESTABLISHED);
	struct sock *sk = sk_of(a);
	tcp_sending(sk);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	u32 seq = tcp_sk(sk)->write_seq;
	// Corked first, then a gap in the page: the 20 bytes take a second element.
	plan.cork_bytes = 30;
	EXPECT_EQ(send(sock_of(a), "0123456789"), 10);
	ASSERT_NE(psock_of(a)->cork, nullptr);
	EXPECT_EQ(tcp_sent(), "");
	sk->sk_frag.offset = (u16)(sk->sk_frag.offset + 1);
	plan.cork_bytes = 0;
	EXPECT_EQ(send(sock_of(a), "abcdefghijklmnopqrst"), 20);
	EXPECT_EQ(plan.elems, (std::vector<u32>{1, 2}));
	EXPECT_EQ(tcp_sent(), "0123456789abcdefghijklmnopqrst");
	EXPECT_EQ(tcp_sk(sk)->write_seq - seq, 30u);
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
}

TEST_F(tcp_bpf_send, a_full_cork_ring_goes_to_the_verdict_and_the_send_goes_on)
{
	int a = tcp_fd(SK_ST_ESTABLISHED);
	struct sock *sk = sk_of(a);
	tcp_sending(sk);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	// Seventeen corked sends, each in an element of its own: the ring is full.
	plan.cork_bytes = 1000;
	std::string want;
	for (int i = 0; i < 17; i++) {
		sk->sk_frag.offset = (u16)(sk->sk_frag.offset + 1);
		std::string part(10, (char)('a' + i));
		EXPECT_EQ(send(sock_of(a), part), 10);
		want += part;
	}
	ASSERT_NE(psock_of(a)->cork, nullptr);
	ASSERT_EQ(sk_msg_elem_used(psock_of(a)->cork), 17u);
	EXPECT_EQ(tcp_sent(), "");
	// The next send finds no room at all: the verdict takes the ring, then this send's bytes.
	plan.cork_bytes = 0;
	sk->sk_frag.offset = (u16)(sk->sk_frag.offset + 1);
	EXPECT_EQ(send(sock_of(a), "0123456789"), 10);
	EXPECT_EQ(tcp_sent(), want + "0123456789");
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
}

TEST_F(tcp_bpf_send, without_memory_a_new_cork_fails_and_an_old_one_stays)
{
	int a = tcp_fd(SK_ST_ESTABLISHED), b = tcp_fd(SK_ST_ESTABLISHED);
	tcp_sending(sk_of(a));
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	ASSERT_EQ(update(map, 1, (u64)b), 0);
	// No record for a first cork: -ENOMEM, nothing counted as sent, and nothing left waiting
	// for more bytes: the next send (under the verdict that stands) reaches TCP whole.
	plan.cork_bytes = 100;
	alloc_fault_inject_flags(__GFP_HIGH);
	EXPECT_EQ(send(sock_of(a), "abc"), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(psock_of(a)->cork, nullptr);
	EXPECT_EQ(psock_of(a)->cork_bytes, 0u);
	EXPECT_EQ(send(sock_of(a), "0123456789"), 10);
	EXPECT_EQ(tcp_sent(), "0123456789");

	// No page for more bytes (the fragment is used up): a send that cannot wait fails, the cork stays.
	struct sock *sk = sk_of(b);
	EXPECT_EQ(send(sock_of(b), "0123456789"), 10);
	ASSERT_NE(psock_of(b)->cork, nullptr);
	sk->sk_frag.offset = (u16)sk->sk_frag.size;
	alloc_fault_inject_all(true);
	EXPECT_EQ(send(sock_of(b), "x"), -EAGAIN);
	alloc_fault_inject_reset();
	ASSERT_NE(psock_of(b)->cork, nullptr);
	EXPECT_EQ(kmsg_bytes_of(psock_of(b)->cork), "0123456789");
	EXPECT_EQ(del(map, 0), 0);
	EXPECT_EQ(del(map, 1), 0);
	tcp_close_fd(a);
	tcp_close_fd(b);
}

TEST_F(tcp_bpf_send, egress_redirect_pushes_into_the_target_holding_back_only_mid_element_cuts)
{
	// MSG_MORE goes with a cut inside an element while further elements follow: TCP holds
	// the bytes back for them. A cut at an element's end, or in the last element, is pushed.
	struct {
		std::vector<std::string> parts;
		u32 bytes;
		std::string sent;
		u32 queued;
	} cases[] = {
		{{"0123456789", "abcdefghijklmnopqrst"}, 0, "0123456789abcdefghijklmnopqrst", 30},
		{{"0123456789", "abcdefghijklmnopqrst"}, 5, "", 5},
		{{"0123456789", "abcdefghijklmnopqrst"}, 10, "0123456789", 10},
		{{"0123456789", "abcdefghijklmnopqrst"}, 15, "0123456789abcde", 15},
		{{"0123456789"}, 5, "01234", 5},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		int b = tcp_fd(SK_ST_ESTABLISHED);
		struct sock *sk = sk_of(b);
		tcp_sending(sk);
		ASSERT_EQ(update(map, 1, (u64)b), 0);
		u32 seq = tcp_sk(sk)->write_seq;
		struct sk_msg m;
		msg_of(&m, c.parts);
		u32 size = m.sg.size;
		EXPECT_EQ(tcp_bpf_sendmsg_redir(sk, false, &m, c.bytes, 0), 0);
		std::vector<bool> psh;
		EXPECT_EQ(tcp_sent(&psh), c.sent);
		for (bool f : psh)
			EXPECT_TRUE(f) << "a pushed segment carries PSH";
		EXPECT_EQ(tcp_sk(sk)->write_seq - seq, c.queued);
		EXPECT_EQ(m.sg.size, size - c.queued) << "what went to TCP left the message";
		sk_msg_free_nocharge(sk, &m);
		EXPECT_EQ(del(map, 1), 0);
		tcp_close_fd(b);
	}
}

TEST_F(tcp_bpf_send, redirect_to_a_socket_without_psock_fails)
{
	int a = tcp_fd(SK_ST_ESTABLISHED), b = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	plan.redir = sk_of(b);
	plan.flags = BPF_F_INGRESS;
	EXPECT_EQ(send(sock_of(a), "abcd"), -EPIPE);
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
	tcp_close_fd(b);
}

// ---- The parser receive ----

struct tcp_bpf_recv : sockmap_test {
	int map = -1;
	long verdict = -1;
	void SetUp() override
	{
		sockmap_test::SetUp();
		map = map_create(SOCKMAP, 2);
		verdict = prog(SK_SKB, 1);
		ASSERT_EQ(attach(verdict, map, AT_STREAM_VERDICT), 0);
	}
	void TearDown() override
	{
		close_fd(map);
		close_fd((int)verdict);
		settle();
		sockmap_test::TearDown();
	}
};

static void no_data_ready(struct sock *) {}

TEST_F(tcp_bpf_recv, fin_ends_the_stream_one_past_the_data)
{
	for (std::string data : {"", "abc"}) {
		SCOPED_TRACE(data);
		struct sock *sk;
		int a = tcp_fd(SK_ST_ESTABLISHED, &sk);
		ASSERT_EQ(update(map, 0, (u64)a), 0);
		EXPECT_EQ(sk->skc_prot, tcp_bpf_prot(0, TCP_BPF_RX));
		struct sk_psock *psock = psock_of(a);
		if (!data.empty()) {
			struct sk_msg m;
			msg_of(&m, {data});
			ASSERT_EQ(tcp_bpf_sendmsg_redir(sk, true, &m, 0, 0), 0);
		}
		struct page *page = alloc_page(GFP_KERNEL);
		struct sk_msg *fin = alloc_sk_msg(GFP_KERNEL);
		ASSERT_NE(fin, nullptr);
		fin->skb = alloc_skb(16, GFP_KERNEL);
		TCP_SKB_CB(fin->skb)->tcp_flags = TCPHDR_FIN;
		sg_set_page(&fin->sg.data[0], page, 0, 0);
		fin->sg.end = 1;
		ASSERT_TRUE(sk_psock_queue_msg(psock, fin));
		u32 seq = tcp_sk(sk)->copied_seq;
		auto r = recv(sock_of(a), 16);
		if (!data.empty()) {
			// The data first, alone: the end of the stream is the next read's.
			EXPECT_EQ(r.ret, 3);
			EXPECT_EQ(r.data, data);
			EXPECT_EQ(tcp_sk(sk)->copied_seq, seq + 3);
			r = recv(sock_of(a), 16);
		}
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(tcp_sk(sk)->copied_seq, seq + data.size() + 1);
		EXPECT_EQ(del(map, 0), 0);
		tcp_close_fd(a);
		settle();
		__free_page(page);
	}
}

// A reader that waits (no MSG_DONTWAIT) gets what a redirect brings meanwhile, on both receives.
void blocking_receive_gets_what_arrives(sockmap_test &t, int fd)
{
	struct socket *s = t.sock_of(fd);
	struct sock *sk = s->sk;
	sk->sk_rcvtimeo = 100 * HZ;
	sockmap_test::received r = {};
	struct task_struct *task =
		ktest_task_create("tcp-bpf-reader", [&] { r = sockmap_test::recv(s, 16, 0); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(task)) << "nothing there: the reader waits";
	struct sk_msg m;
	msg_of(&m, {"late"});
	ASSERT_EQ(tcp_bpf_sendmsg_redir(sk, true, &m, 0, 0), 0);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(task));
	ktest_task_put(task);
	EXPECT_EQ(r.ret, 4);
	EXPECT_EQ(r.data, "late");
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
}

TEST_F(tcp_bpf_recv, a_blocking_receive_gets_data_that_comes_while_it_waits)
{
	int a = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	ASSERT_EQ(sk_of(a)->skc_prot->recvmsg, tcp_bpf_prot(0, TCP_BPF_RX)->recvmsg);
	blocking_receive_gets_what_arrives(*this, a);

	// Nothing coming: a pending signal ends the wait at once (restartable only without a time-out),
	// and a time-out that runs out says -EAGAIN.
	struct socket *s = sock_of(a);
	for (long timeo : {MAX_SCHEDULE_TIMEOUT, 5L}) {
		s->sk->sk_rcvtimeo = timeo;
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		EXPECT_EQ(recv(s, 16, 0).ret, timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR);
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	}
	int r = 0;
	struct task_struct *t = ktest_task_create("tcp-bpf-timeout", [&] { r = sockmap_test::recv(s, 16, 0).ret; });
	EXPECT_TRUE(ktest_run_until_done(t, 100));
	ktest_task_put(t);
	EXPECT_EQ(r, -EAGAIN);
	s->sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
}

TEST_F(tcp_bpf_send, a_blocking_receive_gets_data_that_comes_while_it_waits)
{
	int a = tcp_fd(SK_ST_ESTABLISHED);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	ASSERT_EQ(sk_of(a)->skc_prot->recvmsg, tcp_bpf_prot(0, TCP_BPF_TX)->recvmsg);
	blocking_receive_gets_what_arrives(*this, a);
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
}

TEST_F(tcp_bpf_recv, queue_the_verdict_path_left_full_gives_eagain)
{
	struct sock *sk;
	int a = tcp_fd(SK_ST_ESTABLISHED, &sk);
	ASSERT_EQ(update(map, 0, (u64)a), 0);
	// Data that came before the socket joined, which the verdict path cannot take now.
	struct sk_buff *skb = alloc_skb(16, GFP_KERNEL);
	skb_put(skb, 8);
	auto saved = sk->sk_data_ready;
	sk->sk_data_ready = no_data_ready;
	tcp_sk(sk)->rcv_nxt = tcp_sk(sk)->copied_seq + 8;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	auto r = recv(sock_of(a), 16, 0);
	EXPECT_EQ(r.ret, -EAGAIN);
	EXPECT_EQ(skb_peek(&sk->sk_receive_queue), skb) << "nothing was taken";
	skb_unlink(skb, &sk->sk_receive_queue);
	kfree_skb(skb);
	tcp_sk(sk)->rcv_nxt = tcp_sk(sk)->copied_seq;
	sk->sk_data_ready = saved;

	// Nothing anywhere: a non-blocking read says so, and a zero length reads nothing.
	r = recv(sock_of(a), 16);
	EXPECT_EQ(r.ret, -EAGAIN);
	r = recv(sock_of(a), 0);
	EXPECT_EQ(r.ret, 0);
	// The error queue is the family's: empty here.
	r = recv(sock_of(a), 16, MSG_ERRQUEUE | MSG_DONTWAIT);
	EXPECT_EQ(r.ret, -EAGAIN);
	EXPECT_EQ(del(map, 0), 0);
	tcp_close_fd(a);
}

TEST_F(tcp_bpf, error_queue_reader_by_family)
{
	struct msghdr m = {};
	int addr_len = 0;
	auto [u1, u2] = unix_pair();
	EXPECT_EQ(inet_recv_error(sk_of(u1), &m, 16, &addr_len), -EINVAL);
	struct sock *sk = sk_of(tcp_fd(SK_ST_CLOSE));
	EXPECT_EQ(inet_recv_error(sk, &m, 16, &addr_len), -EAGAIN);
	// An IPv6 socket reads its own queue, empty too.
	sk->skc_family = AF_INET6;
	EXPECT_EQ(inet_recv_error(sk, &m, 16, &addr_len), -EAGAIN);
	sk->skc_family = AF_INET;
}

} // namespace
