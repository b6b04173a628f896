// Nvmem providers: registration and names, keep-out ranges, the "nvmem",
// "type", "force_ro" and compatibility files, the write-protect line,
// device lookups and references, and the notifier chain.
#include <gtest/gtest.h>

#include "ram_provider.h"
#include "support/kwarn.h"

#include <zelvo/notifier.h>

using namespace nvmemtest;

namespace {

// Checks providers from registration to removal: naming, keep-out ranges, sysfs files, the
// write-protect line, references and notifications. A test sets the provider's config, registers
// it and compares results, the log, the list of operations that reached the callbacks and the
// sysfs nodes. The config has to be complete before reg(), because names, file modes and the
// checks of the ranges are settled there. Tests that add to global lists, such as the lookups and
// the notifier chain, take their entries out again before they end.
class nvmem_core : public NvmemTest {
protected:
	// A write of the binary file at a path, as a write(2) of it would call it.
	static ssize_t write_bin(const std::string &path, std::vector<u8> data, loff_t off = 0)
	{
		// The node's parent carries the kobject and the node itself the attribute. The write
		// callback is called directly, so the file's mode is not consulted and an error other than
		// -ENOENT comes from the callback.
		struct kernfs_node *kn = ksysfs_node(path.c_str());
		if (!kn)
			return -ENOENT;
		struct kobject *k = (struct kobject *)kn->parent->priv;
		auto *battr = (struct bin_attribute *)kn->priv;
		return battr->write(nullptr, k, battr, (char *)data.data(), off, data.size());
	}
};

TEST_F(nvmem_core, device_names)
{
	ram_provider a("nv-a", 16), b("nv-b", 16), c("nv-c", 16), d("nv-d", 16), e("nv-e", 16);
	// Three providers share a name and differ by id alone. Automatic ids are appended in
	// registration order, 0 and 1, a fixed id is appended as given, and NVMEM_ID_NONE leaves the
	// name bare.
	a.config.name = b.config.name = c.config.name = "eeprom";
	a.config.id = b.config.id = NVMEM_ID_AUTO;
	c.config.id = 3;
	d.config.name = nullptr;
	d.config.id = NVMEM_ID_AUTO;
	e.config.name = "plain";
	e.config.id = NVMEM_ID_NONE;
	for (auto *p : {&a, &b, &c, &d, &e})
		ASSERT_FALSE(IS_ERR(p->reg()));
	EXPECT_STREQ(nvmem_dev_name(a.nvmem), "eeprom0");
	EXPECT_STREQ(nvmem_dev_name(b.nvmem), "eeprom1");
	EXPECT_STREQ(nvmem_dev_name(c.nvmem), "eeprom3");
	EXPECT_EQ(nvmem_dev_name(d.nvmem), "nvmem" + std::to_string(d.nvmem->id));
	EXPECT_STREQ(nvmem_dev_name(e.nvmem), "plain");
	EXPECT_NE(ksysfs_node("bus/nvmem/devices/eeprom3"), nullptr);
	EXPECT_EQ(nvmem_dev_size(a.nvmem), 16u);
}

TEST_F(nvmem_core, configuration_errors)
{
	ram_provider p("nv-bad", 16);
	p.config.dev = nullptr;
	EXPECT_EQ(PTR_ERR(p.reg()), -EINVAL);
	// Restored so that the next refusal is due to the missing operations and not to the missing
	// parent.
	p.config.dev = &p.parent;
	p.config.read_op = p.config.write_op = nullptr;
	EXPECT_EQ(PTR_ERR(p.reg()), -EINVAL);
	ram_provider q("nv-compat", 16);
	q.config.compat = true;
	EXPECT_EQ(PTR_ERR(q.reg()), -EINVAL) << "compat without a parent for the file";
	EXPECT_EQ(ksysfs_node("bus/nvmem/devices/nv-compat"), nullptr);
}

TEST_F(nvmem_core, reads_and_writes_around_keepouts)
{
	// Each range gives its start, its end, which is not part of it, and the byte that reads return
	// inside it.
	static const struct nvmem_keepout_range keepouts[] = {{0x10, 0x20, 0xaa}, {0x30, 0x40, 0xbb}};
	ram_provider p("nv-keep", 0x50);
	p.config.keepouts = keepouts;
	p.config.keepout_count = 2;
	ASSERT_FALSE(IS_ERR(p.reg()));

	u8 buf[0x50];
	EXPECT_EQ(nvmem_device_read(p.nvmem, 0, sizeof(buf), buf), 0x50);
	for (int i = 0; i < 0x50; i++) {
		u8 want = i >= 0x10 && i < 0x20 ? 0xaa : i >= 0x30 && i < 0x40 ? 0xbb : (u8)i;
		ASSERT_EQ(buf[i], want) << i;
	}
	// The provider is asked just for the gaps, shown in decimal: 0x00, 0x20 and 0x40 with 16 bytes
	// each. The returned count still includes the filled bytes.
	EXPECT_EQ(p.ops, (std::vector<std::string>{"r 0 16", "r 32 16", "r 64 16"}));

	// Starting inside a range, ending inside the next.
	p.ops.clear();
	// The read covers 0x18 to 0x33: 8 filler bytes, 16 from the provider at 0x20, then 4 filler
	// bytes. So buf[8] is the first stored byte and buf[0x18] the start of the second filler.
	EXPECT_EQ(nvmem_device_read(p.nvmem, 0x18, 0x1c, buf), 0x1c);
	EXPECT_EQ(p.ops, (std::vector<std::string>{"r 32 16"}));
	EXPECT_EQ(buf[0], 0xaa);
	EXPECT_EQ(buf[8], 0x20);
	EXPECT_EQ(buf[0x18], 0xbb);

	// Ending where a range starts, starting after both: no empty accesses.
	p.ops.clear();
	EXPECT_EQ(nvmem_device_read(p.nvmem, 0, 0x10, buf), 0x10);
	EXPECT_EQ(nvmem_device_read(p.nvmem, 0x44, 4, buf), 4);
	EXPECT_EQ(p.ops, (std::vector<std::string>{"r 0 16", "r 68 4"}));
	EXPECT_EQ(buf[0], 0x44);

	// Writes skip the ranges: their stored bytes stay.
	p.ops.clear();
	memset(buf, 0x5a, sizeof(buf));
	EXPECT_EQ(nvmem_device_write(p.nvmem, 0, sizeof(buf), buf), 0x50);
	EXPECT_EQ(p.ops, (std::vector<std::string>{"w 0 16", "w 32 16", "w 64 16"}));
	EXPECT_EQ(p.mem[0x0f], 0x5a);
	EXPECT_EQ(p.mem[0x10], 0x10);
	EXPECT_EQ(p.mem[0x3f], 0x3f);
	EXPECT_EQ(p.mem[0x40], 0x5a);

	// An operation's error ends the access.
	p.read_error = -EIO;
	EXPECT_EQ(nvmem_device_read(p.nvmem, 0, 0x50, buf), -EIO);
	EXPECT_EQ(nvmem_device_read(nullptr, 0, 1, buf), -EINVAL);
}

TEST_F(nvmem_core, keepout_validation)
{
	// Each range must start at or after the previous end, must not end before it starts, must be
	// at least one word long, and must leave a gap of either nothing or at least one word. With
	// word size 4, {0x0, 0x4} and {0x6, 0xa} leave 2 bytes and fail. Start and end must also be
	// multiples of the stride, so 0x2 to 0x6 fails at stride 4.
	struct {
		std::vector<struct nvmem_keepout_range> ranges;
		int word_size, stride;
		int result;
		const char *message;
	} cases[] = {
		{{{0x20, 0x30, 0}, {0x10, 0x18, 0}}, 1, 1, -ERANGE, "Keepout regions aren't sorted or overlap."},
		{{{0x10, 0x20, 0}, {0x1c, 0x28, 0}}, 1, 1, -ERANGE, "Keepout regions aren't sorted or overlap."},
		{{{0x20, 0x10, 0}}, 1, 1, -EINVAL, "Invalid keepout region."},
		{{{0x10, 0x10, 0}}, 1, 1, -ERANGE, "Keepout regions violate word_size constraints."},
		{{{0x10, 0x12, 0}}, 4, 1, -ERANGE, "Keepout regions violate word_size constraints."},
		{{{0x0, 0x4, 0}, {0x6, 0xa, 0}}, 4, 1, -ERANGE, "Keepout regions violate word_size constraints."},
		{{{0x2, 0x6, 0}}, 1, 4, -EINVAL, "Keepout regions violate stride."},
		{{{0x4, 0x6, 0}}, 1, 4, -EINVAL, "Keepout regions violate stride."},
		// The last accepted values: a range and a gap of one word each, adjacent ranges.
		{{{0x4, 0x8, 0}, {0xc, 0x10, 0}, {0x10, 0x14, 0}}, 4, 4, 0, nullptr},
		{{{0x0, 0x4, 0}}, 4, 1, 0, nullptr},
	};
	for (auto &c : cases) {
		ram_provider p("nv-val", 0x40);
		p.config.keepouts = c.ranges.data();
		p.config.keepout_count = (u32)c.ranges.size();
		p.config.word_size = c.word_size;
		p.config.stride = c.stride;
		log.clear();
		struct nvmem_device *n = p.reg();
		EXPECT_EQ(IS_ERR(n) ? PTR_ERR(n) : 0, c.result) << c.message;
		if (c.message)
			EXPECT_TRUE(logged(c.message)) << log.joined();
	}
}

TEST_F(nvmem_core, nvmem_file_words_and_stride)
{
	ram_provider p("nv-words", 16);
	p.config.word_size = 4;
	p.config.stride = 4;
	ASSERT_FALSE(IS_ERR(p.reg()));
	std::string path = dpath(p.nvmem, "nvmem");
	EXPECT_EQ(ksysfs_read_bin(path.c_str(), 0, 3), "error -22");
	// A length is rounded down to whole words, so 6 becomes 4, while less than one word is an
	// error, as is an offset off the stride.
	EXPECT_EQ(ksysfs_read_bin(path.c_str(), 0, 6), std::string("\x00\x01\x02\x03", 4));
	EXPECT_EQ(ksysfs_read_bin(path.c_str(), 4, 4), std::string("\x04\x05\x06\x07", 4));
	EXPECT_EQ(ksysfs_read_bin(path.c_str(), 2, 4), "error -22");
	EXPECT_EQ(ksysfs_read_bin(path.c_str(), 12, 8), std::string("\x0c\x0d\x0e\x0f", 4)) << "cut at the end";
	EXPECT_EQ(ksysfs_read_bin(path.c_str(), 16, 4), "");
	// Five bytes at offset 8 are cut to one word, so mem[11] is written and mem[12] keeps its own
	// offset as value.
	EXPECT_EQ(write_bin(path, {9, 9, 9, 9, 9}, 8), 4);
	EXPECT_EQ(p.mem[11], 9);
	EXPECT_EQ(p.mem[12], 12);
	EXPECT_EQ(write_bin(path, {9, 9, 9}, 0), -EINVAL);
	EXPECT_EQ(mode_of(path), 0644);
	EXPECT_EQ(ksysfs_node(path.c_str())->attr.size, 16);
}

TEST_F(nvmem_core, file_modes)
{
	struct {
		bool writable, read_only, root_only, readable;
		int nvmem_mode;
		bool force_ro;
	} cases[] = {
		{true, false, false, true, 0644, true},	 {false, false, false, true, 0444, false},
		{true, true, false, true, 0444, true},	 {true, false, true, true, 0600, true},
		{false, false, true, true, 0400, false}, {true, false, false, false, 0200, true},
	};
	for (auto &c : cases) {
		ram_provider p("nv-mode", 16, c.writable);
		p.config.read_only = c.read_only;
		p.config.root_only = c.root_only;
		if (!c.readable)
			p.config.read_op = nullptr;
		ASSERT_FALSE(IS_ERR(p.reg()));
		EXPECT_EQ(mode_of(dpath(p.nvmem, "nvmem")), c.nvmem_mode) << c.writable << c.read_only << c.root_only;
		// In these cases force_ro exists exactly when the provider has a write operation, even if
		// it is registered read-only, since that flag can be changed later. The nvmem file's write
		// bit needs both a write operation and no read_only, and root_only removes access for
		// group and others.
		EXPECT_EQ(mode_of(dpath(p.nvmem, "force_ro")) >= 0, c.force_ro);
		EXPECT_EQ(read(dpath(p.nvmem, "type")), "Unknown\n");
		if (!c.readable)
			EXPECT_EQ(ksysfs_read_bin(dpath(p.nvmem, "nvmem").c_str(), 0, 4), "error -1");
	}
}

TEST_F(nvmem_core, force_ro)
{
	ram_provider p("nv-ro", 16);
	ASSERT_FALSE(IS_ERR(p.reg()));
	std::string file = dpath(p.nvmem, "nvmem");
	EXPECT_EQ(read(dpath(p.nvmem, "force_ro")), "0\n");
	EXPECT_EQ(ksysfs_write(dpath(p.nvmem, "force_ro").c_str(), "1"), 1);
	EXPECT_EQ(read(dpath(p.nvmem, "force_ro")), "1\n");
	EXPECT_EQ(write_bin(file, {1, 2}), -EPERM);
	EXPECT_EQ(ksysfs_write(dpath(p.nvmem, "force_ro").c_str(), "off\n"), 4);
	EXPECT_EQ(write_bin(file, {1, 2}), 2);
	EXPECT_EQ(ksysfs_write(dpath(p.nvmem, "force_ro").c_str(), "maybe"), -EINVAL);

	// Read-only at registration: the file stays read-only, in-kernel writes follow the flag.
	ram_provider q("nv-ro2", 16);
	q.config.read_only = true;
	ASSERT_FALSE(IS_ERR(q.reg()));
	EXPECT_EQ(read(dpath(q.nvmem, "force_ro")), "1\n");
	EXPECT_EQ(ksysfs_write(dpath(q.nvmem, "force_ro").c_str(), "0"), 1);
	// The mode was fixed at registration, so clearing the flag does not make the file writable.
	EXPECT_EQ(mode_of(dpath(q.nvmem, "nvmem")), 0444);
	static const struct nvmem_cell_spec spec = {"c", 0, 0, 2, 0, 0, nullptr, nullptr, nullptr};
	u8 v[2] = {7, 7};
	EXPECT_EQ(nvmem_device_cell_write(q.nvmem, &spec, v), 2);
	EXPECT_EQ(q.mem[1], 7);
}

TEST_F(nvmem_core, kind_texts_and_compat_file)
{
	struct {
		enum nvmem_kind kind;
		const char *text;
		const char *compat;
	} cases[] = {
		{NVMEM_KIND_EEPROM, "EEPROM\n", "eeprom"},
		{NVMEM_KIND_OTP, "OTP\n", "eeprom"},
		{NVMEM_KIND_BATTERY_BACKED, "Battery backed\n", "eeprom"},
		{NVMEM_KIND_FRAM, "FRAM\n", "fram"},
		{(enum nvmem_kind)5, "Unknown\n", "eeprom"}, // a kind past the table
	};
	for (auto &c : cases) {
		ram_provider p("nv-kind", 8, false);
		struct device holder = {};
		device_initialize(&holder);
		holder.release = [](struct device *) {};
		ASSERT_EQ(dev_set_name(&holder, "nv-holder"), 0);
		// The compatibility file is made in the holder's directory, so the holder must be added
		// before the provider registers and stay until it is unregistered.
		ASSERT_EQ(device_add(&holder), 0);
		p.config.kind = c.kind;
		p.config.compat = true;
		p.config.compat_parent = &holder;
		ASSERT_FALSE(IS_ERR(p.reg()));
		EXPECT_EQ(read(dpath(p.nvmem, "type")), c.text);
		std::string compat = std::string("devices/nv-holder/") + c.compat;
		EXPECT_EQ(ksysfs_read_bin(compat.c_str(), 2, 2), std::string("\x02\x03", 2));
		EXPECT_EQ(mode_of(compat), 0444);
		p.unreg();
		EXPECT_EQ(ksysfs_node(compat.c_str()), nullptr) << "removed with the device";
		device_del(&holder);
		put_device(&holder);
	}
}

TEST_F(nvmem_core, write_protect_line)
{
	// The line is set up before the provider of the same name, because registration requests it
	// and drives it to 1, the protected state.
	wp_line wp("nv-wp");
	ram_provider p("nv-wp", 16);
	ASSERT_FALSE(IS_ERR(p.reg()));
	EXPECT_EQ(wp.chip->take_ops(), "request 0, config 0 20/1, config 0 8/0, out 0 1");
	u8 v[2] = {1, 2};
	EXPECT_EQ(nvmem_device_write(p.nvmem, 0, 2, v), 2);
	EXPECT_EQ(wp.chip->take_ops(), "set 0 0, set 0 1");
	p.write_error = -EIO;
	EXPECT_EQ(nvmem_device_write(p.nvmem, 0, 2, v), -EIO);
	EXPECT_EQ(wp.chip->take_ops(), "set 0 0, set 0 1") << "raised again after a failure";
	EXPECT_EQ(nvmem_device_read(p.nvmem, 0, 2, v), 2);
	EXPECT_EQ(wp.chip->take_ops(), "");
	p.unreg();
	EXPECT_EQ(wp.chip->take_ops(), "free 0");

	ram_provider q("nv-wp", 16);
	q.config.ignore_wp = true;
	ASSERT_FALSE(IS_ERR(q.reg()));
	EXPECT_EQ(nvmem_device_write(q.nvmem, 0, 2, v), 2);
	// The list was emptied after p was unregistered, so this also shows that the line was not
	// requested when q registered.
	EXPECT_EQ(wp.chip->take_ops(), "");
}

struct event_log {
	struct notifier_block nb = {};
	std::vector<unsigned long> events;
};

TEST_F(nvmem_core, references_keep_the_device)
{
	// Static because notifier_call is a plain function pointer: the lambda cannot capture, so it
	// needs an object with static storage. The list is cleared in case the test runs more than
	// once in a process.
	static event_log ev;
	ev.events.clear();
	ev.nb.notifier_call = [](struct notifier_block *, unsigned long e, void *) {
		ev.events.push_back(e);
		return NOTIFY_DONE;
	};
	ASSERT_EQ(nvmem_register_notifier(&ev.nb), 0);

	static const struct nvmem_cell_spec cells[] = {{"serial", 4, 0, 4, 0, 0, nullptr, nullptr, nullptr}};
	ram_provider p("nv-held", 16);
	p.config.cells = cells;
	p.config.ncells = 1;
	ASSERT_FALSE(IS_ERR(p.reg()));
	// The cell is announced before its device, so a listener told of the device has already been
	// told of its cells.
	EXPECT_EQ(ev.events, (std::vector<unsigned long>{NVMEM_EVT_CELL_ADD, NVMEM_EVT_ADD}));

	static struct nvmem_cell_lookup_entry lookup[] = {{"nv-held", "serial", "nv-user", "sn", {}}};
	nvmem_add_cell_lookups(lookup, 1);
	struct device user = {};
	device_initialize(&user);
	user.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&user, "nv-user"), 0);
	struct nvmem_cell *cell = nvmem_cell_get(&user, "sn");
	ASSERT_FALSE(IS_ERR(cell)) << PTR_ERR(cell);
	EXPECT_EQ(PTR_ERR(nvmem_cell_get(&user, "other")), -ENOENT);
	EXPECT_EQ(PTR_ERR(nvmem_cell_get(&user, nullptr)), -EINVAL);
	EXPECT_EQ(PTR_ERR(nvmem_cell_get(nullptr, "sn")), -EINVAL);

	struct nvmem_device *dev = nvmem_device_get(&user, "nv-held");
	ASSERT_FALSE(IS_ERR(dev));
	EXPECT_EQ(dev, p.nvmem);
	EXPECT_EQ(PTR_ERR(nvmem_device_get(&user, "nv-none")), -EPROBE_DEFER);

	// This drops the provider's own hold. The cell and the device get each keep the device alive,
	// so the read below still reaches the stored bytes, and the node goes away with the second
	// put.
	p.unreg();
	EXPECT_NE(ksysfs_node("bus/nvmem/devices/nv-held"), nullptr) << "held by the cell and the device get";
	size_t len = 0;
	void *data = nvmem_cell_read(cell, &len);
	ASSERT_FALSE(IS_ERR(data));
	EXPECT_EQ(bytes(data, len), "04 05 06 07");
	kfree(data);
	nvmem_device_put(dev);
	EXPECT_NE(ksysfs_node("bus/nvmem/devices/nv-held"), nullptr);
	nvmem_cell_put(cell);
	EXPECT_EQ(ksysfs_node("bus/nvmem/devices/nv-held"), nullptr);
	EXPECT_EQ(ev.events, (std::vector<unsigned long>{NVMEM_EVT_CELL_ADD, NVMEM_EVT_ADD, NVMEM_EVT_REMOVE,
							 NVMEM_EVT_CELL_REMOVE}));
	// The lookup entry still matches but names a provider that is not registered, so the answer is
	// to try later, unlike the -ENOENT for "other", which has no entry.
	EXPECT_EQ(PTR_ERR(nvmem_cell_get(&user, "sn")), -EPROBE_DEFER) << "its provider is gone";
	nvmem_del_cell_lookups(lookup, 1);
	nvmem_unregister_notifier(&ev.nb);
	put_device(&user);
}

