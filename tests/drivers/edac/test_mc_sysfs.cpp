// The sysfs tree of memory controllers: which directories exist, the
// controller, DIMM and row files, labels, counter resets and the scrub
// rate by the operations the driver has.
#include "edac_test.h"

#include <zelvo/rbtree.h>

using namespace edactest;

namespace {

const std::string MC0 = "devices/system/edac/mc/mc0/";

// A test builds a controller with mc(), sets page counts or operations on it, registers it with
// add(), and only then looks at the files. The order matters because the directories reflect the
// controller as it was at registration.
struct edac_mc_sysfs : edac_fixture {
	static std::string read(const std::string &p) { return ksysfs_read(p.c_str()); }
	// The text goes in as a C string and ends at its first NUL byte; the labels test calls the
	// store operation itself where the exact length counts.
	static ssize_t write(const std::string &p, const std::string &text) { return ksysfs_write(p.c_str(), text.c_str()); }
	static bool exists(const std::string &p) { return ksysfs_node(p.c_str()) != nullptr; }
	// Permission bits alone. A missing node gives 0xffff, which no masked mode can equal, so one
	// comparison covers both absence and mode.
	static umode_t mode(const std::string &p)
	{
		struct kernfs_node *kn = ksysfs_node(p.c_str());
		return kn ? kn->mode & 0777 : 0xffff;
	}
	std::vector<std::string> children(const std::string &p)
	{
		std::vector<std::string> out;
		struct kernfs_node *dir = ksysfs_node(p.c_str());
		if (!dir)
			return out;
		for (struct rb_node *n = rb_first(&dir->dir.children); n; n = rb_next(n))
			out.push_back(rb_entry(n, struct kernfs_node, rb)->name);
		return out;
	}
};

TEST_F(edac_mc_sysfs, tree_of_a_populated_controller)
{
	test_mc *m = mc(rows_by_channel());
	// Row 2 is emptied before add(), so rank2 and csrow2 are missing while rank3 and csrow3 keep
	// their numbers. Three DIMMs of 1 MB remain, hence the size_mb of 3.
	m->mci->dimms[2]->nr_pages = 0;
	ASSERT_EQ(add(m), 0);
	EXPECT_TRUE(exists("devices/system/edac/mc"));
	for (const char *d : {"rank0", "rank1", "rank3", "csrow0", "csrow1", "csrow3"})
		EXPECT_TRUE(exists(MC0 + d)) << d;
	EXPECT_FALSE(exists(MC0 + "rank2"));
	EXPECT_FALSE(exists(MC0 + "csrow2"));
	EXPECT_EQ(read(MC0 + "mc_name"), "test_mc\n");
	EXPECT_EQ(read(MC0 + "size_mb"), "3\n");
	EXPECT_EQ(read(MC0 + "max_location"), "csrow 3 channel 0 \n");
	EXPECT_EQ(mode(MC0 + "reset_counters"), 0200);
	EXPECT_EQ(mode(MC0 + "ce_count"), 0444);
	EXPECT_FALSE(exists(MC0 + "sdram_scrub_rate"));

	EXPECT_EQ(read(MC0 + "rank1/dimm_location"), "csrow 1 channel 0 \n");
	EXPECT_EQ(read(MC0 + "rank1/dimm_label"), "mc#0csrow#1channel#0\n");
	EXPECT_EQ(read(MC0 + "rank1/size"), "1\n");
	EXPECT_EQ(read(MC0 + "rank1/dimm_mem_type"), "Unbuffered-DDR3\n");
	EXPECT_EQ(read(MC0 + "rank1/dimm_dev_type"), "x32\n");
	EXPECT_EQ(read(MC0 + "rank1/dimm_edac_mode"), "SECDED\n");
	EXPECT_EQ(mode(MC0 + "rank1/dimm_label"), 0644);
	EXPECT_EQ(read(MC0 + "csrow1/size_mb"), "1\n");
	EXPECT_EQ(read(MC0 + "csrow1/mem_type"), "Unbuffered-DDR3\n");
	EXPECT_EQ(read(MC0 + "csrow1/dev_type"), "x32\n");
	EXPECT_EQ(read(MC0 + "csrow1/edac_mode"), "SECDED\n");
	EXPECT_EQ(read(MC0 + "csrow1/ch0_dimm_label"), "mc#0csrow#1channel#0\n");
	EXPECT_FALSE(exists(MC0 + "csrow1/ch1_dimm_label"));

	// Two corrected errors on row 1, one uncorrected on row 3, then one uncorrected and five
	// corrected without a location (-1 in each layer). The controller totals include the unlocated
	// ones: ce_count is 2 + 5 = 7 and ue_count 1 + 1 = 2.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 2, 0, 0, 0, 1, 0, -1, "", "");
	edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m->mci, 1, 0, 0, 0, 3, 0, -1, "", "");
	edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m->mci, 1, 0, 0, 0, -1, -1, -1, "", "");
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 5, 0, 0, 0, -1, -1, -1, "", "");
	const std::pair<const char *, const char *> counts[] = {
		{"ce_count", "7\n"},	    {"ue_count", "2\n"},	       {"ce_noinfo_count", "5\n"},
		{"ue_noinfo_count", "1\n"}, {"rank1/dimm_ce_count", "2\n"},    {"rank3/dimm_ue_count", "1\n"},
		{"csrow1/ce_count", "2\n"}, {"csrow3/ue_count", "1\n"},	       {"csrow1/ch0_ce_count", "2\n"},
		{"rank1/dimm_ue_count", "0\n"},
	};
	for (auto &c : counts)
		EXPECT_EQ(read(MC0 + c.first), c.second) << c.first;

	// The clock runs at 100 ticks a second and the file shows whole seconds, so 250 ticks read as
	// 2.
	run_ticks(250);
	EXPECT_EQ(read(MC0 + "seconds_since_reset"), "2\n");
	EXPECT_EQ(write(MC0 + "reset_counters", "x"), 1);
	for (auto &c : counts)
		EXPECT_EQ(read(MC0 + c.first), "0\n") << c.first;
	EXPECT_EQ(read(MC0 + "seconds_since_reset"), "0\n");
	// Time counts from the reset; counted from registration, 350 ticks would read as 3.
	run_ticks(100);
	EXPECT_EQ(read(MC0 + "seconds_since_reset"), "1\n");

	del(m);
	EXPECT_FALSE(exists("devices/system/edac/mc/mc0"));
	EXPECT_TRUE(exists("devices/system/edac/mc"));
}

