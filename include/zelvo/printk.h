/* The kernel log (kernel/printk/printk.cpp). */
#pragma once

#include <zelvo/types.h>

/* A level prefix: the byte 0x01 and a level character. */
#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_SCHED (-2)
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

/* Console log level, default message level, minimum and default console level. */
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define console_log_level (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define MESSAGE_LOGLEVEL_DEFAULT 4
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
/* The console levels of the "debug" and "quiet" switches. */
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_QUIET 4

extern bool ignore_loglevel;
extern bool console_no_auto_verbose;
/* Set by the panic path: nothing is logged any more. */
extern bool printk_suppressed;
/* Milliseconds every message waits before it is stored ("printk_delay"). */
extern int printk_delay_msec;
/* The "kptr_restrict" sysctl (0..2), read by the %pK format. */
extern int kptr_restrict;
extern int dmesg_restrict;

/* What a device's message carries besides its text: the subsystem and the device's id in it. */
struct log_dev_info {
	char subsystem[16];
	char device[48];
};

/* A C name: modules link against it by name. */
extern "C" int _printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);
int vprintk_default(const char *fmt, va_list args);
int vprintk_emit(int facility, int level, const struct log_dev_info *dev_info, const char *fmt, va_list args);
int printk_deferred_va(const char *fmt, va_list args);
int printk_sched_deferred(const char *fmt, ...) __printf(1, 2);
void printk_deferred_section_enter(void);
void printk_deferred_section_exit(void);
void console_verbose(void);
/* Wakes sleeping log readers from the printk irq_work. */
void printk_wake_readers(void);
#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)

/* At most a burst of 10 messages every 5 seconds (the "printk_ratelimit" sysctls). */
extern struct ratelimit_state printk_rate_state;
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
/* True when interval_msecs have passed since *caller_jiffies (then updated). */
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

/* Start-up: sizes the log buffer ("log_buf_len") and readies the printk irq_work. */
void printk_log_buf_setup(int early);
u32 log_buf_len_get(void);
/* Boot switches "log_buf_len" and "ignore_loglevel". */
int log_buf_len_setup(char *str);
int ignore_loglevel_setup(char *str);
#define printk_deferred(fmt, ...) printk_sched_deferred(fmt, ##__VA_ARGS__)

/* The level a message's prefixes give (0..7), or -1 without one. */
int printk_get_level_value(const char *text);
static inline const char *printk_skip_level(const char *buffer)
{
	while (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		char c = buffer[1];
		if ((c >= '0' && c <= '7') || c == 'c')
			buffer += 2;
		else
			break;
	}
	return buffer;
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
/* Debug messages are compiled out; the arguments are still checked. */
#define pr_debug(fmt, ...) \
	do { \
		if (0) \
			printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); \
	} while (0)
#define pr_devel pr_debug

#define printk_once(fmt, ...) \
	do { \
		static bool __print_once; \
		if (!__print_once) { \
			__print_once = true; \
			printk(fmt, ##__VA_ARGS__); \
		} \
	} while (0)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
