// Psocks: creation and its refusals, drop and the destruction after a grace
// period, the verdict path over a family's buffer reader, redirects between
// psocks, the backlog worker with its retries on the test clock, message
// verdicts and records handed over by a TLS reader. Programs are records
// whose entry is a function of the test; their releases are watched.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include "support/ktask.h"
#include "net/core/skmsg_env.h"
#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/fault_inject.h>
#include <zelvo/filter.h>
#include <zelvo/net.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>

namespace {

// Programs passed to the wrapped put, in call order. Tests compare the whole vector, so a missing,
// doubled or misordered release fails the comparison.
std::vector<struct bpf_prog *> released;

// What the test programs do: return ret, after choosing target (and ingress) when set.
struct prog_behaviour {
	u32 ret = SK_PASS;
	struct sock *target = nullptr;
	bool ingress = true;
	int runs = 0;
};
// Both entry functions read this one record. It is reset to its defaults per test, not per case,
// so a test that changes a field midway keeps that value until it sets another.
prog_behaviour prog_do;

// The target is recorded before the verdict is returned and whatever that verdict is, so a case
// can pair a target with a drop and check that the drop wins.
u32 skb_prog_entry(const void *ctx, const struct bpf_insn *)
{
	auto *skb = (struct sk_buff *)(void *)ctx;

	prog_do.runs++;
	if (prog_do.target)
		skb_bpf_set_redir(skb, prog_do.target, prog_do.ingress);
	return prog_do.ret;
}

u32 msg_prog_entry(const void *ctx, const struct bpf_insn *)
{
	auto *msg = (struct sk_msg *)(void *)ctx;

	prog_do.runs++;
	// Without a target the message keeps the sk_redir of an earlier run, so a test that reuses a
	// message has to clear that field itself. No socket reference is taken here; the message
	// verdict test checks that the psock takes one.
	if (prog_do.target) {
		msg->sk_redir = prog_do.target;
		msg->flags = prog_do.ingress ? 1 : 0;
	}
	// Set on each run, so the message verdict test can check that the psock took over the value
	// 10.
	msg->apply_bytes = 10;
	return prog_do.ret;
}

// Only entry is set; calloc leaves the other fields zero. The wrapped put frees nothing, so each
// test frees its program itself, after the last psock that could run or release it is gone.
struct bpf_prog *fake_prog(bpf_func_t entry)
{
	auto *prog = (struct bpf_prog *)calloc(1, sizeof(struct bpf_prog) + 16);
	prog->entry = entry;
	return prog;
}

} // namespace

// Programs here are the test's own records: a release is only noted.
extern "C" void __wrap__Z12bpf_prog_putP8bpf_prog(struct bpf_prog *prog)
{
	// A null put leaves no entry, so the exact comparisons against released see only real
	// programs.
	if (prog)
		released.push_back(prog);
}

namespace {

struct tsk;
// The socket callbacks receive only a struct sock; tsk::of() searches this list to find the test
// object behind it.
std::vector<tsk *> live;

// A socket with a family reader of its receive queue and a send that takes a budget.
struct tsk {
	ktest_proto *p;
	ksock_socket s{SOCK_DGRAM};
	struct sock *sk = nullptr;
	// The actor's return value for each buffer read, oldest first; receive() reports the last one.
	std::vector<int> actor_results;
	std::vector<u8> sent;
	// Bytes that sendmsg still accepts. The default of 1 << 30 is far more than these tests send,
	// so only tests that lower it see a short or refused send.
	int budget = 1 << 30;
	// What a send returns once the budget is spent.
	int send_ret = -EAGAIN;
	int ready = 0, errors = 0, write_space = 0;

	static tsk *of(struct sock *sk)
	{
		for (tsk *t : live)
			if (t->sk == sk)
				return t;
		return nullptr;
	}
	// Drains the whole queue, and each buffer's queue reference passes to the actor. Tests that
	// look at a buffer afterwards therefore queue an extra reference.
	static int read_skb(struct sock *sk, skb_read_actor_t actor)
	{
		tsk *t = of(sk);
		struct sk_buff *skb;
		int n = 0;

		while ((skb = skb_dequeue(&sk->sk_receive_queue))) {
			t->actor_results.push_back(actor(sk, skb));
			n++;
		}
		return n;
	}
	static int sendmsg(struct socket *sock, struct msghdr *m, size_t len)
	{
		tsk *t = of(sock->sk);

		// The budget running out and the outcome afterwards are separate: with a budget of 100, a
		// send of 300 returns 100 and the next one returns send_ret. That lets a test choose
		// between a full socket (-EAGAIN) and a hard failure (0 or -ECONNRESET).
		if (t->budget == 0)
			return t->send_ret;
		size_t n = std::min(len, (size_t)t->budget);
		std::vector<u8> buf(n);
		EXPECT_EQ(_copy_from_iter(buf.data(), n, &m->msg_iter), n);
		t->sent.insert(t->sent.end(), buf.begin(), buf.end());
		t->budget -= (int)n;
		return (int)n;
	}
	static void on_ready(struct sock *sk) { of(sk)->ready++; }
	static void on_error(struct sock *sk) { of(sk)->errors++; }
	static void on_write_space(struct sock *sk) { of(sk)->write_space++; }

