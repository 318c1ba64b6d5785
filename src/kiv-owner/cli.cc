/*
 * Implements the kiv-owner command line. Main reads the global -dir flag and answers version and
 * help itself. It then makes env.When print times in the owner's zone, settles the console
 * directory and hands the command name to a Cmd method or to the fingerprint, enroll or health
 * command. Each Cmd method parses its own flags, opens the Console in that directory (keys, host
 * records, doorbells, halves, kept bundles and publications) and returns 0, 1 or 64. Approval
 * commands fetch requests through per-host HostLinks, sign statements with the approval key and
 * post them to /app/v1 paths. Publish and bundle sign with the admin key and post to hosts in
 * parallel through EachHost.
 */
#include "kiv-owner/cli.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <map>
#include <memory>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "approvekey/approvekey.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/zone.h"
#include "crypto/ed25519.h"
#include "hostpart/hostpart.h"
#include "split/bundle.h"
#include "sshsig/sshsig.h"
#include "kiv-owner/bundle.h"
#include "kiv-owner/console.h"
#include "kiv-owner/enroll.h"
#include "kiv-owner/health.h"
#include "kiv-owner/hostlink.h"
#include "kiv-owner/learn.h"
#include "kiv-owner/logs.h"
#include "kiv-owner/publish.h"
#include "kiv-owner/relay.h"
#include "kiv-owner/requests.h"
#include "kiv-owner/statements.h"
#include "version/version.h"

