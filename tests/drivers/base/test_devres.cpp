// Managed resources: release newest first, and groups that bracket what
// was acquired between their markers.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/pci.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>

extern unsigned int host_ioremap_fail_count;
extern long host_ioremap_live;

namespace {

std::string released;

void note_release(struct device *dev, void *res) { released += *(char *)res; }

// A resource named by one letter, recorded in `released` when it goes.
void acquire(struct device *dev, char name)
{
	char *res = (char *)devres_alloc(note_release, 1, GFP_KERNEL);

	ASSERT_NE(res, nullptr);
	*res = name;
	devres_add(dev, res);
}

class Devres : public ::testing::Test {
protected:
	struct device dev = {};
	KlogCapture log;

	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		device_initialize(&dev);
		released.clear();
	}
	void TearDown() override { devres_release_everything(&dev); }
};

TEST_F(Devres, resources_go_newest_first)
{
	acquire(&dev, 'A');
	acquire(&dev, 'B');
	acquire(&dev, 'C');
	EXPECT_EQ(devres_release_everything(&dev), 3);
	EXPECT_EQ(released, "CBA");
	EXPECT_EQ(devres_release_everything(&dev), 0);
}

// Open G1, A, open G2, B, close G2, C: each row releases one group and
// says what goes and what the device still holds.
TEST_F(Devres, groups_release_what_lies_inside_them)
{
	static int g1_id, g2_id;
	struct {
		const char *what;
		void *group;
		bool close_g1;
		int count;
		const char *gone, *left;
	} cases[] = {
		{"the outer, open group takes everything", &g1_id, false, 3, "CBA", ""},
		{"the outer group closed after C", &g1_id, true, 3, "CBA", ""},
		{"the inner, closed group takes only B", &g2_id, false, 1, "B", "CA"},
		{"a null id is the newest open group", nullptr, false, 3, "CBA", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		released.clear();
		EXPECT_EQ(devres_open_group(&dev, &g1_id, GFP_KERNEL), &g1_id);
		acquire(&dev, 'A');
		EXPECT_EQ(devres_open_group(&dev, &g2_id, GFP_KERNEL), &g2_id);
		acquire(&dev, 'B');
		devres_close_group(&dev, &g2_id);
		acquire(&dev, 'C');
		if (c.close_g1)
			devres_close_group(&dev, &g1_id);
		EXPECT_EQ(devres_release_group(&dev, c.group), c.count);
		EXPECT_EQ(released, c.gone);
		released.clear();
		devres_release_everything(&dev);
		EXPECT_EQ(released, c.left);
		// Groups wholly inside a released range are gone with it.
		log.clear();
		EXPECT_EQ(devres_release_group(&dev, &g2_id), 0);
		EXPECT_TRUE(log.contains("WARNING")) << "no such group any more";
	}
}

TEST_F(Devres, a_removed_group_leaves_its_resources_to_the_device)
{
	void *id = devres_open_group(&dev, nullptr, GFP_KERNEL);

	ASSERT_NE(id, nullptr);
	acquire(&dev, 'A');
	devres_close_group(&dev, id);
	acquire(&dev, 'B');
	devres_remove_group(&dev, id);
	EXPECT_EQ(released, "");
	EXPECT_EQ(devres_release_everything(&dev), 2);
	EXPECT_EQ(released, "BA");

	log.clear();
	devres_close_group(&dev, nullptr);
	EXPECT_TRUE(log.contains("WARNING")) << "no open group";
	log.clear();
	devres_remove_group(&dev, id);
	EXPECT_TRUE(log.contains("WARNING")) << "the group is gone";
}

TEST_F(Devres, records_refuse_overflow_and_misuse)
{
	EXPECT_EQ(__devres_alloc_node(note_release, (size_t)-1 - 8, GFP_KERNEL, -1, "huge"), nullptr);

	// A record added twice stays on the list once.
	char *res = (char *)devres_alloc(note_release, 1, GFP_KERNEL);
	ASSERT_NE(res, nullptr);
	*res = 'A';
	devres_add(&dev, res);
	log.clear();
	devres_add(&dev, res);
	EXPECT_TRUE(log.contains("WARNING"));
	devres_free(res);
	EXPECT_TRUE(log.contains("WARNING")) << "a listed record is not freed";
	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(released, "A");

	struct device never = {};
	log.clear();
	EXPECT_EQ(devres_release_everything(&never), -ENODEV);
	EXPECT_TRUE(log.contains("WARNING"));
}

TEST_F(Devres, get_keeps_the_first_of_a_kind)
{
	char *first = (char *)devres_alloc(note_release, 1, GFP_KERNEL);
	char *second = (char *)devres_alloc(note_release, 1, GFP_KERNEL);
	ASSERT_TRUE(first && second);
	*first = 'F';
	EXPECT_EQ(devres_get(&dev, first, nullptr, nullptr), first);
	EXPECT_EQ(devres_get(&dev, second, nullptr, nullptr), first) << "the newcomer is freed";
	EXPECT_EQ(devres_find(&dev, note_release, nullptr, nullptr), first);
	int seen = 0;
	devres_for_each_res(&dev, note_release, nullptr, nullptr,
			    [](struct device *, void *, void *data) { ++*(int *)data; }, &seen);
	EXPECT_EQ(seen, 1);
	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(released, "F");
}

TEST_F(Devres, managed_memory)
{
	// Size 0 is the zero-size pointer and nothing to release.
	void *none = devm_kmalloc(&dev, 0, GFP_KERNEL);
	EXPECT_EQ(none, ZERO_SIZE_PTR);
	log.clear();
	devm_kfree(&dev, none);
	devm_kfree(&dev, nullptr);
	devm_kfree(&dev, "a constant");
	EXPECT_FALSE(log.contains("WARNING"));
	EXPECT_EQ(devres_release_everything(&dev), 0);

	// Growing within the allocation's rounding stays in place.
	char *p = (char *)devm_kmalloc(&dev, 1, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(devm_krealloc(&dev, p, 8, GFP_KERNEL), p);

	// Beyond it the contents move and the old record goes.
	acquire(&dev, 'B');
	memcpy(p, "kept", 5);
	char *q = (char *)devm_krealloc(&dev, p, 4096, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_STREQ(q, "kept");
	q[4095] = 'x';

	const char *dup = devm_kstrdup(&dev, "copy", GFP_KERNEL);
	EXPECT_STREQ(dup, "copy");
	static const char constant[] = "constant";
	EXPECT_EQ(devm_kstrdup_const(&dev, constant, GFP_KERNEL), constant);
	EXPECT_STREQ(devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "eth", 3), "eth-3");

	log.clear();
	void *unmanaged = kmalloc(64, GFP_KERNEL);
	ASSERT_NE(unmanaged, nullptr);
	EXPECT_EQ(devm_krealloc(&dev, unmanaged, 4096, GFP_KERNEL), nullptr);
	EXPECT_TRUE(log.contains("Memory chunk not managed")) << "not this device's memory";
	log.clear();
	devm_kfree(&dev, unmanaged);
	EXPECT_TRUE(log.contains("WARNING"));
	kfree(unmanaged);

	EXPECT_EQ(devm_krealloc(&dev, q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	// B, the copy and the formatted text are left.
	EXPECT_EQ(devres_release_everything(&dev), 3);
	EXPECT_EQ(released, "B");
}

void note_action(void *data) { released += *(const char *)data; }

TEST_F(Devres, actions_run_once_or_not_at_all)
{
	static const char a = 'a', b = 'b', c = 'c';

	ASSERT_EQ(devm_add_action(&dev, note_action, (void *)&a), 0);
	ASSERT_EQ(devm_add_action(&dev, note_action, (void *)&b), 0);
	ASSERT_EQ(devm_add_action(&dev, note_action, (void *)&c), 0);
	devm_remove_action(&dev, note_action, (void *)&b);
	devm_release_action(&dev, note_action, (void *)&a);
	EXPECT_EQ(released, "a");
	log.clear();
	devm_release_action(&dev, note_action, (void *)&b);
	EXPECT_TRUE(log.contains("WARNING"));
	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(released, "ac");
}

TEST_F(Devres, pages_and_per_cpu_memory)
{
	unsigned long page = devm_get_free_pages(&dev, GFP_KERNEL, 1);
	ASSERT_NE(page, 0ul);
	void *pcpu = __devm_alloc_percpu(&dev, 16, 8);
	ASSERT_NE(pcpu, nullptr);
	devm_free_pages(&dev, page);
	EXPECT_EQ(devres_release_everything(&dev), 1) << "the per-CPU memory is left";
	log.clear();
	devm_free_percpu(&dev, pcpu);
	EXPECT_TRUE(log.contains("WARNING")) << "released already";
}

// Register windows: what each bad resource gives, and that a good one is
// requested, mapped and given back with the device.
TEST_F(Devres, resource_mappings)
{
	struct resource io = {0x100, 0x1ff, "regs", IORESOURCE_IO};
	struct resource mem = {0xe0100000, 0xe0100fff, "regs", IORESOURCE_MEM};
	struct resource unnamed = {0xe0102000, 0xe0102fff, nullptr, IORESOURCE_MEM};
	long live = host_ioremap_live;

	ASSERT_EQ(dev_set_name(&dev, "ctl"), 0);
	struct {
		const char *what;
		const struct resource *res;
		unsigned int fail_maps;
		int err;
		const char *message;
	} bad[] = {
		{"an I/O-port resource", &io, 0, -EINVAL, "invalid resource"},
		{"no resource", nullptr, 0, -EINVAL, "invalid resource"},
		{"a mapping that fails", &mem, 1, -ENOMEM, "ioremap failed for resource"},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.what);
		log.clear();
		host_ioremap_fail_count = c.fail_maps;
		void *p = devm_ioremap_resource(&dev, c.res);
		ASSERT_TRUE(IS_ERR(p));
		EXPECT_EQ(PTR_ERR(p), c.err);
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
		devres_release_everything(&dev);
	}
	host_ioremap_fail_count = 0;

	void *regs = devm_ioremap_resource(&dev, &mem);
	ASSERT_FALSE(IS_ERR(regs));
	EXPECT_EQ(host_ioremap_live, live + 1);
	log.clear();
	void *again = devm_ioremap_resource(&dev, &mem);
	EXPECT_EQ(PTR_ERR(again), -EBUSY);
	EXPECT_TRUE(log.contains("can't request region for resource"));
	void *other = devm_ioremap_resource(&dev, &unnamed);
	ASSERT_FALSE(IS_ERR(other));
	devm_iounmap(&dev, other);
	EXPECT_EQ(host_ioremap_live, live + 1);
	devres_release_everything(&dev);
	EXPECT_EQ(host_ioremap_live, live);
	// The region went with the device.
	regs = devm_ioremap_resource(&dev, &mem);
	EXPECT_FALSE(IS_ERR(regs));
	devres_release_everything(&dev);
	kfree_const(dev.kobj.name);
	dev.kobj.name = nullptr;
}

// A PCI function with a memory BAR 0, an empty BAR 1 and a memory BAR 2.
TEST_F(Devres, pci_bar_table)
{
	static struct pci_dev pdev;
	long live = host_ioremap_live;

	device_initialize(&pdev.dev);
	pdev.resource[0] = {0xc0000000, 0xc0000fff, "bar0", IORESOURCE_MEM};
	pdev.resource[2] = {0xc0010000, 0xc001ffff, "bar2", IORESOURCE_MEM};

	void **table = pcim_iomap_table(&pdev);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(pcim_iomap_table(&pdev), table) << "one table per function";
	void *bar0 = pcim_iomap(&pdev, 0, 0);
	ASSERT_NE(bar0, nullptr);
	EXPECT_EQ(table[0], bar0);
	EXPECT_EQ(pcim_iomap(&pdev, 0, 0), nullptr) << "mapped already";
	pcim_iounmap(&pdev, bar0);
	EXPECT_EQ(table[0], nullptr);

	// An empty BAR in the mask undoes the ones before it.
	EXPECT_EQ(pcim_iomap_regions(&pdev, 0x3, "drv"), -EINVAL);
	EXPECT_EQ(table[0], nullptr);
	EXPECT_EQ(host_ioremap_live, live);
	ASSERT_EQ(pcim_iomap_regions(&pdev, 0x5, "drv"), 0);
	EXPECT_NE(table[0], nullptr);
	EXPECT_NE(table[2], nullptr);
	EXPECT_EQ(pci_request_region(&pdev, 2, "other"), -EBUSY);
	pcim_iounmap_regions(&pdev, 0x4);
	EXPECT_EQ(pci_request_region(&pdev, 2, "other"), 0);
	pci_release_region(&pdev, 2);
	devres_release_everything(&pdev.dev);
	EXPECT_EQ(host_ioremap_live, live) << "the table unmaps what is left";
	pci_release_region(&pdev, 0);
}

} // namespace

TEST_F(Devres, a_managed_string_array_goes_with_the_device)
{
	unsigned long live = ktest_slab_live_objects();
	char **names = devm_kasprintf_strarray(&dev, "pin", 3);
	ASSERT_FALSE(IS_ERR_OR_NULL(names));
	EXPECT_STREQ(names[0], "pin-0");
	EXPECT_STREQ(names[2], "pin-2");
	EXPECT_EQ(names[3], nullptr);
	EXPECT_EQ(devres_release_everything(&dev), 1) << "one record holds the array and its strings";
	EXPECT_EQ(ktest_slab_live_objects(), live) << "all of it freed";

	// Out of memory for the record or for the array: -ENOMEM and nothing kept.
	for (int nth : {1, 2, 4}) {
		{
			auto f = ScopedAllocFailure::nth(nth);
			EXPECT_EQ(devm_kasprintf_strarray(&dev, "pin", 3), ERR_PTR(-ENOMEM)) << nth;
		}
		EXPECT_EQ(devres_release_everything(&dev), 0) << nth;
		EXPECT_EQ(ktest_slab_live_objects(), live) << nth;
	}
}
