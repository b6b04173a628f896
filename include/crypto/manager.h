/*
 * The algorithm manager (crypto/manager.cpp): answers request larvals for
 * names of the form template(parameters) by building the instance in a
 * "cryptomgr_probe" thread, and owns the self-test entry point.
 */
#pragma once

#include <zelvo/types.h>

/* Every algorithm passes: no self-tests run in this system. */
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

/* Start-up (arch level) and exit of the manager's notifier on crypto_chain. */
int crypto_manager_start(void);
void crypto_manager_stop(void);
