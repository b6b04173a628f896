/*
 * Link power management records (aspm.cpp): the state bits of a link, its
 * record, and what the tests and the sysfs assembly reach.
 */
#pragma once

#include <zelvo/list.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/pci.h>

#define ASPM_STATE_L0S_UP 0x01
#define ASPM_STATE_L0S_DW 0x02
#define ASPM_STATE_L1 0x04
#define ASPM_STATE_L1_1 0x08
#define ASPM_STATE_L1_2 0x10
#define ASPM_STATE_L1_1_PCIPM 0x20
#define ASPM_STATE_L1_2_PCIPM 0x40
#define ASPM_STATE_L0S (ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW)
#define ASPM_STATE_L1_SS_PCIPM (ASPM_STATE_L1_1_PCIPM | ASPM_STATE_L1_2_PCIPM)
#define ASPM_STATE_L1_2_MASK (ASPM_STATE_L1_2 | ASPM_STATE_L1_2_PCIPM)
#define ASPM_STATE_L1SS (ASPM_STATE_L1_1 | ASPM_STATE_L1_1_PCIPM | ASPM_STATE_L1_2_MASK)
#define ASPM_STATE_ALL (ASPM_STATE_L0S | ASPM_STATE_L1 | ASPM_STATE_L1SS)

enum { POLICY_DEFAULT, POLICY_PERFORMANCE, POLICY_POWERSAVE, POLICY_POWER_SUPERSAVE };

/* One link: owned by its upstream port (the downstream port of the hierarchy). */
struct aspm_link_state {
	struct pci_dev *pdev;
	struct pci_dev *downstream;
	struct aspm_link_state *root;
	struct aspm_link_state *parent;
	struct list_head sibling;
	/* "default" is what firmware enabled or a driver asked for. */
	u32 support : 7;
	u32 enabled : 7;
	u32 capable : 7;
	u32 aspm_default : 7;
	u32 disable : 7;
	u32 clkpm_capable : 1;
	u32 clkpm_enabled : 1;
	u32 clkpm_default : 1;
	u32 clkpm_disable : 1;
};

/* Every link, newest first, and the lock of every link change. */
extern struct list_head link_list;
extern struct mutex aspm_lock;
extern const struct attribute_group aspm_ctrl_attr_group;
extern const struct kernel_param_ops pcie_aspm_policy_ops;
void pcie_config_aspm_link(struct aspm_link_state *link, u32 state);
u32 calc_l12_pwron(struct pci_dev *pdev, u32 scale, u32 val);
void encode_l12_threshold(u32 threshold_us, u32 *scale, u32 *value);
