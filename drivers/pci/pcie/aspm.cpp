// Active state power management of PCI Express links: one record per link
// with what both ends support, what firmware enabled, what the endpoints'
// latency budgets allow and what drivers or users forbid; a policy picks
// the states, and every change is written under the ASPM lock.
#include "../pci.h"
#include "aspm.h"

#undef MODULE_PARAM_PREFIX
// The prefix has to be in place before module_param_cb is used below, so that the parameter is
// named pcie_aspm.policy.
#define MODULE_PARAM_PREFIX "pcie_aspm."

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kstrtox.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Policy 0 is the default one.
int aspm_policy;
// While this is set, driver requests and policy writes fail with -EPERM, power state changes leave
// the links alone and the "link" files are hidden. It does not stop link records from being
// created; aspm_support_enabled does that.
bool aspm_disabled;
bool aspm_force;
bool aspm_support_enabled = true;

// Only the exact words "off" and "force" act, and other text is ignored. "off" sets both flags, so
// no link record is made and no later request is honoured; "force" merely lets
// pcie_aspm_sanity_check accept older devices.
static int pcie_aspm_disable(char *str)
{
	if (!strcmp(str, "off")) {
		aspm_policy = 0;
		aspm_disabled = true;
		aspm_support_enabled = false;
		pr_info("PCIe ASPM is disabled\n");
	} else if (!strcmp(str, "force")) {
		aspm_force = true;
		pr_info("PCIe ASPM is forcibly enabled\n");
	}
	return 1;
}
boot_switch(pcie_aspm, pcie_aspm_disable);

// Holds the record of each managed link in all hierarchies, linked through sibling. It is changed
// and walked under aspm_lock, and walkers that want one hierarchy compare link->root.
LIST_HEAD(link_list);
DEFINE_MUTEX(aspm_lock);

// The position of a name is its policy number: pcie_aspm_set_policy stores the matched index
// straight into aspm_policy. The order must therefore follow the POLICY_ values.
static const char *const policy_str[] = {"default", "performance", "powersave", "powersupersave"};

// Gives the states the policy wishes for, not those that will be used; pcie_config_aspm_link still
// removes what the link cannot do or what is forbidden. Only the default policy looks at
// aspm_default, which starts as the firmware's setting and is replaced by __pci_enable_link_state.
static u32 policy_to_aspm_state(struct aspm_link_state *link)
{
	switch (aspm_policy) {
	case POLICY_PERFORMANCE:
		return 0;
	case POLICY_POWERSAVE:
		return ASPM_STATE_L0S | ASPM_STATE_L1;
	case POLICY_POWER_SUPERSAVE:
		return ASPM_STATE_ALL;
	default:
		return link->aspm_default;
	}
}

static int policy_to_clkpm_state(struct aspm_link_state *link)
{
	switch (aspm_policy) {
	case POLICY_PERFORMANCE:
		return 0;
	case POLICY_POWERSAVE:
	case POLICY_POWER_SUPERSAVE:
		return 1;
	default:
		return link->clkpm_default;
	}
}

#define for_each_link_child(child, link) list_for_each_entry(child, &(link)->pdev->subordinate->devices, bus_list)

// Writes the clock request bit in all functions below the link, while the upstream end has no part
// in it. The new value is recorded so that pcie_set_clkpm can skip a write that changes nothing.
static void pcie_set_clkpm_nocheck(struct aspm_link_state *link, int enable)
{
	struct pci_dev *child;
	for_each_link_child(child, link)
		pcie_capability_clear_and_set_word_unlocked(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN,
							    enable ? PCI_EXP_LNKCTL_CLKREQ_EN : 0);
	link->clkpm_enabled = !!enable;
}

// Capability and prohibition override the request instead of making it fail. If clock power
// management is on and clkpm_disable has just been set, a request for 1 becomes 0, differs from
// clkpm_enabled and is written, which turns it off.
static void pcie_set_clkpm(struct aspm_link_state *link, int enable)
{
	if (!link->clkpm_capable || link->clkpm_disable)
		enable = 0;
	if (link->clkpm_enabled == (u32)!!enable)
		return;
	pcie_set_clkpm_nocheck(link, enable);
}

// The link is capable only if all functions below it are, and counts as enabled only if all have
// the bit set. One function without the capability settles both answers, so the loop stops there.
// The enabled value found also becomes the default policy's choice.
static void pcie_clkpm_cap_init(struct aspm_link_state *link, bool blacklist)
{
	int capable = 1, enabled = 1;
	struct pci_dev *child;
	for_each_link_child(child, link)
	{
		u32 reg32;
		u16 reg16;
		pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &reg32);
		if (!(reg32 & PCI_EXP_LNKCAP_CLKPM)) {
			capable = 0;
			enabled = 0;
			break;
		}
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		if (!(reg16 & PCI_EXP_LNKCTL_CLKREQ_EN))
			enabled = 0;
	}
	link->clkpm_enabled = enabled;
	link->clkpm_default = enabled;
	link->clkpm_capable = capable;
	link->clkpm_disable = blacklist ? 1 : 0;
}

