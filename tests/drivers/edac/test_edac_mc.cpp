// Memory controllers: the DIMM grid and its labels, registration into the
// sorted list and its refusals, the error report's labels, locations and
// counters, scrubbing, the panic on uncorrected errors and the poll.
#include "edac_test.h"
#include "support/kwarn.h"

#include <arch/atomic.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

using namespace edactest;

namespace {

// Drives the memory controller core through edac_fixture: mc() builds a controller from a list of
// layers, add() registers it, and edac_mc_handle_error() feeds it an error whose effects are read
// from error_desc, the counters and the captured log. Many tests skip add(), since reporting,
// labels and scrubbing work on a controller that is not listed. Registered controllers share one
// list, one owner and the global settings for logging, panic, poll period and operating state, so
// tests that depend on these set them at the point where they matter. Polling tests move time
// forward with run_ticks() and read the queued timer.
struct edac_mc : edac_fixture {};

TEST_F(edac_mc, rows_by_channel_grid_labels_and_cells)
{
	// The default grid is four rows of one channel, so a DIMM's index equals its row and its
	// channel is 0.
	test_mc *m = mc(rows_by_channel());
	struct mem_ctl_info *mci = m->mci;
	// An assertion, because the loop below indexes four DIMMs and four rows.
	ASSERT_EQ(mci->tot_dimms, 4u);
	EXPECT_EQ(mci->nr_csrows, 4u);
	EXPECT_EQ(mci->num_cschannel, 1u);
	EXPECT_TRUE(mci->csbased);
	EXPECT_EQ(mci->op_state, OP_ALLOC);
	for (unsigned int k = 0; k < 4; k++) {
		struct dimm_info *d = mci->dimms[k];
		EXPECT_EQ(std::string(d->label), "mc#0csrow#" + std::to_string(k) + "channel#0");
		EXPECT_EQ(d->idx, k);
		EXPECT_EQ(d->csrow, k);
		EXPECT_EQ(d->cschannel, 0u);
		EXPECT_EQ(d->location[0], k);
		// The row and channel view must point at the same dimm_info as the flat array, or counters
		// and page counts would differ between the two views.
		EXPECT_EQ(mci->csrows[k]->channels[0]->dimm, d);
		EXPECT_EQ(mci->csrows[k]->csrow_idx, (int)k);
	}
}

// The legacy cell walks channels first only when the first layer counts rows.
TEST_F(edac_mc, legacy_cells_follow_the_first_layer)
{
	// The true flag marks the layer that supplies the legacy row. With two channels of three
	// slots, DIMM 3 sits at channel 1, slot 0, so its cell is row 0, channel 1, while its location
	// stays (1, 0). With two branches, one channel and two slots, the layers not flagged combine
	// into the legacy channel: DIMM 3 is branch 1, slot 1 and lands in row 1, channel 1.
	struct case_ {
		std::vector<struct edac_mc_layer> layers;
		std::vector<std::pair<unsigned int, unsigned int>> cells; // (row, channel) by DIMM index
		std::vector<std::vector<unsigned int>> positions;
		std::string label3;
	} cases[] = {
		{{{EDAC_MC_LAYER_CHIP_SELECT, 2, true}, {EDAC_MC_LAYER_CHANNEL, 2, false}},
		 {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
		 {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
		 "mc#3csrow#1channel#1"},
		{{{EDAC_MC_LAYER_CHANNEL, 2, false}, {EDAC_MC_LAYER_SLOT, 3, true}},
		 {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}},
		 {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}},
		 "mc#3channel#1slot#0"},
		{{{EDAC_MC_LAYER_BRANCH, 2, false}, {EDAC_MC_LAYER_CHANNEL, 1, false}, {EDAC_MC_LAYER_SLOT, 2, true}},
		 {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
		 {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}},
		 "mc#3branch#1channel#0slot#1"},
	};
	for (auto &c : cases) {
		// The last argument is the controller index, which shows up as "mc#3" in the expected
		// labels.
		test_mc *m = mc(c.layers, 256, 3);
		ASSERT_EQ(m->mci->tot_dimms, c.cells.size());
		for (unsigned int i = 0; i < m->mci->tot_dimms; i++) {
			// DIMM indexes run with the last layer fastest, whatever order the legacy cells use,
			// so both views are checked for the same index.
			struct dimm_info *d = m->mci->dimms[i];
			EXPECT_EQ(d->csrow, c.cells[i].first) << i;
			EXPECT_EQ(d->cschannel, c.cells[i].second) << i;
			for (unsigned int l = 0; l < c.layers.size(); l++)
				EXPECT_EQ(d->location[l], c.positions[i][l]) << i;
		}
		EXPECT_EQ(std::string(m->mci->dimms[3]->label), c.label3);
	}
	// Labels are cut to the 31 characters that fit.
	test_mc *m = mc({{EDAC_MC_LAYER_CHIP_SELECT, 1, true},
			 {EDAC_MC_LAYER_CHANNEL, 1, false},
			 {EDAC_MC_LAYER_BRANCH, 1, false}},
			256, 12345);
	// The whole text has 8 + 7 + 9 + 8 = 32 characters, one too many, so just the final "0" is
	// lost and the terminating null still fits in 32 bytes.
	EXPECT_EQ(strlen(m->mci->dimms[0]->label), 31u);
	EXPECT_EQ(std::string(m->mci->dimms[0]->label), std::string("mc#12345csrow#0channel#0branch#0").substr(0, 31));
}

TEST_F(edac_mc, layer_counts_outside_one_to_three_are_refused)
{
	// The refusals warn on purpose, so warnings located in edac_mc.cpp are declared as expected
	// before the first call.
	ktest_expect_warning("drivers/edac/edac_mc.cpp:");
	// Four real entries back the count of 4, so even a reader that looked at the array before
	// checking the count would stay inside it.
	struct edac_mc_layer l[4] = {{EDAC_MC_LAYER_CHIP_SELECT, 1, true},
				     {EDAC_MC_LAYER_CHANNEL, 1, false},
				     {EDAC_MC_LAYER_SLOT, 1, false},
				     {EDAC_MC_LAYER_BRANCH, 1, false}};
	// Warnings are counted relative to this value: the two refused counts add one each, and the
	// accepted counts 3 and 1 must add none.
	unsigned int w = ktest_warning_count();
	EXPECT_EQ(edac_mc_alloc(0, 0, l, 0), nullptr);
	EXPECT_EQ(edac_mc_alloc(0, 4, l, 0), nullptr);
	EXPECT_EQ(ktest_warning_count(), w + 2);
	// Three and one are the ends of the accepted range. These controllers come straight from
	// edac_mc_alloc(), so the test releases them itself with edac_mc_free().
	struct mem_ctl_info *three = edac_mc_alloc(0, 3, l, 0);
	ASSERT_NE(three, nullptr);
	edac_mc_free(three);
	struct mem_ctl_info *one = edac_mc_alloc(0, 1, l, 0);
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(ktest_warning_count(), w + 2);
	edac_mc_free(one);
}

// Fails the first allocation, then the second, and so on up to the 29th. When n is larger than the
// number of allocations made, edac_mc_alloc() succeeds and the controller is freed normally, so
// both the unwinding and the regular release have to balance.
TEST_F(edac_mc, allocation_failures_free_what_was_made)
{
	auto layers = rows_by_channel();
	unsigned long before = ktest_slab_live_objects();
	for (unsigned long n = 1; n < 30; n++) {
		// The guard lives to the end of the loop body, so its failure setting is gone before the
		// next round installs another.
		auto f = ScopedAllocFailure::nth(n);
		struct mem_ctl_info *mci = edac_mc_alloc(0, 2, layers.data(), 16);
		if (mci)
			edac_mc_free(mci);
	}
	// Compared once after all rounds, so an object leaked at any step shows up here.
	EXPECT_EQ(ktest_slab_live_objects(), before);
}

// One error report and its expected effects. The type is 0 for corrected and 1 for uncorrected,
// and -1 in top or mid means the position in that layer is unknown. A DIMM is counted only when
// its index can be formed from all layers, while the legacy counters need only that the matching
// DIMMs agree, which is why dimm and row can differ.
struct report_case {
	const char *name;
	int type;
	int top, mid;
	const char *label;
	const char *location;
	int dimm;      // DIMM counted, -1: no-info counter
	int row, chan; // legacy counters touched (-1 none)
};

TEST_F(edac_mc, reports_name_dimms_locations_and_counters)
{
	ktest_expect_warning("drivers/edac/edac_mc.cpp:");
	// In "row only" the channel is unknown, so no DIMM index exists and the no-info counter rises,
	// yet the single match still lies in row 1, channel 0 and is counted there. In "top out of
	// range" the 4 is left out of the location but still used for matching, so no DIMM is found.
	// Uncorrected errors raise the row's counter and leave the channel's corrected counter alone.
	const report_case cases[] = {
		{"one dimm", 0, 2, 0, "mc#0csrow#2channel#0", "csrow:2 channel:0", 2, 2, 0},
		{"all unknown", 0, -1, -1, "any memory", "", -1, -1, -1},
		{"top out of range", 0, 4, 0, "unknown memory", "channel:0", -1, -1, -1},
		{"row only", 0, 1, -1, "mc#0csrow#1channel#0", "csrow:1", -1, 1, 0},
		{"uncorrected", 1, 3, 0, "mc#0csrow#3channel#0", "csrow:3 channel:0", 3, 3, -1},
		{"uncorrected anywhere", 1, -1, -1, "any memory", "", -1, -1, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh controller for each case starts its counters at zero, so the expected values are
		// absolute.
		test_mc *m = mc(rows_by_channel());
		ASSERT_EQ(add(m), 0);
		struct mem_ctl_info *mci = m->mci;
		log.clear();
		// After the controller come the error count, page, offset and syndrome, then the positions
		// from the top layer down. The low position is -1 because this grid has two layers.
		edac_mc_handle_error((enum hw_event_mc_err_type)c.type, mci, 1, 0x1234, 0x56, 0x78, c.top, c.mid, -1,
				     "read", "");
		EXPECT_EQ(std::string(mci->error_desc.label), c.label);
		EXPECT_EQ(std::string(mci->error_desc.location), c.location);
		bool ce = c.type == 0;
		for (unsigned int k = 0; k < 4; k++) {
			// The other three DIMMs are checked for zero as well, so a report charged to the wrong
			// DIMM fails even if the totals are right.
			u32 want = (int)k == c.dimm ? 1 : 0;
			EXPECT_EQ(ce ? mci->dimms[k]->ce_count : mci->dimms[k]->ue_count, want) << k;
			EXPECT_EQ(ce ? mci->dimms[k]->ue_count : mci->dimms[k]->ce_count, 0u) << k;
			u32 row_want = (int)k == c.row ? 1 : 0;
			EXPECT_EQ(ce ? mci->csrows[k]->ce_count : mci->csrows[k]->ue_count, row_want) << k;
			EXPECT_EQ(mci->csrows[k]->channels[0]->ce_count, (int)k == c.row && c.chan == 0 ? 1u : 0u) << k;
		}
		// Rises for every case without a DIMM index, including "row only", where a legacy row is
		// counted too.
		EXPECT_EQ(ce ? mci->ce_noinfo_count : mci->ue_noinfo_count, c.dimm < 0 ? 1u : 0u);
		EXPECT_EQ(ce ? mci->ce_mc : mci->ue_mc, 1u);
		EXPECT_EQ(ce ? mci->ue_mc : mci->ce_mc, 0u);
		// Rows run from 0 to 3, so 4 is the first bad position; -1 means unknown and must not
		// print the internal error.
		bool oor = c.top >= 4;
		EXPECT_EQ(log.contains("EDAC MC0: INTERNAL ERROR: csrow value is out of range (4 >= 4)"), oor);
		if (oor)
			EXPECT_EQ(level_of("INTERNAL ERROR"), 3);
		// No DIMM matched: no grain, which warns and counts as 1.
		std::string grain = oor ? "1" : "8";
		// Only the corrected form ends with the syndrome; otherwise both lines have the same
		// layout.
		std::string want = ce ? std::string("EDAC MC0: 1 CE read on ") + c.label + " (" + c.location +
						" page:0x1234 offset:0x56 grain:" + grain + " syndrome:0x78)"
				      : std::string("EDAC MC0: 1 UE read on ") + c.label + " (" + c.location +
						" page:0x1234 offset:0x56 grain:" + grain + ")";
		// Comparing the whole list also proves that the report printed exactly one line of its
		// kind.
		EXPECT_EQ(lines_with(ce ? " CE " : " UE "), std::vector<std::string>{want});
		EXPECT_EQ(level_of(ce ? " CE " : " UE "), 4);
		// The next case registers index 0 again, which would be refused as a duplicate while this
		// controller is still listed.
		del(m);
	}
}

TEST_F(edac_mc, empty_texts_details_and_error_counts)
{
	test_mc *m = mc(rows_by_channel());
	ASSERT_EQ(add(m), 0);
	// A null message leaves no gap between "CE" and "on", and the detail text follows " - " inside
	// the brackets. The count of 3 must be added to the DIMM, its row and the controller, rather
	// than one per call.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 3, 1, 2, 3, 0, 0, -1, nullptr, "bank 2");
	EXPECT_EQ(lines_with(" CE "), std::vector<std::string>{"EDAC MC0: 3 CE on mc#0csrow#0channel#0 (csrow:0 "
							       "channel:0 page:0x1 offset:0x2 grain:8 syndrome:0x3 - "
							       "bank 2)"});
	EXPECT_EQ(m->mci->dimms[0]->ce_count, 3u);
	EXPECT_EQ(m->mci->csrows[0]->ce_count, 3u);
	EXPECT_EQ(m->mci->ce_mc, 3u);
	// Logging off: counted all the same.
	edac_mc_log_ce = 0;
	// With both switches off the next two reports must print nothing, but the corrected total
	// still goes from 3 to 4 and the uncorrected one from 0 to 1.
	edac_mc_log_ue = 0;
	log.clear();
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 1, 2, 3, 0, 0, -1, "", "");
	edac_mc_handle_error(HW_EVENT_ERR_FATAL, m->mci, 1, 1, 2, 3, 0, 0, -1, "", "");
	EXPECT_TRUE(lines_with("EDAC MC0").empty());
	EXPECT_EQ(m->mci->ce_mc, 4u);
	EXPECT_EQ(m->mci->ue_mc, 1u);
	EXPECT_EQ(m->mci->dimms[0]->ue_count, 1u) << "any type but corrected is uncorrected";
}

// An unknown row with channel 0 matches one DIMM in each row that has pages, and their labels are
// joined with " or ". Nine rows with one empty leave eight labels, which still fit; nine populated
// rows exceed the limit and the text becomes "unknown memory".
TEST_F(edac_mc, labels_of_matching_dimms_up_to_eight)
{
	struct {
		unsigned int rows;
		// An empty label here means that the loop below builds the expected text from the DIMMs'
		// own labels.
		u32 empty_row; // a row without pages (none: rows)
		std::string label;
	} cases[] = {
		{2, 2, "mc#0csrow#0channel#0 or mc#0csrow#1channel#0"},
		{3, 1, "mc#0csrow#0channel#0 or mc#0csrow#2channel#0"},
		{8, 8, ""},
		{9, 9, "unknown memory"},
		{9, 4, ""},
	};
	for (auto &c : cases) {
		// These controllers are not registered, so all of them can use index 0 side by side.
		test_mc *m = mc(rows_by_channel(c.rows));
		if (c.empty_row < c.rows)
			m->mci->dimms[c.empty_row]->nr_pages = 0;
		// DIMM 1 gets a larger grain than the others. In the case where row 1 is empty its label
		// is dropped but its grain must still be reported.
		m->mci->dimms[1]->grain = 64;
		edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, -1, 0, -1, "", "");
		std::string want = c.label;
		if (want.empty())
			for (unsigned int r = 0; r < c.rows; r++)
				if (r != c.empty_row)
					want += (want.empty() ? "" : " or ") + std::string(m->mci->dimms[r]->label);
		EXPECT_EQ(std::string(m->mci->error_desc.label), want) << c.rows;
		EXPECT_EQ(m->mci->error_desc.grain, 64) << "the largest grain, empty DIMMs included";
		// The DIMMs sit in different rows: none counted.
		for (unsigned int r = 0; r < c.rows; r++)
			EXPECT_EQ(m->mci->csrows[r]->ce_count, 0u);
		EXPECT_EQ(m->mci->ce_noinfo_count, 1u);
	}
}

