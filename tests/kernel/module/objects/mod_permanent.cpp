// An init without an exit: loaded for good.
#define MODULE 1
#include <zelvo/module.h>

static int permanent_init(void) { return 0; }

MODULE_INFO(name, "permanent");
MODULE_INFO(test, "Y");
MODULE_RECORD("permanent", permanent_init, nullptr);