// Both ends take their clock from the slot: they may use a common clock,
// which shortens the exit latencies. Changing it needs a retrain.
static void pcie_aspm_configure_common_clock(struct aspm_link_state *link)
{
	struct pci_dev *child, *parent = link->pdev;
	struct pci_bus *linkbus = parent->subordinate;
	// One saved control word for each possible function number, 0 to 7, indexed by PCI_FUNC, so
	// that a failed retrain can be undone function by function.
	u16 reg16, parent_reg, child_reg[8];
	bool same_clock = true, consistent = true;

	child = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
	pcie_capability_read_word(child, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & PCI_EXP_LNKSTA_SLC))
		same_clock = false;
	pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & PCI_EXP_LNKSTA_SLC))
		same_clock = false;

	pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
	// When the parent already uses the common clock and all children agree, nothing needs changing
	// and the costly retrain is avoided. A single child that disagrees leads to a full
	// reconfiguration. If the clocks are not shared, this test is skipped and the bit is cleared
	// on both sides below.
	if (same_clock && (reg16 & PCI_EXP_LNKCTL_CCC)) {
		for_each_link_child(child, link)
		{
			pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
			if (!(reg16 & PCI_EXP_LNKCTL_CCC)) {
				consistent = false;
				break;
			}
		}
		if (consistent)
			return;
		pci_info(parent, "ASPM: current common clock configuration is inconsistent, reconfiguring\n");
	}

	for_each_link_child(child, link)
	{
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		child_reg[PCI_FUNC(child->devfn)] = reg16;
		pcie_capability_clear_and_set_word_unlocked(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
							    same_clock ? PCI_EXP_LNKCTL_CCC : 0);
	}
	pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
	parent_reg = reg16;
	pcie_capability_clear_and_set_word_unlocked(parent, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
						    same_clock ? PCI_EXP_LNKCTL_CCC : 0);
	// A non-zero result means the link did not train with the new setting. The saved words are
	// then written back to the children and the parent, so both ends again hold the configuration
	// they had on entry.
	if (pcie_retrain_link_wait(parent, true)) {
		pci_err(parent, "ASPM: Could not configure common clock\n");
		for_each_link_child(child, link)
			pcie_capability_write_word(child, PCI_EXP_LNKCTL, child_reg[PCI_FUNC(child->devfn)]);
		pcie_capability_write_word(parent, PCI_EXP_LNKCTL, parent_reg);
	}
}

// Power-on time in µs from a scale and a value.
u32 calc_l12_pwron(struct pci_dev *pdev, u32 scale, u32 val)
{
	// The units are 2, 10 and 100 µs, so scale 1 with value 5 gives 50 µs. Any other scale is
	// reported and counted as zero, which leaves the other end's time to decide in
	// aspm_calc_l12_info.
	switch (scale) {
	case 0:
		return val * 2;
	case 1:
		return val * 10;
	case 2:
		return val * 100;
	}
	pci_err(pdev, "%s: Invalid T_PwrOn scale: %u\n", __func__, scale);
	return 0;
}

// Picks the finest unit (1, 32, 1024 or 32768 ns) in which the time fits ten bits, and rounds up
// so that the encoded threshold is never shorter than asked. For 66 µs, 66000 ns exceeds 1023 * 32
// = 32736, so scale 2 is used with value (66000 + 1023) / 1024 = 65, which stands for 66560 ns.
void encode_l12_threshold(u32 threshold_us, u32 *scale, u32 *value)
{
	// Widened before multiplying, as the product would overflow 32 bits above 4294967 µs.
	u64 threshold_ns = (u64)threshold_us * 1000;
	if (threshold_ns <= 0x3ff) {
		*scale = 0;
		*value = (u32)threshold_ns;
	} else if (threshold_ns <= 0x3ff * 32) {
		*scale = 1;
		*value = (u32)((threshold_ns + 31) / 32);
	} else if (threshold_ns <= 0x3ff * 1024) {
		*scale = 2;
		*value = (u32)((threshold_ns + 1023) / 1024);
	} else {
		*scale = 3;
		*value = (u32)((threshold_ns + 32767) / 32768);
	}
}

// Works only for a device with a non-zero l1ss offset. The functions that use it run only after
// aspm_l1ss_init has found the capability at both ends. A clear mask of 0 just adds bits.
static void l1ss_clear_and_set(struct pci_dev *dev, u32 clear, u32 set)
{
	u32 v;
	pci_read_config_dword(dev, dev->l1ss + PCI_L1SS_CTL1, &v);
	pci_write_config_dword(dev, dev->l1ss + PCI_L1SS_CTL1, (v & ~clear) | set);
}

