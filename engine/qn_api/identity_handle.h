// The identity handle's inside, shared by the functions that borrow its key
// (calls copy it when they are made).
#pragma once

#include "engine/crypto/rsa.h"
#include "engine/id/fingerprint.h"

#include <memory>

struct qn_identity {
  qn::crypto::RsaPrivateKey key;
  // The key as the library's key object, built and checked once; null when
  // the key is refused, and then every signature fails.
  std::unique_ptr<const qn::crypto::RsaSigner> signer;
  qn::id::Fingerprint fingerprint;
  ~qn_identity() { key.wipe(); }
};