TEST_F(edac_mc, matching_dimms_in_one_row_count_there)
{
	// The last report of this test matches no DIMM, so it has no grain and raises the warning.
	ktest_expect_warning("drivers/edac/edac_mc.cpp:");
	test_mc *m = mc(rows_by_channel(2, 3));
	// Row 1 with an unknown channel matches DIMMs 3, 4 and 5. They agree on the row but not on the
	// channel, so only the row is charged.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, 1, -1, -1, "", "");
	EXPECT_EQ(m->mci->csrows[1]->ce_count, 1u);
	for (unsigned int ch = 0; ch < 3; ch++)
		EXPECT_EQ(m->mci->csrows[1]->channels[ch]->ce_count, 0u) << "channels disagree";
	EXPECT_EQ(m->mci->ce_noinfo_count, 1u);
	// Positions for every layer name one DIMM: index row * 3 + channel.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, 1, 2, -1, "", "");
	// The index is 1 * 3 + 2 = 5.
	EXPECT_EQ(m->mci->dimms[5]->ce_count, 1u);
	EXPECT_EQ(m->mci->csrows[1]->channels[2]->ce_count, 1u);
	// Position 0 in the middle layer alone: channel 0 of every row.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, -1, 0, -1, "", "");
	// Position 0 has to count as known. If it were taken for unknown, the label would cover all
	// channels.
	EXPECT_EQ(std::string(m->mci->error_desc.label), "mc#0csrow#0channel#0 or mc#0csrow#1channel#0");
	// Three layers: the low one too.
	test_mc *t = mc({{EDAC_MC_LAYER_BRANCH, 2, true}, {EDAC_MC_LAYER_CHANNEL, 2, false}, {EDAC_MC_LAYER_SLOT, 3, false}});
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, t->mci, 1, 0, 0, 0, 1, 1, 2, "", "");
	// The index is (1 * 2 + 1) * 3 + 2 = 11, the last of the twelve DIMMs.
	EXPECT_EQ(t->mci->dimms[11]->ce_count, 1u);
	EXPECT_EQ(std::string(t->mci->error_desc.location), "branch:1 channel:1 slot:2");
	// Position 0 in the low layer names one slot too.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, t->mci, 1, 0, 0, 0, 1, 1, 0, "", "");
	// With low position 0 the index is (1 * 2 + 1) * 3 + 0 = 9.
	EXPECT_EQ(t->mci->dimms[9]->ce_count, 1u);
	EXPECT_EQ(std::string(t->mci->error_desc.label), "mc#0branch#1channel#1slot#0");
	EXPECT_EQ(t->mci->ce_noinfo_count, 0u);
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, t->mci, 1, 0, 0, 0, 1, 1, -1, "", "");
	EXPECT_EQ(t->mci->ce_noinfo_count, 1u) << "no DIMM without the low position";
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, t->mci, 1, 0, 0, 0, 1, 2, 0, "", "");
	EXPECT_TRUE(log.contains("EDAC MC0: INTERNAL ERROR: channel value is out of range (2 >= 2)"));
	EXPECT_EQ(std::string(t->mci->error_desc.location), "branch:1 slot:0");
	EXPECT_EQ(std::string(t->mci->error_desc.label), "unknown memory") << "matching keeps the position";
	// That index is 12, while the grid holds DIMMs 0 to 11.
	EXPECT_EQ(t->mci->ce_noinfo_count, 2u) << "index (1 * 2 + 2) * 3 lies beyond the grid";
}

