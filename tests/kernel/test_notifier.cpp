/*
 * Checks the order, stopping, rollback and registration rules of notifier chains. A Block logs
 * each call it receives into a vector shared by the blocks of a test, so a whole walk can be
 * compared as a list of strings. One typed test runs the same steps over four wrappers that give
 * the atomic, blocking, raw and SRCU chains a common interface. Plain tests then cover robust
 * calls, unique priorities, a block leaving during its own call, and the die chain.
 */
#include "ktest.h"
#include "support/klog.h"
#include <zelvo/notifier.h>
#include <zelvo/kernel.h>

// Blocks that record their calls as "name:event" and return a set result.
struct Block {
	// Has to stay the first member, because call() casts the notifier_block pointer straight to a
	// Block.
	struct notifier_block nb;
	const char *name;
	int result;
	// Not owned: the vector must outlive every chain call that reaches this block.
	std::vector<std::string> *calls;

	// The chain passes only the notifier_block, so the name, the log and the result are reached
	// through the enclosing Block. Event 3 on block p5 is logged as "p5:3".
	static int call(struct notifier_block *nb, unsigned long event, void *)
	{
		Block *b = reinterpret_cast<Block *>(nb);
		b->calls->push_back(std::string(b->name) + ":" + std::to_string(event));
		return b->result;
	}
	Block(const char *n, int prio, std::vector<std::string> *c, int res = NOTIFY_OK)
		: nb{call, nullptr, prio}, name(n), result(res), calls(c)
	{
	}
};

// The same chain operations over the four kinds.
struct AtomicKind {
	struct atomic_notifier_head h = ATOMIC_NOTIFIER_INIT(h);
	int reg(Block &b) { return atomic_notifier_chain_register(&h, &b.nb); }
	int unreg(Block &b) { return atomic_notifier_chain_unregister(&h, &b.nb); }
	int call(unsigned long e) { return atomic_notifier_call_chain(&h, e, nullptr); }
};
struct BlockingKind {
	struct blocking_notifier_head h;
	// This head is set up at run time through a pointer, so a constructor does it in place of a
	// member initialiser.
	BlockingKind() { BLOCKING_INIT_NOTIFIER_HEAD(&h); }
	int reg(Block &b) { return blocking_notifier_chain_register(&h, &b.nb); }
	int unreg(Block &b) { return blocking_notifier_chain_unregister(&h, &b.nb); }
	int call(unsigned long e) { return blocking_notifier_call_chain(&h, e, nullptr); }
};
struct RawKind {
	struct raw_notifier_head h = RAW_NOTIFIER_INIT(h);
	int reg(Block &b) { return raw_notifier_chain_register(&h, &b.nb); }
	int unreg(Block &b) { return raw_notifier_chain_unregister(&h, &b.nb); }
	int call(unsigned long e) { return raw_notifier_call_chain(&h, e, nullptr); }
};
struct SrcuKind {
	struct srcu_notifier_head h;
	SrcuKind() { srcu_init_notifier_head(&h); }
	int reg(Block &b) { return srcu_notifier_chain_register(&h, &b.nb); }
	int unreg(Block &b) { return srcu_notifier_chain_unregister(&h, &b.nb); }
	int call(unsigned long e) { return srcu_notifier_call_chain(&h, e, nullptr); }
};

// The fixture is empty: each test builds its own chain from TypeParam.
template <typename Kind> class notifier_kinds : public ::testing::Test {};
using Kinds = ::testing::Types<AtomicKind, BlockingKind, RawKind, SrcuKind>;
TYPED_TEST_SUITE(notifier_kinds, Kinds);

TYPED_TEST(notifier_kinds, priority_order_stop_and_duplicates)
{
	// The results must be the same in both system states, so each pass starts with a new chain,
	// new blocks and an empty log.
	for (auto state : {SYSTEM_BOOTING, SYSTEM_RUNNING}) {
		system_state = state;
		TypeParam chain;
		std::vector<std::string> calls;
		Block p0("p0", 0, &calls), p10a("p10a", 10, &calls), p10b("p10b", 10, &calls), p5("p5", 5, &calls);
		EXPECT_TRUE(notifier_chain_is_empty(&chain.h));
		EXPECT_EQ(chain.call(1), NOTIFY_DONE) << "an empty chain";
		// Registered as p0, p10a, p10b, p5 but called by falling priority. The two blocks at 10
		// keep their registration order, so p10a comes before p10b.
		for (Block *b : {&p0, &p10a, &p10b, &p5})
			ASSERT_EQ(chain.reg(*b), 0);
		EXPECT_FALSE(notifier_chain_is_empty(&chain.h));
		EXPECT_EQ(chain.call(3), NOTIFY_OK);
		EXPECT_EQ(calls, (std::vector<std::string>{"p10a:3", "p10b:3", "p5:3", "p0:3"}));

		KlogCapture log;
		// The refused second registration leaves the chain intact: p5 still appears just once in
		// the last walk below.
		EXPECT_EQ(chain.reg(p5), -EEXIST);
		EXPECT_TRUE(log.contains("notifier callback "));
		EXPECT_TRUE(log.contains(" already registered"));

		calls.clear();
		// The result is read at each call, so changing it needs no new registration. The walk ends
		// at p10b, and p5 and p0 are not reached.
		p10b.result = NOTIFY_STOP;
		EXPECT_EQ(chain.call(4), NOTIFY_STOP);
		EXPECT_EQ(calls, (std::vector<std::string>{"p10a:4", "p10b:4"}));

		EXPECT_EQ(chain.unreg(p10b), 0);
		EXPECT_EQ(chain.unreg(p10b), -ENOENT);
		calls.clear();
		EXPECT_EQ(chain.call(5), NOTIFY_OK);
		EXPECT_EQ(calls, (std::vector<std::string>{"p10a:5", "p5:5", "p0:5"}));
	}
	// system_state is global, so later tests get the booting value back.
	system_state = SYSTEM_BOOTING;
}

