// The SoC's DDR controller error driver, registered with the L2 and PCI
// error drivers (mpc85xx.cpp).
#pragma once

struct platform_driver;
extern struct platform_driver mpc85xx_mc_err_driver;
