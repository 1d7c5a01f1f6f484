/*
 * Publishes a signed release into the folder the service serves, and makes or reads the key that
 * signs it. Publish checks the version, the key and each PLATFORM=PATH executable. It copies each
 * executable into a per-version folder under its served name, hashes the copy, and then writes
 * release.json and its signed form. ReleaseAssetFile later uses that description to map a platform
 * back to its served copy. PublishMain and ReleaseKeyMain parse the flags of the publish and
 * release-key subcommands and return 0 on success or help, 1 on failure and 2 on a usage error.
 */
#include "qvrelay/publish.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/ed25519.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/text.h"
#include "updater/executable.h"

namespace qv::qvrelay {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDescriptionName = "release.json";
constexpr const char* kSignedName = "release.signed.json";
// A PEM Ed25519 key is about 120 bytes.
constexpr std::size_t kKeyFileLimit = 16 * 1024;
// Descriptions are a few hundred bytes; one this large is not ours.
constexpr std::size_t kDescriptionLimit = 1 << 20;
// Published files are public: the service, maybe another user, reads them.
constexpr unsigned kServedMode = 0644;

// The current UTC date as YYYY-MM-DD, the default publication date; the 16-byte buffer holds its
// 10 characters and the terminator.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Publish calls this twice per executable: on stat's size before copying, and on the size of the
// hashed copy, so a file whose size changed in between is still refused.
Result<void> CheckSize(const std::string& path, int64_t size) {
  if (size < protocol::kMinAssetSize || size > protocol::kMaxAssetSize)
    return Fail(
        Error::Format("{}: size {} is outside {}..{} bytes", path, size, protocol::kMinAssetSize, protocol::kMaxAssetSize));
  return {};
}

// Returns the PEM text itself, not the public key; PublicKeyOf only proves that it parses as an
// Ed25519 key before Publish signs with it.
Result<std::string> ReadKey(const std::string& path) {
  if (path.empty())
    return Fail("give the release signing key (-sign-key FILE, made by \"qvrelay release-key generate\")");
  auto pem = ReadFileLimited(path, kKeyFileLimit);
  if (!pem) return Fail(pem.error());
  if (auto key = ed25519::PublicKeyOf(*pem); !key) return Fail(Error::Wrap(path, key.error()));
  return pem;
}

Result<protocol::Release> ReadDescription(const std::string& release_dir) {
  auto path = ReleaseDescriptionFile(release_dir);
  if (!path) return Fail(path.error());
  auto text = ReadFileLimited(*path, kDescriptionLimit);
  if (!text) return Fail(text.error());
  return protocol::DecodeRelease(*text);
}

// Splits on '\n' and keeps empty lines, so "a\nb\n" gives "a", "b" and a final "". Empty text
// gives no lines at all, because of the !text.empty() test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<std::string> ReleaseDescriptionFile(const std::string& release_dir) {
  if (release_dir.empty()) return Fail("no release folder configured");
  return (fs::path(release_dir) / kDescriptionName).string();
}

Result<std::string> SignedReleaseFile(const std::string& release_dir) {
  if (release_dir.empty()) return Fail("no release folder configured");
  return (fs::path(release_dir) / kSignedName).string();
}

// Resolves a platform only when the description lists it with the asset path that platform
// expects; the result is release_dir/version/ServedName.
Result<std::string> ReleaseAssetFile(const std::string& release_dir, const protocol::Platform& platform) {
  auto release = ReadDescription(release_dir);
  if (!release) return Fail(release.error());
  // The version names a folder, so only its canonical digits-and-dots form
  // may reach the file system.
  if (auto v = protocol::VersionParts(release->version); !v) return Fail(v.error());
  auto it = release->assets.find(platform.Key());
  if (it == release->assets.end() || it->second.path != platform.AssetPath())
    return Fail("the release offers no " + platform.Key() + " executable");
  return (fs::path(release_dir) / release->version / platform.ServedName()).string();
}