namespace kiv::owner {

// The full help text. Main writes it to standard output for help, -h and --help, and to standard
// error when no command or an unknown command is given.
const char kUsage[] =
    "usage: kiv-owner [-dir DIR] <command> [arguments]\n"
    "\n"
    "  init                              make the console: the approval key and the admin key\n"
    "  keys [-approve | -admin]          the lines hosts pin: the approval key (kiv approve-key)\n"
    "                                    and the admin signer (the admin_signers file)\n"
    "  learn [-address HOST:PORT | -domain DOMAIN] <host>\n"
    "                                    learn a host's keys from the output of its kiv release-key,\n"
    "                                    kiv gate-key and kiv announce-key on standard input\n"
    "  hosts                             the hosts this console knows\n"
    "  split [-hidden NAME]... [-out DIR] <host> [NAME=FILE]...\n"
    "                                    make the host's split bundle from secret values in files,\n"
    "                                    or from NAME=value lines on standard input\n"
    "  relay [-listen :8443] -cert FILE -key FILE\n"
    "                                    the push relay: shows doorbells and announcements\n"
    "  logs [-listen :30344] -cert FILE -key FILE [-backend 127.0.0.1:30343] [-start-logsrvd=false]\n"
    "                                    the sudo log server: sudo_logsrvd on loopback, recording\n"
    "                                    into the console's sudo-io, behind TLS on the log-server port\n"
    "  sessions [-io DIR] [<id>]         the recorded sudo sessions, or one of them replayed\n"
    "  pending [-json] [<host>...]       the requests waiting for you (-json: with their age and time left)\n"
    "  show [-json] <host> <id>          a request in full: its reason, its code, its age and time left\n"
    "  approve <host> <id> [-code CODE]  approve it (an SSH batch on every host of it that took it) when\n"
    "                                    CODE is the code the requester shows; without -code, at a\n"
    "                                    terminal, after showing the request and asking you\n"
    "  decline <host> <id>               decline it\n"
    "  end <host> <id> [<host> <id>]...  end SSH logins or sudo windows now\n"
    "  extend <host> <id> <duration>     let an SSH login last until <duration> from now (only\n"
    "                                    longer: a sudo window is not extended)\n"
    "  publish [-hosts FILE] [<host>...] publish policy: a part for every host of the hosts file\n"
    "                                    (default DIR/hosts.yaml) and the list naming them, signed\n"
    "                                    with the admin key and kept here, then posted to the named\n"
    "                                    hosts (all by default); one line per host: installed,\n"
    "                                    refused, handed to root and pending, or not reached;\n"
    "                                    exit status 1 unless every one of them installed it\n"
    "  publish -again [<host>...]        send the kept publication again, byte for byte\n"
    "  bundle <host>                     send the host's last split bundle (kiv-owner split), signed\n"
    "                                    under kiv-split, to the host; exit status 1 unless installed\n"
    "  fingerprint                       the owner fingerprint to type into kiv enroll on a new host\n"
    "  enroll [-yes] [-hosts FILE] <host> <address>\n"
    "                                    enroll a host waiting in kiv enroll at address: show its code to\n"
    "                                    compare, then keep its keys and publish its first part\n"
    "  health [<host>...]                each host's health (all by default), asked for in full with a\n"
    "                                    signed request: one line per failing check\n"
    "  version                           print the version\n"
    "  help                              print this text (also -h, --help)\n"
    "\n"
    "Times are shown in your zone (TZ, else /etc/localtime).\n"
    "\n"
    "Exit status: 0 done; 1 failed (a host's refusal, a code that does not match, an approval you\n"
    "did not confirm); 64 bad usage.\n"
    "\n"
    "Examples:\n"
    "  kiv-owner init\n"
    "  kiv-owner keys -approve | ssh root@alpha kiv approve-key\n"
    "  kiv-owner learn -domain example.org alpha < alpha-keys.txt\n"
    "  kiv-owner hosts\n"
    "  kiv-owner split -hidden API_TOKEN alpha DB_PASSWORD=db.txt API_TOKEN=token.txt\n"
    "  kiv-owner relay -cert relay.crt -key relay.key\n"
    "  kiv-owner logs -cert logs.crt -key logs.key\n"
    "  kiv-owner sessions\n"
    "  kiv-owner pending -json alpha\n"
    "  kiv-owner show alpha 3kq2xw7m4bd5vnl6r2pt7yhzca\n"
    "  kiv-owner approve alpha 3kq2xw7m4bd5vnl6r2pt7yhzca -code K7M2Q\n"
    "  kiv-owner decline alpha 3kq2xw7m4bd5vnl6r2pt7yhzca\n"
    "  kiv-owner end alpha 3kq2xw7m4bd5vnl6r2pt7yhzca beta 5tq4wz2nx7bc3m6kd2rpl4yvha\n"
    "  kiv-owner extend alpha 3kq2xw7m4bd5vnl6r2pt7yhzca 2h\n"
    "  kiv-owner publish -hosts hosts.yaml alpha\n"
    "  kiv-owner publish -again beta\n"
    "  kiv-owner bundle alpha\n"
    "  kiv-owner version\n"
    "\n"
    "The hosts file of publish (YAML; the console adds its admin and approval keys to each part):\n"
    "\n"
    "  hosts:\n"
    "    alpha:\n"
    "      address: alpha.example.org:8443        # optional: where kiv-owner learn put it\n"
    "      site:\n"
    "        domain: example.org\n"
    "        networks: [100.64.0.0/10]\n"
    "        relay: https://push.example.org\n"
    "        ports: {approval: 8443, request: 8444}\n"
    "        sudo_log_server: logs.example.org:30344\n"
    "        sudo_log_ca_file: logs-ca.pem         # or sudo_log_ca: the PEM text\n"
    "      machines: [\"builder 100.64.0.7 ssh-ed25519 AAAA...\"]\n"
    "      agent_users: [alice]\n"
    "      bundle_keys: []                        # optional: keys that may sign bundles only\n"
    "      policy: {ssh: [...], sudo: [...], render: [...]}\n";

namespace {

using namespace std::chrono_literals;

// 1 MiB cap on the NAME=value lines split reads from standard input and on the certificate and key
// files of relay and logs.
constexpr std::size_t kMaxInput = 1 << 20;
// 64 KiB cap on each NAME=FILE value of split; ReadValue reports an overflow as "larger than 64
// KiB".
constexpr std::size_t kMaxValueFile = 65536;

// Returns kFailed (1). Loops over hosts assign its result to their status and continue, so one
// host's failure still lets the others run but makes the exit status 1.
int Fail(Env& env, const Error& e) {
  env.Err("kiv-owner: " + e.message() + "\n");
  return kFailed;
}

// Writes the command's usage line to standard error and returns kUsageError (64).
int Usage(Env& env, std::string_view line) {
  env.Err("usage: kiv-owner " + std::string(line) + "\n");
  return kUsageError;
}

// Parses a command's flags; nullopt when they parsed, else the status: 0
// after -h or -help (the flags' listing on standard output), 64 after a
// flag error (its message on standard error).
std::optional<int> Flags(FlagSet& fs, const std::vector<std::string>& args, Env& env) {
  // Parse errors must come back as a value instead of ending the process. The flag set's own
  // output is caught in said so that help text can go to standard output and error text to
  // standard error.
  fs.SetExitOnError(false);
  std::string said;
  fs.SetOutput([&said](std::string_view s) { said += s; });
  Error err = fs.Parse(args);
  if (!err) return std::nullopt;
  if (err.Is(FlagSet::ErrHelp())) {
    env.Out(said);
    return kOK;
  }
  env.Err(said);
  return kUsageError;
}

// Flags that may come before and after the positional arguments, which
// are stored in positional; the status as Flags gives it.
std::optional<int> FlagsAround(FlagSet& fs, const std::vector<std::string>& args, Env& env, std::size_t count,
                               std::vector<std::string>* positional) {
  if (auto code = Flags(fs, args, env)) return code;
  std::vector<std::string> rest = fs.Args();
  positional->clear();
  // Takes leading words into positional until count is reached or a word starts with "-". Example:
  // approve's args "alpha", "3kq2...", "-code", "K7M2Q" with count 2 give positional alpha and the
  // id, and rest is -code K7M2Q.
  while (!rest.empty() && positional->size() < count && rest.front().rfind("-", 0) != 0) {
    positional->push_back(rest.front());
    rest.erase(rest.begin());
  }
  // Nothing follows the positional words, so no second parse is needed.
  if (rest.empty()) return std::nullopt;
  if (auto code = Flags(fs, rest, env)) return code;
  // Words left after the second parse are appended. Extra positional words therefore make
  // positional longer than count, and the caller's size check reports usage.
  positional->insert(positional->end(), fs.Args().begin(), fs.Args().end());
  return std::nullopt;
}

std::string Upper(std::string s) {
  // Casting to unsigned char keeps std::toupper defined for bytes above 127. Only ASCII letters
  // change.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads a file of the user's, or standard input for "-", wiped by its holder.
Result<SecretBytes> ReadValue(Env& env, const std::string& path, std::size_t max, bool* stdinUsed) {
  if (path == "-") {
    // Standard input can be read only once, so a second "-" among the NAME=FILE arguments is
    // refused.
    if (*stdinUsed) return Error::New("standard input can give one value only");
    *stdinUsed = true;
  }
  // Standard input is read up to max + 1 bytes, so input that is too large shows up as size > max
  // instead of being cut silently.
  Result<std::string> data = path == "-" ? env.ReadInput(max + 1) : readNoFollow(path, max);
  if (!data) return data.error();
  SecretBytes out = SecretBytes::CopyOf(*data);
  // The plain string copy is wiped as soon as the bytes are in SecretBytes, whether or not the
  // size check below passes.
  OPENSSL_cleanse(data->data(), data->size());
  // Example with max 65536: a 65537-byte value fails with "... is larger than 64 KiB" (65536 /
  // 1024).
  if (out.size() > max) return Errorf("{} is larger than {} KiB", path, max / 1024);
  return out;
}

// Uses bytes 32 to 63 of the 64-byte approval key as its public half and formats them as an
// authorized-key line. The key must be at least 64 bytes.
std::string PublicApproveKey(const SecretBytes& key) {
  approvekey::RawKey pub{};
  std::copy(key.data() + 32, key.data() + 64, pub.begin());
  return approvekey::AuthorizedKey(pub);
}

// Holds the environment and console directory shared by all commands. Each method takes the words
// after the command name and returns an exit status.
struct Cmd {
  Env& env;
  std::string dir;

  // Opens the console anew on each call; methods call it once and pass the Console down.
  Result<Console> console() const { return Console::Open(dir); }

  int keys(const std::vector<std::string>& args) {
    FlagSet fs("keys");
    bool approveOnly = false, adminOnly = false;
    fs.Bool(&approveOnly, "approve", "print only the approval key line");
    fs.Bool(&adminOnly, "admin", "print only the admin signer line");
    if (auto code = Flags(fs, args, env)) return *code;
    // Takes no positional words, and -approve and -admin are exclusive: asking for both is bad
    // usage.
    if (!fs.Args().empty() || (approveOnly && adminOnly)) return Usage(env, "keys [-approve | -admin]");
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    return printKeys(*c, approveOnly, adminOnly);
  }

  // Loads both keys and builds the signer line even when only one line is printed. A console
  // missing either key therefore fails the same way for every form.
  int printKeys(const Console& c, bool approveOnly, bool adminOnly) {
    Result<SecretBytes> approve = c.ApproveKey();
    if (!approve) return Fail(env, approve.error());
    Result<SecretBytes> admin = c.AdminKey();
    if (!admin) return Fail(env, admin.error());
    Result<std::string> signer = AdminSignerLine(admin->span());
    if (!signer) return Fail(env, signer.error());
    if (approveOnly) {
      env.Out(PublicApproveKey(*approve) + "\n");
    } else if (adminOnly) {
      env.Out(*signer + "\n");
    } else {
      // Without a choice, each key line is preceded by a "#" line saying where it goes.
      env.Out("# The approval key: give this line to kiv approve-key on each host.\n" + PublicApproveKey(*approve) +
              "\n# The admin signer: this line is each host's admin_signers file (root-owned, 0644).\n" +
              *signer + "\n");
    }
    return kOK;
  }

  int init(const std::vector<std::string>& args) {
    if (!args.empty()) return Usage(env, "init");
    Result<Console> c = Console::Init(dir, env);
    if (!c) return Fail(env, c.error());
    // The note goes to standard error, so standard output carries only the key lines, as in the
    // example of piping keys -approve into kiv approve-key.
    env.Err("kiv-owner: made the console in " + dir + "\n");
    return printKeys(*c, false, false);
  }

  int learn(const std::vector<std::string>& args) {
    FlagSet fs("learn");
    std::string address, domain;
    fs.String(&address, "address", "the host's approval port as HOST:PORT (port 8443 when left out)");
    fs.String(&domain, "domain", "the domain the host is named in: its approval port is <host>.<domain>:8443");
    if (auto code = Flags(fs, args, env)) return *code;
    // Takes exactly one host; -address and -domain are exclusive.
    if (fs.Args().size() != 1 || (!address.empty() && !domain.empty()))
      return Usage(env, "learn [-address HOST:PORT | -domain DOMAIN] <host>");
    const std::string host = fs.Args()[0];
    if (!ValidHost(host)) return Fail(env, Errorf("{} is not a host name", Quote(host)));
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    // Reads at most 65536 bytes of key lines from standard input.
    Result<std::string> input = env.ReadInput(65536);
    if (!input) return Fail(env, input.error());
    Result<LearnedKeys> keys = ParseKeyLines(*input, host);
    if (!keys) return Fail(env, keys.error());
    HostRecord rec;
    // A known host's record is kept and merged. A new host must also get an approval address, or
    // nothing is saved.
    if (Result<HostRecord> old = c->Host(host)) {
      rec = std::move(*old);
    } else {
      rec.host = host;
      if (address.empty() && domain.empty())
        return Fail(env, Errorf("{} is new: give its approval port with -address HOST:PORT or -domain DOMAIN", host));
    }
    if (!domain.empty()) rec.address = host + "." + domain + ":8443";
    if (!address.empty()) rec.address = address.find(':') == std::string::npos ? address + ":8443" : address;
    std::vector<std::string> changes;
    // Merge adds the parsed keys to the record and writes one line per change into changes. The
    // record is saved even when nothing changed.
    rec = Merge(std::move(rec), *keys, &changes);
    if (Error e = c->SaveHost(rec)) return Fail(env, e);
    if (changes.empty()) changes.push_back(host + ": no new key");
    for (const std::string& line : changes) env.Out(line + "\n");
    return kOK;
  }

  int hosts(const std::vector<std::string>& args) {
    if (!args.empty()) return Usage(env, "hosts");
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Result<std::vector<HostRecord>> all = c->Hosts();
    if (!all) return Fail(env, all.error());
    // One line per record, such as "alpha at alpha.example.org:8443: release, gate keys", or "no
    // keys" when none is known.
    for (const HostRecord& h : *all) {
      std::vector<std::string> known;
      if (!h.releaseKey.empty()) known.push_back("release");
      if (!h.gateKey.empty()) known.push_back("gate");
      if (!h.announceKey.empty()) known.push_back("announce");
      std::string keys;
      for (const std::string& k : known) keys += (keys.empty() ? "" : ", ") + k;
      env.Out(fmt::format("{} at {}: {} keys\n", h.host, h.address, keys.empty() ? "no" : keys));
    }
    return kOK;
  }

  int split(const std::vector<std::string>& args) {
    FlagSet fs("split");
    std::vector<std::string> hidden;
    std::string out = ".";
    fs.Strings(&hidden, "hidden", "a secret only sudo command windows get (repeatable)");
    fs.String(&out, "out", "the directory split.json and split.json.sig are written to");
    if (auto code = Flags(fs, args, env)) return *code;
    if (fs.Args().empty()) return Usage(env, "split [-hidden NAME]... [-out DIR] <host> [NAME=FILE]...");
    // Checks the shape of every NAME=FILE argument before the console is opened. "DB_PASSWORD",
    // "=db.txt" and "DB_PASSWORD=" are all bad usage.
    for (std::size_t i = 1; i < fs.Args().size(); ++i) {
      const std::string& a = fs.Args()[i];
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == a.size())
        return Usage(env, "split [-hidden NAME]... [-out DIR] <host> [NAME=FILE]...");
    }
    const std::string host = fs.Args()[0];
    if (!ValidHost(host)) return Fail(env, Errorf("{} is not a host name", Quote(host)));
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());

    std::vector<SecretValue> values;
    // With only the host given, the values come as NAME=value lines on standard input, capped at
    // kMaxInput.
    if (fs.Args().size() == 1) {
      Result<std::string> input = env.ReadInput(kMaxInput);
      if (!input) return Fail(env, input.error());
      Result<std::vector<SecretValue>> parsed = ParseValueLines(*input);
      // The raw input is wiped before the parse result is checked, so it is wiped on success and
      // on failure alike.
      OPENSSL_cleanse(input->data(), input->size());
      if (!parsed) return Fail(env, Error::Wrap("standard input", parsed.error()));
      values = std::move(*parsed);
    } else {
      bool stdinUsed = false;
      for (std::size_t i = 1; i < fs.Args().size(); ++i) {
        const std::string& a = fs.Args()[i];
        const std::size_t eq = a.find('=');
        // The path is everything after the first '=', so a file name may itself contain '='. "-"
        // reads standard input, once.
        Result<SecretBytes> v = ReadValue(env, a.substr(eq + 1), kMaxValueFile, &stdinUsed);
        if (!v) return Fail(env, v.error());
        values.push_back(SecretValue{a.substr(0, eq), std::move(*v)});
      }
    }
    // The host's previous halves, if the console holds any, go to MakeBundle; otherwise it gets
    // nullptr.
    Result<std::optional<Halves>> previous = c->HalvesOf(host);
    if (!previous) return Fail(env, previous.error());
    Result<SecretBytes> admin = c->AdminKey();
    if (!admin) return Fail(env, admin.error());
    Result<MadeBundle> made =
        MakeBundle(host, values, hidden, *previous ? &**previous : nullptr, env.Now(), admin->span(), env.Random);
    if (!made) return Fail(env, made.error());
    // split.json is written 0640 and its signature 0644, matching the install advice printed
    // below.
    AtomicOptions how;
    how.mode = 0640;
    const std::string jsonPath = out + "/split.json", sigPath = out + "/split.json.sig";
    if (Error e = AtomicWriteFile(jsonPath, made->json, how)) return Fail(env, e);
    how.mode = 0644;
    if (Error e = AtomicWriteFile(sigPath, made->sig, how)) return Fail(env, e);
    // Order matters. The files are written first, then the halves and the bundle are kept. If the
    // halves cannot be kept, the console could never release this bundle, so the message warns
    // against installing the files already written.
    if (Error e = c->SaveHalves(made->halves))
      return Fail(env, Errorf("the halves of the new bundle could not be kept ({}): do not install it", e));
    // The kept copy is what kiv-owner bundle later signs and sends. Without it only a manual
    // install remains.
    if (Error e = c->SaveBundle(host, made->json))
      return Fail(env, Errorf("the new bundle could not be kept for kiv-owner bundle ({}): install the files by hand", e));
    std::string names;
    // Lists each credential from the new halves, for example "DB_PASSWORD (version 2), API_TOKEN
    // (version 1, hidden)". Hidden means it was named with -hidden.
    for (const auto& [name, half] : made->halves.credentials) {
      const bool isHidden = std::find(hidden.begin(), hidden.end(), name) != hidden.end();
      names += fmt::format("{}{} (version {}{})", names.empty() ? "" : ", ", name, half.version,
                           isHidden ? ", hidden" : "");
    }
    env.Out(fmt::format("wrote {} and {} for {}: {}\n", jsonPath, sigPath, host, names));
    env.Out(fmt::format("install both in /usr/local/etc/kiv on {} (split.json as root:kiv 0640, the signature as "
                        "root 0644), or send the bundle with kiv-owner bundle {}\n",
                        host, host));
    return kOK;
  }

