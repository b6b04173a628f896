/* The host build describes the same layout as the target's. */
#pragma once

#define KERNELBASE 0xc0000000
#define THREAD_SIZE 8192
#define TASK_THREAD 64
#define STACK_FRAME_MIN 16
