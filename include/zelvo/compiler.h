/*
 * Compiler attributes and the small set of language helpers every kernel
 * file uses. Kept free of any C or C++ library header.
 */
#pragma once

#include <zelvo/libc_names.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
/*
 * An entry of a table that the linker gathers from many objects into one
 * section, walked as an array: no sanitizer padding may sit between the
 * entries. Clang's address sanitizer pads such variables when the section
 * name is not a C identifier; gcc leaves every section variable alone.
 */
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define __table_entry __attribute__((no_sanitize("address")))
#endif
#endif
#ifndef __table_entry
#define __table_entry
#endif
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __cold __attribute__((cold))
#define __weak __attribute__((weak))
#define __must_check [[nodiscard]]
#define fallthrough [[fallthrough]]

/* Start-up code and data are released once the init thread is done. */
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __ro_after_init __section(".data..ro_after_init")

/* A compiler-only barrier; hardware ordering is in <arch/barrier.h>. */
#define barrier() __asm__ __volatile__("" ::: "memory")
/* One step of a busy-wait: memory is read afresh after it. */
#define cpu_relax() barrier()

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
#define ___PASTE(a, b) a##b
#define __PASTE(a, b) ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

/* Single, untorn accesses to shared words. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) (*(volatile __typeof__(x) *)&(x) = (val))

#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON: " #cond)
#define BUILD_BUG_ON_ZERO(e) ((int)(sizeof(struct { int : (-!!(e)); })))

#define __same_type(a, b) __builtin_types_compatible_p(__typeof__(a), __typeof__(b))


/* The kernel's freestanding replacements for the few type traits it needs. */
namespace zelvo {
template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T &> { using type = T; };
template <typename T> struct remove_reference<T &&> { using type = T; };
template <typename A, typename B> inline constexpr bool is_same_v = false;
template <typename A> inline constexpr bool is_same_v<A, A> = true;
} // namespace zelvo

/* Marks pointers into user memory (for readers; no checker uses it). */
#ifndef __user
#define __user
#endif
