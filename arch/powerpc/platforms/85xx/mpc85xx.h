/*
 * What the 85xx-family boards share: their interrupt set-up, their
 * architecture set-up and the publishing of the SoC's devices.
 */
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <arch/machdep.h>
#include <arch/mpic.h>
#include <arch/pci-bridge.h>
#include <arch/setup.h>

/* The MPIC as every board has it: big-endian registers, one destination. */
void mpc85xx_board_pic_init(void);
/* Progress with the routine's name, the primary PCI bridge, then the board's banner. */
void mpc85xx_board_setup_arch(char *routine, const char *banner);
/* Publishes the SoC's devices when board is the chosen description. */
int mpc85xx_board_publish_devices(const struct machine_desc *board);
/* Platform devices for the SoC's buses and devices. */
int mpc85xx_common_publish_devices(void);
/* The QUICC Engine's parallel I/O block and the pins of every "ucc" node. */
void mpc85xx_qe_par_io_init(void);
