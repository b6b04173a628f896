/*
 * Asynchronous function calls (kernel/async.cpp): slow independent steps run
 * in the background on the unbound workqueue; each gets a cookie that orders
 * all calls, and a caller can wait for every call scheduled before one.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	struct list_head pending;
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) struct async_domain name = {.pending = LIST_HEAD_INIT(name.pending), .registered = 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) \
	struct async_domain name = {.pending = LIST_HEAD_INIT(name.pending), .registered = 0}

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
static inline async_cookie_t async_schedule(async_func_t func, void *data) { return async_schedule_node(func, data, -1); }
static inline async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, -1, domain);
}
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
