/*
 * Error names. The tables are indexed by error number and built from the
 * error constants themselves, so a name cannot drift from its number.
 */
#include <zelvo/errname.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

namespace {

// Filled during compilation, so lookups need no set-up. A constant outside its array's range would
// index past the end, which stops the build.
struct errno_tables {
	/* 0 to 133; entries 0 and 41 are null. */
	const char *low[134];
	/* 512 to 530, the system's internal codes; 520 is null. */
	const char *high[19];
	// Both arrays start out null, so a number without an assignment below stays null. If two
	// constants share a number, the later assignment wins.
	constexpr errno_tables() : low(), high()
	{
// The index uses the value of the constant while #err keeps its spelling: E(EPERM) stores "-EPERM"
// in low[1].
#define E(err) low[err] = "-" #err
// Shifts the internal codes down by 512, so that ERESTARTSYS, 512, lands in high[0] and no space
// is spent on the gap between the ranges.
#define E512(err) high[err - 512] = "-" #err
		E(EPERM);
		E(ENOENT);
		E(ESRCH);
		E(EINTR);
		E(EIO);
		E(ENXIO);
		E(E2BIG);
		E(ENOEXEC);
		E(EBADF);
		E(ECHILD);
		E(EAGAIN);
		E(ENOMEM);
		E(EACCES);
		E(EFAULT);
		E(ENOTBLK);
		E(EBUSY);
		E(EEXIST);
		E(EXDEV);
		E(ENODEV);
		E(ENOTDIR);
		E(EISDIR);
		E(EINVAL);
		E(ENFILE);
		E(EMFILE);
		E(ENOTTY);
		E(ETXTBSY);
		E(EFBIG);
		E(ENOSPC);
		E(ESPIPE);
		E(EROFS);
		E(EMLINK);
		E(EPIPE);
		E(EDOM);
		E(ERANGE);
		E(EDEADLK);
		E(ENAMETOOLONG);
		E(ENOLCK);
		E(ENOSYS);
		E(ENOTEMPTY);
		E(ELOOP);
		E(ENOMSG);
		E(EIDRM);
		E(ECHRNG);
		E(EL2NSYNC);
		E(EL3HLT);
		E(EL3RST);
		E(ELNRNG);
		E(EUNATCH);
		E(ENOCSI);
		E(EL2HLT);
		E(EBADE);
		E(EBADR);
		E(EXFULL);
		E(ENOANO);
		E(EBADRQC);
		E(EBADSLT);
		E(EDEADLOCK);
		E(EBFONT);
		E(ENOSTR);
		E(ENODATA);
		E(ETIME);
		E(ENOSR);
		E(ENONET);
		E(ENOPKG);
		E(EREMOTE);
		E(ENOLINK);
		E(EADV);
		E(ESRMNT);
		E(ECOMM);
		E(EPROTO);
		E(EMULTIHOP);
		E(EDOTDOT);
		E(EBADMSG);
		E(EOVERFLOW);
		E(ENOTUNIQ);
		E(EBADFD);
		E(EREMCHG);
		E(ELIBACC);
		E(ELIBBAD);
		E(ELIBSCN);
		E(ELIBMAX);
		E(ELIBEXEC);
		E(EILSEQ);
		E(ERESTART);
		E(ESTRPIPE);
		E(EUSERS);
		E(ENOTSOCK);
		E(EDESTADDRREQ);
		E(EMSGSIZE);
		E(EPROTOTYPE);
		E(ENOPROTOOPT);
		E(EPROTONOSUPPORT);
		E(ESOCKTNOSUPPORT);
		E(EOPNOTSUPP);
		E(EPFNOSUPPORT);
		E(EAFNOSUPPORT);
		E(EADDRINUSE);
		E(EADDRNOTAVAIL);
		E(ENETDOWN);
		E(ENETUNREACH);
		E(ENETRESET);
		E(ECONNABORTED);
		E(ECONNRESET);
		E(ENOBUFS);
		E(EISCONN);
		E(ENOTCONN);
		E(ESHUTDOWN);
		E(ETOOMANYREFS);
		E(ETIMEDOUT);
		E(ECONNREFUSED);
		E(EHOSTDOWN);
		E(EHOSTUNREACH);
		E(EALREADY);
		E(EINPROGRESS);
		E(ESTALE);
		E(EUCLEAN);
		E(ENOTNAM);
		E(ENAVAIL);
		E(EISNAM);
		E(EREMOTEIO);
		E(EDQUOT);
		E(ENOMEDIUM);
		E(EMEDIUMTYPE);
		E(ECANCELED);
		E(ENOKEY);
		E(EKEYEXPIRED);
		E(EKEYREVOKED);
		E(EKEYREJECTED);
		E(EOWNERDEAD);
		E(ENOTRECOVERABLE);
		E(ERFKILL);
		E(EHWPOISON);
		// From here on the codes belong to the second array; E would index far beyond low.
		E512(ERESTARTSYS);
		E512(ERESTARTNOINTR);
		E512(ERESTARTNOHAND);
		E512(ENOIOCTLCMD);
		E512(ERESTART_RESTARTBLOCK);
		E512(EPROBE_DEFER);
		E512(EOPENSTALE);
		E512(ENOPARAM);
		E512(EBADHANDLE);
		E512(ENOTSYNC);
		E512(EBADCOOKIE);
		E512(ENOTSUPP);
		E512(ETOOSMALL);
		E512(ESERVERFAULT);
		E512(EBADTYPE);
		E512(EJUKEBOX);
		E512(EIOCBQUEUED);
		E512(ERECALLCONFLICT);
#undef E
#undef E512
	}
};

constexpr errno_tables errno_names;

} // namespace

// Accepts either sign: -22 gives "-EINVAL" and 22 gives "EINVAL". The result points into constant
// strings, so it must not be freed or changed. Unknown numbers give null, which callers have to
// handle.
const char *errno_name(int err)
{
	// Negating as unsigned avoids signed overflow for the smallest int, which becomes 0x80000000
	// and fails both range tests.
	unsigned int a = err < 0 ? 0u - (unsigned int)err : (unsigned int)err;
	const char *name;

	// Numbers from 134 to 511, and those above 530, match neither range and return null.
	if (a < ARRAY_SIZE(errno_names.low))
		name = errno_names.low[a];
	else if (a >= 512 && a - 512 < ARRAY_SIZE(errno_names.high))
		name = errno_names.high[a - 512];
	else
		return nullptr;

	// Catches 0 and the gaps inside the arrays. It must precede the return, because name + 1 on a
	// null entry would no longer look null.
	if (!name)
		return nullptr;
	/* A positive number names the constant without its minus sign. */
	return err > 0 ? name + 1 : name;
}
