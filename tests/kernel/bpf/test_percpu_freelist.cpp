// The per-CPU free list: stack order, an empty list, and the extra list
// that is drained only after the CPU lists.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/percpu_freelist.h>
#include <zelvo/irqflags.h>

namespace {

// Checks the order in which the per-CPU free list hands out nodes. The nodes sit inside larger
// elements, so populating must step by the element size, with pad and tail making a wrong stride
// show. Each test gets a fresh list over six zeroed elements.
struct elem {
	u32 pad;
	struct pcpu_freelist_node node;
	u32 tail;
};

class percpu_freelist : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		ASSERT_EQ(pcpu_freelist_init(&fl), 0);
	}
	void TearDown() override { pcpu_freelist_destroy(&fl); }
	struct pcpu_freelist fl;
	struct elem elems[6] = {};
};

TEST_F(percpu_freelist, populated_with_none_pops_null)
{
	pcpu_freelist_populate(&fl, &elems[0].node, sizeof(struct elem), 0);
	EXPECT_EQ(pcpu_freelist_pop(&fl), nullptr);
}

TEST_F(percpu_freelist, pops_in_reverse_buffer_order_then_null)
{
	pcpu_freelist_populate(&fl, &elems[0].node, sizeof(struct elem), 5);
	// Each push goes to the front, so the node added last, index 4, comes out first.
	for (int i = 4; i >= 0; i--)
		EXPECT_EQ(pcpu_freelist_pop(&fl), &elems[i].node) << i;
	EXPECT_EQ(pcpu_freelist_pop(&fl), nullptr);
	EXPECT_EQ(elems[5].node.next, nullptr) << "the sixth element was never touched";
}

TEST_F(percpu_freelist, the_cpu_list_goes_before_the_extra_list)
{
	fl.extralist.first = &elems[0].node;
	elems[0].node.next = &elems[1].node;
	elems[1].node.next = nullptr;

	pcpu_freelist_push(&fl, &elems[2].node);
	// The underscored calls expect interrupts to be off already, while the plain ones handle that
	// themselves. The full pop order is 3, 2, 0, 1.
	local_irq_disable();
	__pcpu_freelist_push(&fl, &elems[3].node);
	EXPECT_EQ(__pcpu_freelist_pop(&fl), &elems[3].node);
	local_irq_enable();
	EXPECT_EQ(pcpu_freelist_pop(&fl), &elems[2].node);
	EXPECT_EQ(pcpu_freelist_pop(&fl), &elems[0].node);
	EXPECT_EQ(pcpu_freelist_pop(&fl), &elems[1].node);
	EXPECT_EQ(pcpu_freelist_pop(&fl), nullptr);
}

} // namespace