// Here a DIMM does match but all grains are zero, so the replacement by 1 is tested apart from the
// case where nothing matches.
TEST_F(edac_mc, zero_grain_warns_and_counts_as_one)
{
	ktest_expect_warning("drivers/edac/edac_mc.cpp:");
	test_mc *m = mc(rows_by_channel());
	for (unsigned int i = 0; i < 4; i++)
		m->mci->dimms[i]->grain = 0;
	unsigned int w = ktest_warning_count();
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 0, 0, 0, 0, 0, -1, "", "");
	EXPECT_EQ(ktest_warning_count(), w + 1);
	EXPECT_EQ(m->mci->error_desc.grain, 1);
	EXPECT_TRUE(log.contains("grain:1 "));
}

// Scrubbing works in 4-byte words, and host_scrub_words counts them: grain 8 gives two words,
// grain 3 rounds down to none, and 16 gives four. It happens only for corrected errors, in
// SCRUB_SW_SRC mode, on a page below max_mapnr.
TEST_F(edac_mc, software_scrub_rewrites_grain_words)
{
	void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(buf, nullptr);
	// The page frame number is the page's index in mem_map; the cases need a frame that really
	// backs buf.
	unsigned long pfn = (unsigned long)(virt_to_page(buf) - mem_map);
	// A known pattern lets the end of the test show that scrubbing wrote back what it read.
	memset(buf, 0x5a, PAGE_SIZE);
	struct {
		u32 grain;
		enum scrub_type mode;
		bool translate;
		unsigned long page;
		int type;
		unsigned long words;
	} cases[] = {
		{8, SCRUB_SW_SRC, false, pfn, 0, 2},   {3, SCRUB_SW_SRC, false, pfn, 0, 0},
		{4, SCRUB_SW_SRC, false, pfn, 0, 1},   {8, SCRUB_NONE, false, pfn, 0, 0},
		{8, SCRUB_SW_SRC, false, pfn, 1, 0},   {8, SCRUB_SW_SRC, false, max_mapnr, 0, 0},
		{16, SCRUB_SW_SRC, true, 0xfffff, 0, 4},
	};
	// The callback is a plain function pointer, so its lambda cannot capture. A static can be used
	// without capture, and it is assigned separately because an initialiser would run only once if
	// the test were repeated.
	static unsigned long translated_to;
	translated_to = pfn;
	for (auto &c : cases) {
		test_mc *m = mc(rows_by_channel());
		for (unsigned int i = 0; i < 4; i++)
			m->mci->dimms[i]->grain = c.grain;
		m->mci->scrub_mode = c.mode;
		// The reported page 0xfffff must be passed through the callback first; scrubbing happens
		// on the frame that it returns.
		if (c.translate)
			m->mci->ctl_page_to_phys = [](struct mem_ctl_info *, unsigned long) { return translated_to; };
		// The word count keeps running across cases, so only the difference is compared.
		unsigned long before = host_scrub_words;
		edac_mc_handle_error((enum hw_event_mc_err_type)c.type, m->mci, 1, c.page, 16, 0, 0, 0, -1, "", "");
		EXPECT_EQ(host_scrub_words - before, c.words) << c.grain << " " << c.mode;
	}
	// A grain reported near the page's end stops at it; an offset past it scrubs nothing.
	const struct {
		// The grain of 64 would be 16 words, but only 8 bytes remain at PAGE_SIZE - 8, giving two
		// words, and 4 bytes at PAGE_SIZE - 4, giving one.
		unsigned long offset;
		unsigned long words;
	} edges[] = {{PAGE_SIZE - 8, 2}, {PAGE_SIZE - 4, 1}, {PAGE_SIZE, 0}};
	for (auto &e : edges) {
		test_mc *m = mc(rows_by_channel());
		for (unsigned int i = 0; i < 4; i++)
			m->mci->dimms[i]->grain = 64;
		m->mci->scrub_mode = SCRUB_SW_SRC;
		unsigned long before = host_scrub_words;
		edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, pfn, e.offset, 0, 0, 0, -1, "", "");
		EXPECT_EQ(host_scrub_words - before, e.words) << e.offset;
	}
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(((unsigned char *)buf)[i], 0x5a) << "scrubbing keeps the data";
	kfree(buf);
}

