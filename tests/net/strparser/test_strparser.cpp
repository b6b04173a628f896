// The stream parser in both modes: pushed buffers with the user's lock,
// and a socket whose read operation and held-byte count the test scripts.
// Messages are a 4-byte big-endian length followed by that many bytes.
#include <deque>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include "support/ktask.h"
#include "support/kwarn.h"

#include <net/strparser.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/skbuff.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace {

// A message as record() saw it. data and full_len both include the 4-byte prefix, and offset is
// where the message started inside the delivered buffer.
struct delivered {
	std::string data;
	int full_len, offset;
};

// The parser is embedded by value so that parser_of() can get from the strparser pointer a
// callback receives back to the test's own state.
struct test_parser {
	struct strparser strp = {};
	std::vector<delivered> got;
	int locks = 0;
	bool pause_after_first = false;
	// Parse results to give instead of reading the prefix (consumed in order).
	std::deque<int> scripted;
};

test_parser *parser_of(struct strparser *strp) { return container_of(strp, test_parser, strp); }

// Returns the whole message length including the prefix, 0 to ask for more bytes, or a negative
// error. A prefix of 00 00 00 05 gives 4 + 5 = 9. A scripted result, when there is one, is
// returned without looking at the bytes.
int prefix_parse(struct strparser *strp, struct sk_buff *skb)
{
	test_parser *tp = parser_of(strp);
	struct parser_msg *stm = strp_msg(skb);
	u8 hdr[4];

	if (!tp->scripted.empty()) {
		int r = tp->scripted.front();
		tp->scripted.pop_front();
		return r;
	}
	// skb->len also counts the bytes before this message, so the offset comes off first. With two
	// 7-byte messages in one buffer, the second has 14 - 7 = 7 bytes to look at.
	if (skb->len - (unsigned int)stm->offset < 4)
		return 0;
	// The prefix may be spread over two buffers, as when a cut falls after its second byte, so it
	// is copied out and not read through skb->data.
	if (skb_copy_bits(skb, stm->offset, hdr, 4))
		return -EINVAL;
	return 4 + (int)((u32)hdr[0] << 24 | (u32)hdr[1] << 16 | (u32)hdr[2] << 8 | hdr[3]);
}

// Owns the skb it is given: it copies the message out and frees the buffer. Without that free the
// slab count in TearDown would not balance.
void record(struct strparser *strp, struct sk_buff *skb)
{
	test_parser *tp = parser_of(strp);
	struct parser_msg *stm = strp_msg(skb);
	std::string bytes((size_t)stm->full_len, '\0');

	EXPECT_EQ(skb_copy_bits(skb, stm->offset, bytes.data(), stm->full_len), 0);
	tp->got.push_back({bytes, stm->full_len, stm->offset});
	kfree_skb(skb);
	// Set from inside the delivery, so the parser sees the pause before it starts on the next
	// message in the same buffer.
	if (tp->pause_after_first)
		strp->paused = 1;
}

// The lock excludes nobody. The pair exists because strp_init() without a socket refuses a table
// that lacks either half.
void user_lock(struct strparser *strp) { parser_of(strp)->locks++; }
void user_unlock(struct strparser *) {}

// The table for pushed buffers: strp_init() gets a null socket, so there is nothing to read from
// and the lock pair is mandatory.
const struct parser_callbacks push_cb = {
	.parse_msg = prefix_parse,
	.rcv_msg = record,
	.read_sock = nullptr,
	.read_sock_done = nullptr,
	.abort_parser = nullptr,
	.lock = user_lock,
	.unlock = user_unlock,
};

// framed("one") is 00 00 00 03 and then the body, 7 bytes. An empty body gives four zero bytes,
// which is still a complete message.
std::string framed(const std::string &body)
{
	std::string s(4, '\0');
	u32 n = (u32)body.size();
	s[0] = (char)(n >> 24);
	s[1] = (char)(n >> 16);
	s[2] = (char)(n >> 8);
	s[3] = (char)n;
	return s + body;
}