// A block that removes itself while the chain calls it.
static struct raw_notifier_head self_chain = RAW_NOTIFIER_INIT(self_chain);
// The callback is not told which chain is calling it, which is why the chain is a file-level
// variable.
static int remove_self(struct notifier_block *nb, unsigned long, void *)
{
	raw_notifier_chain_unregister(&self_chain, nb);
	return NOTIFY_OK;
}

TEST(notifier, robust_calls_roll_back_and_walks_survive_removal)
{
	std::vector<std::string> calls;
	Block a("a", 30, &calls), b("b", 20, &calls), c("c", 10, &calls, NOTIFY_BAD), d("d", 0, &calls);
	struct blocking_notifier_head bh;
	BLOCKING_INIT_NOTIFIER_HEAD(&bh);
	struct raw_notifier_head rh = RAW_NOTIFIER_INIT(rh);
	for (Block *blk : {&a, &b, &c, &d})
		ASSERT_EQ(blocking_notifier_chain_register(&bh, &blk->nb), 0);
	// Event 1 reaches a, b and c, and c answers NOTIFY_BAD. Event 2 then goes to those called
	// before it, a and b, in the same forward order. The failing block gets no rollback call, and
	// d sees neither event.
	EXPECT_EQ(blocking_notifier_call_chain_robust(&bh, 1, 2, nullptr), NOTIFY_BAD);
	EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:2", "b:2"}));

	calls.clear();
	Block e("e", 30, &calls), f("f", 20, &calls);
	ASSERT_EQ(raw_notifier_chain_register(&rh, &e.nb), 0);
	ASSERT_EQ(raw_notifier_chain_register(&rh, &f.nb), 0);
	EXPECT_EQ(raw_notifier_call_chain_robust(&rh, 1, 2, nullptr), NOTIFY_OK) << "nothing to roll back";
	EXPECT_EQ(calls, (std::vector<std::string>{"e:1", "f:1"}));

	// An empty blocking chain does not touch its semaphore.
	struct blocking_notifier_head empty;
	BLOCKING_INIT_NOTIFIER_HEAD(&empty);
	EXPECT_EQ(blocking_notifier_call_chain(&empty, 1, nullptr), 0);
	EXPECT_EQ(atomic_long_read(&empty.rwsem.owner), 0) << "no reader was recorded";

	// Unique priorities.
	struct atomic_notifier_head ah = ATOMIC_NOTIFIER_INIT(ah);
	Block u1("u1", 7, &calls), u2("u2", 7, &calls);
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&ah, &u1.nb), 0);
	// Priority 7 is already taken by u1. Ordinary registration accepts equal priorities, as p10a
	// and p10b showed.
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&ah, &u2.nb), -EBUSY);

	// The walk read the next block before calling the one that left.
	struct notifier_block first = {remove_self, nullptr, 1};
	calls.clear();
	Block after("after", 0, &calls);
	ASSERT_EQ(raw_notifier_chain_register(&self_chain, &first), 0);
	ASSERT_EQ(raw_notifier_chain_register(&self_chain, &after.nb), 0);
	// The first block unlinks itself and logs nothing, the walk still goes on to the second, and
	// that one is then the head.
	raw_notifier_call_chain(&self_chain, 9, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"after:9"}));
	EXPECT_EQ(self_chain.head, &after.nb);
}

// A copy of the arguments, so the fields can be checked once the call has returned. The string is
// copied only as a pointer, and the literal it points to stays valid.
static struct die_event_args seen_die;
static int die_watch(struct notifier_block *, unsigned long event, void *data)
{
	seen_die = *(struct die_event_args *)data;
	// Event 2 alone stops the chain, which lets the test see the callback's answer come back from
	// die_notifier_call.
	return event == 2 ? NOTIFY_STOP : NOTIFY_DONE;
}

TEST(notifier, the_die_chain_carries_the_trap)
{
	EXPECT_EQ(die_notifier_call(1, "nothing", nullptr, 0, 0, 0), 0) << "an empty chain";
	struct notifier_block nb = {die_watch, nullptr, 0};
	ASSERT_EQ(register_die_notifier(&nb), 0);
	EXPECT_EQ(die_notifier_call(2, "program check", nullptr, 5, 0x700, 5), NOTIFY_STOP);
	EXPECT_STREQ(seen_die.str, "program check");
	EXPECT_EQ(seen_die.err, 5);
	EXPECT_EQ(seen_die.trapnr, 0x700);
	EXPECT_EQ(seen_die.signr, 5);
	// The block is on this function's stack and must leave the global chain before the function
	// returns.
	EXPECT_EQ(unregister_die_notifier(&nb), 0);
}