TEST_F(edac_mc, uncorrected_errors_panic_when_asked)
{
	test_mc *m = mc(rows_by_channel());
	ASSERT_EQ(add(m), 0);
	std::string msg;
	// With edac_mc_panic_on_ue not yet set, an uncorrected error is only counted; this is the
	// first of the two in ue_mc at the end.
	EXPECT_FALSE(ktest_catch_panic(
		[&] { edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m->mci, 1, 5, 6, 7, 1, 0, -1, "", ""); }, &msg));
	edac_mc_panic_on_ue = 1;
	// The setting concerns uncorrected errors alone, so a corrected one must still return
	// normally.
	EXPECT_FALSE(ktest_catch_panic(
		[&] { edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, m->mci, 1, 5, 6, 7, 1, 0, -1, "", ""); }, &msg));
	EXPECT_TRUE(ktest_catch_panic(
		[&] { edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, m->mci, 1, 5, 6, 7, 1, 0, -1, "scrub", "x"); },
		&msg));
	// Only the first line is compared. If the message has no line break, find() returns npos and
	// substr() keeps all of it.
	EXPECT_EQ(msg.substr(0, msg.find('\n')),
		  "UE scrub on mc#0csrow#1channel#0 (csrow:1 channel:0 page:0x5 offset:0x6 grain:8 - x)");
	EXPECT_EQ(m->mci->ue_mc, 2u) << "counted before the panic";
}

