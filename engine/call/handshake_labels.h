// Fixed labels of the call handshake. They are part of the wire protocol:
// every peer must use these exact bytes, so never change one.
#pragma once

#include <cstddef>

namespace qn::call {

// HMAC input prefix of the finished value.
inline constexpr char kFinishedLabel[] = "ostrelid call finished";
// HMAC input prefix of the short authentication string.
inline constexpr char kSasLabel[] = "ostrelid call sas";
// Hash prefixes of the digests that the caller and the callee sign.
inline constexpr char kAuthCallerLabel[] = "ostrelid call caller auth";
inline constexpr char kAuthCalleeLabel[] = "ostrelid call callee auth";

// Lengths without the terminating NUL, which is never mixed in.
inline constexpr std::size_t kFinishedLabelSize = sizeof kFinishedLabel - 1;
inline constexpr std::size_t kSasLabelSize = sizeof kSasLabel - 1;
inline constexpr std::size_t kAuthCallerLabelSize = sizeof kAuthCallerLabel - 1;
inline constexpr std::size_t kAuthCalleeLabelSize = sizeof kAuthCalleeLabel - 1;

static_assert(kFinishedLabelSize == 22);
static_assert(kSasLabelSize == 17);
static_assert(kAuthCallerLabelSize == 25);
static_assert(kAuthCalleeLabelSize == 25);

}  // namespace qn::call
