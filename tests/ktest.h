/*
 * Common test header: system and framework headers first, then the kernel's.
 * The host build renames the kernel's C-library-named functions (see
 * <zelvo/libc_names.h>), so a test includes any further system header
 * before this one.
 */
#pragma once

#include <gtest/gtest.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zelvo/kernel.h>
