// Leak accounting for the I/O vector and scatter-gather tests: pages the
// page allocator holds out, less those the slab allocator keeps for its
// caches (which it may hold on to after a free), and live slab objects.
#pragma once

#include "ktest.h"
#include "support/kboot.h"

static inline unsigned long iov_env_pages() { return ktest_pages_in_use() - ktest_slab_pages(); }

struct IovLeakCheck {
	unsigned long pages = iov_env_pages();
	unsigned long objects = ktest_slab_live_objects();
	void expect_none() const
	{
		EXPECT_EQ(iov_env_pages(), pages) << "pages leaked";
		EXPECT_EQ(ktest_slab_live_objects(), objects) << "slab objects leaked";
	}
};
