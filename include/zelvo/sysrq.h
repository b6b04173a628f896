/* The magic SysRq key (drivers/tty/sysrq.cpp). */
#pragma once

/* Every SysRq function allowed: the "sysrq_always_enabled" switch. */
extern bool sysrq_always_enabled;

/* The enable mask: 1 allows everything, 0 nothing, other bits single groups. */
int sysrq_mask(void);
/* Sets the enable mask (the key handler follows it once keyboards exist). */
int sysrq_toggle_support(int enable_mask);
