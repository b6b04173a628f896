/*
 * Freestanding stand-in for <signal.h>, seen only by liblzma in the image:
 * its single-threaded layer declares a signal-mask helper that the
 * decoders never call.
 */
#ifndef ZELVO_DEPS_SIGNAL_H
#define ZELVO_DEPS_SIGNAL_H

typedef unsigned long sigset_t;

int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);

#endif
