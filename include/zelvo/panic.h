/* Panics, warnings and the taint mask (kernel/panic.cpp). */
#pragma once

#include <zelvo/types.h>

struct pt_regs;

__noreturn void panic(const char *fmt, ...) __printf(1, 2) __cold;
/* Claims the panic for this processor and panics with msg; halts if another processor panics. */
void nmi_panic(struct pt_regs *regs, const char *msg);

/* Taint bits: each has a letter shown when set (and one when clear). */
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

/* lockdep_ok argument of add_taint. */
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

void add_taint(unsigned int flag, int lockdep_ok);
int test_taint(unsigned int flag);
unsigned long taint_mask_get(void);
const char *taint_flags_string(void);
/* The letter of a taint that modules can carry ("O", "C", ...), else 0. */
char taint_module_letter(unsigned int flag);

void __warn_printk(const char *fmt, ...) __printf(1, 2);
void warn_report(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
		 const char *fmt, ...) __printf(6, 7);
void warn_limit_check(const char *origin);
/* Bracket the processor layer's oops report. */
void oops_begin_common(void);
void oops_end_common(void);
extern "C" __noreturn void __stack_chk_fail(void);

extern int panic_timeout;
extern int panic_on_warn;
extern int panic_on_oops;
extern int pause_on_oops;
extern unsigned long panic_print;
extern unsigned int warn_limit;
/* Taint bits that panic once set (0: off), and whether the "tainted" sysctl may set them. */
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
/* Extra milliseconds a blink step takes; state alternates 1 and 0. */
extern long (*panic_blink)(int state);
/* Warnings reported so far (/sys/kernel/warn_count). */
extern unsigned int warn_count;
extern int oops_in_progress;
/* Enters (yes non-zero) or leaves the reporting of a crash (lib/oops_in_progress.cpp). */
void oops_in_progress_adjust(int yes);
/* Boot switches "oops", "panic_on_taint" and "mitigations" (the setting the hotplug code keeps). */
int oops_setup(char *s);
int panic_on_taint_setup(char *s);
int mitigations_parse_cmdline(char *arg);

/* /sys/kernel/warn_count ("%d\n") and the debugfs file "clear_warn_once". */
int warn_count_show(char *buf);
/* Late start-up: registers the "warn_limit" sysctl. */
int panic_sysctls_init(void);
int clear_warn_once_set(u64 val);

/* The processor that panics, or -1. */
extern int panic_cpu;
/* True once a panic has started. */
static inline bool panic_in_progress(void) { return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) != -1; }

/*
 * Where a panic ends: called after the last panic line, just before the
 * restart or the final wait. In the image it does nothing; on the host a
 * test may install a hook that takes control instead (a hook must not
 * return; if it does, the host stops the test program).
 */
extern void (*panic_stop_hook)(const char *message);
