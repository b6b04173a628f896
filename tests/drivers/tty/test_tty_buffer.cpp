// Flip buffers: how inserts split into buffers (flagless while every flag
// is 0, at most 1792 characters a step), the memory bound, delivery by the
// push work in order with consumed characters zeroed, a client that takes
// nothing or part, look-ahead, flushes and exclusive access.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/klog.h"
#include <zelvo/tty.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

namespace {

// Fills the flip buffers of a bare tty_port and checks the buffer chain, the memory count and what
// a recording client gets. Inserted characters reach the client only after tty_flip_buffer_push
// commits them and deliver() runs the queued work. The client's callbacks share one global record,
// whose take field limits how much is accepted; SetUp resets it for each test. Destroying the port
// must bring its memory count back to 0.
struct client_state {
	std::string got, flags, lookahead;
	int calls = 0;
	// Characters the client still takes in all (-1: no limit).
	int take = -1;
	// Where the client was handed the characters, to see them zeroed after.
	const u8 *last = nullptr;
	size_t last_n = 0;
} client;

size_t client_receive(struct tty_port *, const u8 *cp, const u8 *fp, size_t count)
{
	client.calls++;
	// With take at 4 and 6 characters offered, 4 are taken and take drops to 0, so the next call
	// refuses everything until a test raises it.
	size_t n = client.take >= 0 && (size_t)client.take < count ? (size_t)client.take : count;
	if (client.take >= 0)
		client.take -= (int)n;
	client.got.append((const char *)cp, n);
	// A null flag array is recorded as '-', which keeps flagless delivery apart from flags that
	// are all 0.
	for (size_t i = 0; i < n; i++)
		client.flags += fp ? (char)('0' + fp[i]) : '-';
	if (n) {
		client.last = cp;
		client.last_n = n;
	}
	return n;
}

void client_lookahead(struct tty_port *, const u8 *cp, const u8 *, size_t count)
{
	client.lookahead.append((const char *)cp, count);
}

const struct tty_port_client_operations client_ops = {
	.receive_buf = client_receive,
	.lookahead_buf = client_lookahead,
	.write_wakeup = nullptr,
};

struct tty_buffer_test : ::testing::Test {
	struct tty_port port;
	static void SetUpTestSuite() { ktest_workers_boot(); }
	void SetUp() override
	{
		client = {};
		tty_port_init(&port);
		port.client_ops = &client_ops;
	}
	void TearDown() override
	{
		tty_port_destroy(&port);
		EXPECT_EQ(atomic_read(&port.buf.mem_used), 0);
	}
	// Before delivery the head is an empty starting buffer, so the first one holding characters
	// comes after it.
	struct tty_buffer *first() { return port.buf.head->next; }
	int mem_used() { return atomic_read(&port.buf.mem_used); }
	void deliver()
	{
		ktest_run_work();
		ktest_run_tasks();
	}
};

TEST_F(tty_buffer_test, normal_characters_fill_flagless_buffers_in_steps_of_1792)
{
	std::string data(5000, 'x');
	EXPECT_EQ(tty_insert_flip_string(&port, (const u8 *)data.data(), data.size()), 5000u);
	struct tty_buffer *a = first();
	ASSERT_NE(a, nullptr);
	// The first step asks for 1792, and without flags that buffer holds twice as many, 3584. The
	// remaining 1416 characters get a buffer rounded up to a multiple of 256, 1536. Memory counts
	// sizes, not characters: 1792 + 1536.
	EXPECT_EQ(a->size, 1792);
	EXPECT_FALSE(a->has_flags);
	EXPECT_EQ(a->used, 3584) << "a flagless buffer uses its flag half for characters";
	struct tty_buffer *b = a->next;
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->size, 1536);
	EXPECT_FALSE(b->has_flags);
	EXPECT_EQ(b->used, 1416);
	EXPECT_EQ(b->next, nullptr);
	EXPECT_EQ(mem_used(), 1792 + 1536);
	EXPECT_EQ(a->commit, a->used) << "a buffer left behind is committed whole";
}

TEST_F(tty_buffer_test, a_flag_needs_a_flagged_buffer_even_with_room_left)
{
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)"abc", 3), 3u);
	struct tty_buffer *plain = port.buf.tail;
	ASSERT_FALSE(plain->has_flags);
	{
		// With every allocation failing, only characters that fit the existing tail can succeed,
		// which shows which buffer each insert wants.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(tty_insert_flip_char(&port, 'B', TTY_BREAK), 0u) << "room in a flagless tail does not count";
		// Normal characters still go into the old tail.
		EXPECT_EQ(tty_insert_flip_char(&port, 'd', TTY_NORMAL), 1u);
	}
	EXPECT_EQ(tty_insert_flip_char(&port, 'B', TTY_BREAK), 1u);
	ASSERT_NE(port.buf.tail, plain);
	EXPECT_TRUE(port.buf.tail->has_flags);
	const u8 flags[] = {TTY_NORMAL, TTY_PARITY};
	EXPECT_EQ(tty_insert_flip_string_flags(&port, (const u8 *)"ep", flags, 2), 2u);

	tty_flip_buffer_push(&port);
	deliver();
	EXPECT_EQ(client.got, "abcdBep");
	// The four dashes are "abcd"; then B carries 1 for a break, e carries 0 and p carries 3 for a
	// parity error.
	EXPECT_EQ(client.flags, "----103") << "a flagless buffer is delivered without flags";
}