	explicit tsk(ktest_proto *proto) : p(proto)
	{
		// Static, so the table that sockets point to outlives each tsk; every constructor stores
		// the same two functions in it.
		static struct proto_ops ops = {};
		ops.read_skb = read_skb;
		ops.sendmsg = sendmsg;
		s.sock.ops = &ops;
		sk = ksock_new(p, 0, &s.sock);
		// Installed before a psock is attached, so these are the callbacks the psock saves, and
		// the ones that must be back once the verdict path stops.
		sk->sk_data_ready = on_ready;
		sk->sk_error_report = on_error;
		sk->sk_write_space = on_write_space;
		sk->sk_rcvbuf = 1 << 20;
		// The backlog test derives its writeable limit from this: half of 1 << 20 is 524288 bytes.
		sk->sk_sndbuf = 1 << 20;
		live.push_back(this);
	}
	~tsk()
	{
		// The reference is dropped while this object is still in live, so a callback that runs
		// during the put can still be resolved by of().
		sock_put(sk);
		live.erase(std::find(live.begin(), live.end(), this));
	}
};

// A buffer of len bytes, byte i = seed + i, whose one reference is the test's.
struct sk_buff *tbuf(u32 len, u8 seed)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	u8 *p = (u8 *)skb_put(skb, len);

	// The bytes match kmsg_pattern(seed, 0, len), which the tests compare against. The sum wraps
	// at 256: with seed 5, byte 251 is 0 and byte 256 is 5 again.
	for (u32 i = 0; i < len; i++)
		p[i] = (u8)(seed + i);
	return skb;
}

// Joins the bytes of the queued messages in list order without consuming them, so a test can call
// it again after more data has arrived and check the total.
std::vector<u8> msg_bytes_of(struct sk_psock *psock)
{
	std::vector<u8> out;
	struct sk_msg *m;

	list_for_each_entry(m, &psock->ingress_msg, list) {
		auto b = kmsg_bytes(m);
		out.insert(out.end(), b.begin(), b.end());
	}
	return out;
}

struct skmsg_psock : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
	ktest_proto p{"KPSOCK", {.accounting = true}};
	// One reference per buffer stays here while the code under test gets its own through skb_get.
	// A count of 1 afterwards thus means that the other reference was dropped exactly once, and
	// the buffer is still there to be inspected.
	std::vector<struct sk_buff *> held;

	void SetUp() override
	{
		p.mem[0] = p.mem[1] = p.mem[2] = 100000;
		released.clear();
		prog_do = prog_behaviour{};
	}
	// This runs after the test body, when its local tsk objects are already destroyed. Tests whose
	// buffers may be charged to those sockets call release() themselves before they return.
	void TearDown() override { release(); }
	// Ends the test's own buffer references; before its sockets go, as buffers may be charged to them.
	void release()
	{
		// Psock destruction is deferred and drops the references of buffers still queued there, so
		// it has to finish before the test's own references go.
		settle();
		for (struct sk_buff *skb : held)
			kfree_skb(skb);
		// Emptied so that a second call, such as the one from TearDown, does not free the same
		// buffers again.
		held.clear();
	}
	// Grace periods end and queued work runs until nothing is left.
	static void settle()
	{
		// The rounds alternate because the end of a grace period can queue work, and that work can
		// wait for another grace period. The clock is not advanced, so a backlog retry that waits
		// for a tick stays pending.
		for (int k = 0; k < 4; k++) {
			rcu_test_end_grace_period();
			ktest_run_tasks();
		}
	}
	struct sk_buff *buf(u32 len, u8 seed)
	{
		struct sk_buff *skb = tbuf(len, seed);
		held.push_back(skb);
		return skb;
	}
	// The caller owns the psock's first reference and gives it back with sk_psock_put.
	struct sk_psock *psock_of(tsk &t)
	{
		struct sk_psock *psock = sk_psock_init(t.sk, 0);
		EXPECT_FALSE(IS_ERR(psock));
		return psock;
	}
	// Installs a verdict program on t's psock and starts the verdict path.
	struct sk_psock *verdict_psock(tsk &t, struct bpf_prog *prog)
	{
		// The program is in place before the callback is switched, so the first buffer read
		// already finds it. A null program is allowed and gives the case without a verdict.
		struct sk_psock *psock = psock_of(t);
		psock->progs.skb_verdict = prog;
		sk_psock_start_verdict(t.sk, psock);
		return psock;
	}
	// Hands the buffer to t's receive side: the verdict data-ready reads it.
	int receive(tsk &t, struct sk_buff *skb)
	{
		// Takes over the caller's reference. The result is the actor's value for the last buffer
		// read, so the socket needs its family reader; without one, back() would return an older
		// result or find an empty vector.
		skb_queue_tail(&t.sk->sk_receive_queue, skb);
		t.sk->sk_data_ready(t.sk);
		return t.actor_results.back();
	}
};