// Both ends must be programmed with one timing that suits the slower of them. With a common-mode
// time of 10 µs and a longest power-on time of 50 µs (scale 1, value 5), the threshold is 2 + 4 +
// 10 + 50 = 66 µs, ctl1 becomes 0x40410a00 and ctl2 becomes 0x29.
static void aspm_calc_l12_info(struct aspm_link_state *link, u32 parent_l1ss_cap, u32 child_l1ss_cap)
{
	struct pci_dev *child = link->downstream, *parent = link->pdev;
	u32 val1, val2, scale1, scale2;
	u32 t_common_mode, t_power_on, l1_2_threshold, scale, value;
	u32 ctl1 = 0, ctl2 = 0;
	u32 pctl1, pctl2, cctl1, cctl2;
	u32 pl1_2_enables, cl1_2_enables;

	val1 = (parent_l1ss_cap & PCI_L1SS_CAP_CM_RESTORE_TIME) >> 8;
	val2 = (child_l1ss_cap & PCI_L1SS_CAP_CM_RESTORE_TIME) >> 8;
	t_common_mode = max(val1, val2);

	val1 = (parent_l1ss_cap & PCI_L1SS_CAP_P_PWR_ON_VALUE) >> 19;
	scale1 = (parent_l1ss_cap & PCI_L1SS_CAP_P_PWR_ON_SCALE) >> 16;
	val2 = (child_l1ss_cap & PCI_L1SS_CAP_P_PWR_ON_VALUE) >> 19;
	scale2 = (child_l1ss_cap & PCI_L1SS_CAP_P_PWR_ON_SCALE) >> 16;

	u32 parent_on = calc_l12_pwron(parent, scale1, val1), child_on = calc_l12_pwron(child, scale2, val2);
	// The times are compared in µs because raw values with different scales cannot be: value 31 at
	// scale 0 is 62 µs, longer than value 5 at scale 1. The winner's own scale and value go into
	// ctl2 unchanged.
	if (parent_on > child_on) {
		ctl2 |= scale1 | (val1 << 3);
		t_power_on = parent_on;
	} else {
		ctl2 |= scale2 | (val2 << 3);
		t_power_on = child_on;
	}

	// Entry and exit of L1.2 (2 and 4 µs), the common-mode restore and the power-on time.
	l1_2_threshold = 2 + 4 + t_common_mode + t_power_on;
	encode_l12_threshold(l1_2_threshold, &scale, &value);
	ctl1 |= t_common_mode << 8 | scale << 29 | (value & 0x3ff) << 16;

	pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CTL1, &pctl1);
	pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CTL2, &pctl2);
	pci_read_config_dword(child, child->l1ss + PCI_L1SS_CTL1, &cctl1);
	pci_read_config_dword(child, child->l1ss + PCI_L1SS_CTL2, &cctl2);

	const u32 fields = PCI_L1SS_CTL1_CM_RESTORE_TIME | PCI_L1SS_CTL1_LTR_L12_TH_VALUE | PCI_L1SS_CTL1_LTR_L12_TH_SCALE;
	// If both ends already hold these values, returning here spares the link a needless switching
	// off of L1.2.
	if (ctl1 == (pctl1 & fields) && ctl2 == pctl2 && ctl1 == (cctl1 & fields) && ctl2 == cctl2)
		return;

	// L1.2 must be off while its timing changes.
	pl1_2_enables = pctl1 & PCI_L1SS_CTL1_L1_2_MASK;
	cl1_2_enables = cctl1 & PCI_L1SS_CTL1_L1_2_MASK;
	if (pl1_2_enables || cl1_2_enables) {
		// The downstream end is switched off first and, after the timing is written, switched on
		// last. L1.2 is thus not enabled downstream while the upstream end has been turned off for
		// the update. Each end gets back its own earlier enable bits.
		l1ss_clear_and_set(child, PCI_L1SS_CTL1_L1_2_MASK, 0);
		l1ss_clear_and_set(parent, PCI_L1SS_CTL1_L1_2_MASK, 0);
	}
	pci_write_config_dword(parent, parent->l1ss + PCI_L1SS_CTL2, ctl2);
	pci_write_config_dword(child, child->l1ss + PCI_L1SS_CTL2, ctl2);
	l1ss_clear_and_set(parent, PCI_L1SS_CTL1_CM_RESTORE_TIME, ctl1);
	l1ss_clear_and_set(parent, PCI_L1SS_CTL1_LTR_L12_TH_VALUE | PCI_L1SS_CTL1_LTR_L12_TH_SCALE, ctl1);
	l1ss_clear_and_set(child, PCI_L1SS_CTL1_LTR_L12_TH_VALUE | PCI_L1SS_CTL1_LTR_L12_TH_SCALE, ctl1);
	if (pl1_2_enables || cl1_2_enables) {
		l1ss_clear_and_set(parent, 0, pl1_2_enables);
		l1ss_clear_and_set(child, 0, cl1_2_enables);
	}
}

// Adds the L1 substates to support and enabled, each only when both ends have it. It has to run
// before pcie_aspm_cap_init copies these fields to capable and aspm_default, or the substates
// would be missing from both.
static void aspm_l1ss_init(struct aspm_link_state *link)
{
	struct pci_dev *child = link->downstream, *parent = link->pdev;
	u32 parent_l1ss_cap, child_l1ss_cap, parent_l1ss_ctl1 = 0, child_l1ss_ctl1 = 0;

	if (!parent->l1ss || !child->l1ss)
		return;
	pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CAP, &parent_l1ss_cap);
	pci_read_config_dword(child, child->l1ss + PCI_L1SS_CAP, &child_l1ss_cap);
	// Without this bit the other capability bits do not count. Zeroing the word makes the
	// intersection below empty and also skips reading that end's control register, so its enable
	// bits stay 0.
	if (!(parent_l1ss_cap & PCI_L1SS_CAP_L1_PM_SS))
		parent_l1ss_cap = 0;
	if (!(child_l1ss_cap & PCI_L1SS_CAP_L1_PM_SS))
		child_l1ss_cap = 0;
	// Without LTR on the path the device cannot tell when L1.2 is safe.
	if (!child->ltr_path)
		child_l1ss_cap &= ~PCI_L1SS_CAP_ASPM_L1_2;

	u32 both = parent_l1ss_cap & child_l1ss_cap;
	if (both & PCI_L1SS_CAP_ASPM_L1_1)
		link->support |= ASPM_STATE_L1_1;
	if (both & PCI_L1SS_CAP_ASPM_L1_2)
		link->support |= ASPM_STATE_L1_2;
	if (both & PCI_L1SS_CAP_PCIPM_L1_1)
		link->support |= ASPM_STATE_L1_1_PCIPM;
	if (both & PCI_L1SS_CAP_PCIPM_L1_2)
		link->support |= ASPM_STATE_L1_2_PCIPM;

	if (parent_l1ss_cap)
		pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CTL1, &parent_l1ss_ctl1);
	if (child_l1ss_cap)
		pci_read_config_dword(child, child->l1ss + PCI_L1SS_CTL1, &child_l1ss_ctl1);
	// The enable bits in the control register have the same positions as the capability bits,
	// which is why the PCI_L1SS_CAP_ masks are used on a control value here and in
	// pcie_config_aspm_l1ss.
	u32 on = parent_l1ss_ctl1 & child_l1ss_ctl1;
	if (on & PCI_L1SS_CAP_ASPM_L1_1)
		link->enabled |= ASPM_STATE_L1_1;
	if (on & PCI_L1SS_CAP_ASPM_L1_2)
		link->enabled |= ASPM_STATE_L1_2;
	if (on & PCI_L1SS_CAP_PCIPM_L1_1)
		link->enabled |= ASPM_STATE_L1_1_PCIPM;
	if (on & PCI_L1SS_CAP_PCIPM_L1_2)
		link->enabled |= ASPM_STATE_L1_2_PCIPM;

	if (link->support & ASPM_STATE_L1_2_MASK)
		aspm_calc_l12_info(link, parent_l1ss_cap, child_l1ss_cap);
}

