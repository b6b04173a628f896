// The end of a Fast Open request: kept and counted for a minute after a
// reset on a live listener, freed at once otherwise, and left alone while
// its child waits for accept.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include <net/sock.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>

namespace {

// Hands requests built by the fixture to reqsk_fastopen_remove() and checks whether each is parked
// on the listener's reset list, freed, or left alone. fastopen_request() sets up the references
// and counts that the removal has to deal with: the child's pointer, the listener reference and
// one in qlen. destructed is global because the request ops take a plain function pointer, which a
// lambda with captures could not become; SetUp() zeroes it for each test.
int destructed;

struct request_sock_test : ::testing::Test {
	// Sized as a tcp_sock because the tests reach into the sockets with tcp_sk() and inet_csk().
	ktest_proto p{"KREQ", {.obj_size = sizeof(struct tcp_sock)}};
	struct request_sock_ops ops = {};
	struct sock *listener = nullptr, *child = nullptr;

	static void SetUpTestSuite() { ksock_boot(); }
	void SetUp() override
	{
		destructed = 0;
		ops.slab = kmem_cache_create("test_request_sock", sizeof(struct request_sock), 0, 0, nullptr);
		ops.destructor = [](struct request_sock *) { destructed++; };
		listener = ksock_new(&p);
		child = ksock_new(&p);
		reqsk_queue_alloc(&inet_csk(listener)->icsk_accept_queue);
		listener->skc_state = SK_ST_LISTEN;
	}
	void TearDown() override
	{
		sock_put(child);
		sock_put(listener);
		// Requests must be freed by now, since a cache has to be empty when it is destroyed.
		kmem_cache_destroy(ops.slab);
	}
	// A Fast Open request of the listener, counted in its queue, whose child points at it.
	struct request_sock *fastopen_request()
	{
		// Zeroed memory leaves req->sk null, which stands for a child not waiting in the accept
		// queue.
		auto *req = (struct request_sock *)kmem_cache_zalloc(ops.slab, GFP_KERNEL);
		refcount_set(&req->rsk_refcnt, 1);
		req->rsk_ops = &ops;
		sock_hold(listener);
		req->rsk_listener = listener;
		req->fastopen_counted = true;
		tcp_sk(child)->fastopen_rsk = req;
		fastopenq().qlen++;
		return req;
	}
	struct fastopen_queue &fastopenq() { return inet_csk(listener)->icsk_accept_queue.fastopenq; }
};

} // namespace

TEST_F(request_sock_test, a_reset_on_a_listener_keeps_the_request_counted_for_60_seconds)
{
	struct request_sock *req = fastopen_request();
	// Read after the request took its own listener reference, so an unchanged count later means
	// that the kept request still holds it.
	unsigned int held = refcount_read(&listener->skc_refcnt);
	reqsk_fastopen_remove(child, req, true);
	EXPECT_EQ(tcp_sk(child)->fastopen_rsk, nullptr);
	EXPECT_FALSE(req->fastopen_counted);
	EXPECT_EQ(fastopenq().qlen, 1) << "still counts against max_qlen";
	EXPECT_EQ(fastopenq().rskq_rst_head, req);
	EXPECT_EQ(fastopenq().rskq_rst_tail, req);
	// 60 seconds at 100 ticks a second.
	EXPECT_EQ(req->rsk_expires, jiffies + 6000);
	EXPECT_EQ(destructed, 0);
	EXPECT_EQ(refcount_read(&listener->skc_refcnt), held);

	// A second one goes to the tail.
	struct request_sock *next = fastopen_request();
	reqsk_fastopen_remove(child, next, true);
	EXPECT_EQ(fastopenq().qlen, 2);
	EXPECT_EQ(req->dl_next, next);
	EXPECT_EQ(fastopenq().rskq_rst_tail, next);

	// What the protocol's purge does when they expire.
	fastopenq().rskq_rst_head = fastopenq().rskq_rst_tail = nullptr;
	fastopenq().qlen = 0;
	// The list was emptied first, so the queue holds no pointer to the requests these last puts
	// free.
	reqsk_put(req);
	reqsk_put(next);
	EXPECT_EQ(destructed, 2);
}

TEST_F(request_sock_test, ends_that_free_the_request_at_once_and_one_that_leaves_it_to_accept)
{
	struct {
		const char *what;
		bool reset;
		int listener_state;
		bool child_waits;
	} cases[] = {
		{"reset after the listener closed", true, SK_ST_CLOSE, false},
		{"an ordinary end", false, SK_ST_LISTEN, false},
		{"the child waits in the accept queue", true, SK_ST_LISTEN, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		destructed = 0;
		listener->skc_state = (u8)c.listener_state;
		struct request_sock *req = fastopen_request();
		if (c.child_waits)
			req->sk = child;
		unsigned int held = refcount_read(&listener->skc_refcnt);
		reqsk_fastopen_remove(child, req, c.reset);
		EXPECT_EQ(fastopenq().qlen, 0);
		EXPECT_EQ(fastopenq().rskq_rst_head, nullptr) << "not kept";
		EXPECT_EQ(tcp_sk(child)->fastopen_rsk, nullptr);
		if (c.child_waits) {
			EXPECT_EQ(destructed, 0) << "accept disposes of it";
			EXPECT_EQ(refcount_read(&req->rsk_refcnt), 1u);
			// Set above without taking a reference on child, so it is cleared before the last put.
			req->sk = nullptr;
			reqsk_put(req);
		} else {
			EXPECT_EQ(destructed, 1);
			EXPECT_EQ(refcount_read(&listener->skc_refcnt), held - 1) << "the listener reference went with it";
		}
	}
}
