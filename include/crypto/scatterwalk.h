/*
 * The scatter-walk (crypto/scatterwalk.cpp): copies bytes between a linear
 * buffer and a scatterlist, the form in which requests carry their data,
 * one piece at a time; no piece crosses a page boundary or an entry's end.
 * Pages written through it are marked for the data-cache code as a write
 * by the kernel would mark them.
 */
#pragma once

#include <zelvo/scatterlist.h>

/* A cursor over a list: offset counts from the start of the entry's first page. */
struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;
};

/* Directions of the copies: list to buffer, buffer to list, or only moving on. */
#define SCATTERWALK_FROM_SG 0
#define SCATTERWALK_TO_SG 1
#define SCATTERWALK_SKIP 2

static inline void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}

/*
 * nbytes from the walk's position on, in the direction given; the walk
 * ends at the end of the last piece. Only pages finished on the way are
 * marked written: the caller marks the last one.
 */
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
/*
 * A list that begins len bytes into src: src itself for 0, a later entry
 * of it when len ends on an entry boundary, else dst (two entries: the
 * rest of the entry, then a link to what follows, if anything does).
 */
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len);
/* nbytes from start bytes into the list, to (out 0) or from (out 1) buf. */
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
