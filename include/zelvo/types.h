/* Fixed-width and kernel-wide basic types (ILP32 in both builds). */
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>
#include <limits.h>
#include <zelvo/compiler.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;

/* Values in a stated byte order; converted only through <zelvo/byteorder.h>. */
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __sum16;
typedef u32 __wsum;

/* The signed partner of size_t, whatever size_t is in this build. */
typedef __PTRDIFF_TYPE__ ssize_t;
typedef long long loff_t;
typedef long off_t;
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef u32 resource_size_t;
typedef unsigned int gfp_t;
typedef unsigned int slab_flags_t;
typedef unsigned int fmode_t;
typedef u32 dev_t;
typedef u16 umode_t;
typedef int pid_t;
typedef u32 uid_t;
typedef u32 gid_t;
typedef long long time64_t;
typedef s64 ktime_t;
typedef unsigned long irq_hw_number_t;

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "Zelvo is an ILP32 system");
static_assert((char)-1 > 0, "char is unsigned, as on PowerPC");

typedef struct {
	int counter;
} atomic_t;

typedef struct {
	s64 counter;
} atomic64_t;

typedef atomic_t atomic_long_t;

/* A saturating reference counter (<zelvo/refcount.h>). */
typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

/* Circular doubly linked list node and head; an empty head points to itself. */
struct list_head {
	struct list_head *next, *prev;
};

struct hlist_head {
	struct hlist_node *first;
};

struct hlist_node {
	struct hlist_node *next, **pprev;
};

/* The two-word record queued for RCU callbacks and task work. */
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
#define rcu_head callback_head

typedef void (*rcu_callback_t)(struct callback_head *head);