  int relay(const std::vector<std::string>& args) {
    FlagSet fs("relay");
    // Listens on :8443 by default; -cert and -key are required and take no positional words.
    std::string listen = ":8443", cert, key;
    fs.String(&listen, "listen", "the address the relay listens on");
    fs.String(&cert, "cert", "the relay's certificate chain (PEM), as the hosts trust it");
    fs.String(&key, "key", "the certificate's private key (PEM)");
    if (auto code = Flags(fs, args, env)) return *code;
    if (!fs.Args().empty() || cert.empty() || key.empty())
      return Usage(env, "relay [-listen :8443] -cert FILE -key FILE");
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    // The certificate chain is read as a plain string, but the private key is read through
    // ReadValue so it stays in SecretBytes.
    Result<std::string> certPEM = readSmall(cert, kMaxInput);
    if (!certPEM) return Fail(env, certPEM.error());
    // The flag lets -key "-" read the key from standard input; it is not checked afterwards.
    bool unused = false;
    Result<SecretBytes> keyPEM = ReadValue(env, key, kMaxInput, &unused);
    if (!keyPEM) return Fail(env, keyPEM.error());
    if (Error e = RunRelay(*c, env, listen, *certPEM, *keyPEM)) return Fail(env, e);
    return kOK;
  }

  // The default recording directory, inside the console directory; logs and sessions both use it.
  std::string ioDir() const { return dir + "/sudo-io"; }

