// Line speeds: the codes in c_cflag and the plain numbers in c_ispeed and
// c_ospeed, translated both ways so drivers can report what they really set.
#include <zelvo/tty.h>

static const speed_t baud_table[] = {
	0,	50,	 75,	  110,	   134,	    150,     200,     300,     600,	1200,	 1800,
	2400,	4800,	 9600,	  19200,   38400,   57600,   115200,  230400,  460800,	500000,	 576000,
	921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
static constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == BOTHER);

static speed_t baud_of_code(unsigned int code, speed_t other)
{
	if (code == BOTHER)
		return other;
	if (code > BOTHER)
		return 0;
	return baud_table[code];
}

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	return baud_of_code(termios->c_cflag & CBAUD, termios->c_ospeed);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	unsigned int code = (termios->c_cflag >> IBSHIFT) & CBAUD;

	if (code == B0)
		return tty_termios_baud_rate(termios);
	return baud_of_code(code, termios->c_ispeed);
}

// A table speed within 2% becomes its code; anything else is stored as
// BOTHER with the exact number. A code of BOTHER on entry asks for the
// exact number to be kept (no tolerance).
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int ifound = -1, ofound = -1;
	int iclose, oclose;
	int ibinput = 0;

	if (obaud == 0)
		ibaud = 0;
	iclose = (int)(ibaud / 50);
	oclose = (int)(obaud / 50);
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
		ibinput = 1;
	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	termios->c_cflag &= ~CBAUD;
	termios->c_cflag &= ~CIBAUD;

	for (int i = 0; i < n_baud_table; i++) {
		speed_t b = baud_table[i];
		if ((long long)obaud - oclose <= b && b <= (long long)obaud + oclose) {
			// A later match replaces an earlier one.
			termios->c_cflag = (termios->c_cflag & ~CBAUD) | (u32)i;
			ofound = i;
		}
		if ((long long)ibaud - iclose <= b && b <= (long long)ibaud + iclose) {
			// The output code already stands for this speed: input code 0 says "same".
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag = (termios->c_cflag & ~CIBAUD) | ((u32)i << IBSHIFT);
			}
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= (u32)BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}