Result<protocol::Release> Publish(const PublishOptions& options) {
  if (options.release_dir.empty()) return Fail("give the release folder (-release-dir)");
  if (auto v = protocol::VersionParts(options.version); !v)
    return Fail(Error::Format("invalid version {}: three numbers such as 1.3.0", Quote(options.version)));
  if (options.files.empty()) return Fail("give at least one executable as PLATFORM=PATH");
  auto key = ReadKey(options.sign_key_file);
  if (!key) return Fail(key.error());
  // An empty published date falls back to today's UTC date.
  protocol::Release release{.version = options.version,
                         .published = options.published.empty() ? Today() : options.published,
                         .notes = options.notes};

  const fs::path folder = fs::path(options.release_dir) / options.version;
  std::error_code ec;
  // A folder that already exists is no error, so publishing the same version again replaces its
  // files.
  fs::create_directories(folder, ec);
  if (ec) return Fail(Error::Format("create {}: {}", folder.string(), ec.message()));
  // The first bad file returns at once. Copies already made stay in the version folder, but the
  // descriptions are unchanged, since they are written only after this loop.
  for (const auto& [key, source] : options.files) {
    auto platform = protocol::Platform::FromKey(key);
    if (!platform) return Fail(Error::Format("unknown platform {} (linux-amd64 or windows-386)", Quote(key)));
    struct stat st {};
    // stat follows symlinks, and S_ISREG refuses directories, devices and other non-regular files.
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(source + ": not a regular file");
    if (auto r = CheckSize(source, st.st_size); !r) return Fail(r.error());
    // Programs would refuse it at install time; say so before anyone downloads it.
    if (auto r = updater::VerifyExecutable(source, platform->os); !r)
      return Fail(Error::Format("{}: not a {} executable ({})", source, key, r.error().message()));

    const std::string served = (folder / platform->ServedName()).string();
    // The copy goes to a .part name first and is renamed onto the served name only after it has
    // been hashed and checked.
    const std::string temp = served + ".part";
    if (auto r = CopyFile(source, temp, kServedMode); !r) return Fail(r.error());
    // The digest is of the copy the service will serve.
    auto digest = HashFile(temp);
    if (digest) {
      // A failed size check turns digest into that error, so the cleanup below removes the .part
      // file in both failure cases.
      if (auto r = CheckSize(source, digest->size); !r) digest = Fail(r.error());
    }
    // When digest still holds a value here, the rename is what failed, and the message names the
    // served file.
    if (!digest || std::rename(temp.c_str(), served.c_str()) != 0) {
      fs::remove(temp, ec);
      return Fail(digest ? Error::New("rename " + served + " failed") : digest.error());
    }
    release.assets[key] = protocol::Asset{.path = platform->AssetPath(), .sha256 = digest->sha256, .size = digest->size};
  }
  // The signature covers exactly these encoded bytes, and the same text is written as
  // release.json, so the two files describe the same release.
  const std::string text = protocol::EncodeRelease(release);
  auto signed_release = protocol::SignRelease(text, *key);
  if (!signed_release) return Fail(signed_release.error());
  // value() cannot fail here, because release_dir was checked to be non-empty at the top.
  const std::string description = ReleaseDescriptionFile(options.release_dir).value();
  // release.json is replaced first and the signed file second; each write is atomic on its own.
  if (auto r = WriteFileAtomic(description, text, ".release-", ".tmp", kServedMode); !r) return Fail(r.error());
  const std::string signed_file = SignedReleaseFile(options.release_dir).value();
  if (auto r =
          WriteFileAtomic(signed_file, protocol::EncodeSignedRelease(*signed_release), ".release-", ".tmp", kServedMode);
      !r)
    return Fail(r.error());
  return release;
}

