// kiv-e2e-forge: signs a statement given on standard input with a
// console's approval key, as kiv-owner would never send it (for another
// host, issued at another time, replayed), and prints the proof record
// {"statement": ..., "sig": ...} that hosts take. For the end-to-end
// tests' hostile cases only.
//
//   kiv-e2e-forge <console dir> batch|end|extend|decline|sudo < statement.json
#include <unistd.h>

#include <iostream>
#include <string>

#include "approval/approval.h"
#include "approvekey/approvekey.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv-owner/console.h"

int main(int argc, char** argv) {
  using namespace kiv;
  if (argc != 3) {
    std::cerr << "usage: kiv-e2e-forge <console dir> batch|end|extend|decline|sudo < statement.json\n";
    return 64;
  }
  const std::string kind = argv[2];
  std::string_view tag;
  if (kind == "batch") tag = approval::kBatchTag;
  else if (kind == "end") tag = approval::kEndTag;
  else if (kind == "extend") tag = approval::kExtendTag;
  else if (kind == "decline") tag = approval::kDeclineTag;
  else if (kind == "sudo") tag = approval::kSudoTag;
  else {
    std::cerr << "kiv-e2e-forge: unknown kind " << kind << "\n";
    return 64;
  }
  Result<owner::Console> c = owner::Console::Open(argv[1]);
  if (!c) {
    std::cerr << "kiv-e2e-forge: " << c.error() << "\n";
    return 1;
  }
  Result<SecretBytes> key = c->ApproveKey();
  Result<std::string> in = ReadUpTo(STDIN_FILENO, 65536, "standard input");
  if (!key || !in) {
    std::cerr << "kiv-e2e-forge: " << (key ? in.error() : key.error()) << "\n";
    return 1;
  }
  std::string statement(TrimSpace(*in));
  Result<Bytes> sig = approvekey::Sign(key->span(), tag, AsBytes(statement));
  if (!sig) {
    std::cerr << "kiv-e2e-forge: " << sig.error() << "\n";
    return 1;
  }
  approval::Proof<approval::DeclineStatement> proof{Bytes(statement.begin(), statement.end()), *sig};
  std::cout << json::EncodeCompact(proof) << "\n";
  return 0;
}
