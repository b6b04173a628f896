/*
 * The host's machine state register, read and written whole as the e500
 * MSR word. MSR[EE] lives in a word of its own: masking and restoring
 * interrupts, by far its most frequent change, then store that word alone
 * without reading the rest back (as wrteei and wrtee write EE alone), so
 * that back-to-back masked sections do not queue behind each other's
 * read-modify-write of one word.
 */
#pragma once

#include <e500/reg.h>

struct host_msr_reg {
	unsigned long other; // every bit but EE
	unsigned long ee;    // MSR_EE or 0

	operator unsigned long() const { return other | ee; }
	host_msr_reg &operator=(unsigned long v)
	{
		other = v & ~(unsigned long)MSR_EE;
		ee = v & MSR_EE;
		return *this;
	}
	host_msr_reg &operator|=(unsigned long v) { return *this = (unsigned long)*this | v; }
	host_msr_reg &operator&=(unsigned long v) { return *this = (unsigned long)*this & v; }
};

extern struct host_msr_reg host_msr;
