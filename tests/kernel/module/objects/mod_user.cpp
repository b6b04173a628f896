// Uses hello's export: hello cannot go while this is loaded.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int hello_value(void);

static int user_init(void) { return hello_value() > 0 ? 0 : -22; }
static void user_exit(void) {}

MODULE_INFO(intree, "Y");
MODULE_RECORD("user", user_init, user_exit);