  int logs(const std::vector<std::string>& args) {
    FlagSet fs("logs");
    LogsOptions o;
    std::string cert, key;
    fs.String(&o.listen, "listen", "the address of the log-server port (TLS)");
    fs.String(&cert, "cert", "the log server's certificate chain (PEM), as the hosts trust it");
    fs.String(&key, "key", "the certificate's private key (PEM)");
    fs.String(&o.backend, "backend", "where sudo_logsrvd listens, on loopback");
    fs.Bool(&o.startLogsrvd, "start-logsrvd", "run sudo_logsrvd here (false: one listens on -backend already)");
    if (auto code = Flags(fs, args, env)) return *code;
    if (!fs.Args().empty() || cert.empty() || key.empty())
      return Usage(env, "logs [-listen :30344] -cert FILE -key FILE [-backend 127.0.0.1:30343] [-start-logsrvd=false]");
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Result<std::string> certPEM = readSmall(cert, kMaxInput);
    if (!certPEM) return Fail(env, certPEM.error());
    bool unused = false;
    Result<SecretBytes> keyPEM = ReadValue(env, key, kMaxInput, &unused);
    if (!keyPEM) return Fail(env, keyPEM.error());
    o.certPEM = std::move(*certPEM);
    o.keyPEM = std::move(*keyPEM);
    o.ioDir = ioDir();
    // The sudo_logsrvd configuration path inside the console directory, handed to RunLogs.
    o.confPath = dir + "/sudo_logsrvd.conf";
    // Makes the recording directory with mode 0700. An existing directory is accepted as it is,
    // and its mode is not changed.
    if (::mkdir(o.ioDir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(env, Error::Sys("mkdir", o.ioDir, errno));
    if (Error e = RunLogs(env, std::move(o))) return Fail(env, e);
    return kOK;
  }

  int sessions(const std::vector<std::string>& args) {
    FlagSet fs("sessions");
    std::string io = ioDir();
    fs.String(&io, "io", "the directory the sessions are recorded in (default: the console's sudo-io)");
    if (auto code = Flags(fs, args, env)) return *code;
    // Takes no id (list the sessions) or one id (replay it); more is bad usage.
    if (fs.Args().size() > 1) return Usage(env, "sessions [-io DIR] [<id>]");
    if (Error e = Sessions(env, io, fs.Args())) return Fail(env, e);
    return kOK;
  }

  // One link per host, trusted once.
  struct Links {
    const Console& console;
    const Env& env;
    // Owns one HostLink per host name. unique_ptr keeps each link at a fixed address as the map
    // grows, so pointers returned by Of stay valid while the Links lives.
    std::map<std::string, std::unique_ptr<HostLink>> links;

    // Returns the cached link or builds one from the console's record. A host whose record cannot
    // be read is not cached, so a later call looks it up again.
    Result<HostLink*> Of(const std::string& host) {
      auto it = links.find(host);
      if (it != links.end()) return it->second.get();
      Result<HostRecord> rec = console.Host(host);
      if (!rec) return rec.error();
      auto link = std::make_unique<HostLink>(std::move(*rec), env);
      HostLink* p = link.get();
      links.emplace(host, std::move(link));
      return p;
    }
  };

  // Returns the first doorbell with this host and request id. A failure to read the doorbells is
  // treated like having none.
  std::optional<Doorbell> doorbellOf(const Console& c, const std::string& host, const std::string& id) {
    if (Result<std::vector<Doorbell>> all = c.Doorbells())
      for (const Doorbell& d : *all)
        if (d.host == host && d.request == id) return d;
    return std::nullopt;
  }

  // Fetches one pending request. The doorbell's type is passed to Fetch when one rang, otherwise
  // an empty type.
  Result<Pending> fetchPending(const Console& c, Links& links, const std::string& host, const std::string& id) {
    Result<HostLink*> link = links.Of(host);
    if (!link) return link.error();
    const std::optional<Doorbell> bell = doorbellOf(c, host, id);
    Result<std::optional<Pending>> p = Fetch(**link, id, bell ? bell->type : "");
    if (!p) return p.error();
    // Fetch's empty optional means the host has nothing under that id; it becomes an error here so
    // show, approve and decline all fail the same way.
    if (!*p) return Errorf("nothing is pending under {} on {} (answered, expired or never asked)", id, host);
    // The host's answer does not hold when the console was rung, so that time is taken from the
    // doorbell.
    if (bell) (*p)->rang = bell->ts;
    return std::move(**p);
  }

  int pending(const std::vector<std::string>& args) {
    FlagSet fs("pending");
    bool asJSON = false;
    fs.Bool(&asJSON, "json", "one JSON array of the requests, with their age and time left in seconds");
    std::vector<std::string> named;
    // Passing args.size() as the count lets any number of host names stand before or after -json.
    if (auto code = FlagsAround(fs, args, env, args.size(), &named)) return *code;
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    // Only hosts this console knows can have rung it.
    for (const std::string& h : named)
      if (Result<HostRecord> rec = c->Host(h); !rec) return Fail(env, rec.error());
    Result<std::vector<Doorbell>> bells = c->Doorbells();
    if (!bells) return Fail(env, bells.error());
    // An empty set means every host that has rung.
    const std::set<std::string> only(named.begin(), named.end());
    Links links{*c, env, {}};
    int shown = 0, status = kOK;
    std::string objects;
    const Time now = env.Now();
    for (const Doorbell& d : *bells) {
      if (!only.empty() && !only.count(d.host)) continue;
      Result<HostLink*> link = links.Of(d.host);
      if (!link) {
        status = Fail(env, link.error());
        continue;
      }
      // Each doorbell is asked of its host in turn. A host that cannot be reached makes the status
      // 1 but does not stop the others.
      Result<std::optional<Pending>> p = Fetch(**link, d.request, d.type);
      if (!p) {
        status = Fail(env, p.error());
        continue;
      }
      // The host no longer has this request, so its doorbell is dropped. A failed drop is ignored,
      // and the next pending run tries again.
      if (!*p) {
        (void)c->DropDoorbell(d.host, d.request);
        continue;
      }
      (*p)->rang = d.ts;
      // JSON objects are joined by commas into one array, printed even when empty as "[]".
      if (asJSON)
        objects += (objects.empty() ? "" : ",") + JSONOf(**p, now, env);
      else
        env.Out(Summary(**p));
      ++shown;
    }
    if (asJSON)
      env.Out("[" + objects + "]\n");
    else if (shown == 0 && status == kOK)
      env.Err("kiv-owner: nothing waits for you\n");
    return status;
  }

  int show(const std::vector<std::string>& args) {
    FlagSet fs("show");
    bool asJSON = false;
    fs.Bool(&asJSON, "json", "the request as one JSON object, with its age and time left in seconds");
    std::vector<std::string> pos;
    // Exactly two positional words, host then id, with -json before or after them.
    if (auto code = FlagsAround(fs, args, env, 2, &pos)) return *code;
    if (pos.size() != 2) return Usage(env, "show [-json] <host> <id>");
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Links links{*c, env, {}};
    Result<Pending> p = fetchPending(*c, links, pos[0], pos[1]);
    if (!p) return Fail(env, p.error());
    if (asJSON) {
      env.Out(JSONOf(*p, env.Now(), env) + "\n");
      return kOK;
    }
    env.Out(Details(*p) + timeLines(*p));
    return kOK;
  }

  // When the request was asked and how long it still waits, as show's
  // lines; what the host does not say is left out.
  std::string timeLines(const Pending& p) {
    std::string out;
    const Time now = env.Now();
    // The label is padded to 11 columns so the values line up, as in "asked:     " and "waits:
    // until ...". A line whose text is empty is left out.
    if (std::string a = AskedLine(p, now, env); !a.empty()) out += fmt::format("{:<11}{}\n", "asked:", a);
    if (std::string e = ExpiresLine(p, now, env); !e.empty()) out += fmt::format("{:<11}{}\n", "waits:", "until " + e);
    return out;
  }

  // Each signed statement gets fresh random bytes of approval::kNonceSize.
  Result<Bytes> nonce() { return RandomBytesOf(env, approval::kNonceSize); }

  // Whether to sign. With -code the code has matched already. Without it,
  // a person at a terminal sees the request, its reason and its code (and
  // what else goes with it) and answers yes first; elsewhere the approval
  // goes out as before, the code shown on standard error.
  bool confirmed(const Pending& p, bool withCode, const std::string& also = "") {
    // An unset Interactive counts as not at a terminal. With -code, or without a terminal, no
    // question is asked: the approval line, with its code, goes to standard error and the answer
    // is yes.
    if (withCode || !env.Interactive || !env.Interactive()) {
      env.Err(fmt::format("kiv-owner: approving {} request {} on {}, code {}{}\n", p.type(), p.id, p.host, p.code(),
                          withCode ? " (the code matches)" : ""));
      return true;
    }
    env.Err(Details(p) + timeLines(p) + also +
            fmt::format("Approve it? Only if the requester shows the code {} [y/N] ", p.code()));
    // Without a ReadLine function the answer counts as empty, which declines.
    Result<std::string> line = env.ReadLine ? env.ReadLine() : Result<std::string>(Error::New("no input"));
    const std::string answer = line ? Upper(std::string(TrimSpace(*line))) : "";
    // Only y or yes, in any case and with surrounding space trimmed, approves. Anything else,
    // including a read error, signs nothing and returns false.
    if (answer == "Y" || answer == "YES") return true;
    env.Err("kiv-owner: not approved: nothing was signed\n");
    return false;
  }

  int approve(const std::vector<std::string>& args) {
    FlagSet fs("approve");
    std::string code;
    fs.String(&code, "code", "the code the requester shows: nothing is signed unless it is the request's");
    std::vector<std::string> pos;
    if (auto st = FlagsAround(fs, args, env, 2, &pos)) return *st;
    if (pos.size() != 2) return Usage(env, "approve <host> <id> [-code CODE]");
    // Given tells "-code" with an empty value apart from no -code at all. An empty code then fails
    // ValidCode and is bad usage.
    const bool withCode = fs.Given("code");
    // Codes are written in capitals; the letters that could be misread
    // (I, L, O, U, 0, 1) are not in them, so only the case is forgiven.
    const std::string given = Upper(code);
    // The code's form is checked before the console is opened or any host is asked.
    if (withCode && !ValidCode(given)) {
      env.Err(fmt::format("kiv-owner: {} is not a confirmation code: 5 of ABCDEFGHJKMNPQRSTVWXYZ23456789\n",
                          Quote(code)));
      return kUsageError;
    }
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Links links{*c, env, {}};
    Result<Pending> p = fetchPending(*c, links, pos[0], pos[1]);
    if (!p) return Fail(env, p.error());
    // A wrong code fails before the approval key is even loaded, so nothing is signed.
    if (withCode && given != p->code())
      return Fail(env, Errorf("{} is not the code of {}'s request {}: nothing was signed (kiv-owner show {} {} shows "
                              "the request)",
                              given, p->host, p->id, p->host, p->id));
    Result<SecretBytes> key = c->ApproveKey();
    if (!key) return Fail(env, key.error());
    // SSH approvals do their own confirming, because the prompt must also list the batch's other
    // hosts. Release and sudo requests are confirmed here before signing.
    if (p->ssh) return approveSSH(*c, links, *p, *key, withCode);
    if (!confirmed(*p, withCode)) return kFailed;
    if (p->release) return approveRelease(*c, links, *p);
    return approveSudo(*c, links, *p, *key);
  }

  int approveRelease(const Console& c, Links& links, const Pending& p) {
    const split::ReleaseRequest& r = *p.release;
    Result<std::optional<Halves>> halves = c.HalvesOf(p.host);
    if (!halves) return Fail(env, halves.error());
    // Without halves kept for this host the console has nothing to release, whatever the request
    // names.
    if (!*halves) return Fail(env, Errorf("this console made no split bundle for {}: it holds no halves to release", p.host));
    // HalvesFor picks out the console's halves for the credentials the request names.
    Result<std::vector<split::Half>> mine = HalvesFor(r, **halves);
    if (!mine) return Fail(env, mine.error());
    // A fresh 32-byte ephemeral key and a 12-byte nonce are drawn for each release. The halves are
    // sealed to the recipient the request gives.
    Result<SecretBytes> eph = env.Random(32);
    if (!eph) return Fail(env, eph.error());
    Result<Bytes> n = RandomBytesOf(env, 12);
    if (!n) return Fail(env, n.error());
    Result<split::Release> rel = split::SealReleaseWith(eph->span(), *n, r.recipient, r.id, *mine);
    if (!rel) return Fail(env, rel.error());
    Result<HostLink*> link = links.Of(p.host);
    if (!link) return Fail(env, link.error());
    // The sealed release is posted to the host under the request's id.
    Result<std::string> res = (*link)->Post("/app/v1/release/" + r.id, json::EncodeCompact(*rel));
    if (!res) return Fail(env, res.error());
    std::string names;
    for (const split::CredRef& ref : r.credentials) names += (names.empty() ? "" : ", ") + ref.name;
    env.Out(fmt::format("{}: released {} for {} ({})\n", p.host, names, Shown(r.requester), r.id));
    return kOK;
  }

  int approveSSH(const Console& c, Links& links, const Pending& p, const SecretBytes& key, bool withCode) {
    const SSHView& view = *p.ssh;
    // Every target's own request of the batch that is pending now, in the
    // batch's order. A target that never rang here may have refused the
    // request (unknown machine, key not pinned, clock): it is left out,
    // and the batch statement names the others.
    std::vector<Pending> parts;
    // One line per batch target whose request could not be joined, with the reason; shown only for
    // batches of more than one host.
    std::vector<std::string> leftOut;
    Result<std::vector<Doorbell>> bells = c.Doorbells();
    if (!bells) return Fail(env, bells.error());
    // Walks the batch's targets in order. The host named on the command line uses the request
    // already fetched; every other target is found through its doorbells.
    for (const std::string& target : view.batch.targets) {
      if (target == p.host) {
        parts.push_back(p);
        continue;
      }
      std::string id;
      // Only ssh doorbells of this batch from that target count; if several match, the last one
      // read wins.
      for (const Doorbell& d : *bells)
        if (d.host == target && d.type == "ssh" && d.batch == view.batch.id) id = d.request;
      if (id.empty()) {
        leftOut.push_back(fmt::format("{}: no request of this batch has rung here from it (the host may have refused "
                                      "it)",
                                      target));
        continue;
      }
      Result<HostLink*> link = links.Of(target);
      if (!link) {
        leftOut.push_back(fmt::format("{}: {}", target, link.error().message()));
        continue;
      }
      Result<std::optional<Pending>> other = Fetch(**link, id, "ssh");
      if (!other) {
        leftOut.push_back(fmt::format("{}: {}", target, other.error().message()));
        continue;
      }
      if (!*other) {
        leftOut.push_back(fmt::format("{}: its request {} is no longer pending (answered or expired)", target, id));
        continue;
      }
      // An unreachable or missing target is only left out. A target whose request disagrees in any
      // field refuses the whole batch, and nothing is signed.
      const SSHView& o = *(*other)->ssh;
      if (o.batch != view.batch || o.machine != view.machine || o.fingerprint != view.fingerprint ||
          o.principal != view.principal || o.root != view.root || o.command != view.command ||
          o.duration != view.duration)
        return Fail(env, Errorf("{}'s request {} differs from {}'s in batch {}: refusing the batch", target, id,
                                p.host, view.batch.id));
      parts.push_back(std::move(**other));
    }
    std::vector<std::string> batchLines;
    // Batch lines are made only for batches of more than one host, for example "batch B: approving
    // on 2 of 3 hosts: alpha, beta".
    if (view.batch.targets.size() > 1) {
      std::string hosts;
      for (const Pending& part : parts) hosts += (hosts.empty() ? "" : ", ") + part.host;
      batchLines.push_back(fmt::format("batch {}: approving on {} of {} hosts: {}", view.batch.id, parts.size(),
                                       view.batch.targets.size(), hosts));
      for (const std::string& why : leftOut) batchLines.push_back(fmt::format("batch {}: left out {}", view.batch.id, why));
    }
    // At a terminal without -code, the batch lines go into the question. Otherwise confirmed
    // always returns true here, and the batch lines are printed only when some target was left
    // out.
    if (!withCode && env.Interactive && env.Interactive()) {
      std::string also;
      for (const std::string& line : batchLines) also += line + "\n";
      if (!confirmed(p, withCode, also)) return kFailed;
    } else {
      confirmed(p, withCode);
      if (!leftOut.empty())
        for (const std::string& line : batchLines) env.Err("kiv-owner: " + line + "\n");
    }
    std::vector<approval::BatchGrant> grants;
    // One grant per joined part. A single statement and a single signature cover them all, and the
    // same body is posted to each part.
    for (const Pending& part : parts) grants.push_back(GrantOf(*part.ssh));
    Result<Bytes> n = nonce();
    if (!n) return Fail(env, n.error());
    approval::BatchStatement st =
        Batch(view.batch.id, std::move(grants), env.Now(), std::chrono::seconds(view.duration), std::move(*n));
    Result<approval::BatchProof> proof = Sign(key.span(), st);
    if (!proof) return Fail(env, proof.error());
    const std::string body = json::EncodeCompact(*proof);
    int status = kOK;
    // Each part is posted independently; a failed post makes the status 1 while the remaining
    // parts are still sent.
    for (const Pending& part : parts) {
      Result<HostLink*> link = links.Of(part.host);
      if (!link) {
        status = Fail(env, link.error());
        continue;
      }
      Result<std::string> res = (*link)->Post("/app/v1/ssh-batch/" + part.id, body);
      if (!res) {
        status = Fail(env, res.error());
        continue;
      }
      // The end shown is computed per host from the current time, the batch's duration and the
      // statement's notAfter.
      const Time end = GrantEnd(env.Now(), std::chrono::seconds(view.duration), st.notAfter);
      env.Out(fmt::format("{}: approved {} from {} until {} ({})\n", part.host, view.principal, view.machine,
                          ShownTime(env, end), part.id));
    }
    return status;
  }

  int approveSudo(const Console& c, Links& links, const Pending& p, const SecretBytes& key) {
    const SudoView& view = *p.sudo;
    Result<Bytes> n = nonce();
    if (!n) return Fail(env, n.error());
    approval::SudoStatement st = Sudo(view, env.Now(), std::move(*n));
    Result<approval::SudoProof> proof = Sign(key.span(), st);
    if (!proof) return Fail(env, proof.error());
    Result<HostLink*> link = links.Of(p.host);
    if (!link) return Fail(env, link.error());
    Result<std::string> res = (*link)->Post("/app/v1/sudo/" + p.id, json::EncodeCompact(*proof));
    if (!res) return Fail(env, res.error());
    const Time end = GrantEnd(env.Now(), std::chrono::seconds(view.duration), st.notAfter);
    env.Out(fmt::format("{}: approved sudo for {} until {} ({})\n", p.host, view.user, ShownTime(env, end), p.id));
    // A sudo window without secrets is done once its approval is posted.
    if (view.secretsRequest.empty()) return kOK;
    // The secrets the window's commands get: serve's release request,
    // filed before the sudo request and taken within a second.
    for (int tries = 0;; ++tries) {
      // At most 11 fetches with a 1-second sleep between them. Tries 0 through 9 sleep after
      // finding nothing, and try 10 fails, about ten seconds in all. The sudo approval has already
      // been posted by then, so a failure here leaves the window approved without its secrets.
      Result<std::optional<Pending>> r = Fetch(**link, view.secretsRequest, "release");
      if (!r) return Fail(env, r.error());
      if (*r) {
        // The release request must name this sudo request as its window, or it is refused and
        // nothing is released.
        if (!(*r)->release || (*r)->release->sudo != p.id)
          return Fail(env, Errorf("{}'s request {} is not the secrets of sudo request {}", p.host,
                                  view.secretsRequest, p.id));
        return approveRelease(c, links, **r);
      }
      if (tries == 10)
        return Fail(env, Errorf("the secrets request {} of the sudo window is not pending on {}", view.secretsRequest,
                                p.host));
      std::this_thread::sleep_for(1s);
    }
  }

  // Host and id pairs of end and decline.
  Result<std::vector<approval::HostRequest>> pairs(const std::vector<std::string>& args) {
    std::vector<approval::HostRequest> out;
    // Pairs are taken two words at a time; an odd last word is ignored here, so callers check the
    // count first. Each host and id is checked before anything is signed.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
      if (!ValidHost(args[i])) return Errorf("{} is not a host name", Quote(args[i]));
      if (!ValidID(args[i + 1])) return Errorf("{} is not a request id", Quote(args[i + 1]));
      out.push_back(approval::HostRequest{args[i], args[i + 1]});
    }
    return out;
  }

  int decline(const std::vector<std::string>& args) {
    // Exactly a host and an id; only one request is named by hand, and what goes with it is found
    // below.
    if (args.size() != 2) return Usage(env, "decline <host> <id>");
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Links links{*c, env, {}};
    Result<Pending> p = fetchPending(*c, links, args[0], args[1]);
    if (!p) return Fail(env, p.error());
    // What goes with it: the other hosts' requests of an SSH batch, the
    // secrets of a sudo window.
    std::vector<approval::HostRequest> entries{{p->host, p->id}};
    if (p->ssh && p->ssh->batch.targets.size() > 1) {
      // The batch's other requests are found through this console's doorbells. If the doorbells
      // cannot be read, only the named request is declined.
      if (Result<std::vector<Doorbell>> bells = c->Doorbells())
        for (const Doorbell& d : *bells)
          if (d.type == "ssh" && d.batch == p->ssh->batch.id && d.host != p->host)
            entries.push_back({d.host, d.request});
    }
    if (p->sudo && !p->sudo->secretsRequest.empty()) entries.push_back({p->host, p->sudo->secretsRequest});
    Result<SecretBytes> key = c->ApproveKey();
    if (!key) return Fail(env, key.error());
    Result<Bytes> n = nonce();
    if (!n) return Fail(env, n.error());
    // One signed statement lists every entry, and that same body is posted for each entry.
    Result<approval::DeclineProof> proof = Sign(key->span(), Decline(entries, env.Now(), std::move(*n)));
    if (!proof) return Fail(env, proof.error());
    return postEach(links, entries, "/app/v1/decline/", json::EncodeCompact(*proof), "declined");
  }

  // Posts the same body to prefix plus each entry's id on that entry's host. It prints "<host>:
  // <done> <id>" for each success and returns 1 if any entry failed.
  int postEach(Links& links, const std::vector<approval::HostRequest>& entries, const std::string& prefix,
               const std::string& body, std::string_view done) {
    int status = kOK;
    for (const approval::HostRequest& e : entries) {
      Result<HostLink*> link = links.Of(e.host);
      if (!link) {
        status = Fail(env, link.error());
        continue;
      }
      Result<std::string> res = (*link)->Post(prefix + e.requestID, body);
      if (!res) {
        status = Fail(env, res.error());
        continue;
      }
      env.Out(fmt::format("{}: {} {}\n", e.host, done, e.requestID));
    }
    return status;
  }

  // Why nothing lives under id on the link's host, for an end or an
  // extension the host answered "no live grant with that ID": a request
  // still waiting says so; otherwise it has ended, expired or never been
  // approved.
  Error noLiveGrant(HostLink& link, const std::string& id, std::string_view what) {
    const std::string& host = link.host().host;
    // Fetch is called without a type here. Any failure to ask falls through to the general
    // message.
    if (Result<std::optional<Pending>> p = Fetch(link, id); p && *p)
      return Errorf("{}: {} request {} still waits for approval: nothing to {} yet (approve or decline it)", host,
                    (*p)->type(), id, what);
    // Example for end: "alpha: nothing to end under X: no live SSH login or sudo window has that
    // id (...)". For extend, the sudo window part is left out.
    return Errorf("{}: nothing to {} under {}: no live SSH login{} has that id (it ended or expired, or was never "
                  "approved)",
                  host, what, id, what == "end" ? " or sudo window" : "");
  }

  int end(const std::vector<std::string>& args) {
    // Needs at least one pair, an even number of words, and no more than approval::kMaxEntries
    // pairs.
    if (args.empty() || args.size() % 2 != 0 || args.size() > 2 * approval::kMaxEntries)
      return Usage(env, "end <host> <id> [<host> <id>]...");
    // Host names and ids are validated before the console is opened or anything is signed.
    Result<std::vector<approval::HostRequest>> entries = pairs(args);
    if (!entries) return Fail(env, entries.error());
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Result<SecretBytes> key = c->ApproveKey();
    if (!key) return Fail(env, key.error());
    Result<Bytes> n = nonce();
    if (!n) return Fail(env, n.error());
    // One statement covers every pair; the same signed body goes to each host under that entry's
    // id.
    Result<approval::EndProof> proof = Sign(key->span(), End(*entries, env.Now(), std::move(*n)));
    if (!proof) return Fail(env, proof.error());
    const std::string body = json::EncodeCompact(*proof);
    Links links{*c, env, {}};
    int status = kOK;
    for (const approval::HostRequest& e : *entries) {
      Result<HostLink*> link = links.Of(e.host);
      if (!link) {
        status = Fail(env, link.error());
        continue;
      }
      // Do is used here instead of Post so that a 404 can be told apart from other refusals.
      Result<Answer> a = (*link)->Do("POST", "/app/v1/ssh-end/" + e.requestID, body);
      if (!a) {
        status = Fail(env, a.error());
        continue;
      }
      // Only this exact error text from a 404 means there is no live grant; any other non-OK
      // answer is reported through Refusal.
      if (a->status == 404 && a->error == "no live grant with that ID") {
        status = Fail(env, noLiveGrant(**link, e.requestID, "end"));
        continue;
      }
      if (!a->ok()) {
        status = Fail(env, (*link)->Refusal(*a));
        continue;
      }
      // An answer whose body does not decode is still reported as "ended"; "already" is shown only
      // when the host says so.
      Result<appwire::ResultAnswer> r = appwire::Decode<appwire::ResultAnswer>(a->body);
      if (r && r->already)
        env.Out(fmt::format("{}: {} had been ended already\n", e.host, e.requestID));
      else
        env.Out(fmt::format("{}: ended {}\n", e.host, e.requestID));
    }
    return status;
  }

  // What publish and bundle do for each host, up to kSenders hosts at
  // once; the outcomes in the order of hosts.
  static constexpr std::size_t kSenders = 8;
  // Threads take indexes from the shared atomic counter until the hosts run out. Each result goes
  // into its own slot, so out keeps the order of hosts however the sends finish. Example: 3 hosts
  // start 3 threads and 20 hosts start 8; no hosts start none and return an empty vector. send
  // runs on several threads at once.
  static std::vector<HostOutcome> EachHost(const std::vector<std::string>& hosts,
                                           const std::function<HostOutcome(const std::string&)>& send) {
    std::vector<HostOutcome> out(hosts.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < hosts.size();) out[i] = send(hosts[i]);
    };
    std::vector<std::thread> senders;
    for (std::size_t n = 0; n < std::min(kSenders, hosts.size()); ++n) senders.emplace_back(work);
    for (std::thread& t : senders) t.join();
    return out;
  }