TEST_F(skmsg_psock, creation_refuses_taken_user_data_and_a_tcp_socket_with_an_upper_layer_protocol)
{
	// Every row uses an object of tcp_sock size, because the connection-layer word is written for
	// the UDP and AF_UNIX rows too and has to lie inside the allocation.
	ktest_proto tcp("KPSTCP", {.obj_size = sizeof(struct tcp_sock)});
	// Just a non-null pointer, not a real operations table.
	static const struct tcp_ulp_ops *const some_ulp = (const struct tcp_ulp_ops *)(void *)&tcp;
	struct {
		const char *what;
		u16 family, type, protocol;
		bool ulp;
		unsigned long user_data;
		int err;
	} cases[] = {
		{"TCP over IPv4 with an upper-layer protocol", AF_INET, SOCK_STREAM, IPPROTO_TCP, true, 0, -EINVAL},
		{"TCP over IPv6 with an upper-layer protocol", AF_INET6, SOCK_STREAM, IPPROTO_TCP, true, 0, -EINVAL},
		{"user data of another owner", AF_UNIX, SOCK_DGRAM, 0, false, 0x1000, -EBUSY},
		{"user data of another BPF owner", AF_INET, SOCK_DGRAM, IPPROTO_UDP, false, 0x1000 | SK_USER_DATA_BPF, -EBUSY},
		{"TCP without an upper-layer protocol", AF_INET, SOCK_STREAM, IPPROTO_TCP, false, 0, 0},
		{"UDP, whatever the connection-layer word holds", AF_INET, SOCK_DGRAM, IPPROTO_UDP, true, 0, 0},
		{"AF_UNIX stream, whatever that word holds", AF_UNIX, SOCK_STREAM, IPPROTO_TCP, true, 0, 0},
		{"another stream protocol", AF_INET, SOCK_STREAM, 262, true, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct sock *sk = ksock_new(&tcp);
		sk->skc_family = c.family;
		sk->sk_type = c.type;
		sk->sk_protocol = c.protocol;
		inet_csk(sk)->icsk_ulp_ops = c.ulp ? some_ulp : nullptr;
		sk->sk_user_data = (void *)c.user_data;
		unsigned int refs = refcount_read(&sk->skc_refcnt);

		struct sk_psock *psock = sk_psock_init(sk, 0);
		if (c.err) {
			EXPECT_EQ(PTR_ERR(psock), c.err);
			EXPECT_EQ((unsigned long)sk->sk_user_data, c.user_data) << "the word is left alone";
			EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs);
		} else {
			ASSERT_FALSE(IS_ERR(psock));
			// The word holds the pointer with flag bits in its low end: 5 sets bits 0 and 2. The
			// raw word is therefore not usable as a pointer, and sk_psock_lookup has to return it
			// without them.
			EXPECT_EQ((unsigned long)sk->sk_user_data, (unsigned long)psock | 5);
			EXPECT_EQ(sk_psock_lookup(sk), psock);
			EXPECT_EQ(refcount_read(&psock->refcnt), 1u);
			EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1);
			EXPECT_TRUE(sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED));
			EXPECT_EQ(psock->eval, (u32)__SK_NONE);
			EXPECT_EQ(psock->sk_proto, &tcp.prot);
			EXPECT_EQ(psock->saved_close, tcp.prot.close);
			EXPECT_EQ(psock->saved_write_space, sk->sk_write_space);
			// This takes a second psock reference, so of the two puts below the first returns it
			// and the second drops the last one.
			EXPECT_EQ(sk_psock_get(sk), psock);
			sk_psock_put(sk, psock);
			sk_psock_put(sk, psock);
			EXPECT_EQ(sk->sk_user_data, nullptr) << "detached at once";
			EXPECT_EQ(sk_psock_get(sk), nullptr);
			settle();
			EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs) << "destruction let the socket go";
		}
		// In some rows these words hold made-up pointers, so both are cleared before the test's
		// socket reference goes.
		inet_csk(sk)->icsk_ulp_ops = nullptr;
		sk->sk_user_data = nullptr;
		sock_put(sk);
	}
}

int restores;
int count_restore(struct sock *, void *, bool restore)
{
	// The two kinds of call get different weights so that one number tells them apart: 1 is
	// exactly one restoring call, 2 is two of them, and 100 or more means a call with restore
	// false.
	restores += restore ? 1 : 100;
	return 0;
}

