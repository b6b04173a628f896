// Nvmem layouts: cells from the device tree (old form and fixed layouts),
// "mac-base" cells with their index, malformed cell nodes, and the
// "nvmem-layout" bus with a driver that adds the cells of its layout.
#include <gtest/gtest.h>

#include "drivers/of/of_test.h"
#include "ram_provider.h"
#include "support/kwarn.h"

#include <zelvo/of.h>
#include <zelvo/of_net.h>

using namespace nvmemtest;

namespace {

// Checks where a provider's cells come from when it has a device-tree node: old-form cell nodes,
// fixed layouts, or a layout driver that binds to a layout device. provider() prepares a provider
// for a node, the test registers it, and cell_bytes() then reads a cell as the consumer node
// refers to it, giving bytes or an error as text. The tree is loaded in SetUp and outlasts the
// providers, whose of_node points into it. The layout driver's probe registers the layout, which
// calls back to add the cells.
class nvmem_layouts : public NvmemTest {
protected:
	oftest::Blob blob = oftest::load(DTB_NVMEM_CELLS);
	struct device user = {};

	void SetUp() override
	{
		NvmemTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
		device_initialize(&user);
		user.release = [](struct device *) {};
		ASSERT_EQ(dev_set_name(&user, "nv-layout-user"), 0);
		user.of_node = oftest::node_at("/consumer");
	}
	void TearDown() override
	{
		put_device(&user);
		oftest::reset_tree();
	}
	// A provider of a tree node with the given bytes at offset.
	static std::unique_ptr<ram_provider> provider(const char *node, u32 offset = 0, std::string data = "")
	{
		// Left unregistered, so that a test can change the config or clear the log first.
		auto p = std::make_unique<ram_provider>("nv-dt", 0x60);
		std::copy(data.begin(), data.end(), p->mem.begin() + offset);
		p->config.of_node = oftest::node_at(node);
		return p;
	}
	// The named cell of the consumer as read: its bytes, or "error <n>".
	std::string cell_bytes(const char *name)
	{
		struct nvmem_cell *cell = nvmem_cell_get(&user, name);
		if (IS_ERR(cell))
			return "error " + std::to_string(PTR_ERR(cell));
		size_t len = 0;
		void *buf = nvmem_cell_read(cell, &len);
		// The bytes were read into a buffer of their own, so the cell can be put before they are
		// formatted; the buffer is freed separately.
		nvmem_cell_put(cell);
		if (IS_ERR(buf))
			return "error " + std::to_string(PTR_ERR(buf));
		std::string s = bytes(buf, len);
		kfree(buf);
		return s;
	}
};

TEST_F(nvmem_layouts, mac_base_raw_with_index)
{
	ktest_expect_warning("drivers/nvmem/layouts.cpp:");
	// The index is added to the address as one 48-bit number, so 1 carries out of the last byte in
	// 44 ff, through five bytes in 00 ff ff ff ff ff, and all ones wrap to zero.
	struct {
		std::string stored;
		const char *mac, *plus_1;
	} cases[] = {
		{std::string("\x00\x11\x22\x33\x44\x55", 6), "00 11 22 33 44 55", "00 11 22 33 44 56"},
		{std::string("\x00\x11\x22\x33\x44\xff", 6), "00 11 22 33 44 ff", "00 11 22 33 45 00"},
		{std::string("\x00\xff\xff\xff\xff\xff", 6), "00 ff ff ff ff ff", "01 00 00 00 00 00"},
		{std::string("\xff\xff\xff\xff\xff\xff", 6), "ff ff ff ff ff ff", "00 00 00 00 00 00"},
	};
	for (auto &c : cases) {
		auto p = provider("/eeprom-a", 0, c.stored);
		ASSERT_FALSE(IS_ERR(p->reg()));
		EXPECT_EQ(cell_bytes("mac"), c.mac);
		EXPECT_EQ(cell_bytes("mac-plus-1"), c.plus_1);
	}
	u8 mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
	EXPECT_EQ(mac_base_from_raw(nullptr, nullptr, -1, 0, mac, 6), 0);
	EXPECT_EQ(bytes(mac, 6), "00 11 22 33 44 54") << "a negative index counts down";
	unsigned int warnings = ktest_warning_count();
	// Each length is one short of what its form needs: 6 raw bytes, 12 hex digits, or 17
	// characters with colons. The refusal must come before any parsing, as mac holds just 6 bytes.
	EXPECT_EQ(mac_base_from_raw(nullptr, nullptr, 0, 0, mac, 5), -EINVAL);
	EXPECT_EQ(mac_base_from_hex(nullptr, nullptr, 0, 0, mac, 11), -EINVAL);
	EXPECT_EQ(mac_base_from_text(nullptr, nullptr, 0, 0, mac, 16), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 3);
}

TEST_F(nvmem_layouts, mac_base_text_and_hex)
{
	// Both forms take either letter case. Text needs colons, so dashes fail. The hex form has no
	// separators: "0011223344:5" has the right 12 characters, but ':', which directly follows '9'
	// in ASCII, is no digit.
	struct {
		u32 offset;
		std::string stored;
		const char *cell;
		const char *result;
	} cases[] = {
		{0x10, "00:11:22:33:44:55", "mac-text", "00 11 22 33 44 55"},
		{0x10, "0A:bB:cc:DD:ee:FF", "mac-text", "0a bb cc dd ee ff"},
		{0x10, "00-11-22-33-44-55", "mac-text", "error -22"},
		{0x10, "00:11:22:33:44:5g", "mac-text", "error -22"},
		{0x30, "001122334455", "mac-hex", "00 11 22 33 44 55"},
		{0x30, "A0b1C2d3E4f5", "mac-hex", "a0 b1 c2 d3 e4 f5"},
		{0x30, "g01122334455", "mac-hex", "error -22"},
		{0x30, "00112233445g", "mac-hex", "error -22"},
		{0x30, "0011223344:5", "mac-hex", "error -22"},
	};
	for (auto &c : cases) {
		auto p = provider("/eeprom-a", c.offset, c.stored);
		ASSERT_FALSE(IS_ERR(p->reg()));
		EXPECT_EQ(cell_bytes(c.cell), c.result) << c.stored;
	}
	// A "mac-base" cell of another size is added as described.
	auto p = provider("/eeprom-a", 0x58, "\x01\x02\x03\x04\x05");
	ASSERT_FALSE(IS_ERR(p->reg()));
	EXPECT_EQ(cell_bytes("odd"), "01 02 03 04 05");
}

TEST_F(nvmem_layouts, malformed_cell_nodes)
{
	struct {
		const char *node;
		const char *message;
	} cases[] = {
		{"/eeprom-badbits", "nvmem: invalid bits on /eeprom-badbits/nvmem-layout/c@0"},
		{"/eeprom-zerobits", "nvmem: invalid bits on /eeprom-zerobits/nvmem-layout/c@0"},
		{"/eeprom-badreg", "nvmem: invalid reg on /eeprom-badreg/nvmem-layout/c@10"},
	};
	for (auto &c : cases) {
		auto p = provider(c.node);
		log.clear();
		EXPECT_EQ(PTR_ERR(p->reg()), -EINVAL) << c.node;
		EXPECT_TRUE(logged(c.message)) << log.joined();
		EXPECT_EQ(ksysfs_node("bus/nvmem/devices/nv-dt"), nullptr);
	}
}

TEST_F(nvmem_layouts, cell_records_from_the_tree)
{
	auto p = provider("/eeprom-a");
	ASSERT_FALSE(IS_ERR(p->reg()));
	std::vector<std::string> names;
	struct nvmem_cell_record *r;
	// Written as name@offset:bytes/raw_len in decimal. The two lengths differ for encoded
	// addresses: mac-text stores 17 characters and yields 6 bytes.
	list_for_each_entry(r, &p->nvmem->cells, link)
		names.push_back(std::string(r->name) + "@" + std::to_string(r->offset) + ":" +
				std::to_string(r->bytes) + "/" + std::to_string(r->raw_len));
	// No "reg": skipped. Named without the unit address.
	EXPECT_EQ(names, (std::vector<std::string>{"mac-address@0:6/6", "mac-text@16:6/17", "mac-hex@48:6/12",
						   "serial-number@64:8/8", "calib@72:1/1", "mac-two@80:6/6",
						   "odd-mac@88:5/5"}));
	EXPECT_EQ(p->nvmem->layout, nullptr) << "a fixed layout has no device";
}

TEST_F(nvmem_layouts, old_form_cells_only_when_asked)
{
	auto p = provider("/eeprom-legacy", 4, "\xca\xfe");
	ASSERT_FALSE(IS_ERR(p->reg()));
	// -2 is -ENOENT: the provider is registered, so there is nothing to wait for, but its cell
	// nodes were not taken up. The same object is registered again below with the flag set.
	EXPECT_EQ(cell_bytes("legacy"), "error -2");
	p->unreg();
	p->config.add_legacy_of_cells = true;
	ASSERT_FALSE(IS_ERR(p->reg()));
	EXPECT_EQ(cell_bytes("legacy"), "ca fe");
}

TEST_F(nvmem_layouts, container_without_compatible)
{
	auto p = provider("/eeprom-nocompat");
	ASSERT_FALSE(IS_ERR(p->reg()));
	// Without a compatible the container is still found, but neither cells nor a layout device
	// come from it, and registration succeeds.
	EXPECT_TRUE(list_empty(&p->nvmem->cells));
	EXPECT_EQ(p->nvmem->layout, nullptr);
	EXPECT_EQ(of_nvmem_layout_get_container(p->nvmem), oftest::node_at("/eeprom-nocompat/nvmem-layout"));
}

TEST_F(nvmem_layouts, mac_address_from_a_real_cell)
{
	u8 mac[6] = {};
	EXPECT_EQ(of_get_mac_address(oftest::node_at("/ethernet"), mac), -EPROBE_DEFER) << "before the provider";
	auto p = provider("/eeprom-a", 0, std::string("\x02\x11\x22\x33\x44\x55", 6));
	ASSERT_FALSE(IS_ERR(p->reg()));
	EXPECT_EQ(of_get_mac_address(oftest::node_at("/ethernet"), mac), 0);
	EXPECT_EQ(bytes(mac, 6), "02 11 22 33 44 55");
}

// A layout driver for "zelvo,test-layout": one cell of its own at bind.
int layout_probes;
const struct of_device_id test_layout_ids[] = {{.compatible = "zelvo,test-layout"}, {}};

int test_layout_add_cells(struct nvmem_layout_device *layout)
{
	struct device_node *cell_np = of_get_child_by_name(layout->dev.of_node, "info");
	// The node is stored with the spec, which lets the consumer's reference to it find this cell.
	struct nvmem_cell_spec info = {"info", 0, 0, 4, 0, 0, cell_np, nullptr, nullptr};
	return nvmem_add_one_cell(layout->nvmem, &info);
}

struct nvmem_layout_drv test_layout_driver = {
	.driver = {.name = "test-layout", .of_match_table = test_layout_ids},
	.probe =
		[](struct nvmem_layout_device *layout) {
			layout_probes++;
			// Must be set before nvmem_layout_register, which refuses a layout without it.
			layout->add_cells = test_layout_add_cells;
			return nvmem_layout_register(layout);
		},
	.remove = [](struct nvmem_layout_device *layout) { nvmem_layout_unregister(layout); },
};

TEST_F(nvmem_layouts, layout_driver_adds_its_cells)
{
	auto p = provider("/eeprom-layout", 0, "\x01\x02\x03\x04");
	ASSERT_FALSE(IS_ERR(p->reg()));
	ASSERT_NE(p->nvmem->layout, nullptr);
	struct device_node *container = oftest::node_at("/eeprom-layout/nvmem-layout");
	EXPECT_TRUE(of_node_check_flag(container, of_flag_populated));
	EXPECT_EQ(p->nvmem->layout->dev.parent, &p->nvmem->dev);
	// -517 is -EPROBE_DEFER: the layout device waits for its driver, so the cell may still come.
	EXPECT_EQ(cell_bytes("layout"), "error -517");
	EXPECT_FALSE(p->nvmem->cells_in_sysfs);

	layout_probes = 0;
	// Registering the driver binds it to the layout device that already exists, so the probe runs
	// and the cells are there on return.
	ASSERT_EQ(nvmem_layout_driver_register(&test_layout_driver), 0);
	EXPECT_EQ(layout_probes, 1);
	EXPECT_EQ(cell_bytes("layout"), "01 02 03 04");
	EXPECT_TRUE(p->nvmem->cells_in_sysfs);
	EXPECT_NE(ksysfs_node(dpath(p->nvmem, "cells/info@0").c_str()), nullptr);

	// The provider goes first, so its layout device is removed while the driver is still
	// registered.
	p->unreg();
	EXPECT_FALSE(of_node_check_flag(container, of_flag_populated)) << "cleared with the layout device";
	nvmem_layout_driver_unregister(&test_layout_driver);

	// A layout whose add_cells is missing or fails.
	struct nvmem_layout_device none = {};
	EXPECT_EQ(nvmem_layout_register(&none), -EINVAL);
}

TEST_F(nvmem_layouts, layout_driver_without_remove_is_refused)
{
	static struct nvmem_layout_drv half = {
		.driver = {.name = "half-layout", .of_match_table = test_layout_ids},
		.probe = [](struct nvmem_layout_device *) { return layout_probes++, 0; },
		.remove = nullptr,
	};
	layout_probes = 0;
	// Registering the driver itself succeeds; the refusal comes at binding. The layout device
	// matches the same id table, yet the probe is not run, the device stays without a driver and
	// the provider still registers.
	ASSERT_EQ(nvmem_layout_driver_register(&half), 0);
	auto p = provider("/eeprom-layout");
	ASSERT_FALSE(IS_ERR(p->reg()));
	EXPECT_EQ(layout_probes, 0);
	EXPECT_EQ(p->nvmem->layout->dev.driver, nullptr);
	p->unreg();
	nvmem_layout_driver_unregister(&half);
}

} // namespace
