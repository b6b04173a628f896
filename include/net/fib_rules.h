/*
 * Policy rules, in the least form the layer-3 master lookups need: the
 * argument a rule lookup fills in. The rule framework owns and grows it.
 */
#pragma once

#include <zelvo/types.h>

struct fib_rule;

struct rule_lookup_arg {
	void *result;
	struct fib_rule *rule;
	u32 table;
	/* 0x1: take no reference on the matched rule. */
	int flags;
};
