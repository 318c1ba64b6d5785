// SSHSIG verification against a bare Ed25519 verification of the same
// message with OpenSSL's EVP interface, in one run. Verify's extra work
// (unarmor, base64, parsing, SHA-512 of the message, the signed data) should
// cost at most half of the signature check itself: the ratio printed at the
// end is ours/bare.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "crypto/ed25519.h"
#include "ratio_reporter.h"
#include "sshsig/sshsig.h"

namespace {

struct Fixture {
  kiv::SecretBytes key;
  kiv::sshsig::PublicKey pub;
  std::string message;    // a typical signed request body
  std::string armored;    // its SSHSIG signature
  kiv::Bytes bare_sig;    // a plain Ed25519 signature of the message

  Fixture() {
    kiv::Result<kiv::SecretBytes> k = kiv::crypto::Ed25519GenerateKey();
    if (!k.ok()) std::abort();
    key = std::move(*k);
    pub = *kiv::sshsig::NewEd25519PublicKey(key.span().subspan(32));
    message =
        R"({"v":1,"target":"web1","machine":"build-7","principal":"agent-ci","duration":3600,)"
        R"("reason":"deploy the release 2026.11 to the web tier","nonce":"nz7v3q5bq4kd2m6x",)"
        R"("issuedAt":"2026-11-06T15:30:27Z","root":false,"command":["systemctl","restart",)"
        R"("web"],"batch":"q3k5mbx2p7nd4v6wzr8t2c5yha"})";
    message.resize(300, ' ');
    kiv::Result<std::string> sig = kiv::sshsig::Sign(key.span(), "kiv-ssh", message);
    if (!sig.ok()) std::abort();
    armored = *sig;
    kiv::Result<kiv::Bytes> bare = kiv::crypto::Ed25519Sign(key.span(), kiv::AsBytes(message));
    if (!bare.ok()) std::abort();
    bare_sig = *bare;
  }
};

const Fixture& Get() {
  static const Fixture f;
  return f;
}

void BM_SshsigVerify(benchmark::State& state) {
  const Fixture& f = Get();
  for (auto _ : state) {
    kiv::Error err = kiv::sshsig::Verify(f.pub, "kiv-ssh", f.message, f.armored);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_SshsigVerify);

// What any Ed25519 check of the message costs through EVP: the key object,
// the context and the verification.
void BM_BareEvpEd25519Verify(benchmark::State& state) {
  const Fixture& f = Get();
  const unsigned char* raw = f.key.data() + 32;
  for (auto _ : state) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, f.bare_sig.data(), f.bare_sig.size(),
                              reinterpret_cast<const unsigned char*>(f.message.data()),
                              f.message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) state.SkipWithError("bare verification failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BareEvpEd25519Verify);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kiv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* ours = "BM_SshsigVerify";
  const char* bare = "BM_BareEvpEd25519Verify";
  if (reporter.MeanReal(ours) > 0 && reporter.MeanReal(bare) > 0 && reporter.MeanCpu(bare) > 0)
    std::printf("ratio ours/bare: %.3f real time, %.3f CPU time (target at most 1.5)\n",
                reporter.MeanReal(ours) / reporter.MeanReal(bare),
                reporter.MeanCpu(ours) / reporter.MeanCpu(bare));
  return 0;
}