TEST_F(edac_mc, registration_refusals)
{
	test_mc *a = mc(rows_by_channel(), 0, 1);
	ASSERT_EQ(add(a), 0);
	EXPECT_TRUE(log.contains("EDAC MC1: Giving out device to module edac_test_mc controller test_mc: DEV test-mc "
				 "(INTERRUPT)"));
	EXPECT_EQ(level_of("Giving out"), 6);
	// No poll routine was asked for in mc(), so registration picks interrupt operation.
	EXPECT_EQ(a->mci->op_state, OP_RUNNING_INTERRUPT);
	EXPECT_EQ(edac_get_owner(), test_mod);

	// The same index.
	test_mc *b = mc(rows_by_channel(), 0, 1);
	log.clear();
	EXPECT_EQ(add(b), -EINVAL);
	// The whole log is compared, so a refused controller must not also print that it was given
	// out.
	EXPECT_EQ(log.texts(), std::vector<std::string>{"EDAC MC: bug in low-level driver: attempt to assign\n    "
							"duplicate mc_idx 1 in add_mc_to_global_list()"});
	EXPECT_EQ(level_of("bug in"), 4);

	// The same device.
	test_mc *c = mc(rows_by_channel(), 0, 2);
	// Index 2 is free and the module is the same, which leaves the borrowed device as the only
	// reason for the refusal.
	c->mci->pdev = a->mci->pdev;
	c->mci->dev_name = "again";
	log.clear();
	EXPECT_EQ(edac_mc_add_mc(c->mci), -EINVAL);
	EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("EDAC MC: ") + dev_name(a->mci->pdev) +
							 " (again) edac_test_mc test_mc already assigned 1"});
	// The controller gets its own device back, so the refusals that follow can come only from the
	// module name.
	c->mci->pdev = &c->pdev->dev;

	// Another module while the first one's controller is listed; an equal
	// text at another address is another module.
	static const char other_copy[] = "edac_test_mc";
	c->mci->mod_name = other_copy;
	EXPECT_EQ(add(c), -EPERM);
	c->mci->mod_name = other_mod;
	EXPECT_EQ(add(c), -EPERM);
	// Refused controllers must leave no entry behind, and the listed one must stay reachable by
	// index and by device.
	EXPECT_EQ(edac_mc_find(2), nullptr);
	EXPECT_EQ(edac_mc_find(1), a->mci);
	EXPECT_EQ(find_mci_by_dev(a->mci->pdev), a->mci);
	EXPECT_TRUE(edac_has_mcs());

	// Once the list is empty another module may register.
	log.clear();
	del(a);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"EDAC MC: Removed device 1 for edac_test_mc test_mc: DEV test-mc"});
	EXPECT_EQ(a->mci->op_state, OP_OFFLINE);
	EXPECT_EQ(edac_get_owner(), nullptr);
	EXPECT_FALSE(edac_has_mcs());
	// Removing a device that is no longer listed returns null.
	EXPECT_EQ(edac_mc_del_mc(a->mci->pdev), nullptr);
	// The controller refused several times above now registers, so the refusals left it usable and
	// ownership ended with the last removal.
	EXPECT_EQ(add(c), 0);
	EXPECT_EQ(edac_get_owner(), other_mod);
}