  // Posts body to path on host (at address when given, else where the
  // console's record says) and reads the answer about what has sum.
  HostOutcome post(const Console& c, const std::string& host, const std::string& address, const std::string& path,
                   const std::string& body, const std::string& sum) {
    Result<HostRecord> rec = c.Host(host);
    // A host without a record still gives an outcome line through ReadAnswer, so it does not stop
    // the other hosts.
    if (!rec) return ReadAnswer(host, rec.error(), sum);
    if (!address.empty()) rec->address = address;
    // A fresh link is made per call instead of sharing Links, because post runs on several sender
    // threads at once.
    HostLink link(std::move(*rec), env);
    return ReadAnswer(host, link.Do("POST", path, body), sum);
  }

  int publish(const std::vector<std::string>& args) {
    FlagSet fs("publish");
    std::string hostsPath;
    bool again = false;
    fs.String(&hostsPath, "hosts", "the hosts file (default: hosts.yaml in the console directory)");
    fs.Bool(&again, "again", "send the kept publication again, byte for byte");
    if (auto code = Flags(fs, args, env)) return *code;
    // -again resends what is kept, so it cannot take a hosts file.
    if (again && !hostsPath.empty()) return Usage(env, "publish [-hosts FILE] [<host>...] | -again [<host>...]");
    const std::vector<std::string> named = fs.Args();
    for (const std::string& h : named)
      if (!ValidHost(h)) return Fail(env, Errorf("{} is not a host name", Quote(h)));
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Result<SecretBytes> admin = c->AdminKey();
    if (!admin) return Fail(env, admin.error());
    // The admin public key is derived so that a kept publication can be checked against it before
    // being sent again.
    Result<sshsig::PublicKey> adminPub = AdminPublicKey(admin->span());
    if (!adminPub) return Fail(env, adminPub.error());
    Result<std::optional<Publication>> last = c->LastPublication();
    if (!last) return Fail(env, last.error());

    Publication pub;
    if (again) {
      if (!*last) return Fail(env, Error::New("no publication is kept yet: publish first (kiv-owner publish)"));
      pub = std::move(**last);
      if (Error e = Check(pub, *adminPub)) return Fail(env, Error::Wrap("the kept publication", e));
      // With -again, every named host must have a part in the kept publication.
      for (const std::string& h : named)
        if (!pub.parts.count(h))
          return Fail(env, Errorf("the kept publication of {} has no part for {}", pub.version, h));
    } else {
      // The default hosts file is hosts.yaml in the console directory.
      if (hostsPath.empty()) hostsPath = dir + "/hosts.yaml";
      Result<HostsFile> hosts = HostsFile::Read(hostsPath);
      if (!hosts) return Fail(env, hosts.error());
      for (const std::string& h : named)
        if (hosts->Find(h) == nullptr) return Fail(env, Errorf("{} is not in {}", h, hostsPath));
      std::optional<Time> lastVersion;
      if (*last) {
        // The kept publication's version must parse as RFC 3339; it goes to NextVersion along with
        // the current time.
        Result<Time> t = ParseRFC3339((*last)->version);
        if (!t) return Fail(env, Error::Wrap("the kept publication's version", t.error()));
        lastVersion = *t;
      }
      Result<SecretBytes> approve = c->ApproveKey();
      if (!approve) return Fail(env, approve.error());
      Result<Publication> built =
          Build(*hosts, admin->span(), PublicApproveKey(*approve), NextVersion(env.Now(), lastVersion));
      if (!built) return Fail(env, built.error());
      pub = std::move(*built);
      // The publication is kept before anything is sent, so -again can later resend the same
      // bytes. If keeping fails, no host is posted to.
      if (Error e = c->SavePublication(pub))
        return Fail(env, Errorf("the publication could not be kept ({}): nothing was sent", e));
      env.Err(fmt::format("kiv-owner: publication of {} kept, {} host{}\n", pub.version, pub.parts.size(),
                          pub.parts.size() == 1 ? "" : "s"));
    }

    std::vector<std::string> targets = named;
    // Without names, every host with a part is posted to, in the order of the parts map.
    if (targets.empty())
      for (const auto& [host, part] : pub.parts) targets.push_back(host);
    // Each host gets its own part together with the shared list and signature. An address in the
    // publication overrides the console's record for that host.
    const std::vector<HostOutcome> outcomes = EachHost(targets, [&](const std::string& host) {
      const std::string& part = pub.parts.at(host);
      auto addr = pub.addresses.find(host);
      const std::string body = json::EncodeCompact(appwire::incomingPolicy{part, pub.list, pub.sig});
      // The part's sum is passed so ReadAnswer can judge the host's answer about that part.
      return post(*c, host, addr == pub.addresses.end() ? "" : addr->second, "/app/v1/policy", body,
                  hostpart::Sum(part));
    });
    int status = kOK;
    for (const HostOutcome& o : outcomes) {
      env.Out(o.line);
      // The status is 1 unless every outcome is kInstalled. Refused, handed to root and pending,
      // and not reached all count as failures.
      if (o.outcome != Outcome::kInstalled) status = kFailed;
    }
    return status;
  }

