// What setjmp returns when longjmp or siglongjmp comes back to it, with the
// run image's C library: the value given, and 1 for 0. Busybox's shell
// leaves its error paths this way and reads the status from that value.
// Where the hardware has SPE, longjmp must also restore the upper halves of
// r14-r31 that setjmp saved. Prints one line per jump and a verdict; the
// exit status is the number of faults.
#include <setjmp.h>
#include <stdio.h>
#include <sys/auxv.h>

#define HWCAP_SPE 0x00800000u

static jmp_buf env;
static sigjmp_buf senv;

// Out of line, so that the jump leaves a frame of its own.
__attribute__((noinline)) static void jump(int sig, int val)
{
	if (sig)
		siglongjmp(senv, val);
	longjmp(env, val);
}

// setjmp's result once the jump came back. The flag, not the result, says
// whether it has: a jump that made setjmp return 0 must not loop.
__attribute__((noinline)) static int returned(int sig, int val)
{
	volatile int jumped = 0;
	int r = sig ? sigsetjmp(senv, 1) : setjmp(env);

	if (!jumped) {
		jumped = 1;
		jump(sig, val);
	}
	return r;
}

#define REGS "14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31"

// The upper half of each of r14-r31 to v << 16. No compiled instruction
// touches upper halves, so they hold until the next SPE instruction.
#define SET_UPPER(v) \
	__asm__ volatile("lis 0, %0\n.irp n," REGS "\nevmergelo \\n, 0, \\n\n.endr" : : "i"(v) : "r0")

// How many of r14-r31 have an upper half other than v << 16.
static inline unsigned upper_mismatches(unsigned v)
{
	unsigned bad;

	__asm__ volatile("li %0, 0\n.irp n," REGS "\nevmergehi 0, \\n, \\n\ncmplw 0, %1\nbeq 1f\naddi %0, %0, 1\n1:\n.endr"
			 : "=&b"(bad)
			 : "r"(v << 16)
			 : "r0", "cr0");
	return bad;
}

// How many upper halves longjmp left other than setjmp saw them.
__attribute__((noinline)) static unsigned spe_halves_lost(void)
{
	volatile int jumped = 0;

	SET_UPPER(0x5a5a);
	if (setjmp(env))
		return upper_mismatches(0x5a5a);
	if (!jumped) {
		jumped = 1;
		SET_UPPER(0x3c3c);
		jump(0, 1);
	}
	return 18;
}

int main(void)
{
	static const struct {
		int val, want;
	} cases[] = { { 1, 1 }, { 2, 2 }, { 42, 42 }, { 0, 1 } };
	int faults = 0;

	for (int sig = 0; sig < 2; sig++)
		for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			int got = returned(sig, cases[i].val);
			int ok = got == cases[i].want;

			printf("%s(env, %d): %s returned %d%s\n", sig ? "siglongjmp" : "longjmp", cases[i].val,
			       sig ? "sigsetjmp" : "setjmp", got, ok ? "" : " (WRONG)");
			faults += !ok;
		}
	if (getauxval(AT_HWCAP) & HWCAP_SPE) {
		unsigned lost = spe_halves_lost();

		printf("SPE: %u of the 18 upper halves of r14-r31 not restored\n", lost);
		faults += lost != 0;
	} else {
		printf("SPE: not in the hardware capabilities, no upper halves to restore\n");
	}
	if (faults)
		printf("longjmp_value: FAILED, %d faults\n", faults);
	else
		printf("longjmp_value: every jump returned its value\n");
	return faults;
}
