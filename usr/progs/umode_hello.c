// Writes a line, grows the break by two pages and touches both (the first
// faults from user mode), then exits with 7; any failure exits with 1.
#include <ulib/syscalls.h>

static const char msg[] = "umode: hello from user mode\n";

int main(void)
{
	long n = write(1, msg, sizeof(msg) - 1);
	unsigned long base = brk(0);

	if (brk(base + 0x2000) != base + 0x2000)
		return 1;
	volatile unsigned int *heap = (volatile unsigned int *)base;
	heap[0] = 0x5a;
	heap[0x1000 / 4] = 0x5a;
	if (heap[0x1000 / 4] != 0x5a)
		return 1;
	return n == (long)sizeof(msg) - 1 ? 7 : 1;
}
