/*
 * The fixture of socket-buffer tests that check their buffers go: the
 * caches made once, and every test ending with as many slab objects in
 * use as it began with (heads resting in the NAPI cache aside). Include
 * after skb_env.h.
 */
#pragma once

class skb_leak_checked : public testing::Test {
protected:
	static void SetUpTestSuite() { skb_test_boot(); }
	void SetUp() override { objects = in_use(); }
	void TearDown() override { EXPECT_EQ(in_use(), objects) << "slab objects leaked"; }
	static unsigned long in_use() { return ktest_slab_live_objects() - napi_alloc_cache.skb_count; }
	unsigned long objects;
};