// Returns a linear buffer with 16 bytes of headroom, whose reference belongs to the caller. An
// empty string gives a buffer of length 0, which the split test pushes at both ends of its range.
struct sk_buff *bytes_skb(const std::string &s)
{
	struct sk_buff *skb = alloc_skb((unsigned int)s.size() + 16, GFP_KERNEL);
	skb_reserve(skb, 16);
	memcpy(skb_put(skb, (unsigned int)s.size()), s.data(), s.size());
	return skb;
}

// Pushes s, the caller keeping its buffer as strp_process expects.
int push(test_parser &tp, const std::string &s, size_t max = 1 << 20, long timeo = 0)
{
	struct sk_buff *skb = bytes_skb(s);
	// Returns the bytes taken, which can be fewer than s holds: 7 of 14 when the first delivery
	// pauses the parser.
	int n = strp_process(&tp.strp, skb, 0, s.size(), max, timeo);
	kfree_skb(skb);
	return n;
}

class StrparserTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ksock_boot();
		ktest_workers_boot();
		// strp_wq is global and outlives the suite, so a second set-up in the same process must
		// not create it again.
		if (!strp_wq)
			ASSERT_EQ(strp_dev_init(), 0);
	}
	void SetUp() override { slabs = ktest_slab_cache_objects(skbuff_head_cache); }
	// Every clone the parser took is back, delivered or freed.
	void TearDown() override
	{
		// Queued work runs first, so buffers it still has to release are not counted as leaked.
		ktest_run_tasks();
		EXPECT_EQ(ktest_slab_cache_objects(skbuff_head_cache), slabs);
	}
	unsigned long slabs = 0;
};

TEST_F(StrparserTest, InitRefusesMissingOperations)
{
	test_parser tp;
	struct parser_callbacks cb = push_cb;

	EXPECT_EQ(strp_init(&tp.strp, nullptr, nullptr), -EINVAL);
	cb.parse_msg = nullptr;
	EXPECT_EQ(strp_init(&tp.strp, nullptr, &cb), -EINVAL);
	// Restoring the full table before each removal leaves one operation missing at a time, so a
	// refusal can be pinned on that operation.
	cb = push_cb;
	cb.rcv_msg = nullptr;
	EXPECT_EQ(strp_init(&tp.strp, nullptr, &cb), -EINVAL);
	// Pushed buffers need the user's lock, both halves of it.
	cb = push_cb;
	cb.lock = nullptr;
	EXPECT_EQ(strp_init(&tp.strp, nullptr, &cb), -EINVAL);
	cb = push_cb;
	cb.unlock = nullptr;
	EXPECT_EQ(strp_init(&tp.strp, nullptr, &cb), -EINVAL);
	EXPECT_EQ(strp_init(&tp.strp, nullptr, &push_cb), 0);
	// Stop has to come before done: strp_done() on a parser that is still running warns, as a
	// later test checks.
	strp_stop(&tp.strp);
	strp_done(&tp.strp);
}