TEST_F(tty_buffer_test, the_memory_bound_refuses_new_buffers)
{
	EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
	EXPECT_EQ(port.buf.mem_limit, 655360);
	EXPECT_EQ(tty_buffer_space_avail(&port), 655360u);

	std::string data(512, 'z');
	ASSERT_EQ(tty_insert_flip_string_fixed_flag(&port, (const u8 *)data.data(), TTY_FRAME, 512), 512u);
	EXPECT_EQ(mem_used(), 512);
	ASSERT_EQ(tty_buffer_set_limit(&port, 256), 0);
	EXPECT_EQ(tty_buffer_space_avail(&port), 0u);
	EXPECT_EQ(tty_buffer_request_room(&port, 1), 0) << "512 in use, limit 256";
	EXPECT_EQ(tty_insert_flip_char(&port, 'q', TTY_NORMAL), 0u);
	// Buffers of up to 256 characters are recycled past the bound.
	ASSERT_EQ(tty_buffer_set_limit(&port, 655360), 0);
	std::string more(100, 'm');
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)more.data(), more.size()), 100u);
	tty_flip_buffer_push(&port);
	deliver();
	EXPECT_EQ(client.got.size(), 612u);
	// The 100 characters found the 512 buffer full and got a new one of 256, so 768 were in use
	// before delivery.
	EXPECT_EQ(mem_used(), 256) << "the 512 buffer went back; the tail stays";
}

TEST_F(tty_buffer_test, delivery_zeroes_what_was_taken_and_keeps_the_rest)
{
	client.take = 0;
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)"secret", 6), 6u);
	tty_flip_buffer_push(&port);
	deliver();
	EXPECT_EQ(client.got, "");
	EXPECT_EQ(client.lookahead, "secret") << "what was not taken is shown ahead";
	int calls = client.calls;
	deliver();
	EXPECT_EQ(client.calls, calls) << "the work stops while the client takes nothing";

	client.take = 4;
	// Once the client has refused input, making room is not enough; the work must be queued again.
	tty_flip_restart_work(&port);
	deliver();
	EXPECT_EQ(client.got, "secr");
	EXPECT_EQ(client.lookahead, "secret") << "look-ahead shows each character once";
	ASSERT_EQ(client.last_n, 4u);
	// The pointer leads into the flip buffer itself, which still exists because "et" is waiting in
	// it.
	EXPECT_EQ(memcmp(client.last, "\0\0\0\0", 4), 0) << "consumed input is wiped";
	EXPECT_EQ(memcmp(client.last + 4, "et", 2), 0) << "unread input stays";

	client.take = 0;
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)"more", 4), 4u);
	tty_flip_buffer_push(&port);
	deliver();
	client.take = -1;
	tty_flip_restart_work(&port);
	deliver();
	EXPECT_EQ(client.got, "secretmore");
}

TEST_F(tty_buffer_test, a_flush_drops_unread_input_and_keeps_the_chain_usable)
{
	std::string data(3000, 'f');
	client.take = 0;
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)data.data(), data.size()), 3000u);
	tty_flip_buffer_push(&port);
	deliver();

	// The flush is given a zeroed terminal with nothing but its port set.
	struct tty_struct tty = {};
	tty.port = &port;
	tty_flip_flush(&tty, nullptr);
	EXPECT_EQ(port.buf.head, port.buf.tail) << "only the writer's buffer stays";
	EXPECT_EQ(port.buf.head->read, port.buf.head->commit);

	client.take = -1;
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)"ok", 2), 2u);
	tty_flip_buffer_push(&port);
	deliver();
	EXPECT_EQ(client.got, "ok");
}

TEST_F(tty_buffer_test, exclusive_access_holds_the_reader_and_restarts_it_only_for_unread_data)
{
	// The reader moves onto the buffer the writer fills.
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)"go", 2), 2u);
	tty_flip_buffer_push(&port);
	deliver();
	ASSERT_EQ(port.buf.head, port.buf.tail);

	tty_buffer_lock_exclusive(&port);
	tty_buffer_unlock_exclusive(&port);
	// Not pushed, so these characters are stored but not committed, and the reader does not see
	// them.
	ASSERT_EQ(tty_insert_flip_string(&port, (const u8 *)"wait", 4), 4u);
	deliver();
	EXPECT_EQ(client.got, "go") << "nothing committed: no restart";

	tty_buffer_lock_exclusive(&port);
	// The push commits "wait" while the buffers are held, so the work leaves without delivering.
	// The unlock finds committed unread data and queues the work again.
	tty_flip_buffer_push(&port);
	deliver();
	EXPECT_EQ(client.got, "go") << "the reader leaves while somebody holds the buffers";
	tty_buffer_unlock_exclusive(&port);
	deliver();
	EXPECT_EQ(client.got, "gowait");
}

TEST_F(tty_buffer_test, prepared_spans_are_normal_characters)
{
	u8 *p = nullptr;
	// Asking for room first creates a buffer with flags. The prepared characters land in it, so
	// the client sees "000" rather than dashes.
	ASSERT_EQ(tty_buffer_request_room(&port, 8), 8) << "a flagged tail";
	ASSERT_EQ(tty_prepare_flip_string(&port, &p, 3), 3u);
	// The span is handed out before it has contents, so it must be filled before the push.
	memcpy(p, "abc", 3);
	tty_flip_buffer_push(&port);
	deliver();
	EXPECT_EQ(client.got, "abc");
	EXPECT_EQ(client.flags, "000");
}

} // namespace
