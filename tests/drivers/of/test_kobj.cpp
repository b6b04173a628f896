// The live tree in sysfs: node directories, property files (security
// properties hidden), names made unique, files that follow property edits,
// and /sys/firmware/fdt only for an unchanged blob.
#include "of_test.h"
#include "support/kfs.h"
#include "support/ksysfs.h"

#include <zelvo/crc32.h>
#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>
#include <zelvo/of_fdt.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

#include "../../../drivers/of/of_private.h"

using namespace oftest;

namespace {

// Checks what a live device tree looks like in sysfs, going through kernfs nodes and the
// attributes' own read functions instead of a mounted file system. The suite boots the file system
// layer once; for each test SetUp unflattens the blob and then lets of_core_init publish the nodes
// under of_kset. The tests find entries by path, and two of them edit properties or the boot blob
// to see the files follow. TearDown undoes it in order: directories, kset, /proc entry, then the
// tree.
class OfKobj : public ::testing::Test {
protected:
	Blob blob = load(DTB_KOBJ);
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		proc_root_init_boot();
		if (!firmware_kobj)
			firmware_kobj = kobject_create_and_add("firmware", nullptr);
		ASSERT_NE(firmware_kobj, nullptr);
	}
	void SetUp() override
	{
		log_capture();
		ASSERT_NE(unflatten_live(blob), nullptr);
		of_core_init();
		ASSERT_NE(of_kset, nullptr);
	}
	void TearDown() override
	{
		struct device_node *np;
		std::vector<struct device_node *> nodes;
		for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
			nodes.push_back(np);
		// Children before their parents.
		for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
			__of_detach_node_sysfs(*it);
		kset_unregister(of_kset);
		// Cleared so that the check in the next SetUp proves a new kset was made, not that an old
		// pointer was left over.
		of_kset = nullptr;
		// Start-up linked /proc/device-tree to the tree's directory.
		EXPECT_EQ(remove_proc_subtree("device-tree", nullptr), 0);
		reset_tree();
	}
	static struct kernfs_node *sysfs(const std::string &path) { return ksysfs_node(path.c_str()); }
	// A read as sysfs makes it: a size-0 file gets whatever offset and count were asked.
	static std::string read(const std::string &path, loff_t off = 0, size_t count = 4096)
	{
		struct kernfs_node *kn = sysfs(path);
		if (!kn)
			return "(none)";
		struct bin_attribute *attr = (struct bin_attribute *)kn->priv;
		std::vector<char> buf(count);
		// The node's priv is the attribute and its parent's priv the owning kobject. A missing
		// file gives "(none)" and a negative result "error", so neither can pass for an empty
		// read.
		ssize_t n = attr->read(nullptr, (struct kobject *)kn->parent->priv, attr, buf.data(), off, count);
		return n < 0 ? "error" : std::string(buf.data(), (size_t)n);
	}
	static u32 size_of(const std::string &path) { return ((struct bin_attribute *)sysfs(path)->priv)->size; }
	static umode_t mode_of(const std::string &path) { return sysfs(path)->mode & 0777; }
};

const std::string base = "firmware/devicetree/base";

TEST_F(OfKobj, tree_as_directories_and_files)
{
	// 16 characters and the terminating NUL make 17 bytes. Offset 6 skips "zelvo,", and offset 40
	// lies past the end and reads as empty.
	EXPECT_EQ(read(base + "/model"), std::string("zelvo,test-board\0", 17));
	EXPECT_EQ(read(base + "/model", 6, 4), "test");
	EXPECT_EQ(read(base + "/model", 40), "");
	EXPECT_EQ(size_of(base + "/model"), 17u);
	EXPECT_EQ(mode_of(base + "/model"), 0444);
	ASSERT_NE(sysfs(base + "/user/target"), nullptr);

	// Listed, but the value never leaves the kernel.
	EXPECT_EQ(mode_of(base + "/security-key"), 0400);
	EXPECT_EQ(size_of(base + "/security-key"), 0u);
	EXPECT_EQ(read(base + "/security-key"), "");
	EXPECT_EQ(read(base + "/security-key", 3, 100), "");

	// The property came first; the child node gets the next free name.
	ASSERT_NE(sysfs(base + "/clash"), nullptr);
	// The priv is the attribute inside the property, so the plain name belongs to the property's
	// file and not to the child's directory.
	EXPECT_EQ(sysfs(base + "/clash")->priv, &of_find_property(of_root, "clash", nullptr)->attr);
	ASSERT_NE(sysfs(base + "/clash#1/leaf/phandle-user"), nullptr);
	EXPECT_TRUE(log_has("Duplicate name in base, renamed to \"clash#1\"")) << log_text();

	struct device_node *leaf = of_find_node_by_path("/clash/leaf");
	ASSERT_NE(leaf, nullptr);
	EXPECT_EQ(of_phandle_cache[of_phandle_cache_slot(leaf->phandle)], leaf);
}

TEST_F(OfKobj, files_follow_property_edits)
{
	struct device_node *user = of_find_node_by_path("/user");
	// Static, so that they still exist when TearDown runs after the test body has returned.
	static char v1[] = "one", v2[] = "longer value";
	static struct property added = {(char *)"label", sizeof(v1), v1, nullptr, {}};
	static struct property updated = {(char *)"label", sizeof(v2), v2, nullptr, {}};

	ASSERT_EQ(of_add_property(user, &added), 0);
	EXPECT_EQ(read(base + "/user/label"), std::string("one\0", 4));
	ASSERT_EQ(of_update_property(user, &updated), 0);
	EXPECT_EQ(size_of(base + "/user/label"), sizeof(v2));
	EXPECT_EQ(read(base + "/user/label"), std::string(v2, sizeof(v2)));
	// After the update the node holds the second structure, so that is the one to remove.
	ASSERT_EQ(of_remove_property(user, &updated), 0);
	EXPECT_EQ(sysfs(base + "/user/label"), nullptr);
}

TEST_F(OfKobj, raw_blob_only_while_unchanged)
{
	std::vector<uint8_t> copy(blob.bytes());
	void *saved_blob = fdt_boot_blob;
	u32 saved_crc = fdt_boot_blob_crc;
	fdt_boot_blob = copy.data();
	// Flipping one bit makes the sum certainly wrong; the same XOR further down restores the right
	// one.
	fdt_boot_blob_crc = crc32_be(0xffffffff, copy.data(), copy.size()) ^ 1;

	log_capture();
	// A mismatch still returns 0 to the caller; only the log and the absent file tell.
	EXPECT_EQ(of_fdt_raw_file_init(), 0);
	EXPECT_TRUE(log_has("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed")) << log_text();
	EXPECT_EQ(sysfs("firmware/fdt"), nullptr);

	fdt_boot_blob_crc ^= 1;
	ASSERT_EQ(of_fdt_raw_file_init(), 0);
	ASSERT_NE(sysfs("firmware/fdt"), nullptr);
	EXPECT_EQ(mode_of("firmware/fdt"), 0400);
	EXPECT_EQ(size_of("firmware/fdt"), copy.size());
	EXPECT_EQ(read("firmware/fdt", 0, 8), std::string((const char *)copy.data(), 8));
	// Removed by hand so that the last check, with no blob set, cannot find this file.
	kernfs_remove_named_ns(firmware_kobj->sd, "fdt", nullptr);

	fdt_boot_blob = nullptr;
	EXPECT_EQ(of_fdt_raw_file_init(), 0);
	EXPECT_EQ(sysfs("firmware/fdt"), nullptr);
	fdt_boot_blob = saved_blob;
	fdt_boot_blob_crc = saved_crc;
}

} // namespace