// A stream of three messages cut into two buffers at every offset: each
// message arrives once, whole, at the offset it starts at in its head.
TEST_F(StrparserTest, EverySplitDeliversEachMessageOnce)
{
	const std::string stream = framed("alpha") + framed("") + framed("the third one");

	// The stream is 9 + 4 + 17 = 30 bytes, and both ends are included, so this makes 31 cuts. Cuts
	// 0 and 30 push one empty buffer.
	for (size_t cut = 0; cut <= stream.size(); cut++) {
		SCOPED_TRACE("cut at " + std::to_string(cut));
		test_parser tp;
		ASSERT_EQ(strp_init(&tp.strp, nullptr, &push_cb), 0);
		int a = push(tp, stream.substr(0, cut));
		int b = push(tp, stream.substr(cut));
		// Bytes of an unfinished message count as taken too, because the parser keeps its own hold
		// on them while push() drops the caller's buffer.
		EXPECT_EQ((size_t)a + (size_t)b, stream.size());
		ASSERT_EQ(tp.got.size(), 3u);
		EXPECT_EQ(tp.got[0].data, framed("alpha"));
		EXPECT_EQ(tp.got[1].data, framed(""));
		EXPECT_EQ(tp.got[2].data, framed("the third one"));
		EXPECT_EQ(tp.got[2].full_len, 17);
		EXPECT_EQ(tp.strp.stats.msgs, 3u);
		EXPECT_EQ(tp.strp.stats.bytes, stream.size());
		// A null head means no partial message is left once the stream ends on a message boundary.
		EXPECT_EQ(tp.strp.skb_head, nullptr);
		strp_stop(&tp.strp);
		strp_done(&tp.strp);
	}
}

TEST_F(StrparserTest, TwoMessagesInOneBufferUnlessDeliverPauses)
{
	const std::string two = framed("one") + framed("two");
	test_parser tp;

	ASSERT_EQ(strp_init(&tp.strp, nullptr, &push_cb), 0);
	EXPECT_EQ(push(tp, two), (int)two.size());
	ASSERT_EQ(tp.got.size(), 2u);
	EXPECT_EQ(tp.got[0].offset, 0);
	EXPECT_EQ(tp.got[1].offset, 7);

	test_parser paused;
	paused.pause_after_first = true;
	ASSERT_EQ(strp_init(&paused.strp, nullptr, &push_cb), 0);
	// Consumption ends at the first message's last byte, 4 + 3 = 7, so the caller knows where to
	// resume.
	EXPECT_EQ(push(paused, two), 7);
	EXPECT_EQ(paused.got.size(), 1u);
	// Paused, it takes nothing until unpaused.
	EXPECT_EQ(push(paused, two.substr(7)), 0);
	// Cleared before unpausing, or record() would pause the parser again at the next delivery.
	paused.pause_after_first = false;
	__strp_unpause(&paused.strp);
	EXPECT_EQ(push(paused, two.substr(7)), 7);
	EXPECT_EQ(paused.got.size(), 2u);
	for (test_parser *p : {&tp, &paused}) {
		strp_stop(&p->strp);
		strp_done(&p->strp);
	}
}

// results feeds prefix_parse() one value per call. err selects the checks: nonzero means the
// parser stopped, -EPROTO also raises bad_hdr_len, and -EMSGSIZE raises msg_too_big.
struct parse_error_case {
	const char *name;
	std::vector<int> results;
	int err;
	u32 interrupted, unrecov;
};