// Exit latency in ns: encoding 0 gives 64, 3 gives 512 and 6 gives 4096. Encoding 7 means "more
// than 4 µs" without an upper bound, so 5000 stands in for it.
static u32 calc_l0s_latency(u32 lnkcap)
{
	u32 encoding = (lnkcap & PCI_EXP_LNKCAP_L0SEL) >> 12;
	return encoding == 7 ? 5000 : 64u << encoding;
}

// Here encoding 7 means the endpoint sets no limit, hence the largest u32, which no latency can
// exceed. The same encoding in calc_l0s_latency is a finite time, so the two must not be merged.
static u32 calc_l0s_acceptable(u32 encoding) { return encoding == 7 ? ~0u : 64u << encoding; }

// Same scheme in steps from 1 µs: encoding 3 gives 8000 ns and 6 gives 64000 ns. The open-ended
// encoding 7 is taken as 65000 ns.
static u32 calc_l1_latency(u32 lnkcap)
{
	u32 encoding = (lnkcap & PCI_EXP_LNKCAP_L1EL) >> 15;
	return encoding == 7 ? 65000 : 1000u << encoding;
}

static u32 calc_l1_acceptable(u32 encoding) { return encoding == 7 ? ~0u : 1000u << encoding; }

// Walks from the endpoint's own link up to the root and takes from each link's capable the states
// whose exit would take longer than the endpoint accepts. Bits are only removed, so after several
// endpoints the strictest budget holds. An endpoint in a known state other than D0 has no say,
// which is why power state changes trigger a recalculation.
static void pcie_aspm_check_latency(struct pci_dev *endpoint)
{
	if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
		return;
	struct aspm_link_state *link = endpoint->bus->self->link_state;
	u32 acceptable_l0s = calc_l0s_acceptable((endpoint->devcap & PCI_EXP_DEVCAP_L0S) >> 6);
	u32 acceptable_l1 = calc_l1_acceptable((endpoint->devcap & PCI_EXP_DEVCAP_L1) >> 9);
	u32 l1_switch_latency = 0;

	while (link) {
		// Function 0 speaks for the downstream end. The reference is held only for the register
		// read; with no device there, dw_cap stays 0 and counts as the shortest latencies.
		struct pci_dev *dev = pci_get_slot(link->pdev->subordinate, 0);
		u32 up_cap = 0, dw_cap = 0;
		pcie_capability_read_dword(link->pdev, PCI_EXP_LNKCAP, &up_cap);
		if (dev) {
			pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &dw_cap);
			pci_dev_put(dev);
		}
		u32 up_l0s = calc_l0s_latency(up_cap), dw_l0s = calc_l0s_latency(dw_cap);
		u32 up_l1 = calc_l1_latency(up_cap), dw_l1 = calc_l1_latency(dw_cap);
		if ((link->capable & ASPM_STATE_L0S_UP) && up_l0s > acceptable_l0s)
			link->capable &= ~ASPM_STATE_L0S_UP;
		if ((link->capable & ASPM_STATE_L0S_DW) && dw_l0s > acceptable_l0s)
			link->capable &= ~ASPM_STATE_L0S_DW;
		// Every switch on the way adds up to 1 µs to the L1 exit.
		if ((link->capable & ASPM_STATE_L1) && max(up_l1, dw_l1) + l1_switch_latency > acceptable_l1)
			link->capable &= ~ASPM_STATE_L1;
		// For an endpoint that accepts 8000 ns and two links of 8000 ns each, the first link
		// passes with 8000 + 0, but the second has 8000 + 1000 = 9000 and loses L1.
		l1_switch_latency += 1000;
		link = link->parent;
	}
}

// Recomputes capable for a whole hierarchy, since one endpoint's budget affects all links up to
// the root. The caller must hold aspm_lock and pass a root link.
static void pcie_update_aspm_capable(struct aspm_link_state *root)
{
	struct aspm_link_state *link;
	if (root->parent)
		WARN_ON(root->parent);
	list_for_each_entry(link, &link_list, sibling)
	{
		if (link->root != root)
			continue;
		link->capable = link->support;
	}
	// This needs a second pass: pcie_aspm_check_latency also clears bits in links further up, and
	// a reset in the same loop could bring those bits back.
	list_for_each_entry(link, &link_list, sibling)
	{
		if (link->root != root)
			continue;
		struct pci_dev *child;
		for_each_link_child(child, link)
		{
			if (pci_pcie_type(child) != PCI_EXP_TYPE_ENDPOINT && pci_pcie_type(child) != PCI_EXP_TYPE_LEG_END)
				continue;
			pcie_aspm_check_latency(child);
		}
	}
}

static void pcie_config_aspm_dev(struct pci_dev *pdev, u32 val)
{
	pcie_capability_clear_and_set_word_unlocked(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, (u16)val);
}

// Called only when capable includes a substate, so both ends have the register. All substates are
// cleared first, the child before the parent, and the wanted ones are then set in the parent
// before the child.
static void pcie_config_aspm_l1ss(struct aspm_link_state *link, u32 state)
{
	struct pci_dev *child = link->downstream, *parent = link->pdev;
	u32 val = 0;

	if (state & ASPM_STATE_L1_1)
		val |= PCI_L1SS_CAP_ASPM_L1_1;
	if (state & ASPM_STATE_L1_2)
		val |= PCI_L1SS_CAP_ASPM_L1_2;
	if (state & ASPM_STATE_L1_1_PCIPM)
		val |= PCI_L1SS_CAP_PCIPM_L1_1;
	if (state & ASPM_STATE_L1_2_PCIPM)
		val |= PCI_L1SS_CAP_PCIPM_L1_2;

	l1ss_clear_and_set(child, PCI_L1SS_CTL1_L1SS_MASK, 0);
	l1ss_clear_and_set(parent, PCI_L1SS_CTL1_L1SS_MASK, 0);
	// ASPM L1 must be off while an L1 substate is switched on.
	if ((state & ~link->enabled) & (ASPM_STATE_L1_1 | ASPM_STATE_L1_2)) {
		// The L1 enable is not set again here; pcie_config_aspm_link writes the ASPM control field
		// of both ends right after this function returns.
		pcie_capability_clear_and_set_word_unlocked(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPM_L1, 0);
		pcie_capability_clear_and_set_word_unlocked(parent, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPM_L1, 0);
	}
	l1ss_clear_and_set(parent, PCI_L1SS_CTL1_L1SS_MASK, val);
	l1ss_clear_and_set(child, PCI_L1SS_CTL1_L1SS_MASK, val);
}