TEST_F(edac_mc, controllers_are_listed_by_index)
{
	// The order covers insertion into an empty list (5), at the front (1 and 0) and in the middle
	// (3, between 1 and 5).
	unsigned int order[] = {5, 1, 3, 0};
	for (unsigned int idx : order)
		ASSERT_EQ(add(mc(rows_by_channel(), 0, idx)), 0);
	// The list's order shows through lookups of the neighbours after removals.
	for (unsigned int idx : order)
		EXPECT_NE(edac_mc_find((int)idx), nullptr);
	EXPECT_EQ(edac_mc_find(2), nullptr);
	std::vector<int> seen;
	// Recording the found controller's own mc_idx means that a lookup returning a neighbour would
	// show as a wrong or repeated number.
	for (int i = 0; i < 6; i++)
		if (struct mem_ctl_info *mci = edac_mc_find(i))
			seen.push_back(mci->mc_idx);
	EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 5}));
	EXPECT_EQ(ksysfs_node("devices/system/edac/mc/mc3") != nullptr, true);
}

TEST_F(edac_mc, csrow_by_page)
{
	test_mc *m = mc(rows_by_channel());
	struct mem_ctl_info *mci = m->mci;
	// Rows of 0x1000 pages follow one another, with last_page inclusive, so 0x2fff still belongs
	// to row 2.
	for (unsigned int r = 0; r < 4; r++) {
		mci->csrows[r]->first_page = r * 0x1000;
		mci->csrows[r]->last_page = r * 0x1000 + 0xfff;
	}
	// Row 1 keeps its page range but loses its pages, so only the empty check can make the lookup
	// of 0x1000 fail.
	mci->dimms[1]->nr_pages = 0;
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x2000), 2);
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x2fff), 2);
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x3fff), 3);
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x0), 0);
	log.clear();
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x1000), -1) << "an empty row is skipped";
	EXPECT_EQ(log.texts(), std::vector<std::string>{"EDAC MC0: could not look up page error address 1000"});
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x4000), -1);
	// Interleaving: the masked page must match the row's start.
	mci->csrows[2]->page_mask = 0x1;
	// With mask 1 the lowest page bit must equal that of 0x2000, which is 0: 0x2001 fails and
	// 0x2002 passes, though both lie in the row's range.
	mci->csrows[2]->first_page = 0x2000;
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x2001), -1);
	EXPECT_EQ(edac_mc_find_csrow_by_page(mci, 0x2002), 2);
}