// The parse result decides: a length that would end inside the bytes
// gathered before the current buffer is a protocol error; a stream error
// after bytes were gathered cannot be recovered.
TEST_F(StrparserTest, ParseResultsThatAbort)
{
	// In the two-step cases "abcd" parses to 0 and is gathered, then "efgh" arrives. Length 4
	// would end before the new buffer, so it is refused. Length 5 ends one byte into it and is
	// delivered, leaving "fgh". 1025 is one over the limit of 1024 passed to push().
	const parse_error_case cases[] = {
		{"length of the bytes before", {0, 4}, -EPROTO, 0, 0},
		{"length one past them", {0, 5}, 0, 0, 0},
		{"stream error after bytes", {0, -ESTRPIPE}, -ENODATA, 0, 1},
		{"stream error first", {-ESTRPIPE}, -ESTRPIPE, 1, 0},
		{"other error", {0, -EBADMSG}, -EBADMSG, 1, 0},
		{"too big", {0, 1025}, -EMSGSIZE, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		test_parser tp;
		int aborted = 0;
		struct parser_callbacks cb = push_cb;
		ASSERT_EQ(strp_init(&tp.strp, nullptr, &cb), 0);
		tp.scripted.assign(c.results.begin(), c.results.end());
		push(tp, "abcd", 1024);
		// One push per scripted result. The case with a single result has already aborted in the
		// first push.
		if (c.results.size() > 1)
			push(tp, "efgh", 1024);
		aborted = tp.strp.stopped;
		EXPECT_EQ(aborted, c.err ? 1 : 0);
		EXPECT_EQ(tp.strp.interrupted, c.interrupted);
		EXPECT_EQ(tp.strp.unrecov_intr, c.unrecov);
		EXPECT_EQ(tp.strp.stats.bad_hdr_len, c.err == -EPROTO ? 1u : 0u);
		EXPECT_EQ(tp.strp.stats.msg_too_big, c.err == -EMSGSIZE ? 1u : 0u);
		// An abort drops the partial message. The accepted case is left out because "fgh" is too
		// short for a prefix and stays behind as the new head.
		if (c.err)
			EXPECT_EQ(tp.strp.skb_head, nullptr);
		strp_stop(&tp.strp);
		strp_done(&tp.strp);
	}
}

TEST_F(StrparserTest, DoneOnARunningParserWarnsAndFreesTheMessage)
{
	ktest_expect_warning("net/strparser/strparser.cpp:");
	test_parser tp;

	ASSERT_EQ(strp_init(&tp.strp, nullptr, &push_cb), 0);
	// 9 of 18 bytes: the prefix and 5 bytes of body, so the length is known and the parser has to
	// hold a head.
	push(tp, framed("never finished").substr(0, 9));
	ASSERT_NE(tp.strp.skb_head, nullptr);
	unsigned int warnings = ktest_warning_count();
	// Called without strp_stop() on purpose. Besides warning, it must still free the held message,
	// or TearDown would count it.
	strp_done(&tp.strp);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(tp.strp.skb_head, nullptr);
}

TEST_F(StrparserTest, MemoryShortageConsumesNothing)
{
	test_parser tp;
	const std::string msg = framed("data");

	ASSERT_EQ(strp_init(&tp.strp, nullptr, &push_cb), 0);
	// Built before the failure scope opens, since its own allocation would fail there too.
	struct sk_buff *skb = bytes_skb(msg);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(strp_process(&tp.strp, skb, 0, msg.size(), 1 << 20, 0), 0);
	}
	EXPECT_EQ(tp.strp.stats.mem_fail, 1u);
	// The same buffer is offered again from offset 0. That is correct because the failed call
	// reported 0 bytes taken.
	EXPECT_EQ(strp_process(&tp.strp, skb, 0, msg.size(), 1 << 20, 0), (int)msg.size());
	kfree_skb(skb);
	EXPECT_EQ(tp.got.size(), 1u);
	strp_stop(&tp.strp);
	strp_done(&tp.strp);
}

// ---- Socket mode ----

struct scripted_socket;
// The static read_sock and peek_len find their queue through this pointer. The last socket
// constructed wins, so an earlier one must not be read once a second exists.
scripted_socket *current_socket;

// A socket whose queue is a list of buffers the test fills; its read
// operation offers them in order, from where the last read stopped, as a
// stream protocol would.
struct scripted_socket {
	ktest_proto proto{"strp-test"};
	ksock_socket sock;
	struct proto_ops ops = {};
	struct sock *sk = nullptr;
	// Each buffer is paired with the number of its bytes already read.
	std::deque<std::pair<struct sk_buff *, unsigned int>> queue;
	// Unread bytes over the whole queue, which is what peek_len reports. add() raises it and
	// read_sock lowers it.
	int held = 0;