TEST_F(nvmem_core, managed_registration_and_gets)
{
	ktest_expect_warning("drivers/nvmem/core.cpp:");
	ram_provider p("nv-devm", 16);
	struct nvmem_device *n = devm_nvmem_register(&p.parent, &p.config);
	ASSERT_FALSE(IS_ERR(n));
	struct device user = {};
	device_initialize(&user);
	user.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&user, "nv-devm-user"), 0);
	struct nvmem_device *got = devm_nvmem_device_get(&user, "nv-devm");
	ASSERT_EQ(got, n);
	devm_nvmem_device_put(&user, got);
	unsigned int warnings = ktest_warning_count();
	devm_nvmem_device_put(&user, got);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "no managed record holds it any more";
	devres_release_everything(&p.parent);
	EXPECT_EQ(ksysfs_node("bus/nvmem/devices/nv-devm"), nullptr);
	put_device(&user);
}

TEST_F(nvmem_core, find_by_match)
{
	ram_provider p("nv-find", 16);
	ASSERT_FALSE(IS_ERR(p.reg()));
	auto match = [](struct device *dev, const void *data) {
		return (int)(to_nvmem_device(dev)->size == *(const u32 *)data);
	};
	u32 size = 16;
	// The match gets a device and the caller's pointer, here to a size, and a non-zero result
	// picks that device. It comes back with a reference that has to be put.
	struct nvmem_device *n = nvmem_device_find(&size, match);
	ASSERT_EQ(n, p.nvmem);
	nvmem_device_put(n);
	size = 17;
	EXPECT_EQ(PTR_ERR(nvmem_device_find(&size, match)), -EPROBE_DEFER);
}

} // namespace