TEST_F(edac_mc_sysfs, empty_dimms_have_no_directories)
{
	test_mc *m = mc({{EDAC_MC_LAYER_CHANNEL, 2, false}, {EDAC_MC_LAYER_SLOT, 2, false}}, 0);
	ASSERT_EQ(add(m), 0);
	EXPECT_EQ(read(MC0 + "size_mb"), "0\n");
	// rfind(prefix, 0) can match only at position 0, which makes it a starts-with test.
	for (auto &name : children(MC0))
		EXPECT_TRUE(name.rfind("dimm", 0) != 0 && name.rfind("rank", 0) != 0 && name.rfind("csrow", 0) != 0)
			<< name;
	// Not chip-select based: DIMMs are "dimm%d".
	m->mci->dimms[3]->nr_pages = 512;
	// Removed and added again so that the directories are made afresh from the new page count.
	// DIMM 3 is channel 1, slot 1 (1 * 2 + 1), and 512 pages of 4 KB are 2 MB.
	del(m);
	ASSERT_EQ(add(m), 0);
	EXPECT_TRUE(exists(MC0 + "dimm3"));
	EXPECT_EQ(read(MC0 + "dimm3/size"), "2\n");
	EXPECT_EQ(read(MC0 + "max_location"), "channel 1 slot 1 \n");
	EXPECT_EQ(read(MC0 + "dimm3/dimm_location"), "channel 1 slot 1 \n");
}

