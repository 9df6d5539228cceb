/*
 * Reads text attributes from a certificate's subject: subjectTexts walks the entries in order,
 * keeps those of one attribute type whose ASN.1 string type is textual, and converts each to
 * UTF-8; the public helpers return the serialNumber values, the first PNOHR- serial as the OIB, or
 * the last common name.
 */
#include <openssl/objects.h>

#include "pkcs/pkcs.h"

namespace pkcs {

namespace {

bool isTextType(int t) {
  switch (t) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING: return true;
    default: return false;
  }
}

// The text values of the subject's attributes with `nid`, in order; non-text values are left out.
std::vector<std::string> subjectTexts(X509* cert, int nid) {
  std::vector<std::string> out;
  // A null certificate gives an empty list, so OIBFromCert and CommonName return "".
  if (!cert) return out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != nid) continue;
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!isTextType(ASN1_STRING_type(v))) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, v);
    // A value that fails UTF-8 conversion is skipped rather than failing the whole lookup.
    if (n < 0) continue;
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

std::vector<std::string> SubjectSerialNumbers(X509* cert) { return subjectTexts(cert, NID_serialNumber); }

std::string OIBFromCert(X509* cert) {
  for (const auto& s : SubjectSerialNumbers(cert)) {
    // "PNOHR-12345678901" loses its 6-character prefix and gives "12345678901".
    if (s.starts_with("PNOHR-")) return s.substr(6);
  }
  return "";
}

std::string CommonName(X509* cert) {
  auto cns = subjectTexts(cert, NID_commonName);
  return cns.empty() ? "" : cns.back();
}

}  // namespace pkcs
