// Uses the exports of hello and second: it is a holder of both.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int hello_value(void);
extern "C" int second_value(void);

static int both_init(void) { return hello_value() + second_value() > 0 ? 0 : -22; }
static void both_exit(void) {}

MODULE_INFO(intree, "Y");
MODULE_RECORD("both", both_init, both_exit);
