/*
 * The context records networking programs see through R1, as user programs
 * compile against them. The kernel never lays its own objects out this
 * way: the verifier rewrites every access into loads from the real packet,
 * socket or frame, so these layouts are a contract with user space only and
 * every offset is asserted.
 */
#pragma once

#include <zelvo/types.h>
