// Interrupt specifiers: a device's n-th specifier resolved through
// interrupt parents and nexus maps.
#include "of_test.h"
#include "support/kwarn.h"

#include <zelvo/of_irq.h>
#include <zelvo/platform_device.h>
#include <zelvo/ioport.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/rcupdate.h>

using namespace oftest;

namespace {

class OfIrq : public ::testing::Test {
protected:
	Blob blob = load(DTB_IRQ);
	void SetUp() override
	{
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	void TearDown() override { reset_tree(); }
	static struct device_node *path(const char *p)
	{
		struct device_node *np = of_find_node_by_path(p);
		EXPECT_NE(np, nullptr) << p;
		return np;
	}
	// (controller path, cells) of a device's index-th interrupt, or the error.
	static std::pair<int, std::pair<std::string, std::vector<u32>>> irq(const char *p, int index)
	{
		struct of_phandle_args out = {};
		int rc = of_irq_parse_one(path(p), index, &out);
		if (rc)
			return {rc, {}};
		return {0, {full_path(out.np), std::vector<u32>(out.args, out.args + out.args_count)}};
	}
	using R = std::pair<int, std::pair<std::string, std::vector<u32>>>;
	static R ok(const char *ctrl, std::vector<u32> cells) { return {0, {ctrl, cells}}; }
	static R err(int e) { return {e, {}}; }
};

TEST_F(OfIrq, specifiers)
{
	struct {
		const char *dev;
		int index;
		R want;
	} cases[] = {
		{"/uart@4500", 0, ok("/pic@40000", {5, 2})},
		{"/uart@4500", 1, err(-EOVERFLOW)},
		{"/gpio-key@7000", 0, ok("/cascade@6000", {3})},
		{"/gpio-key@7000", 1, ok("/cascade@6000", {4})},
		{"/multi@8000", 0, ok("/cascade@6000", {7})},
		{"/multi@8000", 1, ok("/pic@40000", {11, 1})},
		{"/cascade@6000", 0, ok("/pic@40000", {9, 8})},
		// A PCI slot's INTA through the nexus map.
		{"/pci@e0008000/slot@1,0", 0, ok("/pic@40000", {1, 1})},
		// The matching entry's parent is disabled: skipped, nothing else matches.
		{"/pci@e0008000/slot-intc@1,1", 0, err(-EINVAL)},
		{"/pci@e0008000/slot@2,0", 0, err(-EINVAL)},
		// A controller whose map names itself ends the walk there.
		{"/self-user@a000", 0, ok("/self-map@9000", {6})},
		{"/orphan", 0, err(-EINVAL)},
		// interrupts-extended too short for the controller's cells; no "interrupts".
		{"/bad-count@1", 0, err(-EINVAL)},
	};
	for (auto &c : cases)
		EXPECT_EQ(irq(c.dev, c.index), c.want) << c.dev << " " << c.index;

	EXPECT_EQ(of_irq_find_parent(path("/uart@4500")), path("/pic@40000"));
	EXPECT_EQ(of_irq_find_parent(path("/gpio-key@7000")), path("/cascade@6000"));
	EXPECT_EQ(of_irq_find_parent(path("/pci@e0008000/slot@1,0")), path("/pci@e0008000"));
	EXPECT_EQ(of_irq_find_parent(nullptr), nullptr);
}

TEST_F(OfIrq, raw_walk_checks)
{
	ktest_expect_warning("drivers/of/irq.cpp:");
	// A count that differs from the controller's "#interrupt-cells".
	struct of_phandle_args a = {};
	a.np = path("/pic@40000");
	a.args_count = 1;
	EXPECT_EQ(of_irq_parse_raw(nullptr, &a), -EINVAL);

	// A map cannot be matched without the unit address.
	a = {};
	a.np = path("/pci@e0008000");
	a.args_count = 1;
	a.args[0] = 1;
	EXPECT_EQ(of_irq_parse_raw(nullptr, &a), -EINVAL);

	// More than 16 cells of address and specifier: refused with a warning.
	Blob wide = edit(blob, [](void *fdt) {
		int n = fdt_add_subnode(fdt, 0, "wide-intc");
		fdt_setprop(fdt, n, "interrupt-controller", nullptr, 0);
		fdt_setprop_u32(fdt, n, "#interrupt-cells", 15);
		fdt_setprop_u32(fdt, n, "#address-cells", 2);
	});
	unflatten_live(wide);
	a = {};
	a.np = path("/wide-intc");
	a.args_count = 15;
	EXPECT_EQ(of_irq_parse_raw(nullptr, &a), -EFAULT);
	EXPECT_TRUE(log_has("------------[ cut here ]------------"));
}

// A nexus may declare more unit-address cells than the three that "reg"
// gives: the match buffer is zero beyond them (no stack memory is read),
// and "reg" cells past the third are not used.
TEST_F(OfIrq, unit_address_wider_than_reg)
{
	auto be = [](std::vector<u32> v) {
		for (u32 &c : v)
			c = __builtin_bswap32(c);
		return v;
	};
	Blob wide = edit(blob, [&](void *fdt) {
		u32 pic = fdt_get_phandle(fdt, fdt_path_offset(fdt, "/pic@40000"));
		int nexus = fdt_add_subnode(fdt, 0, "nexus");
		fdt_setprop_u32(fdt, nexus, "#address-cells", 8);
		fdt_setprop_u32(fdt, nexus, "#interrupt-cells", 1);
		// Rows: 8 unit-address cells, 1 specifier cell, parent, 2 parent cells.
		std::vector<u32> map = be({
			0x1234, 0x5678, 0, 0, 0, 0, 0, 0xdead, 1, pic, 8, 2, // only stack garbage could match
			0x1234, 0x5678, 0, 0, 0, 0, 0, 0, 1, pic, 7, 2,
			1, 2, 3, 4, 5, 0, 0, 0, 1, pic, 9, 2, // cells 4 and 5 are past "reg"'s three
			1, 2, 3, 0, 0, 0, 0, 0, 1, pic, 10, 2,
		});
		fdt_setprop(fdt, nexus, "interrupt-map", map.data(), (int)(map.size() * 4));
		std::vector<u32> short_reg = be({0x1234, 0x5678});
		int a = fdt_add_subnode(fdt, nexus, "short-reg");
		fdt_setprop(fdt, a, "reg", short_reg.data(), (int)(short_reg.size() * 4));
		fdt_setprop_u32(fdt, a, "interrupts", 1);
		std::vector<u32> long_reg = be({1, 2, 3, 4, 5});
		int b = fdt_add_subnode(fdt, nexus, "long-reg");
		fdt_setprop(fdt, b, "reg", long_reg.data(), (int)(long_reg.size() * 4));
		fdt_setprop_u32(fdt, b, "interrupts", 1);
	});
	ASSERT_NE(unflatten_live(wide), nullptr);
	EXPECT_EQ(irq("/nexus/short-reg", 0), ok("/pic@40000", {7, 2}));
	EXPECT_EQ(irq("/nexus/long-reg", 0), ok("/pic@40000", {10, 2}));
}

// An index so large that index x cells wraps 32 bits reads no other entry.
TEST_F(OfIrq, huge_index_does_not_wrap)
{
	Blob sixteen = edit(blob, [](void *fdt) {
		int intc = fdt_add_subnode(fdt, 0, "intc16");
		fdt_setprop(fdt, intc, "interrupt-controller", nullptr, 0);
		fdt_setprop_u32(fdt, intc, "#address-cells", 0);
		fdt_setprop_u32(fdt, intc, "#interrupt-cells", 16);
		uint32_t ph;
		ASSERT_EQ(fdt_generate_phandle(fdt, &ph), 0);
		fdt_setprop_u32(fdt, intc, "phandle", ph);
		int dev = fdt_add_subnode(fdt, 0, "dev16");
		fdt_setprop_u32(fdt, dev, "interrupt-parent", ph);
		u32 cells[16] = {};
		cells[0] = __builtin_bswap32(42);
		fdt_setprop(fdt, dev, "interrupts", cells, sizeof(cells));
	});
	ASSERT_NE(unflatten_live(sixteen), nullptr);
	EXPECT_EQ(irq("/dev16", 0).second.second.at(0), 42u);
	EXPECT_EQ(irq("/dev16", 0x10000000), err(-EOVERFLOW)) << "0x10000000 x 16 cells is 2^32";
	EXPECT_EQ(irq("/uart@4500", 0x7fffffff), err(-EOVERFLOW));
	EXPECT_EQ(irq("/uart@4500", -1), err(-EOVERFLOW));
}

TEST_F(OfIrq, board_tree)
{
	Blob board = load(DTB_QEMU);
	unflatten_live(board);
	EXPECT_EQ(irq("/soc@e0000000/serial@4500", 0), ok("/soc@e0000000/pic@40000", {42, 2, 0, 0}));
	EXPECT_EQ(irq("/soc@e0000000/i2c@3000", 0), ok("/soc@e0000000/pic@40000", {43, 2, 0, 0}));
	EXPECT_EQ(irq("/soc@e0000000/msi@41600", 7), ok("/soc@e0000000/pic@40000", {0xe7, 0, 0, 0}));
	EXPECT_EQ(irq("/pci@e0008000", 0), ok("/soc@e0000000/pic@40000", {24, 2, 0, 0}));

	// Slots 0x11 and 0x12 of the host bridge, INTA and INTD.
	struct {
		u32 devfn_hi;
		u32 pin;
		u32 want;
	} slots[] = {{0x8800, 1, 1}, {0x8800, 4, 4}, {0x9000, 1, 2}, {0x9000, 4, 1}};
	for (auto &s : slots) {
		__be32 addr[3] = {__builtin_bswap32(s.devfn_hi), 0, 0};
		struct of_phandle_args a = {};
		a.np = path("/pci@e0008000");
		a.args_count = 1;
		a.args[0] = s.pin;
		ASSERT_EQ(of_irq_parse_raw(addr, &a), 0) << s.devfn_hi << " " << s.pin;
		EXPECT_EQ(a.np, path("/soc@e0000000/pic@40000"));
		EXPECT_EQ(a.args_count, 4);
		EXPECT_EQ(a.args[0], s.want);
		EXPECT_EQ(a.args[1], 1u);
	}
}

// Specifiers mapped to interrupt numbers through domains of test controllers.
class OfIrqMap : public OfIrq {
protected:
	std::vector<struct irq_domain *> domains;
	void SetUp() override
	{
		ktest_boot_irq();
		OfIrq::SetUp();
	}
	void TearDown() override
	{
		for (struct irq_domain *d : domains)
			EXPECT_EQ(ktest_irq_domain_remove(d), 0u);
		rcu_test_end_grace_period();
		OfIrq::TearDown();
	}
	struct irq_domain *add_domain(const char *ctrl, unsigned int size,
				      const struct irq_domain_ops *ops)
	{
		struct irq_domain *d = size ? irq_domain_create_linear(of_fwnode_handle(path(ctrl)), size, ops, nullptr)
					    : irq_domain_create_tree(of_fwnode_handle(path(ctrl)), ops, nullptr);
		EXPECT_NE(d, nullptr);
		domains.push_back(d);
		return d;
	}
	static u32 trigger(int virq) { return irqd_get_trigger_type(irq_get_irq_data((unsigned int)virq)); }
};

const struct irq_domain_ops onecell_ops = {nullptr, nullptr, nullptr, nullptr, irq_domain_xlate_onecell};

TEST_F(OfIrqMap, specifiers_map_through_the_controller_domains)
{
	struct device_node *uart = path("/uart@4500");

	// No domain for the controller yet: the driver has to come back later.
	EXPECT_EQ(of_irq_get(uart, 0), -EPROBE_DEFER);
	EXPECT_EQ(irq_of_parse_and_map(uart, 0), 0u);
	// A platform device of the node passes the deferral on, counting too.
	struct platform_device pdev = {};
	pdev.dev.of_node = uart;
	EXPECT_EQ(platform_get_irq_optional(&pdev, 0), -EPROBE_DEFER);
	EXPECT_EQ(platform_irq_count(&pdev), -EPROBE_DEFER);
	EXPECT_TRUE(log_has("irq: no irq domain found for pic@40000 !\n")) << log_text();

	struct irq_domain *pic = add_domain("/pic@40000", 64, &irq_domain_simple_ops);
	struct irq_domain *cascade = add_domain("/cascade@6000", 0, &onecell_ops);
	EXPECT_EQ(irq_find_matching_fwnode(of_fwnode_handle(path("/pic@40000")), IRQ_BUS_ANY), pic);
	EXPECT_EQ(irq_find_matching_fwnode(of_fwnode_handle(path("/pic@40000")), IRQ_BUS_WIRED), nullptr);
	std::string want_name = node_text(path("/pic@40000"));
	std::replace(want_name.begin(), want_name.end(), '/', ':');
	EXPECT_EQ(std::string(pic->name), want_name);

	// hwirq 5 with its trigger type (falling edge) becomes one virtual interrupt.
	int virq = of_irq_get(uart, 0);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(irq_of_parse_and_map(uart, 0), (unsigned int)virq);
	EXPECT_EQ(irq_find_mapping(pic, 5), (unsigned int)virq);
	EXPECT_EQ(irq_get_irq_data(virq)->hwirq, 5u);
	EXPECT_EQ(irq_get_irq_data(virq)->domain, pic);
	EXPECT_EQ(trigger(virq), (u32)IRQ_TYPE_EDGE_FALLING);
	EXPECT_EQ(pic->map_count, 1u);

	// The same hwirq with another type is refused; without a type it is shared.
	struct device_node *twin = path("/level-twin@4600");
	EXPECT_EQ(of_irq_get(twin, 0), 0);
	EXPECT_TRUE(log_has("irq: type mismatch, failed to map hwirq-5 for pic@40000!\n"));
	EXPECT_EQ(of_irq_get(twin, 1), virq);
	EXPECT_EQ(pic->map_count, 1u);

	// Through the PCI nexus map, and through a cascaded controller whose
	// domain keeps its reverse map in a radix tree.
	int inta = of_irq_get(path("/pci@e0008000/slot@1,0"), 0);
	ASSERT_GT(inta, 0);
	EXPECT_EQ(irq_get_irq_data(inta)->hwirq, 1u);
	EXPECT_EQ(trigger(inta), (u32)IRQ_TYPE_EDGE_RISING);
	struct device_node *key = path("/gpio-key@7000");
	int release = of_irq_get_byname(key, "release");
	ASSERT_GT(release, 0);
	EXPECT_EQ(irq_find_mapping(cascade, 4), (unsigned int)release);
	EXPECT_FALSE(radix_tree_empty(&cascade->radix_map));
	EXPECT_EQ(of_irq_get_byname(key, "hold"), -ENODATA);
	EXPECT_EQ(of_irq_get_byname(key, nullptr), -EINVAL);
	EXPECT_EQ(of_irq_get(path("/orphan"), 0), -EINVAL);

	// Interrupt resources: number, trigger bits, name.
	struct resource res[4] = {};
	EXPECT_EQ(of_irq_to_resource_table(key, res, 4), 2);
	EXPECT_EQ(res[0].start, irq_find_mapping(cascade, 3));
	EXPECT_EQ(res[0].end, res[0].start);
	EXPECT_EQ(res[0].flags, (unsigned long)IORESOURCE_IRQ);
	EXPECT_STREQ(res[0].name, "press");
	EXPECT_EQ(res[1].start, (resource_size_t)release);
	EXPECT_EQ(res[2].flags, 0u);
	ASSERT_EQ(of_irq_to_resource(uart, 0, &res[3]), virq);
	EXPECT_EQ(res[3].flags, (unsigned long)(IORESOURCE_IRQ | IRQ_TYPE_EDGE_FALLING));
	EXPECT_STREQ(res[3].name, "uart@4500");

	// Disposing of a mapping frees the number and its reverse entry.
	irq_dispose_mapping((unsigned int)release);
	EXPECT_EQ(irq_find_mapping(cascade, 4), 0u);
	EXPECT_FALSE(radix_tree_empty(&cascade->radix_map)); // hwirq 3 is still mapped
	EXPECT_EQ(irq_get_irq_data((unsigned int)release), nullptr);
	rcu_test_end_grace_period();
}

TEST_F(OfIrqMap, msi_parent_domain_by_bus_token)
{
	struct irq_domain *msi = add_domain("/msi@41600", 8, &irq_domain_simple_ops);
	struct device_node *user = path("/msi-user");
	EXPECT_EQ(of_msi_get_domain(nullptr, user, IRQ_BUS_PLATFORM_MSI), nullptr);
	irq_domain_update_bus_token(msi, IRQ_BUS_PLATFORM_MSI);
	EXPECT_EQ(of_msi_get_domain(nullptr, user, IRQ_BUS_PLATFORM_MSI), msi);
	EXPECT_EQ(of_msi_get_domain(nullptr, user, IRQ_BUS_WIRED), nullptr);
	EXPECT_EQ(of_msi_get_domain(nullptr, path("/uart@4500"), IRQ_BUS_PLATFORM_MSI), nullptr);
	std::string want_name = node_text(path("/msi@41600"));
	std::replace(want_name.begin(), want_name.end(), '/', ':');
	EXPECT_EQ(std::string(msi->name), want_name + "-4");
	of_msi_configure(nullptr, user);
}

// Controllers set up in parent-before-child order.
std::vector<std::string> intc_calls;

int intc_ok(struct device_node *np, struct device_node *parent)
{
	intc_calls.push_back(std::string(np->full_name) + "<" + (parent ? parent->full_name : "-"));
	EXPECT_TRUE(of_node_check_flag(np, of_flag_populated));
	return 0;
}

int intc_fail(struct device_node *np, struct device_node *parent)
{
	intc_calls.push_back(std::string(np->full_name) + " failed");
	return -EIO;
}

of_device_id intc_entry(const char *name, const char *compatible, of_irq_init_cb_t fn)
{
	of_device_id id = {};
	std::string(name).copy(id.name, sizeof(id.name) - 1);
	std::string(compatible).copy(id.compatible, sizeof(id.compatible) - 1);
	id.data = (const void *)fn;
	return id;
}

TEST_F(OfIrqMap, controller_start_up_order)
{
	ktest_expect_warning("drivers/of/irq.cpp:");
	of_device_id table[] = {
		intc_entry("cascade", "", intc_fail),
		intc_entry("", "zelvo,self-map", intc_ok),
		intc_entry("pic", "", intc_ok),
		intc_entry("off-pic", "", intc_ok),
		{},
	};
	intc_calls.clear();
	of_irq_init(table);
	EXPECT_EQ(intc_calls, (std::vector<std::string>{"pic@40000<-", "cascade@6000 failed", "self-map@9000<pic@40000"}));
	EXPECT_TRUE(log_has("OF: of_irq_init: Failed to init " + node_text(path("/cascade@6000")) + " ("));
	EXPECT_FALSE(of_node_check_flag(path("/cascade@6000"), of_flag_populated));

	// Without the root controller nothing can start; a missing function warns.
	of_device_id orphans[] = {
		intc_entry("cascade", "", intc_ok),
		intc_entry("", "zelvo,self-map", nullptr),
		{},
	};
	intc_calls.clear();
	log_capture();
	of_irq_init(orphans);
	EXPECT_TRUE(intc_calls.empty());
	EXPECT_TRUE(log_has("of_irq_init: no init function for zelvo,self-map"));
	EXPECT_TRUE(log_has("OF: of_irq_init: children remain, but no parents\n"));
}

} // namespace