  int bundle(const std::vector<std::string>& args) {
    // Takes exactly one host name.
    if (args.size() != 1) return Usage(env, "bundle <host>");
    const std::string host = args[0];
    if (!ValidHost(host)) return Fail(env, Errorf("{} is not a host name", Quote(host)));
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Result<std::optional<std::string>> kept = c->BundleOf(host);
    if (!kept) return Fail(env, kept.error());
    if (!*kept)
      return Fail(env, Errorf("this console keeps no split bundle of {}: make one with kiv-owner split {}", host, host));
    const std::string& text = **kept;
    Result<split::Bundle> parsed = split::ParseBundle(text, host);
    if (!parsed) return Fail(env, Errorf("the kept bundle of {}: {}", host, parsed.error()));
    // A bundle whose owner halves the console no longer holds could never
    // be released: only the last one made goes out.
    Result<std::optional<Halves>> halves = c->HalvesOf(host);
    if (!halves) return Fail(env, halves.error());
    // The bundle's LastModified must equal the time the kept halves were made. A bundle from an
    // earlier split, or no halves at all, is refused.
    if (!*halves || (*halves)->made != parsed->LastModified)
      return Fail(env, Errorf("the kept bundle of {} is not the one whose halves this console holds: make a new "
                              "one with kiv-owner split {}",
                              host, host));
    Result<SecretBytes> admin = c->AdminKey();
    if (!admin) return Fail(env, admin.error());
    // The kept text is signed with the admin key under kSplitNamespace each time it is sent.
    Result<std::string> sig = sshsig::Sign(admin->span(), kSplitNamespace, text);
    if (!sig) return Fail(env, sig.error());
    // The host's answer is read against the sum of the bundle text, and only kInstalled gives exit
    // status 0.
    const HostOutcome o = post(*c, host, "", "/app/v1/bundle", json::EncodeCompact(appwire::incomingBundle{text, *sig}),
                               hostpart::Sum(text));
    env.Out(o.line);
    return o.outcome == Outcome::kInstalled ? kOK : kFailed;
  }

