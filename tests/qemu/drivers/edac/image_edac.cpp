// Test image: a polled test memory controller of four chip-select rows on
// one channel, 1 MiB each. Its extra file "inject_ce" takes a grid
// position ("row channel"); the controller's next poll reports one
// corrected error there. A usr/ program then drives the controller's
// sysfs files.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

// A late initcall starts a thread that registers the controller and only then runs the embedded
// program, which needs mc0 to exist. The two sides meet in one pending position: a sysfs write
// fills it and the poll callback takes it. The test passes only if registration succeeds and the
// program exits with 0.
IMAGE_USER_PROG_EXTERN(edacmc);

// A negative row means nothing is pending. There is a single slot, so a second write before the
// next poll replaces the first.
static int pending_row = -1, pending_chan = -1;

static void test_mc_check(struct mem_ctl_info *mci)
{
	if (pending_row < 0)
		return;
	int row = pending_row, chan = pending_chan;
	// Emptying the slot makes one write yield one report; left set, it would be reported again at
	// every poll.
	pending_row = pending_chan = -1;
	pr_info("test edac: reporting a CE at (%d, %d)\n", row, chan);
	// Page 0x100 is 256, the first page of row 1, and stays the same whichever row is injected.
	// The position comes from row and chan; -1 fills the third layer, which this controller does
	// not have.
	edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mci, 1, 0x100, 0x20, 0x5, row, chan, -1, "test", "");
}

static ssize_t inject_ce_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	char *end;
	int row = (int)simple_strtoul(buf, &end, 10);
	int chan = (int)simple_strtoul(end, nullptr, 10);
	pending_chan = chan;
	pending_row = row;
	return (ssize_t)count;
}

static struct device_attribute dev_attr_inject_ce = __ATTR(inject_ce, 0200, nullptr, inject_ce_store);
static struct attribute *test_mc_attrs[] = {&dev_attr_inject_ce.attr, nullptr};
static const struct attribute_group test_mc_group = {.attrs = test_mc_attrs};
static const struct attribute_group *test_mc_groups[] = {&test_mc_group, nullptr};

static int test_mc_register(void)
{
	// Four rows times one channel give four DIMMs, so one index serves both dimms and csrows in
	// the loop below.
	struct edac_mc_layer layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
	struct platform_device *pdev = platform_device_register_simple("edac-test-mc", 0, nullptr, 0);
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	struct mem_ctl_info *mci = edac_mc_alloc(0, 2, layers, 0);
	if (!mci)
		return -ENOMEM;
	mci->pdev = &pdev->dev;
	mci->mod_name = "edac_test_mc";
	mci->ctl_name = "test_mc";
	mci->dev_name = dev_name(&pdev->dev);
	mci->mtype_cap = MEM_FLAG(MEM_DDR3);
	mci->edac_ctl_cap = EDAC_FLAG(EDAC_SECDED);
	mci->edac_cap = EDAC_FLAG(EDAC_SECDED);
	mci->edac_check = test_mc_check;
	for (unsigned int i = 0; i < mci->tot_dimms; i++) {
		struct dimm_info *dimm = mci->dimms[i];
		// 256 pages of 4 KiB are 1 MiB. Row 1, for example, spans pages 256 to 511.
		dimm->nr_pages = 256;
		dimm->grain = 8;
		dimm->mtype = MEM_DDR3;
		dimm->dtype = DEV_X32;
		dimm->edac_mode = EDAC_SECDED;
		mci->csrows[i]->first_page = i * 256;
		mci->csrows[i]->last_page = i * 256 + 255;
	}
	// The test driver polls.
	edac_op_state = EDAC_OPSTATE_POLL;
	// The fields and the poll mode must be set before this call, which makes the controller live.
	// If it fails, mci still belongs to this function and is freed here.
	int err = edac_mc_add_mc_with_groups(mci, test_mc_groups);
	if (err)
		edac_mc_free(mci);
	return err;
}

static int edacmc_run(void)
{
	static const char *const argv[] = {"/bin/edacmc", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"edacmc", IMAGE_USER_PROG_BYTES(edacmc), argv, envp};
	pid_t pid;
	// Stays -1 when registration fails and the program is skipped.
	int status = -1;

	int err = test_mc_register();
	pr_info("test edac: registered test_mc (%d)\n", err);
	if (!err)
		err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test edac: status %d\n", status);
	pr_info("test edac: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int edac_tests(void)
{
	image_run_in_thread("edac-test", edacmc_run);
	return 0;
}
late_initcall(edac_tests);
