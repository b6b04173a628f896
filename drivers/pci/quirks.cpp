// The fix-up table's runner: each pass's records lie in a link-time
// section of their own, in registration order, and every record whose
// class, vendor and device match runs on the device, timed.
#include "pci.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>

bool pci_final_fixups_open;

#define PCI_FIXUP_SECTION_BOUNDS(sec) \
	extern const struct pci_fixup __start_##sec[] __attribute__((weak)); \
	extern const struct pci_fixup __stop_##sec[] __attribute__((weak));
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_early)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_header)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_final)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_enable)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_resume)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_suspend)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_resume_early)
PCI_FIXUP_SECTION_BOUNDS(__pci_fixups_suspend_late)

static void do_one_fixup_debug(void (*fn)(struct pci_dev *dev), struct pci_dev *dev)
{
	if (initcall_debug)
		pci_info(dev, "calling  %pS @ %i\n", fn, task_pid_nr(current));
	ktime_t calltime = ktime_get();
	fn(dev);
	// Nanoseconds >> 10: microseconds, near enough.
	long long duration = (long long)((u64)(ktime_get() - calltime) >> 10);
	if (initcall_debug || duration > 10000)
		pci_info(dev, "%pS took %lld usecs\n", fn, duration);
}

static void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
	for (; f && f < end; f++) {
		if (f->class_code != (u32)PCI_ANY_ID && (dev->class_code >> f->class_shift) != f->class_code)
			continue;
		if (f->vendor != (u16)PCI_ANY_ID && f->vendor != dev->vendor)
			continue;
		if (f->device != (u16)PCI_ANY_ID && f->device != dev->device)
			continue;
		do_one_fixup_debug(f->hook, dev);
	}
}

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	const struct pci_fixup *start, *end;

	switch (pass) {
	case pci_fixup_early:
		start = __start___pci_fixups_early;
		end = __stop___pci_fixups_early;
		break;
	case pci_fixup_header:
		start = __start___pci_fixups_header;
		end = __stop___pci_fixups_header;
		break;
	case pci_fixup_final:
		if (!pci_final_fixups_open)
			return;
		start = __start___pci_fixups_final;
		end = __stop___pci_fixups_final;
		break;
	case pci_fixup_enable:
		start = __start___pci_fixups_enable;
		end = __stop___pci_fixups_enable;
		break;
	case pci_fixup_resume:
		start = __start___pci_fixups_resume;
		end = __stop___pci_fixups_resume;
		break;
	case pci_fixup_suspend:
		start = __start___pci_fixups_suspend;
		end = __stop___pci_fixups_suspend;
		break;
	case pci_fixup_resume_early:
		start = __start___pci_fixups_resume_early;
		end = __stop___pci_fixups_resume_early;
		break;
	case pci_fixup_suspend_late:
		start = __start___pci_fixups_suspend_late;
		end = __stop___pci_fixups_suspend_late;
		break;
	default:
		return;
	}
	pci_do_fixups(dev, start, end);
}

// No device here needs its own way of enabling ACS or of turning its
// redirection off: the standard registers serve.
int pci_dev_specific_enable_acs(struct pci_dev *) { return -ENOTTY; }
int pci_dev_specific_disable_acs_redir(struct pci_dev *) { return -ENOTTY; }