  int extend(const std::vector<std::string>& args) {
    if (args.size() != 3) return Usage(env, "extend <host> <id> <duration>");
    // pairs checks the host name and the request id; the duration is the third word.
    Result<std::vector<approval::HostRequest>> entries = pairs({args[0], args[1]});
    if (!entries) return Fail(env, entries.error());
    Result<Duration> d = ParseDuration(args[2]);
    // The duration must be greater than zero and at most 8h. For example 2h passes, while 0s and
    // 9h fail.
    if (!d || *d <= Duration::zero() || *d > std::chrono::hours(8))
      return Fail(env, Errorf("{} is not a duration of up to 8h", Quote(args[2])));
    Result<Console> c = console();
    if (!c) return Fail(env, c.error());
    Result<SecretBytes> key = c->ApproveKey();
    if (!key) return Fail(env, key.error());
    Result<Bytes> n = nonce();
    if (!n) return Fail(env, n.error());
    const Time now = env.Now();
    // The requested end is SigningTime(now) plus the duration, so 2h asked now reads "until now +
    // 2h".
    approval::ExtendEntry e{args[0], args[1], SigningTime(now).Add(*d)};
    Result<approval::ExtendProof> proof = Sign(key->span(), Extend({e}, now, std::move(*n)));
    if (!proof) return Fail(env, proof.error());
    Links links{*c, env, {}};
    Result<HostLink*> link = links.Of(args[0]);
    if (!link) return Fail(env, link.error());
    Result<Answer> a = (*link)->Do("POST", "/app/v1/ssh-extend/" + args[1], json::EncodeCompact(*proof));
    if (!a) return Fail(env, a.error());
    // The same 404 text as in end is explained by asking whether the id is still waiting for
    // approval.
    if (a->status == 404 && a->error == "no live grant with that ID")
      return Fail(env, noLiveGrant(**link, args[1], "extend"));
    // Refusals say what happened: an end that would not lengthen the
    // grant, a sudo window (extension is for SSH logins), the bounds.
    if (!a->ok()) return Fail(env, (*link)->Refusal(*a));
    Time until = e.until;
    // The host's own answer of until is shown when it decodes and parses; otherwise the requested
    // end is shown.
    if (Result<appwire::ExtendedAnswer> x = appwire::Decode<appwire::ExtendedAnswer>(a->body))
      if (Result<Time> t = ParseRFC3339(x->until)) until = *t;
    env.Out(fmt::format("{}: extended {} until {}\n", args[0], args[1], ShownTime(env, until)));
    return kOK;
  }
};

}  // namespace

