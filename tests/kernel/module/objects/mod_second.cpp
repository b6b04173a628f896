// A second module with an export, for a module that uses two.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int second_value(void) { return 2; }
EXPORT_SYMBOL(second_value);

static int second_init(void) { return 0; }
static void second_exit(void) {}

MODULE_INFO(intree, "Y");
MODULE_LICENSE("GPL");
MODULE_RECORD("second", second_init, second_exit);