TEST_F(edac_mc_sysfs, labels)
{
	test_mc *m = mc(rows_by_channel());
	ASSERT_EQ(add(m), 0);
	const std::string label = MC0 + "rank0/dimm_label";
	// A label holds 31 characters and a NUL. One trailing newline is dropped before the length is
	// judged, so 31 characters and a newline fit but 32 characters do not; the result still counts
	// the newline. A text with nothing left is -EINVAL, and "two\n\n" keeps its first newline.
	struct {
		std::string text;
		ssize_t result;
		const char *stored; // null: unchanged
	} cases[] = {
		{"dimmA1\n", 7, "dimmA1"},
		{std::string("slotB", 6), 6, "slotB"},
		{"abc", 3, "abc"},
		{std::string(31, 'x'), 31, nullptr},
		{std::string(31, 'y') + "\n", 32, nullptr},
		{std::string(32, 'z'), -EINVAL, nullptr},
		{"\n", -EINVAL, nullptr},
		{"", -EINVAL, nullptr},
		{"two\n\n", 5, "two\n"},
	};
	std::string expect = "abc";
	for (auto &c : cases) {
		struct kernfs_node *kn = ksysfs_node(label.c_str());
		ASSERT_NE(kn, nullptr);
		// The parent node carries the kobject and the file's node the attribute. Calling store
		// directly passes the exact byte count: the six bytes of "slotB" include a NUL that
		// write() would cut off.
		struct kobject *k = (struct kobject *)kn->parent->priv;
		std::string before = m->mci->dimms[0]->label;
		ssize_t r = k->ktype->sysfs_ops->store(k, (struct attribute *)kn->priv, c.text.data(), c.text.size());
		EXPECT_EQ(r, c.result) << c.text.size();
		// A null with a positive result still has a check: the label must be the first 31
		// characters, which leaves out the newline after the 31 y's. A refused text must leave the
		// label as it was.
		if (c.stored)
			EXPECT_EQ(std::string(m->mci->dimms[0]->label), c.stored);
		else if (r > 0)
			EXPECT_EQ(std::string(m->mci->dimms[0]->label), c.text.substr(0, 31));
		else
			EXPECT_EQ(std::string(m->mci->dimms[0]->label), before);
	}
	EXPECT_EQ(write(label, "dimmA1\n"), 7);
	EXPECT_EQ(read(label), "dimmA1\n");
	EXPECT_EQ(std::string(m->mci->dimms[0]->label), "dimmA1");
	// The longest label reads back whole with its newline.
	EXPECT_EQ(write(label, std::string(31, 'q').c_str()), 31);
	EXPECT_EQ(read(label), std::string(31, 'q') + "\n");
	// The row's channel label is the same DIMM's.
	EXPECT_EQ(write(MC0 + "csrow0/ch0_dimm_label", "bank0"), 5);
	EXPECT_EQ(read(label), "bank0\n");
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, 0, 0, -1, "", "");
	EXPECT_EQ(std::string(m->mci->error_desc.label), "bank0");
	// An empty label reads as nothing.
	m->mci->dimms[0]->label[0] = '\0';
	EXPECT_EQ(read(label), "");
	EXPECT_EQ(read(MC0 + "csrow0/ch0_dimm_label"), "");
}

TEST_F(edac_mc_sysfs, only_populated_channels_have_files)
{
	// One row of two channels with channel 0 empty: the row still exists through channel 1, but
	// channel 0 gets no files.
	test_mc *m = mc(rows_by_channel(1, 2));
	m->mci->dimms[0]->nr_pages = 0;
	ASSERT_EQ(add(m), 0);
	EXPECT_TRUE(exists(MC0 + "csrow0/ch1_dimm_label"));
	EXPECT_TRUE(exists(MC0 + "csrow0/ch1_ce_count"));
	EXPECT_FALSE(exists(MC0 + "csrow0/ch0_dimm_label"));
	EXPECT_FALSE(exists(MC0 + "csrow0/ch0_ce_count"));
	EXPECT_FALSE(exists(MC0 + "csrow0/ch2_ce_count"));
	EXPECT_EQ(read(MC0 + "csrow0/size_mb"), "1\n");
	// The second layer is the channel, so 0, 1 puts the error on row 0, channel 1.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, 0, 1, -1, "", "");
	EXPECT_EQ(read(MC0 + "csrow0/ch1_ce_count"), "1\n");
	// Twelve channels: all files. A second controller's rows and DIMMs
	// carry the same names as the first one's.
	test_mc *w = mc(rows_by_channel(1, 12), 256, 1);
	ASSERT_EQ(add(w), 0);
	for (int ch = 0; ch < 12; ch++) {
		std::string base = "devices/system/edac/mc/mc1/csrow0/ch" + std::to_string(ch);
		EXPECT_TRUE(exists(base + "_dimm_label")) << ch;
		EXPECT_TRUE(exists(base + "_ce_count")) << ch;
	}
}

// The private data holds a pointer back to the test_mc. A get_result other than 0 is returned in
// place of the rate, which lets a test force an error.
int scrub_get(struct mem_ctl_info *mci)
{
	test_mc *m = *(test_mc **)mci->pvt_info;
	return m->get_result ? m->get_result : m->scrub_rate;
}
// A set_result other than 0 is returned before the rate is stored, so a forced failure leaves
// scrub_rate as it was.
int scrub_set(struct mem_ctl_info *mci, u32 bw)
{
	test_mc *m = *(test_mc **)mci->pvt_info;
	if (m->set_result)
		return m->set_result;
	m->scrub_rate = (int)bw;
	return (int)bw;
}

