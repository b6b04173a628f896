/*
 * The per-uid accounting record (kernel/user.cpp): one per kernel uid that
 * has live credentials or charged resources, found through a small hash.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/refcount.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/ratelimit.h>

struct user_struct {
	refcount_t count;
	/* Counters the epoll, Unix-socket and pipe code maintain. */
	atomic64_t epoll_watches;
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
	/* Limits the messages printed on behalf of the user. */
	struct ratelimit_state ratelimit;
};

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)

/* The root user: never freed. */
extern struct user_struct boot_user_struct;

static inline struct user_struct *get_uid(struct user_struct *u)
{
	refcount_inc(&u->count);
	return u;
}

/* The record of uid with a reference, created when absent; null when memory runs out. */
struct user_struct *user_struct_find_or_alloc(kuid_t uid);
/* The existing record with a reference, or null. */
struct user_struct *user_struct_lookup(kuid_t uid);
/* The record of uid in one bucket, with a reference (call with the hash lock held). */
struct user_struct *user_struct_hash_find(kuid_t uid, struct hlist_head *hashent);
/* Drops a reference (null allowed); the last one unhashes and frees the record. */
void free_uid(struct user_struct *up);
/* Start-up: the "uid_cache" cache and the hash holding the root user. */
int uid_cache_init(void);