TEST_F(skmsg_psock, drop_restores_the_socket_and_destruction_releases_everything_once)
{
	tsk a(&p), other(&p), pair(&p);
	struct bpf_prog *mprog = fake_prog(msg_prog_entry), *vprog = fake_prog(skb_prog_entry);
	struct sk_psock *psock = verdict_psock(a, vprog);
	psock->progs.msg_parser = mprog;
	psock->psock_update_sk_prot = count_restore;
	restores = 0;
	// Counted before the holds below, which are given to the psock. Equal counts at the end show
	// that destruction dropped both.
	unsigned int other_refs = refcount_read(&other.sk->skc_refcnt), pair_refs = refcount_read(&pair.sk->skc_refcnt);
	sock_hold(other.sk);
	psock->sk_redir = other.sk;
	sock_hold(pair.sk);
	psock->sk_pair = pair.sk;
	for (int k = 0; k < 2; k++) {
		struct sk_psock_link *link = sk_psock_init_link();
		list_add_tail(&link->list, &psock->link);
	}

	// Queued data of every kind: two buffers (one of three segments), a plain and a buffer-backed message, a cork.
	struct sk_buff *b1 = buf(100, 1), *b2 = buf(200, 2);
	skb_shinfo(b2)->gso_segs = 3;
	skb_queue_tail(&psock->ingress_skb, skb_get(b1));
	skb_queue_tail(&psock->ingress_skb, skb_get(b2));
	struct page *pg = kmsg_page(3);
	struct sk_msg *plain = alloc_sk_msg(GFP_KERNEL);
	kmsg_add(plain, pg, 0, 300);
	sk_mem_charge(a.sk, 300);
	atomic_add(300, &a.sk->sk_backlog.rmem_alloc);
	ASSERT_TRUE(sk_psock_queue_msg(psock, plain));
	struct sk_buff *b3 = buf(50, 4);
	struct sk_msg *over = alloc_sk_msg(GFP_KERNEL);
	sg_set_buf(&over->sg.data[0], b3->data, 50);
	// sg_set_buf fills an entry but does not move the ring, so end and size are set by hand. The
	// entry borrows b3's data without a page reference; the reference in over->skb keeps that data
	// alive.
	over->sg.end = 1;
	over->sg.size = 50;
	over->skb = skb_get(b3);
	ASSERT_TRUE(sk_psock_queue_msg(psock, over));
	psock->cork = alloc_sk_msg(GFP_KERNEL);
	kmsg_add(psock->cork, pg, 1000, 10);
	sk_mem_charge(a.sk, 10);
	int drops = atomic_read(&a.sk->sk_drops);

	// The last reference. What follows directly is what must happen at once; the queues, the
	// message program and the socket references are checked only after settle().
	sk_psock_put(a.sk, psock);
	EXPECT_EQ(restores, 1) << "the protocol put back once, as a restore";
	EXPECT_EQ(a.sk->sk_user_data, nullptr);
	EXPECT_EQ(a.sk->sk_data_ready, tsk::on_ready) << "the verdict path is gone";
	// The psock can still be read after its last put because its destruction waits for a grace
	// period, which ends only in settle().
	EXPECT_FALSE(sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED));
	EXPECT_EQ(psock->cork, nullptr);
	EXPECT_EQ(released, std::vector<struct bpf_prog *>{vprog});

	settle();
	EXPECT_EQ(released, (std::vector<struct bpf_prog *>{vprog, mprog}));
	// b1 has no segment count and counts as 1, b2 counts as 3, so the counter rises by 4.
	EXPECT_EQ(atomic_read(&a.sk->sk_drops), drops + 1 + 3) << "each queued buffer counted by its segments";
	for (struct sk_buff *skb : {b1, b2, b3})
		EXPECT_EQ(refcount_read(&skb->users), 1u) << "released exactly once";
	// Only the plain message's 300 bytes were added to this counter, so 0 also shows that the
	// buffer-backed message subtracted nothing.
	EXPECT_EQ(atomic_read(&a.sk->sk_backlog.rmem_alloc), 0);
	EXPECT_EQ(page_ref_count(pg), 1);
	EXPECT_EQ(refcount_read(&other.sk->skc_refcnt), other_refs);
	EXPECT_EQ(refcount_read(&pair.sk->skc_refcnt), pair_refs);
	put_page(pg);
	release();
	free(mprog);
	free(vprog);
}

TEST_F(skmsg_psock, the_verdict_path_starts_once_and_stops_back_to_the_saved_callback)
{
	tsk a(&p);
	struct bpf_prog *prog = fake_prog(skb_prog_entry);
	struct sk_psock *psock = verdict_psock(a, prog);
	void (*verdict_ready)(struct sock *) = a.sk->sk_data_ready;

	EXPECT_NE(verdict_ready, tsk::on_ready);
	EXPECT_EQ(psock->saved_data_ready, tsk::on_ready);
	// If a second start saved the callback again, it would save the verdict handler as the
	// socket's own, and stopping could no longer bring back on_ready.
	sk_psock_start_verdict(a.sk, psock);
	EXPECT_EQ(psock->saved_data_ready, tsk::on_ready) << "a second start changes nothing";

	// Readers are woken after every read, also one that found nothing.
	a.sk->sk_data_ready(a.sk);
	EXPECT_EQ(a.ready, 1);
	// Without a family reader nothing is read, and nobody is woken.
	struct sk_buff *skb = buf(10, 1);
	skb_queue_tail(&a.sk->sk_receive_queue, skb_get(skb));
	static const struct proto_ops no_reader = {};
	const struct proto_ops *ops = a.s.sock.ops;
	// Three ways to have no reader: operations without read_skb, no operations at all, and below,
	// no socket. The buffer must stay queued in each.
	for (const struct proto_ops *o : {&no_reader, (const struct proto_ops *)nullptr}) {
		a.s.sock.ops = o;
		a.sk->sk_data_ready(a.sk);
	}
	a.s.sock.ops = ops;
	a.sk->sk_socket = nullptr;
	a.sk->sk_data_ready(a.sk);
	a.sk->sk_socket = &a.s.sock;
	EXPECT_EQ(skb_queue_len(&a.sk->sk_receive_queue), 1u);
	EXPECT_EQ(a.ready, 1);
	kfree_skb(skb_dequeue(&a.sk->sk_receive_queue));

	// The psock's write space kicks the backlog and calls the socket's own.
	a.sk->sk_write_space(a.sk);
	EXPECT_EQ(a.write_space, 1);
	// The work is only queued at this point; it runs in ktest_run_tasks below, so none is left
	// pending when the verdict path is stopped.
	EXPECT_TRUE(delayed_work_pending(&psock->work));
	ktest_run_tasks();

	sk_psock_stop_verdict(a.sk, psock);
	EXPECT_EQ(a.sk->sk_data_ready, tsk::on_ready);
	EXPECT_EQ(psock->saved_data_ready, nullptr);
	EXPECT_EQ(psock->progs.skb_verdict, nullptr);
	EXPECT_EQ(released, std::vector<struct bpf_prog *>{prog});
	sk_psock_put(a.sk, psock);
	free(prog);
}

