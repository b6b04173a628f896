/*
 * A call put off until its owner is done with something: the walk keeps
 * one per link body to release the body (a page, a buffer) when the body
 * has been walked.
 */
#pragma once

struct delayed_call {
	void (*fn)(void *arg);
	void *arg;
};

#define DEFINE_DELAYED_CALL(name) struct delayed_call name = {nullptr, nullptr}

static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
	call->fn = fn;
	call->arg = arg;
}
static inline void do_delayed_call(struct delayed_call *call)
{
	if (call->fn)
		call->fn(call->arg);
}
static inline void clear_delayed_call(struct delayed_call *call) { call->fn = nullptr; }