// Final step for each change of a link's states: it narrows the wish to what is capable and not
// forbidden, then writes the registers. The caller holds aspm_lock and keeps the devices below
// from changing.
void pcie_config_aspm_link(struct aspm_link_state *link, u32 state)
{
	u32 upstream = 0, dwstream = 0;
	struct pci_dev *child = link->downstream, *parent = link->pdev;

	state &= link->capable & ~link->disable;
	if (!(state & ASPM_STATE_L1))
		state &= ~ASPM_STATE_L1SS;
	// The PCI-PM substates of a component outside D0 stay as they are.
	if (parent->current_state != PCI_D0 || (child && child->current_state != PCI_D0)) {
		state &= ~ASPM_STATE_L1_SS_PCIPM;
		state |= link->enabled & ASPM_STATE_L1_SS_PCIPM;
	}
	// enabled is trusted to mirror the hardware, so it must be updated whenever the registers are,
	// or a needed write would be skipped here.
	if (link->enabled == state)
		return;
	// L0s is entered by the transmitting side. The upstream direction is sent by the downstream
	// component, so L0S_UP sets the bit in the children and L0S_DW the one in the parent.
	// pcie_aspm_cap_init reads the bits back with the same crossing.
	if (state & ASPM_STATE_L0S_UP)
		dwstream |= PCI_EXP_LNKCTL_ASPM_L0S;
	if (state & ASPM_STATE_L0S_DW)
		upstream |= PCI_EXP_LNKCTL_ASPM_L0S;
	if (state & ASPM_STATE_L1) {
		upstream |= PCI_EXP_LNKCTL_ASPM_L1;
		dwstream |= PCI_EXP_LNKCTL_ASPM_L1;
	}
	if (link->capable & ASPM_STATE_L1SS)
		pcie_config_aspm_l1ss(link, state);

	// The upstream end enters L1 first and leaves it last.
	struct pci_dev *dev;
	if (state & ASPM_STATE_L1)
		pcie_config_aspm_dev(parent, upstream);
	for_each_link_child(dev, link)
		pcie_config_aspm_dev(dev, dwstream);
	if (!(state & ASPM_STATE_L1))
		pcie_config_aspm_dev(parent, upstream);
	link->enabled = state;
}

// Goes up to the root because a change at one link can alter capable on the links above it. Links
// whose states come out unchanged return early without a write.
static void pcie_config_aspm_path(struct aspm_link_state *link)
{
	while (link) {
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
		link = link->parent;
	}
}

static void pcie_aspm_cap_init(struct aspm_link_state *link, bool blacklist)
{
	struct pci_dev *child = link->downstream, *parent = link->pdev;
	u32 parent_lnkcap, child_lnkcap;
	u16 parent_lnkctl, child_lnkctl;

	if (blacklist) {
		// Forbid every state and keep whatever firmware set.
		link->enabled = ASPM_STATE_ALL;
		// capable stays 0 for such a link, so the next pcie_config_aspm_link works out a state
		// that differs from the full enabled set and clears the L0s and L1 control bits instead of
		// returning early.
		link->disable = ASPM_STATE_ALL;
		return;
	}
	pcie_capability_read_dword(parent, PCI_EXP_LNKCAP, &parent_lnkcap);
	pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &child_lnkcap);
	if (!(parent_lnkcap & child_lnkcap & PCI_EXP_LNKCAP_ASPMS))
		return;

	pcie_aspm_configure_common_clock(link);

	// Read again because the exit latencies reported in the link capabilities may depend on the
	// common clock setting that was just changed.
	pcie_capability_read_dword(parent, PCI_EXP_LNKCAP, &parent_lnkcap);
	pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &child_lnkcap);
	pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &parent_lnkctl);
	pcie_capability_read_word(child, PCI_EXP_LNKCTL, &child_lnkctl);

	if (parent_lnkcap & child_lnkcap & PCI_EXP_LNKCAP_ASPM_L0S)
		link->support |= ASPM_STATE_L0S;
	if (child_lnkctl & PCI_EXP_LNKCTL_ASPM_L0S)
		link->enabled |= ASPM_STATE_L0S_UP;
	if (parent_lnkctl & PCI_EXP_LNKCTL_ASPM_L0S)
		link->enabled |= ASPM_STATE_L0S_DW;
	if (parent_lnkcap & child_lnkcap & PCI_EXP_LNKCAP_ASPM_L1)
		link->support |= ASPM_STATE_L1;
	// L1 involves both ends, so it counts as enabled only when both control registers have it. L0s
	// is recorded for each direction separately above.
	if (parent_lnkctl & child_lnkctl & PCI_EXP_LNKCTL_ASPM_L1)
		link->enabled |= ASPM_STATE_L1;

	aspm_l1ss_init(link);

	// The firmware's choice is kept before any policy touches the link. capable starts from
	// support and is then cut down by the endpoints' latency budgets.
	link->aspm_default = link->enabled;
	link->capable = link->support;

	struct pci_dev *dev;
	for_each_link_child(dev, link)
	{
		if (pci_pcie_type(dev) != PCI_EXP_TYPE_ENDPOINT && pci_pcie_type(dev) != PCI_EXP_TYPE_LEG_END)
			continue;
		pcie_aspm_check_latency(dev);
	}
}

