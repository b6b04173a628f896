// The same call with the namespace imported.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int test_ns_fn(void);

static int ns_importer_init(void) { return test_ns_fn(); }
static void ns_importer_exit(void) {}

MODULE_IMPORT_NS(TESTNS);
MODULE_RECORD("ns_importer", ns_importer_init, ns_importer_exit);
