// The ECC engine framework: the board's choice read from small dtc-made
// trees, the engine picked for it and its refusals, the host-engine
// registry behind a phandle's platform device, the strength check, whole-
// page requests through bounce buffers, and the three spare-area layouts.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../mtd_test.h"
#include "support/klog.h"
#include "nand_test.h"

#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

// A 2048+64 (or other) page device on the tree node at path.
struct test_nand {
	struct nand_device nand = {};

	test_nand(const char *path, u32 pagesize = 2048, u32 oobsize = 64)
	{
		nand.memorg = nandtest::memorg(pagesize, oobsize, 64);
		EXPECT_EQ(nanddev_init(&nand, &nandtest::plain_ops, nullptr), 0);
		nand.mtd.name = "nandtest";
		if (path) {
			nand.mtd.dev.of_node = of_find_node_by_path(path);
			EXPECT_NE(nand.mtd.dev.of_node, nullptr) << path;
		}
	}
	~test_nand()
	{
		nanddev_ecc_engine_cleanup(&nand);
		nanddev_cleanup(&nand);
	}
	struct nand_ecc_props &user() { return nand.ecc.user_conf; }
	struct nand_ecc_props &conf() { return nand.ecc.ctx.conf; }
};

// A host engine whose set-up the test decides.
struct host_engine {
	static inline int init_result;
	static inline unsigned int inits;
	static int init_ctx(struct nand_device *nand)
	{
		inits++;
		if (init_result)
			return init_result;
		nand->ecc.ctx.conf.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
		return 0;
	}
	static constexpr struct nand_ecc_engine_ops ops = {init_ctx, nullptr, nullptr, nullptr};
};

struct nand_ecc_test : ::testing::Test {
	static inline oftree::Blob *blob;
	static inline struct platform_device *engine_pdev;

	static void SetUpTestSuite()
	{
		mtd_test_boot(DTB_NAND_ECC, blob);
		platform_core_init();
		// The device of the host engine's node, as the tree's platform population makes it.
		engine_pdev = platform_device_alloc("nand-ecc-engine", 0);
		ASSERT_NE(engine_pdev, nullptr);
		struct device_node *np = of_find_node_by_path("/ecc-engine@1000");
		engine_pdev->dev.of_node = np;
		engine_pdev->dev.fwnode = of_fwnode_handle(np);
		ASSERT_EQ(platform_device_add(engine_pdev), 0);
	}
	void SetUp() override
	{
		host_engine::init_result = 0;
		host_engine::inits = 0;
	}
	static unsigned int refs(struct device *dev) { return kref_read(&dev->kobj.kref); }
};

TEST_F(nand_ecc_test, the_tree_sets_the_user_configuration)
{
	struct {
		const char *path;
		nand_ecc_engine_type type;
		nand_ecc_algo algo;
		nand_ecc_placement placement;
		u32 strength, step_size, flags;
	} cases[] = {
		// Preset: strength 9, step 99, flags 0x10.
		{"/both-flags", NAND_ECC_ENGINE_TYPE_NONE, NAND_ECC_ALGO_UNKNOWN, NAND_ECC_PLACEMENT_UNKNOWN, 9, 99, 0x10},
		{"/soft-hamming", NAND_ECC_ENGINE_TYPE_SOFT, NAND_ECC_ALGO_HAMMING, NAND_ECC_PLACEMENT_OOB, 1, 512,
		 0x10 | NAND_ECC_MAXIMIZE_STRENGTH},
		{"/soft-bch", NAND_ECC_ENGINE_TYPE_SOFT, NAND_ECC_ALGO_BCH, NAND_ECC_PLACEMENT_UNKNOWN, 9, 99, 0x10},
		// Negative as signed: the fields keep their values.
		{"/negative-sizes", NAND_ECC_ENGINE_TYPE_INVALID, NAND_ECC_ALGO_RS, NAND_ECC_PLACEMENT_INTERLEAVED, 9, 99,
		 0x10},
		// The largest signed values are taken; unknown names read unknown.
		{"/largest-sizes", NAND_ECC_ENGINE_TYPE_INVALID, NAND_ECC_ALGO_UNKNOWN, NAND_ECC_PLACEMENT_UNKNOWN,
		 0x7fffffff, 0x7fffffff, 0x10},
		{"/on-die", NAND_ECC_ENGINE_TYPE_ON_DIE, NAND_ECC_ALGO_UNKNOWN, NAND_ECC_PLACEMENT_UNKNOWN, 9, 99, 0x10},
		{"/on-host", NAND_ECC_ENGINE_TYPE_ON_HOST, NAND_ECC_ALGO_UNKNOWN, NAND_ECC_PLACEMENT_UNKNOWN, 9, 99, 0x10},
		{"/no-choice", NAND_ECC_ENGINE_TYPE_INVALID, NAND_ECC_ALGO_UNKNOWN, NAND_ECC_PLACEMENT_UNKNOWN, 9, 99,
		 0x10},
	};
	for (const auto &c : cases) {
		test_nand t(c.path);
		t.user() = {NAND_ECC_ENGINE_TYPE_ON_DIE, NAND_ECC_PLACEMENT_OOB, NAND_ECC_ALGO_BCH, 9, 99, 0x10};
		of_get_nand_ecc_user_config(&t.nand);
		EXPECT_EQ(t.user().engine_type, c.type) << c.path;
		EXPECT_EQ(t.user().algo, c.algo) << c.path;
		EXPECT_EQ(t.user().placement, c.placement) << c.path;
		EXPECT_EQ(t.user().strength, c.strength) << c.path;
		EXPECT_EQ(t.user().step_size, c.step_size) << c.path;
		EXPECT_EQ(t.user().flags, c.flags) << c.path;
	}
}

