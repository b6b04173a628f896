/*
 * Reads and writes small text files through system calls, and picks numbers and words out of text
 * with a cursor that the caller passes from call to call.
 */
#include <ulib/file.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0
#define O_WRONLY 1

long file_put(const char *path, const char *text)
{
	long fd = syscall(NR_OPEN, path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = write((int)fd, text, strlen(text));
	close((int)fd);
	return n;
}

const char *file_first_line(const char *path)
{
	/* Static, so the next call overwrites the line returned by this one. */
	static char buf[64];
	long fd = syscall(NR_OPEN, path, O_RDONLY, 0);
	long n = fd < 0 ? -1 : read((int)fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close((int)fd);
	if (n <= 0)
		return "?";
	buf[n] = 0;
	for (char *p = buf; *p; p++)
		if (*p == '\n')
			*p = 0;
	return buf;
}

long file_read_text(const char *path, char *buf, size_t size)
{
	long fd = syscall(NR_OPEN, path, O_RDONLY, 0);
	long n = 0, got = 0;

	if (fd < 0)
		return fd;
	/* One byte is kept for the NUL, so size must be at least 1. */
	while (n < (long)size - 1 && (got = read((int)fd, buf + n, size - 1 - (size_t)n)) > 0)
		n += got;
	close((int)fd);
	buf[n] = 0;
	return got < 0 ? got : n;
}

/* Without a digit the result is 0 and the cursor rests on the first non-space. */
unsigned long text_number(const char **p)
{
	unsigned long v = 0;

	while (**p == ' ')
		(*p)++;
	while (**p >= '0' && **p <= '9')
		v = v * 10 + (unsigned long)(*(*p)++ - '0');
	return v;
}

void text_word(const char **p, char *out, size_t size)
{
	size_t n = 0;

	while (**p == ' ')
		(*p)++;
	while (**p && **p != ' ' && **p != '\n') {
		/* A long word is cut in out but still skipped whole. */
		if (n + 1 < size)
			out[n++] = **p;
		(*p)++;
	}
	out[n] = 0;
}