// True when the link below must not be managed: a conventional device, or
// one from before role-based error reporting that may not handle ASPM.
static bool pcie_aspm_sanity_check(struct pci_dev *pdev)
{
	struct pci_dev *child;
	list_for_each_entry(child, &pdev->subordinate->devices, bus_list)
	{
		if (!pci_is_pcie(child))
			return true;
		// With ASPM disabled only the test for conventional devices matters, so the age of a
		// device is neither checked nor reported.
		if (aspm_disabled)
			continue;
		u32 reg32;
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		if (!(reg32 & PCI_EXP_DEVCAP_RBER) && !aspm_force) {
			pci_info(child, "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
			return true;
		}
	}
	return false;
}

static struct aspm_link_state *alloc_pcie_link_state(struct pci_dev *pdev)
{
	struct aspm_link_state *link = (struct aspm_link_state *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		return nullptr;
	INIT_LIST_HEAD(&link->sibling);
	link->pdev = pdev;
	link->downstream = pci_get_slot(pdev->subordinate, PCI_DEVFN(0, 0));
	// The pointer is kept without a reference. aspm_exit_link_state frees the record when it is
	// called for this very function, so the pointer must not be used after that.
	pci_dev_put(link->downstream);

	// These links start a hierarchy and are their own root. Any other link hangs below a switch
	// and needs the record of the link above it.
	if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT || pci_pcie_type(pdev) == PCI_EXP_TYPE_PCIE_BRIDGE ||
	    !pdev->bus->parent || !pdev->bus->parent->self) {
		link->root = link;
	} else {
		struct aspm_link_state *parent = pdev->bus->parent->self->link_state;
		// Without a record above, latencies could not be followed to the root, so the link stays
		// unmanaged. The record is listed and attached to pdev only after this last way to fail.
		if (!parent) {
			kfree(link);
			return nullptr;
		}
		link->parent = parent;
		link->root = parent->root;
	}
	list_add(&link->sibling, &link_list);
	pdev->link_state = link;
	return link;
}

// The files were first judged when no link record existed, so their visibility has to be worked
// out again. Devices not yet in the device model have no group to update.
static void pcie_aspm_update_sysfs_visibility(struct pci_dev *pdev)
{
	struct pci_dev *child;
	list_for_each_entry(child, &pdev->subordinate->devices, bus_list)
		if (pci_device_in_model(&child->dev))
			sysfs_update_group(&child->dev.kobj, &aspm_ctrl_attr_group);
}

// Creates and sets up the record for the link below a port. The devices below must already be on
// the bus, since an empty bus is left without a record. A second call finds link_state set and
// does nothing.
void aspm_init_link_state(struct pci_dev *pdev)
{
	if (!pdev->subordinate)
		return;
	bool blacklist = pcie_aspm_sanity_check(pdev);

	if (!aspm_support_enabled || pdev->link_state || !pci_is_pcie(pdev))
		return;
	int type = pci_pcie_type(pdev);
	if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_DOWNSTREAM && type != PCI_EXP_TYPE_PCIE_BRIDGE)
		return;
	// A root port below another bridge is not a root of the hierarchy.
	if (type == PCI_EXP_TYPE_ROOT_PORT && pci_upstream_bridge(pdev))
		return;

	down_read(&pci_bus_sem);
	if (list_empty(&pdev->subordinate->devices))
		goto out;
	// The order is pci_bus_sem first and aspm_lock second, as everywhere in these functions;
	// taking them the other way round could deadlock.
	mutex_lock(&aspm_lock);
	{
		struct aspm_link_state *link = alloc_pcie_link_state(pdev);
		if (!link)
			goto unlock;
		pcie_aspm_cap_init(link, blacklist);
		pcie_clkpm_cap_init(link, blacklist);
		// The power-saving policies wait until a device below is enabled.
		if (aspm_policy != POLICY_POWERSAVE && aspm_policy != POLICY_POWER_SUPERSAVE) {
			pcie_config_aspm_path(link);
			pcie_set_clkpm(link, policy_to_clkpm_state(link));
		}
		pcie_aspm_update_sysfs_visibility(pdev);
	}
unlock:
	mutex_unlock(&aspm_lock);
out:
	up_read(&pci_bus_sem);
}

// Acts only for the function recorded as the link's downstream end; the other functions on the bus
// leave the record alone. The link is set to no states before its record goes.
void aspm_exit_link_state(struct pci_dev *pdev)
{
	struct pci_dev *parent = pdev->bus->self;
	if (!parent || !parent->link_state)
		return;
	struct aspm_link_state *link = parent->link_state;
	if (link->downstream != pdev)
		return;

	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// Copied because link is freed before they are used. For a root link, root is the freed record
	// itself, but parent_link is then null and root is not touched again.
	struct aspm_link_state *root = link->root, *parent_link = link->parent;
	pcie_config_aspm_link(link, 0);
	list_del(&link->sibling);
	parent->link_state = nullptr;
	kfree(link);
	// The links above may have been limited by endpoints on the link just removed. With it off the
	// list, the recalculation can give them states back.
	if (parent_link) {
		pcie_update_aspm_capable(root);
		pcie_config_aspm_path(parent_link);
	}
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
}

// Recalculates the hierarchy because an endpoint's budget counts only in D0 or an unknown state.
// Pass locked as true when the caller already holds pci_bus_sem.
void aspm_pm_state_change(struct pci_dev *pdev, bool locked)
{
	struct aspm_link_state *link = pdev->link_state;
	if (aspm_disabled || !link)
		return;
	if (!locked)
		down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	pcie_update_aspm_capable(link->root);
	pcie_config_aspm_path(link);
	mutex_unlock(&aspm_lock);
	if (!locked)
		up_read(&pci_bus_sem);
}

