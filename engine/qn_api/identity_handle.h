// The identity handle's inside, shared by the functions that borrow its key
// (calls copy it when they are made).
#pragma once

#include "engine/crypto/rsa.h"
#include "engine/id/fingerprint.h"

struct qn_identity {
  qn::crypto::RsaPrivateKey key;
  qn::id::Fingerprint fingerprint;
  ~qn_identity() { key.wipe(); }
};