TEST_F(skmsg_psock, verdicts_pass_to_the_own_socket_redirect_to_a_live_psock_and_drop_the_rest)
{
	enum where { OWN_MSG, B_QUEUE, NOWHERE };
	enum target { NONE, B, C_NO_PSOCK };
	enum state { ALIVE, DEAD, STOPPED };
	struct {
		const char *what;
		u32 ret;
		target to;
		state b_state;
		bool program;
		int result; // 0: the buffer's length
		int drops;
		where lands;
	} cases[] = {
		{"pass without a target: its own socket", SK_PASS, NONE, ALIVE, true, 0, 0, OWN_MSG},
		{"drop", SK_DROP, NONE, ALIVE, true, 0, 1, NOWHERE},
		{"any other value is a drop", 7, B, ALIVE, true, 0, 1, NOWHERE},
		{"no program is a drop", SK_PASS, B, ALIVE, false, 0, 1, NOWHERE},
		{"redirect to a live psock", SK_PASS, B, ALIVE, true, 0, 0, B_QUEUE},
		{"redirect to a socket without a psock", SK_PASS, C_NO_PSOCK, ALIVE, true, -EIO, 1, NOWHERE},
		{"redirect to a dead socket", SK_PASS, B, DEAD, true, -EIO, 1, NOWHERE},
		{"redirect to a stopped psock", SK_PASS, B, STOPPED, true, -EIO, 1, NOWHERE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// New sockets for each row, so a dead flag, a stopped psock or a wake-up count cannot
		// carry over into the next one.
		tsk a(&p), b(&p), cs(&p);
		struct bpf_prog *prog = fake_prog(skb_prog_entry);
		struct sk_psock *pa = verdict_psock(a, c.program ? prog : nullptr);
		struct sk_psock *pb = psock_of(b);
		if (c.b_state == DEAD)
			sock_set_flag(b.sk, SK_FLAG_DEAD);
		if (c.b_state == STOPPED)
			sk_psock_stop(pb);
		prog_do.ret = c.ret;
		prog_do.target = c.to == B ? b.sk : c.to == C_NO_PSOCK ? cs.sk : nullptr;
		int drops = atomic_read(&a.sk->sk_drops);

		struct sk_buff *skb = buf(120, 9);
		// A drop by verdict still reports the buffer's 120 bytes as consumed; only a redirect that
		// cannot be delivered returns -EIO.
		EXPECT_EQ(receive(a, skb_get(skb)), c.result ? c.result : 120);
		EXPECT_EQ(atomic_read(&a.sk->sk_drops), drops + c.drops);
		EXPECT_EQ(msg_bytes_of(pa), c.lands == OWN_MSG ? kmsg_pattern(9, 0, 120) : std::vector<u8>{});
		EXPECT_EQ(skb_queue_len(&pb->ingress_skb), c.lands == B_QUEUE ? 1u : 0u);
		if (c.lands == OWN_MSG)
			EXPECT_GE(a.ready, 1) << "readers woken through the saved callback";
		if (c.lands == B_QUEUE) {
			ktest_run_tasks();
			EXPECT_EQ(msg_bytes_of(pb), kmsg_pattern(9, 0, 120)) << "the backlog delivered it to b's receive side";
			EXPECT_EQ(skb->sk, b.sk) << "now charged to b";
		}
		if (c.lands == NOWHERE)
			EXPECT_EQ(refcount_read(&skb->users), 1u) << "freed";
		sock_reset_flag(b.sk, SK_FLAG_DEAD);
		sk_psock_put(a.sk, pa);
		sk_psock_put(b.sk, pb);
		settle();
		// The test's reference goes here, not in TearDown, because the buffer may be charged to b,
		// which ends with this iteration. Removing it from held prevents a second free.
		kfree_skb(skb);
		held.pop_back();
		free(prog);
	}
}

TEST_F(skmsg_psock, a_passed_buffer_queues_behind_waiting_ones_and_the_order_holds)
{
	tsk a(&p);
	struct bpf_prog *prog = fake_prog(skb_prog_entry);
	struct sk_psock *pa = verdict_psock(a, prog);
	struct sk_buff *first = buf(10, 1), *second = buf(20, 2);

	skb_bpf_set_redir(first, a.sk, true);
	// Put on the queue directly and without scheduling the work, so it is certainly still waiting
	// when the second buffer arrives.
	skb_queue_tail(&pa->ingress_skb, skb_get(first));
	EXPECT_EQ(receive(a, skb_get(second)), 20);
	EXPECT_EQ(skb_queue_len(&pa->ingress_skb), 2u) << "queued behind, not delivered past it";
	EXPECT_TRUE(list_empty(&pa->ingress_msg));
	ktest_run_tasks();
	EXPECT_EQ(msg_bytes_of(pa), kmsg_pattern(1, 0, 10) + kmsg_pattern(2, 0, 20));
	EXPECT_TRUE(skb_queue_empty(&pa->ingress_skb));

	// Empty buffers deliver nothing and stop nothing, directly or from the backlog.
	struct sk_buff *empty = buf(0, 0), *queued_empty = buf(0, 0);
	EXPECT_EQ(receive(a, skb_get(empty)), 0);
	EXPECT_EQ(refcount_read(&empty->users), 1u);
	skb_bpf_set_redir(queued_empty, a.sk, true);
	skb_queue_tail(&pa->ingress_skb, skb_get(queued_empty));
	// Nothing has scheduled the work for a buffer queued by hand, so the test does it.
	schedule_delayed_work(&pa->work, 0);
	ktest_run_tasks();
	EXPECT_TRUE(skb_queue_empty(&pa->ingress_skb));
	EXPECT_EQ(refcount_read(&queued_empty->users), 1u);
	EXPECT_EQ(a.sk->sk_err, 0);
	EXPECT_TRUE(sk_psock_test_state(pa, SK_PSOCK_TX_ENABLED));
	EXPECT_EQ(msg_bytes_of(pa), kmsg_pattern(1, 0, 10) + kmsg_pattern(2, 0, 20));
	int queued = 0;
	struct sk_msg *m;
	list_for_each_entry(m, &pa->ingress_msg, list)
		queued++;
	EXPECT_EQ(queued, 2) << "no empty message queued";

	sk_psock_put(a.sk, pa);
	release();
	free(prog);
}

// A head of 10 bytes, 17 fragments of 100 and 100 bytes on the fragment list: more pieces than a ring
// has entries, and more bytes than the head has room for. Byte i of it is i (mod 256).
struct sk_buff *many_pieces(struct page *pg)
{
	struct sk_buff *skb = tbuf(10, 0);

	for (int i = 0; i < SKB_MAX_FRAGS; i++) {
		// Each fragment owns a page reference that goes with the buffer, which is why the page
		// count is back at 1 at the end of the test.
		get_page(pg);
		skb_add_rx_frag(skb, i, pg, 10 + 100 * i, 100, 100);
	}
	// The head and fragments hold 10 + 17 * 100 = 1710 bytes, so the tail's seed continues the
	// count: 1710 mod 256 is 174.
	struct sk_buff *tail = tbuf(100, (u8)1710);
	skb_shinfo(skb)->frag_list = tail;
	// Attaching a fragment list by assignment updates no totals. With these additions len is 1710
	// + 100 = 1810, of which all but the 10 head bytes are in data_len.
	skb->len += 100;
	skb->data_len += 100;
	skb->truesize += tail->truesize;
	return skb;
}

TEST_F(skmsg_psock, a_buffer_of_too_many_pieces_is_made_linear_and_waits_when_that_fails)
{
	tsk a(&p);
	struct bpf_prog *prog = fake_prog(skb_prog_entry);
	struct sk_psock *pa = verdict_psock(a, prog);
	struct page *pg = kmsg_page(10);
	u8 *frag_bytes = (u8 *)page_address(pg);
	for (int i = 10; i < 1710; i++)
		frag_bytes[i] = (u8)i;

	// Only an unshared buffer may be made linear: these are the kernel's alone.
	EXPECT_EQ(receive(a, many_pieces(pg)), 1810);
	EXPECT_EQ(msg_bytes_of(pa), kmsg_pattern(0, 0, 1810));
	EXPECT_EQ(list_first_entry(&pa->ingress_msg, struct sk_msg, list)->sg.end, 1u) << "one linear entry";

	// The copy into one piece fails (the second allocation, after the message record's): the buffer waits.
	struct sk_buff *second = many_pieces(pg);
	alloc_fault_inject_nth(2);
	// The full length is reported although nothing was delivered yet: the buffer has been accepted
	// and now waits in ingress_skb.
	EXPECT_EQ(receive(a, second), 1810);
	// Reset before the backlog runs, so that its new attempt gets the memory it needs.
	alloc_fault_inject_reset();
	EXPECT_EQ(skb_queue_len(&pa->ingress_skb), 1u);
	ktest_run_tasks();
	EXPECT_EQ(msg_bytes_of(pa), kmsg_pattern(0, 0, 1810) + kmsg_pattern(0, 0, 1810));
	EXPECT_TRUE(skb_queue_empty(&pa->ingress_skb));

	sk_psock_put(a.sk, pa);
	release();
	EXPECT_EQ(page_ref_count(pg), 1);
	put_page(pg);
	free(prog);
}

TEST_F(skmsg_psock, the_backlog_retries_one_tick_later_at_the_offset_where_it_stopped)
{
	tsk a(&p), b(&p);
	struct bpf_prog *prog = fake_prog(skb_prog_entry);
	struct sk_psock *pa = verdict_psock(a, prog), *pb = psock_of(b);
	prog_do.target = b.sk;

	// To b's receive side while b is over its receive buffer.
	atomic_set(&b.sk->sk_backlog.rmem_alloc, b.sk->sk_rcvbuf + 1);
	struct sk_buff *in = buf(300, 5);
	ASSERT_EQ(receive(a, skb_get(in)), 300);
	ktest_run_tasks();
	EXPECT_TRUE(list_empty(&pb->ingress_msg));
	// work_state remembers what is left of the buffer at the head of the queue: 300 bytes from
	// offset 0, as none were delivered.
	EXPECT_EQ(pb->work_state.len, 300u);
	EXPECT_EQ(pb->work_state.off, 0u);
	EXPECT_EQ(skb_queue_len(&pb->ingress_skb), 1u) << "nothing dropped";
	atomic_set(&b.sk->sk_backlog.rmem_alloc, 0);
	ktest_run_tasks();
	EXPECT_TRUE(list_empty(&pb->ingress_msg)) << "the retry waits for its tick";
	// A timer of one tick fires at the second tick boundary: never early.
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_TRUE(list_empty(&pb->ingress_msg));
	ktest_tick(1);
	ktest_run_tasks();
	EXPECT_EQ(msg_bytes_of(pb), kmsg_pattern(5, 0, 300));
	EXPECT_EQ(pb->work_state.len, 0u);

	// Out through b while its write memory holds half its send buffer: not writeable.
	prog_do.ingress = false;
	// The counter stands one above the bytes held; its idle value is 1, as restored below. Half
	// plus 1 thus means 524288 bytes held, exactly half the send buffer, and setting it to half
	// means 524287.
	refcount_set(&b.sk->sk_wmem_alloc, (unsigned int)(b.sk->sk_sndbuf >> 1) + 1);
	struct sk_buff *blocked = buf(30, 7);
	ASSERT_EQ(receive(a, skb_get(blocked)), 30);
	ktest_run_tasks();
	EXPECT_TRUE(b.sent.empty());
	EXPECT_EQ(pb->work_state.len, 30u);
	refcount_set(&b.sk->sk_wmem_alloc, (unsigned int)(b.sk->sk_sndbuf >> 1));
	ktest_tick(2);
	ktest_run_tasks();
	EXPECT_EQ(b.sent, kmsg_pattern(7, 0, 30)) << "one byte below half is writeable";
	b.sent.clear();
	refcount_set(&b.sk->sk_wmem_alloc, 1);

	// Out through b, which takes 100 bytes and then has no room.
	prog_do.ingress = false;
	b.budget = 100;
	struct sk_buff *out = buf(300, 6);
	ASSERT_EQ(receive(a, skb_get(out)), 300);
	ktest_run_tasks();
	// The first send took 100 of 300 bytes and the next returned -EAGAIN, so 200 are left from
	// offset 100. Restarting at 0 would send the first 100 twice.
	EXPECT_EQ(pb->work_state.len, 200u);
	EXPECT_EQ(pb->work_state.off, 100u);
	EXPECT_FALSE(skb_bpf_ingress(out)) << "the buffer keeps its direction";
	b.budget = 1000;
	ktest_tick(2);
	ktest_run_tasks();
	EXPECT_EQ(b.sent, kmsg_pattern(6, 0, 300)) << "each byte sent once, in order";
	EXPECT_EQ(pb->work_state.len, 0u);
	EXPECT_TRUE(skb_queue_empty(&pb->ingress_skb));
	EXPECT_TRUE(sk_psock_test_state(pb, SK_PSOCK_TX_ENABLED));

	sk_psock_put(a.sk, pa);
	sk_psock_put(b.sk, pb);
	release();
	free(prog);
}

TEST_F(skmsg_psock, a_hard_send_error_breaks_the_pipe_and_stops_the_psock)
{
	struct {
		int send_ret, sk_err;
	} cases[] = {{0, EPIPE}, {-ECONNRESET, ECONNRESET}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.sk_err);
		tsk b(&p);
		struct sk_psock *pb = psock_of(b);
		struct sk_buff *skb = buf(50, 1);
		b.budget = 0;
		b.send_ret = c.send_ret;
		skb_bpf_set_redir(skb, b.sk, false);
		skb_queue_tail(&pb->ingress_skb, skb_get(skb));
		schedule_delayed_work(&pb->work, 0);
		ktest_run_tasks();
		EXPECT_EQ(b.sk->sk_err, c.sk_err);
		EXPECT_EQ(b.errors, 1);
		EXPECT_FALSE(sk_psock_test_state(pb, SK_PSOCK_TX_ENABLED));
		EXPECT_EQ(skb_queue_len(&pb->ingress_skb), 1u) << "queued data stays until destruction";
		b.sk->sk_err = 0;
		sk_psock_put(b.sk, pb);
		settle();
		EXPECT_EQ(refcount_read(&skb->users), 1u);
		// Called in each round because b, to which the buffer may be charged, ends with the
		// iteration.
		release();
	}
}

