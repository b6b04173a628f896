// Calls a symbol of the "TESTNS" namespace without importing it.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int test_ns_fn(void);

static int ns_user_init(void) { return test_ns_fn(); }

MODULE_RECORD("ns_user", ns_user_init, nullptr);
