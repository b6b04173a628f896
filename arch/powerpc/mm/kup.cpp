// Kernel user-access protection: user translations carry their address
// space's context id and kernel ones id 0, so while PID holds 0 no user
// page matches and the kernel cannot touch user memory by accident; the
// user-copy routines load the task's id for the length of an access.
// Execution prevention needs nothing more: user pages never get supervisor
// execute permission in the TLB.
#include <zelvo/printk.h>
#include <arch/barrier.h>
#include <arch/cputable.h>
#include <arch/mmu.h>
#include <arch/reg.h>
#include <zelvo/init.h>

bool kuap_disabled;
bool kuep_disabled;

void kuap_setup(bool disabled)
{
	if (disabled) {
		if (cur_cpu_spec)
			cur_cpu_spec->mmu_features &= ~MMU_FTR_KUAP;
		return;
	}
	pr_info("Activating Kernel Userspace Access Protection\n");
	mtspr(SPRN_PID, 0);
	isync();
}

void kuep_setup(bool disabled)
{
	if (!disabled)
		pr_info("Activating Kernel Userspace Execution Prevention\n");
}

void kup_setup(void)
{
	kuap_setup(kuap_disabled);
	kuep_setup(kuep_disabled);
}

// "nosmap" and "nosmep": handlers for the start-up switch table.
int nosmap_setup(char *str)
{
	kuap_disabled = true;
	pr_warn("Disabling Kernel Userspace Access Protection\n");
	return 0;
}

int nosmep_setup(char *str) { return 0; }

// Start-up switches.
boot_switch(nosmap, nosmap_setup);
boot_switch(nosmep, nosmep_setup);