TEST_F(nand_ecc_test, engine_choice_and_its_refusals)
{
	{
		// Both flags: no ECC at all.
		test_nand t("/both-flags");
		EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), 0);
		EXPECT_EQ(t.nand.ecc.engine, nullptr);
	}
	{
		// "Hamming" in any case gives the software Hamming engine with the tree's step.
		test_nand t("/soft-hamming");
		ASSERT_EQ(nanddev_ecc_engine_init(&t.nand), 0);
		EXPECT_EQ(t.nand.ecc.engine, nand_ecc_sw_hamming_get_engine());
		EXPECT_EQ(t.conf().engine_type, NAND_ECC_ENGINE_TYPE_SOFT);
		EXPECT_EQ(t.conf().step_size, 512u);
		EXPECT_EQ(t.nand.ecc.ctx.nsteps, 4u);
		EXPECT_EQ(t.nand.ecc.ctx.total, 12u);
	}
	{
		// The controller's default algorithm stands in when the tree names none.
		test_nand t("/soft-default");
		t.nand.ecc.defaults.algo = NAND_ECC_ALGO_HAMMING;
		EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), 0);
		EXPECT_EQ(t.nand.ecc.engine, nand_ecc_sw_hamming_get_engine());
	}
	struct {
		const char *path;
		nand_ecc_engine_type defaults;
		const char *message;
	} refused[] = {
		{"/soft-bch", NAND_ECC_ENGINE_TYPE_INVALID, nullptr},	       // no software BCH
		{"/soft-default", NAND_ECC_ENGINE_TYPE_INVALID, nullptr},      // no algorithm at all
		{"/on-die", NAND_ECC_ENGINE_TYPE_INVALID, nullptr},	       // the chip has no engine
		{"/on-host", NAND_ECC_ENGINE_TYPE_INVALID, nullptr},	       // no host engine registered
		{"/no-choice", NAND_ECC_ENGINE_TYPE_INVALID, "nand: Missing ECC engine type"},
		{"/no-choice", NAND_ECC_ENGINE_TYPE_SOFT, nullptr},	       // the default type, no algorithm
	};
	for (const auto &r : refused) {
		KlogCapture log;
		test_nand t(r.path);
		t.nand.ecc.defaults.engine_type = r.defaults;
		EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), -EINVAL) << r.path;
		EXPECT_EQ(t.nand.ecc.engine, nullptr) << r.path;
		EXPECT_TRUE(log.contains("nand: No ECC engine found")) << r.path << log.joined();
		if (r.message)
			EXPECT_TRUE(log.contains(r.message)) << log.joined();
		else
			EXPECT_FALSE(log.contains("nand: Missing ECC engine type")) << r.path;
	}
}

