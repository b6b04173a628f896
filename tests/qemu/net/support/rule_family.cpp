// The test-only rule family (tests/support/rule_fixture.h) in the network
// test images' boot namespace, beside the tp devices; vmzelvo never has it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <net/net_namespace.h>
#include "../../../support/rule_fixture.h"

static int rule_family_boot(void)
{
	struct fib_rules_ops *ops = rule_fixture_register(&init_net);

	if (IS_ERR(ops)) {
		pr_err("rules: test family not registered: %ld\n", PTR_ERR(ops));
		return (int)PTR_ERR(ops);
	}
	return 0;
}
late_initcall(rule_family_boot);
