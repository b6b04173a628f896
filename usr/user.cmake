# User programs for the initial RAM file system come with the system calls.
