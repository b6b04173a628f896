/*
 * Run-once sections (lib/once.cpp): code that must run exactly once, such
 * as seeding a hash key on first use. Each call site has a done flag and a
 * static key; once the section ran the key is switched off from the
 * system work queue, and later passes skip the section without a call.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/jump_label.h>

struct module;
struct mutex;

#ifndef THIS_MODULE
/* Built-in code belongs to no module. */
#define THIS_MODULE ((struct module *)0)
#endif

/* True when the caller must run the section; local interrupts then stay disabled. */
bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags, struct module *mod);

/* The same for sections that may sleep: a global mutex stays held instead. */
extern struct mutex once_sleepable_mutex;
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, struct static_key *once_key, struct module *mod);

/*
 * Runs func(args) once; true on the call that ran it. Until the key is
 * off, a set done flag (it is never cleared) skips the call as well.
 */
#define DO_ONCE(func, ...)                                                             \
	({                                                                             \
		bool ___ret = false;                                                   \
		static bool ___done = false;                                           \
		static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;           \
		if (unlikely(static_key_enabled(&___once_key)) && !READ_ONCE(___done)) { \
			unsigned long ___flags;                                        \
			___ret = __do_once_start(&___done, &___flags);                 \
			if (unlikely(___ret)) {                                        \
				func(__VA_ARGS__);                                     \
				__do_once_done(&___done, &___once_key, &___flags,      \
					       THIS_MODULE);                           \
			}                                                              \
		}                                                                      \
		___ret;                                                                \
	})

#define DO_ONCE_SLEEPABLE(func, ...)                                                   \
	({                                                                             \
		bool ___ret = false;                                                   \
		static bool ___done = false;                                           \
		static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;           \
		if (unlikely(static_key_enabled(&___once_key))) {                      \
			___ret = __do_once_sleepable_start(&___done);                  \
			if (unlikely(___ret)) {                                        \
				func(__VA_ARGS__);                                     \
				__do_once_sleepable_done(&___done, &___once_key,       \
							 THIS_MODULE);                 \
			}                                                              \
		}                                                                      \
		___ret;                                                                \
	})
