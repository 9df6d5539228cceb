// The bundle signature with its card and clock passed in, for tests and the benchmark.
#pragma once

#include <chrono>
#include <functional>

#include "signing/signing.h"

namespace signing::detail {

// Signs a digest made with the given hash, as pkcs::Signer::Sign does.
using SignFunc = std::function<base::Result<std::string>(std::string_view digest, pkcs::Hash hash)>;

// How deep a bundle to sign is read in full: the signer is looked up as far as
// entry.resource, four levels down; below that, parts already in both forms are only copied.
constexpr int kBundleWholeTo = 4;

base::Result<std::string> SignBundleWith(X509* cert, const SignFunc& sign, std::string_view bundleJSON,
                                         std::string_view signerValue, std::chrono::system_clock::time_point now);
// The same over a bundle handed over, written into when it is in the generic form.
base::Result<std::string> SignOwnedBundleWith(X509* cert, const SignFunc& sign, std::string bundleJSON,
                                              std::string_view signerValue, std::chrono::system_clock::time_point now);
// The same with the signed bundle handed to `write` in pieces.
base::Result<> SignBundleToWith(X509* cert, const SignFunc& sign, std::string_view bundleJSON,
                                std::string_view signerValue, std::chrono::system_clock::time_point now,
                                const PieceFunc& write);

}  // namespace signing::detail
