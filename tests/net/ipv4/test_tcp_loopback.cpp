// Whole TCP connections over lo, from connect to the end of TIME-WAIT:
// the pages, page references, socket-buffer objects and TCP's own counts
// that a connection takes while it writes 1 MiB are all back once it is
// gone, over IPv4 and IPv6, with high-order page fragments and without.
#include <string>

#include "support/ktcp_lo.h"
#include "../../../mm/internal.h"
#include <zelvo/vmstat.h>

namespace {

// What a connection holds while it lives; nothing of it once it is gone.
struct footprint {
	unsigned long pages;
	unsigned long heads, fclones, small_heads;
	long tcp_pages;
	u64 tcp_socks;
	int orphans;
	unsigned int time_wait;
	int inuse4, inuse6;

	static footprint now()
	{
		// Pages on the per-CPU free lists are free, not held. Slab pages
		// are counted by the objects below; kernel stacks come and go with
		// the workers the clock retires and the work items start.
		pcp_drain_zone_or_all(nullptr);
		footprint f;
		f.pages = ktest_pages_in_use() - ktest_slab_pages() -
			  (unsigned long)global_node_page_state(NR_KERNEL_STACK_KB) / (PAGE_SIZE / 1024);
		f.heads = ktest_slab_cache_objects(skbuff_head_cache);
		f.fclones = ktest_slab_cache_objects(skbuff_fclone_cache);
		f.small_heads = ktest_slab_cache_objects(skbuff_small_head_cache);
		// The protocol's pool: the shared count and this processor's reserve.
		f.tcp_pages = atomic_long_read(&tcp_memory_allocated) + *tcp_prot.per_cpu_fw_alloc;
		f.tcp_socks = tcp_sockets_allocated;
		f.orphans = tcp_orphan_count;
		f.time_wait = refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount);
		f.inuse4 = sock_prot_inuse_get(&init_net, &tcp_prot);
		f.inuse6 = sock_prot_inuse_get(&init_net, &tcpv6_prot);
		return f;
	}
};

void expect_same(const footprint &a, const footprint &b)
{
	EXPECT_EQ(a.pages, b.pages) << "pages held outside slabs and stacks";
	EXPECT_EQ(a.heads, b.heads) << "buffer heads";
	EXPECT_EQ(a.fclones, b.fclones) << "fast-clone pairs";
	EXPECT_EQ(a.small_heads, b.small_heads) << "small data areas";
	EXPECT_EQ(a.tcp_pages, b.tcp_pages) << "TCP memory pool";
	EXPECT_EQ(a.tcp_socks, b.tcp_socks) << "TCP sockets";
	EXPECT_EQ(a.orphans, b.orphans) << "orphans";
	EXPECT_EQ(a.time_wait, b.time_wait) << "TIME-WAIT sockets";
	EXPECT_EQ(a.inuse4, b.inuse4) << "IPv4 sockets in use";
	EXPECT_EQ(a.inuse6, b.inuse6) << "IPv6 sockets in use";
}

struct tcp_lo_life : ktcp_lo {
	static constexpr u16 PORT = 7200;

	void TearDown() override
	{
		ktcp_lo::TearDown();
		sysctl_high_order_alloc_disable = 0;
	}

	/*
	 * One connection's life: connect, len bytes written by the client in
	 * 4,000-byte pieces, three bytes back, the client closes first (and
	 * waits in TIME-WAIT), the server reads the end and closes. *frag
	 * gets the client's last fragment page with a reference of the
	 * caller's, when it had one.
	 */
	void life(int family, size_t len, struct page **frag = nullptr)
	{
		struct socket *lsn = listener(family, PORT);
		struct socket *c, *s;
		ASSERT_TRUE(lsn && connect_pair(family, PORT, &c, &s, lsn));
		EXPECT_EQ(transfer(c, s, len), len);
		EXPECT_EQ(transfer(s, c, 3), 3u);
		if (frag) {
			*frag = c->sk->sk_frag.page;
			if (*frag)
				get_page(*frag);
		}
		close(c);
		EXPECT_EQ(read_to_end(s), 0);
		close(s);
		close(lsn);
		time_wait_end();
	}
};

TEST_F(tcp_lo_life, a_connection_gives_back_every_page_and_reference_it_took)
{
	struct {
		int family;
		int high_order_disabled;
		unsigned int frag_order;
	} cases[] = {
		{AF_INET, 0, 3},
		{AF_INET6, 0, 3},
		{AF_INET, 1, 0},
		{AF_INET6, 1, 0},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::string(k.family == AF_INET ? "IPv4" : "IPv6") +
			     (k.high_order_disabled ? ", single pages" : ", high-order pages"));
		sysctl_high_order_alloc_disable = k.high_order_disabled;
		// What the first connection of a kind sets up once (routes, peer
		// and metrics records, the caches' first slabs) stays.
		life(k.family, 4000);
		footprint before = footprint::now();

		struct page *frag = nullptr;
		life(k.family, 1 << 20, &frag);
		ASSERT_NE(frag, nullptr);
		EXPECT_EQ(compound_order(frag), k.frag_order);
		// Every buffer that took a piece of it is gone, and so is the socket.
		EXPECT_EQ(page_ref_count(frag), 1) << "references left on the last fragment page";
		put_page(frag);
		expect_same(footprint::now(), before);
	}
}

// A server that answers a request and closes first, a client that reads to
// the end (as a web server and its client do): the TIME-WAIT sockets on the
// server's side are all that stays until their end.
TEST_F(tcp_lo_life, answer_and_close_from_the_server)
{
	auto fetches = [this](int n) {
		struct socket *lsn = listener(AF_INET, PORT);
		for (int i = 0; i < n; i++) {
			struct socket *c, *s;
			ASSERT_TRUE(connect_pair(AF_INET, PORT, &c, &s, lsn));
			EXPECT_EQ(transfer(c, s, 40), 40u);
			EXPECT_EQ(transfer(s, c, 1500, 1500), 1500u);
			close(s);
			EXPECT_EQ(read_to_end(c), 0);
			close(c);
		}
		close(lsn);
		settle();
	};
	fetches(1);
	time_wait_end();
	footprint before = footprint::now();
	fetches(10);
	EXPECT_EQ(footprint::now().time_wait, before.time_wait + 10);
	time_wait_end();
	expect_same(footprint::now(), before);
}

} // namespace
