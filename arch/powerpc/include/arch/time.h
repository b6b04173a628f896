/* The time base and the decrementer (kernel/time.cpp), and time-base arithmetic. */
#pragma once

#include <zelvo/types.h>

struct clock_event_device;
struct pt_regs;

/* The largest decrementer value programmed: its sign bit stays clear. */
#define DECREMENTER_MAX 0x7fffffffULL

/* Time-base and processor frequencies in Hz, and the derived tick counts. */
extern unsigned long ppc_tb_freq;
extern unsigned long ppc_proc_freq;
extern unsigned long tb_ticks_per_sec;
extern unsigned long tb_ticks_per_usec;
extern unsigned long tb_ticks_per_jiffy;
/* Time base to nanoseconds: (ticks * scale) >> 64 << shift. */
extern u64 tb_to_ns_scale;
extern unsigned int tb_to_ns_shift;
extern u64 boot_tb;
extern u64 decrementer_max;
/* Time base of the next programmed event; ~0 when none. */
extern u64 decrementers_next_tb;
extern struct clock_event_device decrementer_clockevent;
extern struct clock_event_device decrementers;
extern u8 irq_work_pending;
extern u8 tb_invalid;

/* The 64-bit time base, consistent across a carry into the upper word. */
u64 get_tb(void);
u64 tb_to_ns(u64 ticks);
/* Spins until the time base's low word has advanced by ticks. */
void __delay(unsigned long ticks);
int decrementer_set_next_event(unsigned long ticks, struct clock_event_device *dev);
int decrementer_shutdown(struct clock_event_device *dev);
void register_decrementer_clockevent(int cpu);
/* The decrementer vector's handler. */
extern "C" void timer_interrupt(struct pt_regs *regs);
/* 128-bit dividend, most significant word first, by a 32-bit divisor; the quotient likewise. */
void div128_by_32(u32 dividend_high, u32 dividend_mid_high, u32 dividend_mid_low, u32 dividend_low, u32 divisor,
		  u32 quotient[4]);
/* The RTC device over the board's hooks (device initcall); -ENODEV without them. */
int rtc_init(void);

/*
 * A frequency property of the first processor node: with 1 cell the
 * first, with 2 the second (lower) cell; 1 found, 0 not (sysfs.cpp).
 */
int cpu_freq_property_read(const char *name, int cells, unsigned long *out);

/* The upper 64 bits of the 128-bit product of a and b. */
u64 mulhdu(u64 a, u64 b);

struct device_node;
/* The "ibm,chip-id" of the node or its nearest ancestor with one; -1 without. */
int of_get_ibm_chip_id(struct device_node *np);
/* The processor's chip id (cached once found); -1 without one, with a warning for a bad number. */
int cpu_to_chip_id(int cpu);
/* Whether the physical id is the boot processor's. */
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