TEST_F(edac_mc_sysfs, scrub_rate_by_operations)
{
	// 0xffff is what mode() gives for a missing file. The operations are set before add(), where
	// the file and its mode are settled, and each pass removes its controller so that the next can
	// be mc0 too.
	struct {
		bool get, set;
		umode_t mode;
	} cases[] = {{false, false, 0xffff}, {true, false, 0444}, {false, true, 0200}, {true, true, 0644}};
	for (auto &c : cases) {
		test_mc *m = mc(rows_by_channel());
		if (c.get)
			m->mci->get_sdram_scrub_rate = scrub_get;
		if (c.set)
			m->mci->set_sdram_scrub_rate = scrub_set;
		ASSERT_EQ(add(m), 0);
		EXPECT_EQ(mode(MC0 + "sdram_scrub_rate"), c.mode) << c.get << c.set;
		del(m);
	}
	test_mc *m = mc(rows_by_channel());
	m->mci->get_sdram_scrub_rate = scrub_get;
	m->mci->set_sdram_scrub_rate = scrub_set;
	ASSERT_EQ(add(m), 0);
	const std::string f = MC0 + "sdram_scrub_rate";
	EXPECT_EQ(read(f), "0\n") << "a rate of 0 is a rate";
	EXPECT_EQ(write(f, "5000"), 4);
	EXPECT_EQ(read(f), "5000\n");
	EXPECT_EQ(write(f, "0x10"), -EINVAL) << "decimal only";
	EXPECT_EQ(write(f, "-1"), -EINVAL);
	EXPECT_EQ(m->scrub_rate, 5000);
	// The driver's own code, -5, goes no further: the writer sees -EINVAL. On the read side below,
	// the driver's -19 does come back to the reader.
	m->set_result = -5;
	log.clear();
	EXPECT_EQ(write(f, "77"), -EINVAL);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"EDAC MC: Error setting scrub rate to: 77"});
	EXPECT_EQ(level_of("Error setting"), 4);
	m->get_result = -19;
	EXPECT_EQ(read(f), "error -19");
	EXPECT_TRUE(log.contains("EDAC MC: Error reading scrub rate"));
	EXPECT_EQ(level_of("Error reading"), 7);
}

TEST_F(edac_mc_sysfs, extra_groups_and_sysfs_failure)
{
	static struct device_attribute extra = {{"extra_info", 0444}, [](struct device *, struct device_attribute *,
									  char *buf) -> ssize_t { return sysfs_emit(buf, "hi\n"); },
						nullptr};
	static struct attribute *extra_attrs[] = {&extra.attr, nullptr};
	static const struct attribute_group extra_group = {.attrs = extra_attrs};
	static const struct attribute_group *groups[] = {&extra_group, nullptr};
	test_mc *m = mc(rows_by_channel());
	ASSERT_EQ(edac_mc_add_mc_with_groups(m->mci, groups), 0);
	// Set by hand because this registration bypasses add().
	m->registered = true;
	EXPECT_EQ(read(MC0 + "extra_info"), "hi\n");
	del(m);

	// A directory that cannot be made: -22, nothing listed.
	test_mc *dup = mc(rows_by_channel(), 256, 4);
	test_mc *clash = mc(rows_by_channel(), 256, 5);
	ASSERT_EQ(add(dup), 0);
	{
		auto f = ScopedAllocFailure::all();
		log.clear();
		EXPECT_EQ(add(clash), -EINVAL);
	}
	EXPECT_TRUE(log.contains("EDAC MC5: failed to create sysfs device"));
	EXPECT_EQ(edac_mc_find(5), nullptr);
	EXPECT_FALSE(exists("devices/system/edac/mc/mc5"));
	EXPECT_EQ(edac_mc_find(4), dup->mci);
}

// A tree that fails part-way leaves no row or DIMM device registered.
TEST_F(edac_mc_sysfs, failed_trees_are_taken_down_whole)
{
	test_mc *m = mc(rows_by_channel(3, 2));
	unsigned int failed = 0;
	// Fails the n-th allocation of each registration in turn. Once n passes the number of
	// allocations made, the call succeeds, and the controller is removed again for the next round.
	for (unsigned long n = 1; n < 80; n++) {
		int r;
		{
			auto f = ScopedAllocFailure::nth(n);
			r = edac_mc_add_mc(m->mci);
		}
		if (r == 0) {
			m->registered = true;
			del(m);
			continue;
		}
		failed++;
		for (unsigned int i = 0; i < m->mci->nr_csrows; i++)
			EXPECT_FALSE(device_is_registered(&m->mci->csrows[i]->dev)) << n << " row " << i;
		for (unsigned int i = 0; i < m->mci->tot_dimms; i++)
			EXPECT_FALSE(device_is_registered(&m->mci->dimms[i]->dev)) << n << " dimm " << i;
		EXPECT_FALSE(exists(MC0)) << n;
		EXPECT_FALSE(edac_has_mcs());
	}
	// Guards against a loop that met no failure, in which the checks above would not have run at
	// all.
	EXPECT_GT(failed, 10u);
	// The controller still registers afterwards.
	ASSERT_EQ(add(m), 0);
	EXPECT_TRUE(exists(MC0 + "csrow2/ch1_ce_count"));
}

} // namespace
