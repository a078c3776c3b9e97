// Writes the seeds that come from our own writers (make_corpus.py runs it):
// pictures of a code in every format the loader takes, video fragments and
// control messages, data path envelopes, transfer state files and opened
// chat items for the fixed receiver. seed_tool <corpus folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/chat/auth.h"
#include "core/chat/envelope.h"
#include "core/chat/transfer_state.h"
#include "core/qr/testing/pictures.h"
#include "core/signal/signal.h"
#include "engine/call/video/video_format.h"
#include "fuzz/fixed_receiver.h"

namespace {

namespace fs = std::filesystem;

// Stores one seed as root/target/name. The folder is made on first use, and a file already there
// is replaced, so a second run overwrites seeds of the same name.
void put(const fs::path& root, const std::string& target, const std::string& name,
         const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Writes the characters exactly as given, with no newline or terminator added, so a target that
// splits its input needs its separators in the text already.
void put_text(const fs::path& root, const std::string& target, const std::string& name,
              const std::string& text) {
  put(root, target, name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void pictures(const fs::path& root) {
  namespace qt = ostrelid::qr::testing;
  qt::Rgb picture = qt::canvas(48, 48);
  // Drawn before any encoding, because the calls below all read this one picture; each file then
  // shows the same code and differs only in format.
  qt::draw(picture, "qn://000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG", 1, 1, 1);
  put(root, "qr_picture_fuzz", "code.jpg", qt::jpeg(picture, 50));
  put(root, "qr_picture_fuzz", "code.png", qt::png(picture));
  put(root, "qr_picture_fuzz", "code.webp", qt::webp(picture));
  const qt::Rgb tiny = qt::canvas(4, 4);
  put(root, "qr_picture_fuzz", "tiny.bmp", qt::bmp(tiny));
  put(root, "qr_picture_fuzz", "tiny.jpg", qt::jpeg(tiny));
  // A reader that believed this size would need room for 60000 * 60000 = 3.6 billion pixels; the
  // WebP one asks for 400 million.
  put(root, "qr_picture_fuzz", "claims_huge.jpg", qt::claiming(ostrelid::qr::Format::kJpeg, 60000, 60000));
  put(root, "qr_picture_fuzz", "claims_huge.webp", qt::claiming(ostrelid::qr::Format::kWebp, 20000, 20000));
  // Photos: every format, one past the longest side a photo keeps.
  put(root, "photo_fuzz", "code.jpg", qt::jpeg(picture, 50));
  put(root, "photo_fuzz", "code.png", qt::png(picture));
  put(root, "photo_fuzz", "code.webp", qt::webp(picture));
  put(root, "photo_fuzz", "tiny.bmp", qt::bmp(tiny));
  // Two rows keep this cheap: 1300 * 2 is only 2600 pixels, yet the long side is past the limit.
  put(root, "photo_fuzz", "wide.png", qt::png(qt::canvas(1300, 2)));
  put(root, "photo_fuzz", "claims_huge.jpg", qt::claiming(ostrelid::qr::Format::kJpeg, 60000, 60000));
}

// Data path offers, answers and declines, one envelope a line.
void data_paths(const fs::path& root) {
  namespace e = ostrelid::chat::envelope;
  // The priorities follow the usual ICE sum: 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431 for the
  // host line, with 0 in place of 126 for the relay line and 100 for the srflx one.
  const std::string host = "candidate:1 1 UDP 2130706431 198.18.0.1 40000 typ host";
  const std::string relay = "candidate:3 1 UDP 16777215 198.18.0.5 50000 typ relay raddr 198.18.0.1 rport 40000";
  const std::string tcp = "candidate:2 1 TCP 1694498815 203.0.113.7 40000 typ srflx raddr 198.18.0.1 rport 40000";
  // data_path_fuzz cuts its input at each newline and decodes every piece alone, so the newline
  // belongs to the envelope's line and not to its encoding.
  auto line = [](const e::ChatEnvelope& env) { return env.encode() + "\n"; };
  put_text(root, "data_path_fuzz", "offer",
      line(e::Dpo{"ab", "abcd", "0123456789abcdefghijkl", {host, relay}}));
  // The decline names ab, the id of the offer two lines above it, while the answer names cd, which
  // no other line here uses.
  put_text(root, "data_path_fuzz", "offer_answer_decline",
      line(e::Dpo{"ab", "abcd", "0123456789abcdefghijkl", {host}}) +
          line(e::Dpa{"cd", "efgh", "klmnopqrstuvwxyz012345", {host, tcp}}) + line(e::Dpx{"ab"}));
  // The repeated offer has the same id and ufrag, so offer_reply sees it a second time. The text
  // that follows is a valid envelope that none of the target's three branches takes.
  put_text(root, "data_path_fuzz", "offer_twice_and_text",
      line(e::Dpo{"ab", "abcd", "0123456789abcdefghijkl", {tcp}}) +
          line(e::Dpo{"ab", "abcd", "0123456789abcdefghijkl", {tcp}}) +
          line(e::Txt{"t1", std::nullopt, false, "hi"}));
}

// Transfer state files as the service writes them.
void transfer_states(const fs::path& root) {
  namespace ti = ostrelid::chat::transfer_in;
  // Left at its defaults, to show the state text of a transfer about which nothing has been
  // learned yet.
  ti::Part fresh;
  put_text(root, "transfer_state_fuzz", "unknown_total", ti::state_text(fresh));
  ti::Part part;
  part.kind = ti::TransferKind::kFile;
  part.total = 5;
  part.size = 3000;
  part.digest = std::vector<std::uint8_t>(32, 7);
  part.key = std::vector<std::uint8_t>(32, 9);
  // Quotes, spaces and a non-ASCII letter, so that the seed shows how state_text writes each of
  // them.
  part.name = "a \"b\" \u00e9.pdf";
  part.resumable = true;
  part.encrypted = true;
  // One flag for each of the 5 parts in total. Three are true, so count below must be 3; change
  // these together.
  part.have = {true, false, true, true, false};
  part.count = 3;
  part.touched_ms = 1766000000000;
  part.restarts = 2;
  part.asked = ti::Asked{4, 3, 1};
  put_text(root, "transfer_state_fuzz", "file_half", ti::state_text(part));
  // The same object is used again, so whatever is not reset here carries over from the file seed,
  // among it total 5, size 3000 and restarts 2. The reset fields show the text without its
  // optional values.
  part.kind = ti::TransferKind::kImage;
  part.name.reset();
  part.digest.reset();
  part.key.reset();
  part.asked.reset();
  part.paused = true;
  part.have.assign(5, true);
  part.count = 5;
  put_text(root, "transfer_state_fuzz", "image_paused_full", ti::state_text(part));
}

// Opened chat items as a sender seals them for the targets' fixed receiver:
// from, key, mk, the MAC of the body and the sender's signature, or the
// pair MAC with the sender's signed DH card; so the proofs hold and the
// seeds reach past them. A few carry proofs that fail on purpose.
void chat_items(const fs::path& root) {
  namespace auth = ostrelid::chat::auth;
  namespace e = ostrelid::chat::envelope;
  using qn::identity::Identity;
  const Identity& receiver = ostrelid::fuzz::fixed_receiver();
  const std::string to = receiver.fingerprint().uri();
  // Made anew on each run, so these seeds differ in bytes from run to run. That works because each
  // item carries its sender's public key; only the receiver has to stay fixed.
  auto sender = Identity::generate();
  auto other = Identity::generate();
  if (!sender.ok() || !other.ok()) std::abort();
  const std::string from = sender->fingerprint().uri();
  const std::string mk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  enum class Proof { kSigned, kPaired, kSignedForAnother, kUnsignedCard };
  // Builds one encoded item around body. The address, key and MAC are the same for every kind of
  // proof and are correct, so a failing seed fails at its proof alone.
  auto item = [&](const std::string& body, Proof proof) {
    ostrelid::signal::SignalMessage m;
    m.kind = ostrelid::signal::SignalType::Chat;
    m.from = from;
    m.key = sender->public_key();
    m.body = body;
    m.mk = mk;
    m.mac = auth::mac(mk, body);
    if (proof == Proof::kSigned || proof == Proof::kSignedForAnother) {
      // For kSignedForAnother the signature is genuine but its statement names the other identity,
      // so it does not match the statement the target builds with the fixed receiver's address.
      const std::string receiver_uri =
          proof == Proof::kSigned ? to : other->fingerprint().uri();
      auto sig = sender->sign(auth::chat_key_statement(from, receiver_uri, mk));
      if (!sig.ok()) std::abort();
      m.sig = *sig;
    } else {
      // No sig is set on this path, which leads chat_item_fuzz to its other branch, where an
      // accepted item must have ak, dh and dhsig.
      const auth::Card card = auth::card_of(*sender);
      m.dh = card.key;
      // Only the card's signature is spoiled for kUnsignedCard; the DH key and the pair MAC stay
      // real.
      m.dhsig = proof == Proof::kPaired ? card.signature : "AAAA";
      auto proved = auth::prove(*sender, from, to, mk, receiver.public_key(),
                                auth::card_of(receiver));
      // prove may fail or answer with another kind of proof. Only V2 holds the pair MAC needed
      // here, so anything else ends the tool before an item without it is written.
      const auto* pair = proved ? std::get_if<auth::KeyProof::V2>(&proved->value) : nullptr;
      if (pair == nullptr) std::abort();
      m.ak = pair->ak;
    }
    return m.encode();
  };
  const std::string text = e::ChatEnvelope(e::Txt{"m1", std::nullopt, false, "hi"}).encode();
  const std::string timed =
      e::ChatEnvelope(e::Txt{"m3", e::TimerStamp{30, 2}, false, "soon gone"}).encode();
  const std::string place = e::ChatEnvelope(e::Loc{"m2", 48.2, 16.37, std::nullopt, false}).encode();
  const std::string del = e::ChatEnvelope(e::Del{"m1"}).encode();
  const std::string timer = e::ChatEnvelope(e::Ttl{"t1", 60, 3}).encode();
  const std::string dlv = e::ChatEnvelope(e::Dlv{{"m1", "m2"}}).encode();
  put_text(root, "chat_item_fuzz", "signed_text", item(text, Proof::kSigned));
  put_text(root, "chat_item_fuzz", "pair_mac_place", item(place, Proof::kPaired));
  put_text(root, "chat_item_fuzz", "signed_for_another", item(text, Proof::kSignedForAnother));
  put_text(root, "chat_item_fuzz", "unsigned_card", item(place, Proof::kUnsignedCard));
  // Overwrites the first four characters of the MAC value and keeps its length. The signature
  // covers the sender, the receiver and mk but not the MAC, so it still holds and only the check
  // against the body fails.
  std::string wrong_mac = item(text, Proof::kSigned);
  wrong_mac.replace(wrong_mac.find("mac=") + 4, 4, "AAAA");
  put_text(root, "chat_item_fuzz", "wrong_mac", wrong_mac);
  // The deletion comes last and names m1, the id of the first text, so it has an earlier item to
  // act on.
  put_text(root, "mailbox_history_fuzz", "three_items",
      item(text, Proof::kSigned) + "\n%\n" + item(place, Proof::kSigned) + "\n%\n" +
          item(del, Proof::kSigned));
  // The same text with the same id m1 twice, proved in two ways, which makes the second a
  // duplicate by id.
  put_text(root, "mailbox_history_fuzz", "pair_mac_then_signed",
      item(text, Proof::kPaired) + "\n%\n" + item(text, Proof::kSigned));
  put_text(root, "mailbox_history_fuzz", "timer_timed_text_acks",
      item(timer, Proof::kSigned) + "\n%\n" + item(timed, Proof::kPaired) + "\n%\n" +
          item(dlv, Proof::kSigned));
  // The last item repeats the id m1 of the refused first one, so the seed covers an id that was
  // first seen on an item without a valid proof.
  put_text(root, "mailbox_history_fuzz", "refused_then_proved",
      item(text, Proof::kSignedForAnother) + "\n%\n" + item(place, Proof::kUnsignedCard) +
          "\n%\n" + item(text, Proof::kSigned));
}

void video(const fs::path& root) {
  using namespace qn::call::video;
  std::vector<std::uint8_t> buffer(2048);
  FragmentHeader h;
  h.keyframe = true;
  h.frame_id = 7;
  h.count = 2;
  h.index = 1;
  h.timestamp = 90000;
  // One full payload and 10 bytes more make two fragments. Index 1 is the second, so it carries
  // the last 10 bytes, and the slice below takes the header's n bytes plus 10.
  h.frame_bytes = kFragmentPayloadBytes + 10;
  const std::size_t n = h.encode(buffer.data(), buffer.size());
  put(root, "video_format_fuzz", "fragment", {buffer.begin(), buffer.begin() + n + 10});
  // The header is reused, so frame 7 and its timestamp stay. With a frame of one byte in one
  // fragment, the slice is the header plus 1.
  h.retransmit = true;
  h.keyframe = false;
  h.aux_bits = 3;
  h.count = 1;
  h.index = 0;
  h.frame_bytes = 1;
  put(root, "video_format_fuzz", "fragment_retransmit",
      {buffer.begin(), buffer.begin() + h.encode(buffer.data(), buffer.size()) + 1});
  // Every field is filled whatever the kind, so one setup serves all seven. A kind for which
  // encode answers 0 gets no file.
  for (std::uint8_t kind = 1; kind <= 7; ++kind) {
    Control c;
    c.kind = static_cast<ControlKind>(kind);
    c.flags = 0x0f;
    c.report = {12, 30, 1, 500000, 1000};
    c.keyframe_frame_id = 9;
    // Must match the entries set below, nacks[0] to nacks[2].
    c.nack_count = 3;
    c.nacks[0] = {5, 0};
    c.nacks[1] = {5, 2};
    c.nacks[2] = {6, kNackWholeFrame};
    c.request_id = 77;
    c.accept = 1;
    c.acked_kind = 5;
    const std::size_t m = c.encode(buffer.data(), buffer.size());
    if (m == 0) continue;
    const std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + m);
    put(root, "video_format_fuzz", "control_" + std::to_string(kind), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_tool <corpus folder>\n");
    return 2;
  }
  // The writers do not depend on each other. chat_items is the one that can abort, and as it runs
  // last, the other seeds are already on disk by then.
  pictures(argv[1]);
  video(argv[1]);
  data_paths(argv[1]);
  transfer_states(argv[1]);
  chat_items(argv[1]);
  return 0;
}
