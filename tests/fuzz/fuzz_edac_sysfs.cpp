// Writes of the input's texts to a memory controller's DIMM and channel
// label files and "reset_counters", and to an EDAC device's "poll_msec",
// "log_ce", "log_ue" and "panic_on_ue": each write is a selector byte and
// a text up to the next 0xfe.
//
// Invariants: label writes return their length or -22, and a label stays
// NUL-terminated within 31 characters; a successful label write stores the
// text less one final NUL or newline; "reset_counters" zeroes every
// counter; the device files always return the length, the flags stay 0 or
// 1 and the poll period's tick count follows it.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/jiffies.h>
#include <zelvo/platform_device.h>

namespace {

struct mem_ctl_info *mci;
struct edac_device_ctl_info *edev;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	ktest_time_boot();
	if (edac_init())
		abort();
	struct platform_device *p = platform_device_register_simple("fuzz-mc", 0, nullptr, 0);
	struct edac_mc_layer layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 2, true}, {EDAC_MC_LAYER_CHANNEL, 2, false}};
	mci = edac_mc_alloc(0, 2, layers, 0);
	if (IS_ERR_OR_NULL(p) || !mci)
		abort();
	for (unsigned int i = 0; i < mci->tot_dimms; i++)
		mci->dimms[i]->nr_pages = 256;
	mci->pdev = &p->dev;
	mci->mod_name = mci->ctl_name = mci->dev_name = "fuzz";
	if (edac_mc_add_mc(mci))
		abort();
	edev = edac_device_alloc_ctl_info(0, "fuzzdev", 1, "B", 1, 0, nullptr, 0, 0);
	if (!edev)
		abort();
	edev->dev = &p->dev;
	edev->mod_name = edev->ctl_name = edev->dev_name = "fuzz";
	if (edac_device_add_device(edev))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *const files[] = {
		"devices/system/edac/mc/mc0/rank0/dimm_label",	  "devices/system/edac/mc/mc0/csrow1/ch1_dimm_label",
		"devices/system/edac/mc/mc0/reset_counters",	  "devices/system/edac/fuzzdev/poll_msec",
		"devices/system/edac/fuzzdev/log_ce",		  "devices/system/edac/fuzzdev/log_ue",
		"devices/system/edac/fuzzdev/panic_on_ue",
	};
	fuzz::Input in(data, size);

	for (int step = 0; step < 8 && size; step++) {
		size_t which = in.u8() % (sizeof(files) / sizeof(files[0]));
		std::string text = in.field(0xfe, 64);
		// Stores get the text NUL-terminated, as sysfs hands it over.
		fuzz::Text bytes((const uint8_t *)text.data(), text.size());
		struct kernfs_node *kn = ksysfs_node(files[which]);
		fuzz_check(kn, "%s missing", files[which]);
		struct kobject *k = (struct kobject *)kn->parent->priv;

		mci->ce_mc = mci->dimms[1]->ce_count = mci->csrows[1]->channels[1]->ce_count = 7;
		char *label = which == 0 ? mci->dimms[0]->label : mci->dimms[3]->label;
		std::string before = label;
		ssize_t ret = k->ktype->sysfs_ops->store(k, (struct attribute *)kn->priv, bytes.buf.get(), bytes.len);
		if (which <= 1) {
			fuzz_check(ret == (ssize_t)text.size() || ret == -EINVAL, "label: %zd", ret);
			fuzz_check(strnlen(label, 32) <= 31, "label unterminated");
			if (ret > 0) {
				std::string want = text;
				if (!want.empty() && (want.back() == '\n' || want.back() == '\0'))
					want.pop_back();
				fuzz_check(std::string(label) == want.substr(0, strnlen(want.c_str(), want.size())),
					   "label stored");
			} else {
				fuzz_check(before == label, "refused label changed");
			}
		} else if (which == 2) {
			fuzz_check(ret == (ssize_t)text.size(), "reset: %zd", ret);
			fuzz_check(!mci->ce_mc && !mci->dimms[1]->ce_count && !mci->csrows[1]->channels[1]->ce_count,
				   "counters kept");
		} else {
			fuzz_check(ret == (ssize_t)text.size(), "%s: %zd", files[which], ret);
			fuzz_check(edev->log_ce == 0 || edev->log_ce == 1, "log_ce %d", edev->log_ce);
			fuzz_check(edev->log_ue == 0 || edev->log_ue == 1, "log_ue %d", edev->log_ue);
			fuzz_check(edev->panic_on_ue == 0 || edev->panic_on_ue == 1, "panic %d", edev->panic_on_ue);
			fuzz_check(edev->delay == msecs_to_jiffies(edev->poll_msec), "delay");
		}
		(void)ksysfs_read(files[0]);
	}
	return 0;
}