TEST_F(nand_ecc_test, an_engine_set_beforehand_survives_a_missing_type_and_no_ecc)
{
	static unsigned int inits;
	static constexpr struct nand_ecc_engine_ops ops = {[](struct nand_device *) { return ++inits, 0; }, nullptr,
							    nullptr, nullptr};
	struct nand_ecc_engine ondie = {.dev = nullptr, .node = {}, .ops = &ops, .integration = 0, .priv = nullptr};
	for (const char *path : {"/on-die", "/no-choice", "/both-flags"}) {
		KlogCapture log;
		test_nand t(path);
		t.nand.ecc.ondie_engine = &ondie;
		t.nand.ecc.engine = &ondie;
		inits = 0;
		EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), 0) << path;
		EXPECT_EQ(t.nand.ecc.engine, &ondie) << path;
		EXPECT_EQ(inits, 1u) << path;
		t.nand.ecc.engine = nullptr;
	}
}

TEST_F(nand_ecc_test, a_configuration_the_engine_refuses_is_reported)
{
	KlogCapture log;
	// A 2048-byte page with a 32-byte spare area: no Hamming layout for it.
	test_nand t("/soft-hamming", 2048, 32);
	EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), -ENOTSUPP);
	EXPECT_TRUE(log.contains("nand: No suitable ECC configuration")) << log.joined();
}

TEST_F(nand_ecc_test, host_engines_are_found_through_the_phandles_device)
{
	struct device *dev = &engine_pdev->dev;
	struct nand_ecc_engine eng = {.dev = dev, .node = {}, .ops = &host_engine::ops, .integration = 0, .priv = nullptr};

	EXPECT_EQ(nand_ecc_register_on_host_hw_engine(nullptr), -EINVAL);
	EXPECT_EQ(nand_ecc_unregister_on_host_hw_engine(nullptr), -EINVAL);
	// Registered twice, listed once: one unregistration empties the list.
	ASSERT_EQ(nand_ecc_register_on_host_hw_engine(&eng), 0);
	ASSERT_EQ(nand_ecc_register_on_host_hw_engine(&eng), 0);
	ASSERT_EQ(nand_ecc_unregister_on_host_hw_engine(&eng), 0);
	{
		test_nand t("/on-host");
		EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&t.nand), nullptr) << "an empty list";
	}

	ASSERT_EQ(nand_ecc_register_on_host_hw_engine(&eng), 0);
	{
		// The phandle's node has no device yet: the probe is deferred.
		test_nand t("/on-host-without-device");
		EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&t.nand), ERR_PTR(-EPROBE_DEFER));
		EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), -EPROBE_DEFER);
		// No phandle at all: none.
		test_nand none("/no-choice");
		EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&none.nand), nullptr);
	}
	unsigned int before = refs(dev);
	{
		test_nand t("/on-host");
		ASSERT_EQ(nanddev_ecc_engine_init(&t.nand), 0);
		EXPECT_EQ(t.nand.ecc.engine, &eng);
		EXPECT_EQ(host_engine::inits, 1u);
		EXPECT_EQ(refs(dev), before + 1) << "the engine's device is held while in use";
	}
	EXPECT_EQ(refs(dev), before) << "and released by the clean-up";
	{
		// A set-up that fails before recording its type still releases the device.
		KlogCapture log;
		host_engine::init_result = -ENOMEM;
		test_nand t("/on-host");
		EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), -ENOMEM);
		EXPECT_TRUE(log.contains("nand: No suitable ECC configuration"));
		EXPECT_EQ(refs(dev), before);
		t.nand.ecc.engine = nullptr;
	}
	{
		// An engine of another device behind the node: deferred as well.
		struct device other = {};
		struct nand_ecc_engine stranger = {.dev = &other, .node = {}, .ops = &host_engine::ops, .integration = 0,
						   .priv = nullptr};
		ASSERT_EQ(nand_ecc_unregister_on_host_hw_engine(&eng), 0);
		ASSERT_EQ(nand_ecc_register_on_host_hw_engine(&stranger), 0);
		test_nand t("/on-host");
		EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&t.nand), ERR_PTR(-EPROBE_DEFER));
		ASSERT_EQ(nand_ecc_unregister_on_host_hw_engine(&stranger), 0);
	}
}