// The wheel fires a timer this far out up to a slot (8 ticks) late, so
// periods are read from the queued expiry and polls counted over windows.
TEST_F(edac_mc, polls_follow_the_period_parameter)
{
	// The last argument gives the controller a poll routine, which records the jiffies of each
	// call in checks.
	test_mc *m = mc(rows_by_channel(), 256, 0, true);
	unsigned long start = jiffies;
	ASSERT_EQ(add(m), 0);
	EXPECT_EQ(m->mci->op_state, OP_RUNNING_POLL);
	EXPECT_TRUE(log.contains("(POLLED)"));
	// The 1000 ms period is 100 ticks, one tick being 10 ms.
	EXPECT_EQ(m->mci->work.timer.expires - start, 100u);
	run_ticks(99);
	EXPECT_TRUE(m->checks.empty());
	// This makes 111 ticks in all: the period, up to 8 ticks of lateness and a small margin, yet
	// far too few for a second poll.
	run_ticks(12);
	ASSERT_EQ(m->checks.size(), 1u);
	EXPECT_EQ(m->mci->work.timer.expires - m->checks[0], 100u) << "queued again a period on";

	// Values below 1000 and text that is not a number are refused, and the old period stays in
	// force.
	EXPECT_EQ(set_param("edac_core.edac_mc_poll_msec=999"), -EINVAL);
	EXPECT_EQ(set_param("edac_core.edac_mc_poll_msec=abc"), -EINVAL);
	EXPECT_EQ(edac_mc_poll_msec, 1000u);
	// Hexadecimal is accepted: 0x7d0 is 2000.
	EXPECT_EQ(set_param("edac_core.edac_mc_poll_msec=0x7d0"), 0);
	EXPECT_EQ(edac_mc_poll_msec, 2000u);
	EXPECT_EQ(m->mci->work.timer.expires - jiffies, 200u) << "the pending poll moved";
	// Two hundred ticks for the new period plus 12 for a late timer.
	run_ticks(212);
	ASSERT_EQ(m->checks.size(), 2u);
	EXPECT_EQ(m->mci->work.timer.expires - m->checks[1], 200u);
	EXPECT_EQ(set_param("edac_core.edac_mc_poll_msec=1000"), 0);
	EXPECT_EQ(m->mci->work.timer.expires - jiffies, 100u);

	// Interrupt mode: the poll runs on but calls nothing.
	edac_op_state = EDAC_OPSTATE_INT;
	run_ticks(112);
	EXPECT_EQ(m->checks.size(), 2u);
	// The work must keep queueing itself, or switching back to polling below would find nothing
	// left to run.
	EXPECT_TRUE(delayed_work_pending(&m->mci->work));
	edac_op_state = EDAC_OPSTATE_POLL;
	run_ticks(112);
	EXPECT_EQ(m->checks.size(), 3u);

	// After removal nothing polls.
	del(m);
	// Removal has to cancel the queued work, because a later run would use a controller that is no
	// longer registered.
	EXPECT_FALSE(delayed_work_pending(&m->mci->work));
	// Long enough for two periods at the current 100 ticks.
	run_ticks(212);
	EXPECT_EQ(m->checks.size(), 3u);
}

// A controller without a poll routine is interrupt-driven: nothing queued.
TEST_F(edac_mc, interrupt_controllers_do_not_poll)
{
	test_mc *m = mc(rows_by_channel());
	ASSERT_EQ(add(m), 0);
	EXPECT_FALSE(delayed_work_pending(&m->mci->work));
	// Changing the period requeues polled controllers and must not start a poll on this one.
	EXPECT_EQ(set_param("edac_core.edac_mc_poll_msec=3000"), 0);
	EXPECT_FALSE(delayed_work_pending(&m->mci->work));
	// Puts the shared period back to the 1000 ms that the polling test starts from.
	EXPECT_EQ(set_param("edac_core.edac_mc_poll_msec=1000"), 0);
}

} // namespace
