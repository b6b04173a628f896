// Start-up with "slub_max_order=20": the value is cut to the largest
// page-allocator order, the start-up line reports it, and the size classes
// pack more objects per slab with the larger orders allowed.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/slab.h"
#include <zelvo/slab.h>

TEST(slab_max_order, switch_reaches_the_start_up_line)
{
	KlogCapture log;
	ktest_set_boot_hooks(
		[] {
			char value[] = "20";
			setup_slub_max_order(value);
		},
		nullptr);
	ktest_boot();
	EXPECT_TRUE(log.contains("SLUB: HWalign=32, Order=0-11, MinObjects=0, CPUs=1, Nodes=1")) << log.joined();
	struct kmem_cache *k8 = kmalloc_caches[KMALLOC_NORMAL][13];
	EXPECT_EQ(oo_order(k8->oo), 4u);
	EXPECT_EQ(oo_objects(k8->oo), 8u) << "eight objects, no longer four";
	void *p = kmalloc(8192, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	kfree(p);
}
