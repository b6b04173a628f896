/*
 * BPF local storage of socks (net/core/bpf_sk_storage.cpp). BPF maps of
 * that kind are not built yet, so no sock carries storage: a clone has
 * nothing to copy and a free nothing to release.
 */
#pragma once

struct sock;

/* 0, or a negative error when the child's copy cannot be made. */
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk);
void bpf_sk_storage_free(struct sock *sk);
