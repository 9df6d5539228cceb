/*
 * Checks what a remote signing service returns against the bundle that was sent. The returned text
 * must parse as a JSON object whose "signature" is an object with a non-empty string "data". Both
 * bundles are then written in their JCS form with the same override for "signature", and the two
 * forms must match exactly. The returned bundle's form is streamed through Compare, so it is never
 * built as a second string. Each refusal wraps ErrNeispravanPotpis, but a sent bundle that fails
 * to parse is wrapped differently.
 */
#include "extsigner/signed_bundle.h"

#include <string>

#include "signing/jsondoc.h"

namespace extsigner {

namespace jsondoc = signing::jsondoc;

namespace {

// Suffix added to the text of every refusal.
constexpr std::string_view kNothingSent = " — ništa nije poslano u CEZIH";

base::Error refused(std::string_view why) {
  return base::Wrapf(ErrNeispravanPotpis(), "{}: {}{}", ErrNeispravanPotpis().Text(), why, kNothingSent);
}

// Compares a written form with `want` as it is written, so that a bundle of megabytes is
// not held twice.
class Compare final : public jsondoc::Sink {
 public:
  explicit Compare(std::string_view want) : want_(want) {}
  void Write(std::string_view piece) override {
    // After one mismatch, later pieces are ignored. substr stops at the end of want_, so a piece
    // that runs past it compares short and fails: with want "ab", at_ 1 and piece "bc", "b" !=
    // "bc".
    if (!same_ || want_.substr(at_, piece.size()) != piece) {
      same_ = false;
      return;
    }
    at_ += piece.size();
  }
  // A written form that is only a prefix of want_ has matched every piece, but at_ falls short of
  // the size, so it fails here.
  bool Same() const { return same_ && at_ == want_.size(); }

 private:
  std::string_view want_;
  // Offset in want_ of the next expected byte; it only advances past matched bytes, so it never
  // exceeds want_.size().
  size_t at_ = 0;
  bool same_ = true;
};

}  // namespace

const base::Error& ErrNeispravanPotpis() {
  static const base::Error e("neispravan cloud potpis");
  return e;
}

base::Result<> CheckSignedBundle(std::string_view sent, std::string_view returned) {
  auto got = jsondoc::Document::Parse(returned);
  if (!got) return base::Fail(refused("vraćeni dokument nije JSON bundle: " + got.error().Text()));
  const jsondoc::Value& root = got->Root();
  if (root.kind != jsondoc::Value::Kind::Object) return base::Fail(refused("vraćeni dokument nije JSON bundle"));
  const jsondoc::Value* signature = got->Get(root, "signature");
  const jsondoc::Value* data =
      signature && signature->kind == jsondoc::Value::Kind::Object ? got->Get(*signature, "data") : nullptr;
  // Any missing level, wrong kind or empty text gives the same refusal.
  if (!data || data->kind != jsondoc::Value::Kind::String || data->text.empty()) {
    return base::Fail(refused("vraćeni bundle nema signature.data"));
  }

  // Both written with the same stand-in for their signature, so that only the rest counts.
  auto want = jsondoc::Document::Parse(sent);
  // Failure to parse what was sent is not a refusal of the service's answer, so it does not carry
  // ErrNeispravanPotpis.
  if (!want) return base::Fail(base::Wrap(want.error(), "poslani bundle"));
  const jsondoc::RootOverride noSignature{"signature", "null", "null"};
  std::string wantJCS;
  want->WriteJCS(wantJCS, &noSignature);
  Compare compare(wantJCS);
  got->WriteJCS(compare, &noSignature);
  // Key order and whitespace cannot cause a mismatch, because both sides are canonical. Any other
  // difference outside "signature" refuses the bundle.
  if (!compare.Same()) return base::Fail(refused("vraćeni bundle se razlikuje od poslanog na potpis"));
  return {};
}

}  // namespace extsigner
