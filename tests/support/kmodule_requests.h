// Module requests answered by the test program itself, so that the names
// asked for can be seen: the positive answer is the loader's "nothing
// found" exit status. It replaces the kernel's request call, so include it
// in one file of a test program only.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include <zelvo/kmod.h>
#include <zelvo/sprintf.h>

inline std::vector<std::string> ktest_module_requests;

int __request_module(bool wait, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	ktest_module_requests.push_back(name);
	return 256;
}
