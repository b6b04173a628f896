// Reads address 0: the process dies of SIGSEGV, so the exit status 2 is
// never seen.
int main(void)
{
	// Read through a volatile pointer, so the compiler cannot know it is null.
	volatile int *volatile null = 0;

	return *null ? 2 : 2;
}
