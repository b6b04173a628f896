/*
 * Error sequences (lib/errseq.cpp): a 32-bit value in which writers record
 * the latest write-back error and readers learn whether a new error
 * arrived since their last sample. Bits 0-11 hold the error number, bit 12
 * says some reader saw it, bits 13-31 count changes.
 */
#pragma once

#include <zelvo/types.h>

typedef u32 errseq_t;

#define ERRSEQ_SHIFT 12
#define ERRSEQ_ERRNO_MASK 0xfffu
#define ERRSEQ_SEEN (1u << ERRSEQ_SHIFT)
#define ERRSEQ_CTR_INC (1u << (ERRSEQ_SHIFT + 1))

errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
