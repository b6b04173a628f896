// Test image: the flow dissector's frame table on the big-endian target,
// the same byte-exact frames and expectations the host tests check, and
// the hash of two fixed flows under a fixed key, whose bytes are in
// network order and so must hash to the values the host computes.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "../../../net/core/flow_vectors.h"

static int flow_vector_tests(void)
{
	unsigned int passed = 0;

	for (unsigned int i = 0; i < FLOW_VECTOR_COUNT; i++) {
		const char *why = flow_vector_run(&flow_vectors[i]);
		if (why)
			pr_info("flow_dissector: vector \"%s\" FAILED: %s\n", flow_vectors[i].name, why);
		else
			passed++;
	}
	const char *hash_why = flow_hash_vector_run();
	if (hash_why)
		pr_info("flow_dissector: hash FAILED: %s\n", hash_why);
	if (passed == FLOW_VECTOR_COUNT && !hash_why)
		pr_info("flow_dissector: %u vectors ok\n", passed);
	else
		pr_info("flow_dissector: %u of %u vectors ok\n", passed, (unsigned int)FLOW_VECTOR_COUNT);
	return 0;
}
late_initcall(flow_vector_tests);
