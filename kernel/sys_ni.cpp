// System-call numbers without a service in this system: they return
// -ENOSYS, so programs can probe for them. Most share one handler; a few
// have a function of their own, each referenced only by its own table
// entry. None reads its arguments or changes anything.
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

long syscall_not_implemented(struct pt_regs *regs)
{
	(void)regs;
	return -ENOSYS;
}

const unsigned short syscall_not_implemented_numbers[SYSCALL_NOT_IMPLEMENTED_COUNT] = {
	17,  31,  32,  35,  44,  53,  56,  58,  98,  101, 110, 112, 113, 123, 127, 130,
	134, 137, 149, 166, 168, 187, 188, 201, 224, 225, 257, 363, 366, 367, 368, 369,
	370, 371, 372, 373, 374, 375, 376, 377, 389, 390, 391, 392, 415, 447,
};

#define OPTIONAL_STUB(nr) {nr, syscall_optional_stub<nr>}

const struct syscall_stub_entry syscall_optional_stubs[SYSCALL_OPTIONAL_STUB_COUNT] = {
	OPTIONAL_STUB(51),  OPTIONAL_STUB(68),  OPTIONAL_STUB(69),  OPTIONAL_STUB(86),  OPTIONAL_STUB(131),
	OPTIONAL_STUB(135), OPTIONAL_STUB(235), OPTIONAL_STUB(255), OPTIONAL_STUB(258), OPTIONAL_STUB(259),
	OPTIONAL_STUB(260), OPTIONAL_STUB(261), OPTIONAL_STUB(268), OPTIONAL_STUB(278), OPTIONAL_STUB(279),
	OPTIONAL_STUB(301), OPTIONAL_STUB(310), OPTIONAL_STUB(319), OPTIONAL_STUB(351), OPTIONAL_STUB(352),
	OPTIONAL_STUB(354), OPTIONAL_STUB(364), OPTIONAL_STUB(382), OPTIONAL_STUB(384), OPTIONAL_STUB(385),
	OPTIONAL_STUB(386), OPTIONAL_STUB(387), OPTIONAL_STUB(425), OPTIONAL_STUB(426), OPTIONAL_STUB(427),
	OPTIONAL_STUB(443), OPTIONAL_STUB(444), OPTIONAL_STUB(445), OPTIONAL_STUB(446), OPTIONAL_STUB(450),
	OPTIONAL_STUB(451),
};
