// Two symbols nobody exports, and one weak one that may be missing.
#define MODULE 1
#include <zelvo/module.h>

extern "C" int missing_one(void);
extern "C" int missing_two(void);
extern "C" int maybe_there __attribute__((weak));

static int unknown_init(void) { return missing_one() + missing_two() + (&maybe_there ? 1 : 0); }

MODULE_RECORD("unknown", unknown_init, nullptr);
