// SHA-256 as the archive sets it up, one way for the capture's hash and for
// the frames' digests: the algorithm fetched once from OpenSSL and each
// digest started on it. A digest started by the algorithm's name or by
// EVP_sha256() fetches it again on every start, which costs a lock and
// allocations per frame.
#pragma once

#include <openssl/evp.h>

// SHA-256 for sha256_start; null when OpenSSL has none. Release it with
// EVP_MD_free once no digest uses it.
inline EVP_MD *sha256_fetch() {
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
}

// Starts ctx afresh on a SHA-256 digest with md from sha256_fetch. True when
// ctx is ready for updates.
inline bool sha256_start(EVP_MD_CTX *ctx, const EVP_MD *md) {
    return ctx != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
}