// Makes up for the step that aspm_init_link_state leaves out under the two power-saving policies;
// under the other policies the link was configured there, so nothing is done.
void aspm_powersave_config_link(struct pci_dev *pdev)
{
	struct aspm_link_state *link = pdev->link_state;
	if (aspm_disabled || !link)
		return;
	if (aspm_policy != POLICY_POWERSAVE && aspm_policy != POLICY_POWER_SUPERSAVE)
		return;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	pcie_config_aspm_path(link);
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
}

// Returns the record of the link above the function, which is stored with the bridge at its
// upstream end. Null is a normal answer for a device on a root bus, below a conventional bridge or
// on an unmanaged link.
static struct aspm_link_state *pcie_aspm_get_link(struct pci_dev *pdev)
{
	if (!pci_is_pcie(pdev) || pci_is_root_bus(pdev->bus))
		return nullptr;
	struct pci_dev *bridge = pci_upstream_bridge(pdev);
	if (!bridge || !pci_is_pcie(bridge))
		return nullptr;
	return bridge->link_state;
}

// Forbidding L1 takes all its substates with it, while forbidding a substate leaves L1 usable.
// enable_request_states goes the other way: a substate brings in L1, but L1 alone brings in no
// substate.
static u32 disable_request_states(int state)
{
	u32 s = 0;
	if (state & PCIE_LINK_STATE_L0S)
		s |= ASPM_STATE_L0S;
	if (state & PCIE_LINK_STATE_L1)
		s |= ASPM_STATE_L1 | ASPM_STATE_L1SS;
	if (state & PCIE_LINK_STATE_L1_1)
		s |= ASPM_STATE_L1_1;
	if (state & PCIE_LINK_STATE_L1_2)
		s |= ASPM_STATE_L1_2;
	if (state & PCIE_LINK_STATE_L1_1_PCIPM)
		s |= ASPM_STATE_L1_1_PCIPM;
	if (state & PCIE_LINK_STATE_L1_2_PCIPM)
		s |= ASPM_STATE_L1_2_PCIPM;
	return s;
}

static u32 enable_request_states(int state)
{
	u32 s = 0;
	if (state & PCIE_LINK_STATE_L0S)
		s |= ASPM_STATE_L0S;
	if (state & PCIE_LINK_STATE_L1)
		s |= ASPM_STATE_L1;
	// A substate needs L1 itself.
	if (state & PCIE_LINK_STATE_L1_1)
		s |= ASPM_STATE_L1_1 | ASPM_STATE_L1;
	if (state & PCIE_LINK_STATE_L1_2)
		s |= ASPM_STATE_L1_2 | ASPM_STATE_L1;
	if (state & PCIE_LINK_STATE_L1_1_PCIPM)
		s |= ASPM_STATE_L1_1_PCIPM | ASPM_STATE_L1;
	if (state & PCIE_LINK_STATE_L1_2_PCIPM)
		s |= ASPM_STATE_L1_2_PCIPM | ASPM_STATE_L1;
	return s;
}

static int __pci_disable_link_state(struct pci_dev *pdev, int state, bool locked)
{
	if (aspm_disabled) {
		pci_warn(pdev, "can't disable ASPM; OS doesn't have ASPM control\n");
		return -EPERM;
	}
	struct aspm_link_state *link = pcie_aspm_get_link(pdev);
	if (!link)
		return -EINVAL;
	if (!locked)
		down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// Prohibitions add up and outlast policy changes. Enabling through __pci_enable_link_state
	// does not lift them; only a write to the "link" files does.
	link->disable |= disable_request_states(state);
	pcie_config_aspm_link(link, policy_to_aspm_state(link));
	if (state & PCIE_LINK_STATE_CLKPM)
		link->clkpm_disable = 1;
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
	mutex_unlock(&aspm_lock);
	if (!locked)
		up_read(&pci_bus_sem);
	return 0;
}

int pci_disable_link_state_locked(struct pci_dev *pdev, int state) { return __pci_disable_link_state(pdev, state, true); }
int pci_disable_link_state(struct pci_dev *pdev, int state) { return __pci_disable_link_state(pdev, state, false); }

static int __pci_enable_link_state(struct pci_dev *pdev, int state, bool locked)
{
	if (aspm_disabled) {
		pci_warn(pdev, "can't override BIOS ASPM; OS doesn't have ASPM control\n");
		return -EPERM;
	}
	struct aspm_link_state *link = pcie_aspm_get_link(pdev);
	if (!link)
		return -EINVAL;
	if (!locked)
		down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// Replaces the default instead of adding to it, so states left out of the request are dropped.
	// This has an effect only under the default policy, as the other policies do not look at
	// aspm_default.
	link->aspm_default = enable_request_states(state);
	pcie_config_aspm_link(link, policy_to_aspm_state(link));
	link->clkpm_default = (state & PCIE_LINK_STATE_CLKPM) ? 1 : 0;
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
	mutex_unlock(&aspm_lock);
	if (!locked)
		up_read(&pci_bus_sem);
	return 0;
}

int pci_enable_link_state(struct pci_dev *pdev, int state) { return __pci_enable_link_state(pdev, state, false); }
int pci_enable_link_state_locked(struct pci_dev *pdev, int state) { return __pci_enable_link_state(pdev, state, true); }

bool pcie_aspm_enabled(struct pci_dev *pdev)
{
	struct aspm_link_state *link = pcie_aspm_get_link(pdev);
	return link && link->enabled;
}

// The policy parameter.

