/*
 * Signs bundles in two ways: CardSigner hands each call straight to the signing library with its
 * card, and CloudSigner sends the bundle to a remote signing client and waits. On the cloud path,
 * SignBundleCtx first has ensureSignaturePlaceholder add a signature element when the bundle has
 * none. It then has detectExtSignerDocType name the document type, waits for the signed result
 * under a context bounded by Stop and Limit, and accepts the result only when
 * extsigner::CheckSignedBundle matches it against the exact text sent. findCompositionAttesterRef
 * picks the signer reference for document bundles.
 */
#include "signers.h"

#include <chrono>

#include "base/json.h"
#include "base/timefmt.h"
#include "extsigner/signed_bundle.h"
#include "signing/signing.h"

namespace bridge {

namespace {

using Json = nlohmann::json;

// The reference written as "who" for a document bundle whose Compositions give no usable attester
// or author reference, or give an empty one.
constexpr const char* kZeroUUIDRef = "urn:uuid:00000000-0000-0000-0000-000000000000";

// Releases a derived context when the operation returns.
struct Release {
  // Called from the destructor, so a derived context is released on every return path, error
  // returns included.
  base::CancelFunc cancel;
  ~Release() { cancel(); }
};

}  // namespace

// Passes straight through to the signing library with the card, so its failures reach the caller
// unchanged (the card test compares the texts).
base::Result<std::string> CardSigner::SignBundle(std::string_view bundleJSON, std::string_view hzjz) {
  return signing::SignBundle(*card_, bundleJSON, hzjz);
}

// Takes the text by value and moves it on, so the caller's ownership ends here and no copy is made
// at this level.
base::Result<std::string> CardSigner::SignOwnedBundle(std::string bundleJSON, std::string_view hzjz) {
  return signing::SignOwnedBundle(*card_, std::move(bundleJSON), hzjz);
}

// Emits the signed bundle in pieces through write instead of returning one string.
base::Result<> CardSigner::SignBundleTo(std::string_view bundleJSON, std::string_view hzjz,
                                        const std::function<void(std::string_view piece)>& write) {
  return signing::SignBundleTo(*card_, bundleJSON, hzjz, write);
}

base::Result<std::string> CloudSigner::SignBundle(std::string_view bundleJSON, std::string_view hzjz) {
  return SignBundleCtx(base::Context::Background(), bundleJSON, hzjz);
}

base::Result<std::string> CloudSigner::SignBundleCtx(const base::Context& ctx, std::string_view bundleJSON,
                                                     std::string_view hzjz) {
  // The derived context is cancelled by either ctx or Stop and takes the earlier of their
  // deadlines; WithTimeout then caps it at now plus Limit. For example, ctx without a deadline and
  // the default Limit of 150000 ms give a deadline 150 s from now.
  auto [stoppable, cancelStoppable] = base::WithStop(ctx, Stop);
  Release releaseStoppable{cancelStoppable};
  auto [limited, cancel] = base::WithTimeout(stoppable, Limit);
  // Locals are destroyed in reverse order, so the timeout context is released before the
  // stop-bound one.
  Release release{cancel};
  // The placeholder text is both what is sent and what the returned document is checked against,
  // so the same string must be used for both.
  auto withPlaceholder = ensureSignaturePlaceholder(bundleJSON, hzjz);
  if (!withPlaceholder) return base::Fail(base::Wrap(withPlaceholder.error(), "ensure signature placeholder"));
  auto signedBundle = client_->SignAndWait(limited, detectExtSignerDocType(*withPlaceholder), *withPlaceholder);
  // Errors from the client are returned as they are, without a prefix, so texts such as "REJECTED:
  // USER" reach the caller verbatim.
  if (!signedBundle) return base::Fail(signedBundle.error());
  if (auto ok = extsigner::CheckSignedBundle(*withPlaceholder, *signedBundle); !ok) return base::Fail(ok.error());
  // The service's document is returned byte for byte, not re-serialized.
  return signedBundle;
}

// Parse failures and non-object JSON (an array, null) are refused. A bundle with any "signature"
// member comes back as its original bytes. Otherwise the bundle gets a new signature element and
// is re-marshaled in full.
base::Result<std::string> ensureSignaturePlaceholder(std::string_view bundleJSON, std::string_view hzjz) {
  auto bundle = base::json::Parse(bundleJSON);
  if (!bundle) return base::Fail(bundle.error());
  // A bundle must be an object to take a signature member (null included).
  if (!bundle->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into bundle object", base::json::TypeName(*bundle)));
  }
  // contains checks only the key, so even "signature":null counts; returning the input view copied
  // keeps spacing and number forms such as 1.50 intact.
  if (bundle->contains("signature")) return std::string(bundleJSON);

  Json who;
  auto type = bundle->find("type");
  // Only the exact, case-sensitive type "document" takes a reference from a Composition; every
  // other bundle type is signed as the practitioner identified by hzjz.
  if (type != bundle->end() && type->is_string() && type->get<std::string>() == "document") {
    std::string ref = findCompositionAttesterRef(*bundle);
    // An empty result covers both "nothing found" and a professional attester whose reference is
    // "" (the test case "empty professional reference beats the author").
    who = Json{{"reference", ref.empty() ? kZeroUUIDRef : ref}};
  } else {
    who = signing::PractitionerSigner(signing::kSystemHZJZ, hzjz);
  }
  (*bundle)["signature"] =
      signing::SignatureElement(base::timefmt::ZagrebMillis(std::chrono::system_clock::now()), std::move(who));
  // Marshal rewrites the whole bundle; the test shows members sorted and <, & and > escaped, so
  // the sent bytes differ from the input.
  return base::json::Marshal(*bundle);
}

// Walks entries in order and ignores malformed ones. For each Composition it returns the party
// reference of the first professional attester whose party is an object with a string reference,
// else the first author's string reference, else goes on to the next entry. An attester with
// reference 5 is passed over, but one with "" is returned as "".
std::string findCompositionAttesterRef(const Json& bundle) {
  auto entries = bundle.find("entry");
  if (entries == bundle.end() || !entries->is_array()) return "";
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    auto res = e.find("resource");
    if (res == e.end() || !res->is_object()) continue;
    auto rt = res->find("resourceType");
    if (rt == res->end() || !rt->is_string() || rt->get<std::string>() != "Composition") continue;

    if (auto attesters = res->find("attester"); attesters != res->end() && attesters->is_array()) {
      for (const auto& a : *attesters) {
        // A missing or non-string mode becomes a value that never equals "professional".
        if (!a.is_object() || a.value("mode", Json()) != "professional") continue;
        auto party = a.find("party");
        if (party == a.end() || !party->is_object()) continue;
        if (auto ref = party->find("reference"); ref != party->end() && ref->is_string()) return ref->get<std::string>();
      }
    }
    // Only the first author is looked at; a non-object first author or one without a string
    // reference means no author reference for this Composition.
    if (auto authors = res->find("author"); authors != res->end() && authors->is_array() && !authors->empty()) {
      const auto& first = authors->front();
      if (first.is_object()) {
        if (auto ref = first.find("reference"); ref != first.end() && ref->is_string()) return ref->get<std::string>();
      }
    }
  }
  return "";
}

// Parses the text again independently, so invalid JSON, non-objects, a missing or non-string type
// and any unlisted or differently cased type all fall through to FHIR_MESSAGE.
std::string detectExtSignerDocType(std::string_view bundleJSON) {
  auto bundle = base::json::Parse(bundleJSON);
  if (bundle && bundle->is_object()) {
    auto type = bundle->find("type");
    if (type != bundle->end() && type->is_string()) {
      const std::string t = type->get<std::string>();
      if (t == "document" || t == "transaction" || t == "batch" || t == "batch-response" || t == "transaction-response") {
        return "FHIR_DOCUMENT";
      }
    }
  }
  return "FHIR_MESSAGE";
}

}  // namespace bridge
