/*
 * A test-only rule family for the policy-rule framework: four-byte source
 * and destination prefixes, a flow of the common part and two addresses,
 * an action that answers from a settable map of tables (a table outside
 * the map means "try the next rule"), suppression of answers whose prefix
 * is not longer than the rule's limit, and a delete hook that can be told
 * to refuse. Registered with its FIB-notifier replay and three default
 * rules (0 to table 255, 32766 to 254, 32767 to 253). Host tests and the
 * network test images use it; vmzelvo never has it.
 */
#pragma once

#include <zelvo/types.h>
#include <net/flow.h>
#include <net/fib_rules.h>

struct net_namespace;

/* A family code no protocol uses. */
#define RULE_FIXTURE_FAMILY 99
/* The group its rule notifications go to. */
#define RULE_FIXTURE_GROUP 8

struct rule_fixture_flow {
	struct flowi_common common;
	__be32 saddr;
	__be32 daddr;
};

struct rule_fixture_rule {
	struct fib_rule common;
	__be32 src;
	__be32 dst;
	u8 src_len;
	u8 dst_len;
	u8 tos;
};

/* A table's answer: the prefix length of the route it finds. */
struct rule_fixture_table {
	u32 id;
	int plen;
};
#define RULE_FIXTURE_TABLES 8
extern struct rule_fixture_table rule_fixture_tables[RULE_FIXTURE_TABLES];
/* Non-zero: the delete hook refuses with it. */
extern int rule_fixture_delete_refusal;

/* The family's operations, as it registers them. */
extern const struct fib_rules_ops rule_fixture_ops_template;
/* The family's rule operations in net (under another code for a second family), or an error pointer. */
struct fib_rules_ops *rule_fixture_register(struct net_namespace *net, int family = RULE_FIXTURE_FAMILY);
void rule_fixture_unregister(struct fib_rules_ops *ops);
/* A lookup: the table chosen (through *table) or the walk's error. */
int rule_fixture_lookup(struct fib_rules_ops *ops, struct rule_fixture_flow *fl, u32 *table,
			struct fib_rule **matched = nullptr);
