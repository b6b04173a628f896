/*
 * References on loaded modules (kernel/module/main.cpp). A null module is
 * built-in code, which is never unloaded: taking a reference on it always
 * succeeds.
 */
#pragma once

#include <zelvo/types.h>

struct module;

bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