TEST_F(skmsg_psock, the_message_verdict_maps_the_result_and_holds_the_redirect_target)
{
	tsk a(&p), b(&p), c(&p);
	struct bpf_prog *prog = fake_prog(msg_prog_entry);
	struct sk_psock *pa = psock_of(a);
	struct page *pg = kmsg_page(1);
	struct sk_msg msg;
	sk_msg_init(&msg);
	kmsg_add(&msg, pg, 100, 50);

	EXPECT_EQ(sk_psock_msg_verdict(a.sk, pa, &msg), __SK_PASS) << "no program";
	EXPECT_EQ(prog_do.runs, 0);
	pa->progs.msg_parser = prog;

	unsigned int b_refs = refcount_read(&b.sk->skc_refcnt);
	prog_do.target = b.sk;
	EXPECT_EQ(sk_psock_msg_verdict(a.sk, pa, &msg), __SK_REDIRECT);
	EXPECT_EQ(msg.sk, a.sk);
	// The data window covers the start element: 50 bytes from offset 100 of the page.
	EXPECT_EQ(msg.data, (u8 *)page_address(pg) + 100) << "a private start element is readable";
	EXPECT_EQ(msg.data_end, (u8 *)msg.data + 50);
	EXPECT_EQ(pa->apply_bytes, 10u);
	EXPECT_EQ(pa->sk_redir, b.sk);
	EXPECT_TRUE(pa->redir_ingress);
	EXPECT_EQ(refcount_read(&b.sk->skc_refcnt), b_refs + 1);

	// A new target replaces the old one and its reference.
	msg.sg.copy = 1;
	prog_do.target = c.sk;
	prog_do.ingress = false;
	EXPECT_EQ(sk_psock_msg_verdict(a.sk, pa, &msg), __SK_REDIRECT);
	EXPECT_EQ(msg.data, nullptr) << "no window over a shared page";
	EXPECT_EQ(pa->sk_redir, c.sk);
	EXPECT_FALSE(pa->redir_ingress);
	EXPECT_EQ(refcount_read(&b.sk->skc_refcnt), b_refs);

	// The message still names c from the run before, and the program writes the field only when it
	// has a target. Left in place, it would ask for another redirect.
	msg.sk_redir = nullptr;
	prog_do.target = nullptr;
	EXPECT_EQ(sk_psock_msg_verdict(a.sk, pa, &msg), __SK_PASS);
	// Neither SK_PASS nor SK_DROP, so this checks that an unknown value is treated as a drop.
	prog_do.ret = 2;
	EXPECT_EQ(sk_psock_msg_verdict(a.sk, pa, &msg), __SK_DROP);

	// The message's bytes were added without charging the socket, so they are freed without
	// uncharging it.
	sk_msg_free_nocharge(a.sk, &msg);
	sk_psock_put(a.sk, pa);
	// Lets the psock's destruction finish while a, b and c still exist.
	settle();
	put_page(pg);
	free(prog);
}