	scripted_socket()
	{
		current_socket = this;
		EXPECT_EQ(proto.reg(), 0);
		ops.family = AF_INET;
		ops.read_sock = read_sock;
		ops.peek_len = peek_len;
		sock.sock.ops = &ops;
		sk = ksock_new(&proto, 0, &sock.sock);
		// Also the largest message the parser accepts in socket mode, prefix included.
		sk->sk_rcvbuf = 64;
		sk->sk_rcvtimeo = 0;
	}
	~scripted_socket()
	{
		for (auto &q : queue)
			kfree_skb(q.first);
		sock_put(sk);
		current_socket = nullptr;
	}
	// Queues the bytes without telling the parser. A test calls strp_data_ready() when it wants
	// them noticed.
	void add(const std::string &s)
	{
		queue.push_back({bytes_skb(s), 0});
		held += (int)s.size();
	}
	static int peek_len(struct socket *) { return current_socket->held; }
	static int read_sock(struct sock *, struct read_descriptor *desc, sk_read_actor_t actor)
	{
		scripted_socket *s = current_socket;
		int copied = 0;
		// desc->count is the reader's way to end the loop early: at 0 no further buffer is
		// offered.
		while (!s->queue.empty() && desc->count) {
			// Bound by reference, so advancing off updates the queue entry and the next read
			// resumes there.
			auto &[skb, off] = s->queue.front();
			size_t left = skb->len - off;
			int used = actor(desc, skb, off, left);
			// Nothing was taken, for example for lack of memory. The entry and held stay
			// unchanged, so a later read offers the same bytes.
			if (used <= 0)
				break;
			copied += used;
			s->held -= used;
			off += (unsigned int)used;
			if ((size_t)used < left)
				break;
			// Drops the socket's own reference. The parser's hold on the data is separate.
			kfree_skb(skb);
			s->queue.pop_front();
		}
		return copied;
	}
};

// With a socket, strp_init() accepts a table without a lock pair, and a null read_sock makes the
// parser use the one in the socket's ops.
const struct parser_callbacks sock_cb = {
	.parse_msg = prefix_parse,
	.rcv_msg = record,
	.read_sock = nullptr,
	.read_sock_done = nullptr,
	.abort_parser = nullptr,
	.lock = nullptr,
	.unlock = nullptr,
};

TEST_F(StrparserTest, SocketModeReadsOnDataReady)
{
	scripted_socket s;
	test_parser tp;

	ASSERT_EQ(strp_init(&tp.strp, s.sk, &sock_cb), 0);
	s.add(framed("hello") + framed("world").substr(0, 6));
	strp_data_ready(&tp.strp);
	ASSERT_EQ(tp.got.size(), 1u);
	EXPECT_EQ(tp.got[0].data, framed("hello"));
	// The second starts in the same buffer, 3 bytes short.
	EXPECT_EQ(tp.strp.stats.msgs, 1u);
	s.add("rld");
	strp_data_ready(&tp.strp);
	ASSERT_EQ(tp.got.size(), 2u);
	EXPECT_EQ(tp.got[1].data, framed("world"));
	// 4 + 5 = 9: the message begins in the buffer that also carried "hello", and that buffer
	// remains its head.
	EXPECT_EQ(tp.got[1].offset, 9);
	strp_stop(&tp.strp);
	strp_done(&tp.strp);
}

TEST_F(StrparserTest, NeedBytesWaitsForTheSocketToHoldTheRest)
{
	scripted_socket s;
	test_parser tp;
	const std::string big = framed(std::string(40, 'b'));

	ASSERT_EQ(strp_init(&tp.strp, s.sk, &sock_cb), 0);
	s.add(big.substr(0, 10));
	strp_data_ready(&tp.strp);
	// The message is 4 + 40 = 44 bytes and 10 were read, so 34 are missing.
	EXPECT_EQ(tp.strp.need_bytes, 34u);
	EXPECT_TRUE(s.queue.empty());
	s.add(big.substr(10, 20));
	// 20 held, 34 missing: data ready reads nothing yet.
	strp_data_ready(&tp.strp);
	EXPECT_EQ(s.held, 20);
	// The last 14 bytes bring the socket to 20 + 14 = 34, exactly need_bytes, so this time the
	// read goes ahead.
	s.add(big.substr(30));
	strp_data_ready(&tp.strp);
	ASSERT_EQ(tp.got.size(), 1u);
	EXPECT_EQ(tp.got[0].data, big);
	EXPECT_EQ(tp.strp.need_bytes, 0u);
	strp_stop(&tp.strp);
	strp_done(&tp.strp);
}

