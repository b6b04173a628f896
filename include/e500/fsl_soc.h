/*
 * Services of the Freescale SoC that several drivers share
 * (sysdev/fsl_soc.cpp, which the host build runs too, so that drivers
 * tested over models ask it as on the board). The values come from the
 * device tree once and are cached; 0xffffffff means the tree does not say.
 */
#pragma once

#include <zelvo/types.h>

struct notifier_block;

phys_addr_t get_immrbase(void);
u32 fsl_get_sys_freq(void);
u32 get_baudrate(void);
u32 get_brgfreq(void);

/* Resets the SoC through the global utilities' reset control register. */
int fsl_rstcr_restart(struct notifier_block *nb, unsigned long mode, void *cmd);

/* Start-up calls: arch level, subsystem level, file-system level. */
int setup_rstcr(void);
int cpm_init(void);
int add_rtc(void);
