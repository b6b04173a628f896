// The environment the XArray family's tests run in: the memory core and the
// node cache, the grace periods they drive, allocation-failure injection,
// and a count of live memory for leak checks.
#pragma once

#include "ktest.h"

#include "support/kboot.h"
#include <zelvo/radix-tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/fault_inject.h>

// The node cache is made once per program, as the start-up does.
static inline void xa_env_boot()
{
	ktest_boot();
	if (!radix_tree_node_cachep)
		radix_tree_init();
}
static inline void xa_env_drain() { rcu_barrier(); }
// Slab objects in use: nodes, chunks, scripts.
static inline long xa_env_live() { return (long)ktest_slab_live_objects(); }
// Pages the page allocator holds out (generic radix trees).
static inline long xa_env_pages() { return (long)ktest_pages_in_use(); }
static inline unsigned long xa_env_warnings() { return ktest_warning_count(); }
static inline void xa_env_fail_nth(unsigned long n)
{
	alloc_fault_inject_reset();
	alloc_fault_inject_nth(n);
}
static inline void xa_env_fail_all()
{
	alloc_fault_inject_reset();
	alloc_fault_inject_all(true);
}
// Fails every allocation whose mask holds all these bits.
static inline void xa_env_fail_flags(gfp_t bits)
{
	alloc_fault_inject_reset();
	alloc_fault_inject_flags(bits);
}
static inline void xa_env_fail_reset() { alloc_fault_inject_reset(); }

class XaEnvTest : public testing::Test {
protected:
	long baseline = 0;
	void SetUp() override
	{
		xa_env_boot();
		xa_env_drain();
		baseline = xa_env_live();
	}
	void TearDown() override
	{
		xa_env_fail_reset();
		xa_env_drain();
	}
};