TEST_F(StrparserTest, MessageAboveTheReceiveBufferAborts)
{
	scripted_socket s;
	test_parser tp;

	ASSERT_EQ(strp_init(&tp.strp, s.sk, &sock_cb), 0);
	// 4 + 61 = 65 is one over sk_rcvbuf. Eight bytes are enough to abort, because the prefix alone
	// gives the length.
	s.add(framed(std::string(61, 'x')).substr(0, 8));
	strp_data_ready(&tp.strp);
	EXPECT_TRUE(tp.strp.stopped);
	EXPECT_EQ(tp.strp.stats.msg_too_big, 1u);
	EXPECT_EQ(s.sk->sk_err, EMSGSIZE);

	// The last size accepted: 4 + 60 = the receive buffer.
	scripted_socket s2;
	test_parser ok;
	ASSERT_EQ(strp_init(&ok.strp, s2.sk, &sock_cb), 0);
	s2.add(framed(std::string(60, 'x')));
	strp_data_ready(&ok.strp);
	EXPECT_EQ(ok.got.size(), 1u);
	for (test_parser *p : {&tp, &ok}) {
		strp_stop(&p->strp);
		strp_done(&p->strp);
	}
}

TEST_F(StrparserTest, AnIncompleteMessageTimesOut)
{
	// Both 0 and MAX_SCHEDULE_TIMEOUT mean no timer. Of the three values, 5 is the one that arms
	// it.
	for (long timeo : {0L, (long)MAX_SCHEDULE_TIMEOUT, 5L}) {
		SCOPED_TRACE(timeo);
		scripted_socket s;
		test_parser tp;
		s.sk->sk_rcvtimeo = timeo;
		ASSERT_EQ(strp_init(&tp.strp, s.sk, &sock_cb), 0);
		// Shorter than a prefix, so the length is still unknown. The timer must start with the
		// first bytes, not with a parsed length.
		s.add("ab");
		strp_data_ready(&tp.strp);
		EXPECT_EQ(delayed_work_pending(&tp.strp.msg_timer_work), timeo == 5);
		// Six ticks pass the 5-tick timeout. Expiry queues the delayed work, and ktest_run_tasks()
		// then runs it and aborts the parser.
		ktest_tick(6);
		ktest_run_tasks();
		EXPECT_EQ(tp.strp.stopped, timeo == 5 ? 1u : 0u);
		EXPECT_EQ(tp.strp.stats.msg_timeouts, timeo == 5 ? 1u : 0u);
		EXPECT_EQ(s.sk->sk_err, timeo == 5 ? ETIMEDOUT : 0);
		strp_stop(&tp.strp);
		strp_done(&tp.strp);
	}
}

// Short of memory, the read leaves the bytes in the socket and the work
// item reads them again.
TEST_F(StrparserTest, MemoryShortageRetriesFromTheWorkItem)
{
	scripted_socket s;
	test_parser tp;

	ASSERT_EQ(strp_init(&tp.strp, s.sk, &sock_cb), 0);
	s.add(framed("retry"));
	{
		auto fail = ScopedAllocFailure::all();
		strp_data_ready(&tp.strp);
	}
	EXPECT_TRUE(tp.got.empty());
	EXPECT_EQ(s.queue.size(), 1u);
	EXPECT_TRUE(work_pending(&tp.strp.work));
	// No second data-ready call is made: the queued work item has to do the read by itself.
	ktest_run_tasks();
	ASSERT_EQ(tp.got.size(), 1u);
	EXPECT_EQ(tp.got[0].data, framed("retry"));
	strp_stop(&tp.strp);
	strp_done(&tp.strp);
}

} // namespace