static int pcie_aspm_set_policy(const char *val, const struct kernel_param *)
{
	if (aspm_disabled)
		return -EPERM;
	// Gives the index of the matching name or a negative error, which is handed back to the
	// writer.
	int i = __sysfs_match_string(policy_str, ARRAY_SIZE(policy_str), val);
	if (i < 0)
		return i;
	if (i == aspm_policy)
		return 0;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// Set under the lock, as the loop that follows makes each listed link compute its states from
	// the new value.
	aspm_policy = i;
	struct aspm_link_state *link;
	list_for_each_entry(link, &link_list, sibling)
	{
		pcie_config_aspm_link(link, policy_to_aspm_state(link));
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
	return 0;
}

// Lists the names with the current one in brackets, such as "[default] performance powersave
// powersupersave". scnprintf returns what was really written, so cnt cannot pass the end of the
// page.
static int pcie_aspm_get_policy(char *buffer, const struct kernel_param *)
{
	int cnt = 0;
	for (int i = 0; i < (int)ARRAY_SIZE(policy_str); i++)
		cnt += scnprintf(buffer + cnt, PAGE_SIZE - cnt, i == aspm_policy ? "[%s] " : "%s ", policy_str[i]);
	cnt += scnprintf(buffer + cnt, PAGE_SIZE - cnt, "\n");
	return cnt;
}

const struct kernel_param_ops pcie_aspm_policy_ops = {
	.flags = 0,
	.set = pcie_aspm_set_policy,
	.get = pcie_aspm_get_policy,
	.free = nullptr,
};
module_param_cb(policy, &pcie_aspm_policy_ops, nullptr, 0644);

// The "link" group of a function.

static struct aspm_link_state *link_of(struct device *dev) { return pcie_aspm_get_link(to_pci_dev(dev)); }

// Reports what is enabled now, not what is allowed, so a file may read 0 after 1 was written to
// it. A link with any of the state's bits enabled reads as 1.
static ssize_t aspm_attr_show_common(struct device *dev, char *buf, u32 state)
{
	struct aspm_link_state *link = link_of(dev);
	return sysfs_emit(buf, "%d\n", (link && (link->enabled & state)) ? 1 : 0);
}

static ssize_t aspm_attr_store_common(struct device *dev, const char *buf, size_t len, u32 state)
{
	struct aspm_link_state *link = link_of(dev);
	bool state_enable;
	if (kstrtobool(buf, &state_enable) < 0)
		return -EINVAL;
	if (!link)
		return -EINVAL;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	if (state_enable) {
		// Writing 1 only lifts the prohibition; the policy must still choose the state and the
		// link must be capable of it. Writing 0 and then 1 to l1_aspm leaves the substates
		// forbidden, because only their own files release them.
		link->disable &= ~state;
		// A substate needs L1 allowed too.
		if (state & ASPM_STATE_L1SS)
			link->disable &= ~ASPM_STATE_L1;
	} else {
		link->disable |= state;
		if (state & ASPM_STATE_L1)
			link->disable |= ASPM_STATE_L1SS;
	}
	pcie_config_aspm_link(link, policy_to_aspm_state(link));
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
	return len;
}

#define ASPM_ATTR(_f, _s) \
	static ssize_t _f##_show(struct device *dev, struct device_attribute *, char *buf) \
	{ \
		return aspm_attr_show_common(dev, buf, ASPM_STATE_##_s); \
	} \
	static ssize_t _f##_store(struct device *dev, struct device_attribute *, const char *buf, size_t len) \
	{ \
		return aspm_attr_store_common(dev, buf, len, ASPM_STATE_##_s); \
	} \
	static struct device_attribute dev_attr_##_f = {{#_f, 0644}, _f##_show, _f##_store}

ASPM_ATTR(l0s_aspm, L0S);
ASPM_ATTR(l1_aspm, L1);
ASPM_ATTR(l1_1_aspm, L1_1);
ASPM_ATTR(l1_2_aspm, L1_2);
ASPM_ATTR(l1_1_pcipm, L1_1_PCIPM);
ASPM_ATTR(l1_2_pcipm, L1_2_PCIPM);

static ssize_t clkpm_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct aspm_link_state *link = link_of(dev);
	return sysfs_emit(buf, "%d\n", link ? (int)link->clkpm_enabled : 0);
}

static ssize_t clkpm_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
	struct aspm_link_state *link = link_of(dev);
	bool state_enable;
	if (kstrtobool(buf, &state_enable) < 0)
		return -EINVAL;
	if (!link)
		return -EINVAL;
	down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	// Overwritten in both directions, so writing 1 here also lifts a prohibition that a driver set
	// through __pci_disable_link_state.
	link->clkpm_disable = !state_enable;
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
	mutex_unlock(&aspm_lock);
	up_read(&pci_bus_sem);
	return len;
}
static struct device_attribute dev_attr_clkpm = {{"clkpm", 0644}, clkpm_show, clkpm_store};

// The order is part of the logic: aspm_ctrl_attrs_are_visible receives the position as n and maps
// it to a state, so a new entry needs a matching change there.
static struct attribute *aspm_ctrl_attrs[] = {
	&dev_attr_clkpm.attr,	  &dev_attr_l0s_aspm.attr,   &dev_attr_l1_aspm.attr,   &dev_attr_l1_1_aspm.attr,
	&dev_attr_l1_2_aspm.attr, &dev_attr_l1_1_pcipm.attr, &dev_attr_l1_2_pcipm.attr, nullptr,
};

static umode_t aspm_ctrl_attrs_are_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct aspm_link_state *link = link_of(kobj_to_dev(kobj));
	static const u32 aspm_state_map[] = {ASPM_STATE_L0S,	   ASPM_STATE_L1,	  ASPM_STATE_L1_1,
					     ASPM_STATE_L1_2,	   ASPM_STATE_L1_1_PCIPM, ASPM_STATE_L1_2_PCIPM};
	if (aspm_disabled || !link)
		return 0;
	// Entry 0 is clkpm and has its own capability flag. The rest are shifted by one, so n = 3,
	// l1_1_aspm, looks up aspm_state_map[2], which is ASPM_STATE_L1_1.
	if (n == 0)
		return link->clkpm_capable ? a->mode : 0;
	return (link->capable & aspm_state_map[n - 1]) ? a->mode : 0;
}

const struct attribute_group aspm_ctrl_attr_group = {
	.name = "link",
	.is_visible = aspm_ctrl_attrs_are_visible,
	.is_bin_visible = nullptr,
	.attrs = aspm_ctrl_attrs,
	.bin_attrs = nullptr,
};