int PublishMain(const std::vector<std::string>& args) {
  PublishOptions options;
  std::string notes;
  FlagSet flags("qvrelay publish");
  flags.StringVar(&options.release_dir, "release-dir", "", "the release folder the service serves (-release-dir)");
  flags.StringVar(&options.version, "version", "", "the release version, three numbers such as 1.3.0");
  flags.StringVar(&notes, "notes", "", "release notes, one per line");
  flags.StringVar(&options.published, "published", "", "publication date as shown to users (default: today, UTC)");
  flags.StringVar(&options.sign_key_file, "sign-key", "",
                  "the release signing key, PEM (made by \"qvrelay release-key generate\"; keep it offline)");
  // A help request prints the usage and exits 0; any other parse error prints its message, then
  // the usage, and exits 2.
  if (auto r = flags.Parse(args); !r) {
    if (!r.error().Is(kErrHelp)) std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::fprintf(
        stderr,
        "usage: qvrelay publish -release-dir DIR -version X.Y.Z -sign-key KEY [-notes TEXT] PLATFORM=FILE...\n%s",
        flags.Usage().c_str());
    return r.error().Is(kErrHelp) ? 0 : 2;
  }
  options.notes = Lines(notes);
  for (const std::string& arg : flags.Args()) {
    // The split is at the first '=', so a path may contain '='. For example,
    // "linux-amd64=out/qvagent" gives platform "linux-amd64" and path "out/qvagent"; a repeated
    // platform keeps its last path.
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "qvrelay publish: %s: give executables as PLATFORM=FILE, such as linux-amd64=qvagent\n",
                   arg.c_str());
      return 2;
    }
    options.files[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  auto release = Publish(options);
  if (!release) {
    std::fprintf(stderr, "qvrelay publish: %s\n", release.error().message().c_str());
    return 1;
  }
  // The summary goes to stderr like the other messages, one line per asset in platform order.
  for (const auto& [key, asset] : release->assets)
    std::fprintf(stderr, "qvrelay publish: %s %s %lld bytes sha256 %s\n", release->version.c_str(), key.c_str(),
                 static_cast<long long>(asset.size), asset.sha256.c_str());
  return 0;
}

Result<Bytes> GenerateReleaseKey(const std::string& path) {
  if (path.empty()) return Fail("give the key file (-out FILE)");
  auto pair = ed25519::Generate();
  if (!pair) return Fail(pair.error());
  const std::string hex = HexEncode(pair->public_key);
  // Never over an existing key: that would lose the key released programs trust.
  if (auto r = CreateFileAtomic(path, pair->private_pem, ".key-", ".tmp", 0600); !r) {
    if (r.error().Is(kErrExists)) return Fail(path + " exists; choose another name (a release key is never replaced)");
    return Fail(r.error());
  }
  if (auto r = WriteFileAtomic(path + ".pub", hex + "\n", ".key-", ".tmp", 0644); !r) return Fail(r.error());
  return pair->public_key;
}

int ReleaseKeyMain(const std::vector<std::string>& args) {
  const std::string usage =
      "usage: qvrelay release-key generate -out FILE   (a new key pair: FILE private, FILE.pub public)\n"
      "       qvrelay release-key public -key FILE     (the public key of FILE)\n"
      "Build programs with -DQV_RELEASE_KEYS=<public key> to trust it.\n";
  const std::string verb = args.empty() ? "" : args[0];
  std::string out, key_file;
  FlagSet flags("qvrelay release-key " + verb);
  if (verb == "generate") {
    flags.StringVar(&out, "out", "", "where to write the private key (must not exist)");
  } else if (verb == "public") {
    flags.StringVar(&key_file, "key", "", "the private key file, PEM");
  } else {
    std::fprintf(stderr, "%s", usage.c_str());
    // "-h" or "-help" given as the verb shows the usage with exit 0; a missing or unknown verb
    // exits 2.
    return verb == "-h" || verb == "-help" ? 0 : 2;
  }
  // args is non-empty here, because only a known verb reaches this line.
  if (auto r = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !r) {
    if (!r.error().Is(kErrHelp)) std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::fprintf(stderr, "%s%s", usage.c_str(), flags.Usage().c_str());
    return r.error().Is(kErrHelp) ? 0 : 2;
  }
  // Both verbs end in a public key that is printed the same way; "public" reads the key file under
  // the same size limit that publish uses.
  auto public_key = [&]() -> Result<Bytes> {
    if (verb == "generate") return GenerateReleaseKey(out);
    auto pem = ReadFileLimited(key_file, kKeyFileLimit);
    if (!pem) return Fail(pem.error());
    return ed25519::PublicKeyOf(*pem);
  }();
  if (!public_key) {
    std::fprintf(stderr, "qvrelay release-key: %s\n", public_key.error().message().c_str());
    return 1;
  }
  // Unlike the other messages, this goes to stdout, so the key and its ID can be captured on their
  // own.
  std::printf("public key: %s\nkey id: %s\n", HexEncode(*public_key).c_str(), protocol::ReleaseKeyId(*public_key).c_str());
  return 0;
}

}  // namespace qv::qvrelay
