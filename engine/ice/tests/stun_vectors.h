// The four sample messages of RFC 5769 section 2, as hex.
#pragma once

namespace qn::ice::testing {

inline constexpr const char* kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// Binding request: SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME "evtj:h6vY"
// (padded with spaces), MESSAGE-INTEGRITY, FINGERPRINT.
inline constexpr const char* kSampleRequest =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573"
    "7420636c 69656e74 00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009"
    "6576746a 3a683676 59202020 00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249"
    "c1b571a2 80280004 e57a3bcf";

// Binding success: SOFTWARE "test vector", XOR-MAPPED-ADDRESS 192.0.2.1:32853.
inline constexpr const char* kSampleIpv4Response =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563"
    "746f7220 00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9"
    "2af9ba53 f06be7d7 80280004 c07d4c96";

// Binding success: XOR-MAPPED-ADDRESS 2001:db8:1234:5678:11:2233:4455:6677
// port 32853.
inline constexpr const char* kSampleIpv6Response =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563"
    "746f7220 00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014"
    "a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c";

// Binding request with long-term credentials, no FINGERPRINT.
inline constexpr const char* kLongTermUsername =
    "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
inline constexpr const char* kLongTermPassword = "TheMatrIX";
inline constexpr const char* kLongTermNonce = "f//499k954d6OL34oL9FSTvy64sA";
inline constexpr const char* kLongTermRealm = "example.org";
inline constexpr const char* kSampleLongTermRequest =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e 00060012 e3839ee3 8388e383"
    "aae38383 e382afe3 82b90000 0015001c 662f2f34 39396b39 35346436 4f4c3334"
    "6f4c3946 53547679 36347341 0014000b 6578616d 706c652e 6f726700 00080014"
    "f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666";

}  // namespace qn::ice::testing