TEST_F(nand_ecc_test, strength_against_the_chips_requirement)
{
	test_nand t(nullptr);	// 2048-byte pages
	struct {
		u32 strength, step, req_strength, req_step;
		bool enough;
	} cases[] = {
		{1, 256, 4, 512, false},	// 8 < 16 bits per page
		{4, 512, 4, 512, true},
		{8, 1024, 4, 512, true},	// as many per page, stronger per step
		{2, 256, 4, 512, false},	// 16 per page but weaker per step
		{4, 256, 1, 512, true},
		{0, 0, 4, 512, true},		// not enough information
		{1, 256, 4, 0, true},
	};
	for (const auto &c : cases) {
		t.conf().strength = c.strength;
		t.conf().step_size = c.step;
		t.nand.ecc.requirements.strength = c.req_strength;
		t.nand.ecc.requirements.step_size = c.req_step;
		EXPECT_EQ(nand_ecc_is_strong_enough(&t.nand), c.enough) << c.strength << "/" << c.step;
	}
	// The per-page counts compare as signed: a requirement whose count reads negative is met.
	t.conf() = {NAND_ECC_ENGINE_TYPE_SOFT, NAND_ECC_PLACEMENT_UNKNOWN, NAND_ECC_ALGO_HAMMING, 4, 512, 0};
	t.nand.ecc.requirements.strength = 4;
	t.nand.ecc.requirements.step_size = 1;	// 2048 * 4 / 1 = 8192
	EXPECT_FALSE(nand_ecc_is_strong_enough(&t.nand));
	t.nand.mtd.writesize = 0x40000000;	// 0x40000000 * 4 wraps to 0 per step of 1
	t.conf().strength = 4;
	t.conf().step_size = 2;
	t.nand.ecc.requirements.strength = 3;	// 0xc0000000: negative as signed
	EXPECT_TRUE(nand_ecc_is_strong_enough(&t.nand));
	t.nand.mtd.writesize = 2048;
}

TEST_F(nand_ecc_test, a_weak_configuration_only_warns)
{
	KlogCapture log;
	test_nand t("/soft-default");
	t.nand.ecc.defaults.algo = NAND_ECC_ALGO_HAMMING;
	t.nand.ecc.requirements.strength = 4;
	t.nand.ecc.requirements.step_size = 512;
	EXPECT_EQ(nanddev_ecc_engine_init(&t.nand), 0);
	EXPECT_EQ(t.conf().strength, 1u);
	EXPECT_EQ(t.conf().step_size, 256u);
	EXPECT_TRUE(log.contains("nand: WARNING: nandtest: the ECC used on your system is too weak compared to the one "
				 "required by the NAND chip"))
		<< log.joined();
}

TEST_F(nand_ecc_test, tweaking_bounces_a_partial_write_and_restores_the_request)
{
	test_nand t(nullptr);
	struct nand_ecc_req_tweak_ctx ctx = {};
	ASSERT_EQ(nand_ecc_init_req_tweaking(&ctx, &t.nand), 0);
	EXPECT_EQ(ctx.page_buffer_size, 2048u);
	EXPECT_EQ(ctx.oob_buffer_size, 64u);
	EXPECT_EQ(ctx.spare_oobbuf, ctx.spare_databuf + 2048);

	std::vector<u8> data(100);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)i;
	u8 oob[4] = {0x11, 0x22, 0x33, 0x44};
	struct nand_page_io_req req = {.type = NAND_PAGE_WRITE, .pos = {0, 0, 0, 3, 7}, .dataoffs = 10, .datalen = 100,
				       .databuf = data.data(), .ooboffs = 2, .ooblen = 4, .oobbuf = oob,
				       .mode = MTD_OOB_MODE_PLACE};
	const struct nand_page_io_req orig = req;
	nand_ecc_tweak_req(&ctx, &req);
	EXPECT_TRUE(ctx.bounce_data);
	EXPECT_TRUE(ctx.bounce_oob);
	EXPECT_EQ(req.dataoffs, 0u);
	EXPECT_EQ(req.datalen, 2048u);
	EXPECT_EQ(req.databuf, ctx.spare_databuf);
	EXPECT_EQ(req.ooboffs, 0u);
	EXPECT_EQ(req.ooblen, 64u);
	EXPECT_EQ(req.oobbuf, ctx.spare_oobbuf);
	for (u32 i = 0; i < 2048; i++)
		ASSERT_EQ(req.databuf[i], i >= 10 && i < 110 ? (u8)(i - 10) : 0xff) << i;
	for (u32 i = 0; i < 64; i++)
		ASSERT_EQ(req.oobbuf[i], i >= 2 && i < 6 ? oob[i - 2] : 0xff) << i;
	nand_ecc_restore_req(&ctx, &req);
	EXPECT_EQ(memcmp(&req, &orig, sizeof(req)), 0);
	EXPECT_EQ(data[0], 0) << "a write copies nothing back";

	// A partial read: the page's bytes at the caller's offset come back; a whole page is not bounced.
	std::vector<u8> page(2048, 0);
	struct nand_page_io_req rd = {.type = NAND_PAGE_READ, .pos = {}, .dataoffs = 0, .datalen = 2048,
				      .databuf = page.data(), .ooboffs = 60, .ooblen = 4, .oobbuf = oob,
				      .mode = MTD_OOB_MODE_AUTO};
	nand_ecc_tweak_req(&ctx, &rd);
	EXPECT_FALSE(ctx.bounce_data);
	EXPECT_TRUE(ctx.bounce_oob);
	EXPECT_EQ(rd.databuf, page.data());
	for (u32 i = 0; i < 64; i++)
		rd.oobbuf[i] = (u8)(0xa0 + i);
	nand_ecc_restore_req(&ctx, &rd);
	EXPECT_EQ(rd.oobbuf, oob);
	EXPECT_EQ(oob[0], 0xa0 + 60);
	EXPECT_EQ(oob[3], 0xa0 + 63);
	nand_ecc_cleanup_req_tweaking(&ctx);
}

