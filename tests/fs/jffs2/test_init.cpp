// File-system start-up: the banner first; an allocation failure at any
// step undoes the earlier ones and reports the step; once it succeeds the
// compressors are registered in priority order.
#include <set>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/vmalloc.h>
#include <zelvo/errno.h>
#include "../../../fs/jffs2/compr.h"

namespace {

TEST(jffs2_fs_init, every_failure_unwinds)
{
	ktest_boot();
	const std::string steps[] = {
		"jffs2: error: Failed to initialise inode cache",
		"jffs2: error: Failed to initialise compressors",
		"jffs2: error: Failed to initialise slab caches",
	};
	std::set<std::string> seen;
	bool workspace_warned = false;
	int ret = -1;
	for (unsigned long n = 1; n < 400; n++) {
		vm_unmap_aliases();
		unsigned long live = ktest_slab_live_objects(), pages = ktest_pages_in_use();
		KlogCapture log;
		{
			auto fail = ScopedAllocFailure::nth(n);
			ret = jffs2_fs_init();
		}
		auto texts = log.texts();
		ASSERT_FALSE(texts.empty());
		EXPECT_EQ(texts[0], "jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)");
		EXPECT_EQ(log.lines()[0].level, 6) << "at info level";
		if (!ret)
			break;
		SCOPED_TRACE(n);
		EXPECT_TRUE(ret == -ENOMEM || ret == -1) << ret;
		int reported = 0;
		for (const auto &s : steps)
			if (log.contains(s)) {
				seen.insert(s);
				reported++;
			}
		EXPECT_EQ(reported, 1);
		for (const auto &t : texts)
			if (t == "\"Failed to allocate lzma deflate workspace\\n\"")
				workspace_warned = true;
		vm_unmap_aliases();
		EXPECT_EQ(ktest_slab_live_objects(), live) << "a step left behind";
		EXPECT_EQ(ktest_pages_in_use(), pages);
	}
	ASSERT_EQ(ret, 0);
	// The object caches have no constructor and merge with caches of their
	// size: making them allocates nothing that could fail here.
	EXPECT_EQ(seen, (std::set<std::string>{steps[0], steps[1]}));
	EXPECT_TRUE(workspace_warned);

	// Registered once each, lzma ahead of rtime: a text chunk goes to lzma.
	jffs2_sb_info c = {};
	std::vector<unsigned char> text(4096);
	for (size_t i = 0; i < text.size(); i++)
		text[i] = "flash node "[i % 11];
	unsigned char *out = nullptr;
	u32 datalen = text.size(), cdatalen = text.size();
	EXPECT_EQ(jffs2_compress(&c, nullptr, text.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_LZMA);
	jffs2_free_comprbuf(out, text.data());
	jffs2_lzma_compressor.disabled = 1;
	datalen = cdatalen = text.size();
	EXPECT_EQ(jffs2_compress(&c, nullptr, text.data(), &out, &datalen, &cdatalen), JFFS2_COMPR_RTIME);
	jffs2_free_comprbuf(out, text.data());
	jffs2_lzma_compressor.disabled = 0;
}

TEST(jffs2_compressor_registry, names_priorities_and_use)
{
	ktest_boot();
	jffs2_compressor nameless = {};
	KlogCapture log;
	EXPECT_EQ(jffs2_register_compressor(&nameless), -1);
	EXPECT_TRUE(log.contains("jffs2: NULL compressor name at registering JFFS2 compressor. Failed."));
	jffs2_compressor busy = {};
	busy.name = "busy";
	busy.priority = 50;
	busy.usecount = 3;
	ASSERT_EQ(jffs2_register_compressor(&busy), 0);
	EXPECT_EQ(busy.usecount, 0) << "the use count starts afresh";
	busy.usecount = 1;
	EXPECT_EQ(jffs2_unregister_compressor(&busy), -1);
	EXPECT_TRUE(log.contains("jffs2: Compressor module is in use. Unregister failed."));
	busy.usecount = 0;
	EXPECT_EQ(jffs2_unregister_compressor(&busy), 0);
}

} // namespace
