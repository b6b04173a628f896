// Interrupt specifiers: a device's n-th specifier resolved through
// interrupt parents and nexus maps.
#include "of_test.h"

#include <zelvo/of_irq.h>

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

} // namespace