// The regions of a layout as (offset, length) pairs until -ERANGE.
std::vector<std::pair<u32, u32>> regions(struct mtd_info *mtd,
					 int (*fn)(struct mtd_info *, int, struct mtd_oob_region *), int *last)
{
	std::vector<std::pair<u32, u32>> out;
	struct mtd_oob_region r;
	for (int section = 0;; section++) {
		*last = fn(mtd, section, &r);
		if (*last)
			return out;
		out.push_back({r.offset, r.length});
	}
}

TEST_F(nand_ecc_test, the_standard_layouts)
{
	using R = std::vector<std::pair<u32, u32>>;
	struct {
		const struct mtd_ooblayout_ops *(*layout)(void);
		u32 oobsize, total;
		R ecc, free;
		int end;
	} cases[] = {
		{nand_get_small_page_ooblayout, 16, 6, {{0, 4}, {6, 2}}, {{8, 8}}, -ERANGE},
		{nand_get_small_page_ooblayout, 8, 3, {{0, 3}}, {{3, 2}, {6, 2}}, -ERANGE},
		// Hamming over 512-byte steps: 3 bytes, all in the first section; 5 need a second.
		{nand_get_small_page_ooblayout, 16, 3, {{0, 4}}, {{8, 8}}, -ERANGE},
		{nand_get_small_page_ooblayout, 16, 4, {{0, 4}}, {{8, 8}}, -ERANGE},
		{nand_get_small_page_ooblayout, 16, 5, {{0, 4}, {6, 1}}, {{8, 8}}, -ERANGE},
		{nand_get_large_page_ooblayout, 64, 24, {{40, 24}}, {{2, 38}}, -ERANGE},
		{nand_get_large_page_ooblayout, 64, 0, {}, {{2, 62}}, -ERANGE},
		{nand_get_large_page_hamming_ooblayout, 64, 24, {{40, 24}}, {{2, 38}, {64, 0}}, -ERANGE},
		{nand_get_large_page_hamming_ooblayout, 128, 24, {{80, 24}}, {{2, 78}, {104, 24}}, -ERANGE},
		// The codes would pass the end: no ECC region, no second free one.
		{nand_get_large_page_hamming_ooblayout, 64, 25, {}, {{2, 38}}, -ERANGE},
		{nand_get_large_page_hamming_ooblayout, 32, 12, {}, {}, -EINVAL},
	};
	for (const auto &c : cases) {
		struct nand_device nand = {};
		nand.mtd.oobsize = c.oobsize;
		nand.ecc.ctx.total = c.total;
		const struct mtd_ooblayout_ops *ops = c.layout();
		int end;
		EXPECT_EQ(regions(&nand.mtd, ops->ecc, &end), c.ecc) << c.oobsize << "/" << c.total;
		EXPECT_EQ(end, c.end);
		EXPECT_EQ(regions(&nand.mtd, ops->free, &end), c.free) << c.oobsize << "/" << c.total;
		EXPECT_EQ(end, c.end);
	}
}

} // namespace