int Main(const std::vector<std::string>& args, Env& env) {
  FlagSet fs("kiv-owner");
  std::string dir;
  fs.String(&dir, "dir", "the console directory (default $HOME/.kiv-owner)");
  // Errors come back as values, and the flag set's output is kept in said so that a flag error can
  // go to standard error.
  fs.SetExitOnError(false);
  std::string said;
  fs.SetOutput([&said](std::string_view s) { said += s; });
  // Only flags before the command name are parsed here; everything after the name goes to the
  // command untouched.
  if (Error e = fs.Parse(args)) {
    if (e.Is(FlagSet::ErrHelp())) {
      env.Out(kUsage);
      return kOK;
    }
    env.Err(said);
    return kUsageError;
  }
  // No command prints the whole usage to standard error and exits 64.
  if (fs.Args().empty()) {
    env.Err(kUsage);
    return kUsageError;
  }
  const std::string cmd = fs.Args()[0];
  const std::vector<std::string> rest(fs.Args().begin() + 1, fs.Args().end());
  // Version is accepted in three spellings, and help needs no console or HOME.
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    env.Out("kiv-owner " + version::String() + "\n");
    return kOK;
  }
  if (cmd == "help") {
    env.Out(kUsage);
    return kOK;
  }
  // Times the owner reads are in the owner's zone.
  if (!env.When) {
    // The zone is shared so the lambda stored in env.When keeps it alive. TZ is passed when Getenv
    // exists, otherwise nullopt, and LocalZone picks the zone from that.
    auto zone = std::make_shared<Zone>(LocalZone(env.Getenv ? env.Getenv("TZ") : std::nullopt));
    env.When = [zone](Time t) { return StampIn(t, *zone); };
  }
  // Without -dir the console lives in $HOME/.kiv-owner; an unset or empty HOME fails with exit
  // status 1.
  if (dir.empty()) {
    std::optional<std::string> home = env.Getenv("HOME");
    if (!home || home->empty()) return Fail(env, Error::New("HOME is not set: give the console directory with -dir"));
    dir = *home + "/.kiv-owner";
  }
  // Each command gets a Cmd holding the environment and the settled directory.
  Cmd c{env, dir};
  if (cmd == "init") return c.init(rest);
  if (cmd == "keys") return c.keys(rest);
  if (cmd == "learn") return c.learn(rest);
  if (cmd == "hosts") return c.hosts(rest);
  if (cmd == "split") return c.split(rest);
  if (cmd == "relay") return c.relay(rest);
  if (cmd == "logs") return c.logs(rest);
  if (cmd == "sessions") return c.sessions(rest);
  if (cmd == "pending") return c.pending(rest);
  if (cmd == "show") return c.show(rest);
  if (cmd == "approve") return c.approve(rest);
  if (cmd == "decline") return c.decline(rest);
  if (cmd == "end") return c.end(rest);
  if (cmd == "extend") return c.extend(rest);
  if (cmd == "publish") return c.publish(rest);
  if (cmd == "bundle") return c.bundle(rest);
  // These three commands take the directory and environment directly instead of going through Cmd.
  if (cmd == "fingerprint") return FingerprintCmd(env, dir, rest);
  if (cmd == "enroll") return EnrollCmd(env, dir, rest);
  if (cmd == "health") return HealthCmd(env, dir, rest);
  // An unknown command prints the usage to standard error and exits 64.
  env.Err(kUsage);
  return kUsageError;
}

}  // namespace kiv::owner