TEST_F(skmsg_psock, a_tls_record_is_redirected_or_left_to_its_reader)
{
	tsk a(&p), b(&p);
	struct bpf_prog *prog = fake_prog(skb_prog_entry);
	struct sk_psock *pa = psock_of(a), *pb = psock_of(b);
	struct sk_buff *skb = buf(40, 3);

	EXPECT_EQ(sk_psock_tls_strp_read(pa, skb), __SK_PASS) << "no program";
	pa->progs.stream_verdict = prog;
	EXPECT_EQ(sk_psock_tls_strp_read(pa, skb), __SK_PASS);
	EXPECT_EQ(skb->sk, nullptr) << "the owner field is cleared again";
	prog_do.ret = SK_DROP;
	EXPECT_EQ(sk_psock_tls_strp_read(pa, skb), __SK_DROP);
	EXPECT_EQ(refcount_read(&skb->users), 1u) << "a drop leaves the record to the caller";

	prog_do.ret = SK_PASS;
	prog_do.target = b.sk;
	// A redirect takes over the caller's reference, unlike the pass and drop results above, so an
	// extra one is handed in.
	EXPECT_EQ(sk_psock_tls_strp_read(pa, skb_get(skb)), __SK_REDIRECT);
	EXPECT_EQ(skb_queue_len(&pb->ingress_skb), 1u);
	ktest_run_tasks();
	EXPECT_EQ(msg_bytes_of(pb), kmsg_pattern(3, 0, 40));

	sk_psock_put(a.sk, pa);
	sk_psock_put(b.sk, pb);
	release();
	free(prog);
}

} // namespace
