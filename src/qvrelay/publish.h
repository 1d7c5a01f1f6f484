#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/release_manifest.h"

namespace qv::qvrelay {

struct PublishOptions {
  std::string release_dir;
  std::string version;
  std::vector<std::string> notes;
  // Shown to users as it is; empty means today's date (UTC).
  std::string published;
  // Executable files by platform key ("linux-amd64").
  std::map<std::string, std::string> files;
  // The offline release key (PEM) that signs the description. Only
  // publishing reads it; the service never needs it.
  std::string sign_key_file;
};

// Checks that each file is an executable of its platform, copies them into
// release_dir/VERSION/ under their fixed names, describes them (path, size,
// SHA-256 of the copies), signs the description and then replaces
// release_dir/release.json and the signed description, each in one step, so
// the service never serves a half published release.
Result<protocol::Release> Publish(const PublishOptions& options);

// The files the service serves from `release_dir`: the description's own
// path, the signed description's, and the executable for `platform` when the current description
// offers one under the platform's fixed path. Nothing else in the folder is
// ever reachable.
Result<std::string> ReleaseDescriptionFile(const std::string& release_dir);
Result<std::string> SignedReleaseFile(const std::string& release_dir);
Result<std::string> ReleaseAssetFile(const std::string& release_dir, const protocol::Platform& platform);

// Runs "qvrelay publish ARGS"; returns the exit status.
int PublishMain(const std::vector<std::string>& args);

// Makes a new release key pair: the private key (PEM, owner-only) at `path`,
// which must not exist yet, and its public key in hexadecimal at path + ".pub".
// Returns the public key.
Result<Bytes> GenerateReleaseKey(const std::string& path);

// Runs "qvrelay release-key generate|public ARGS"; returns the exit status.
int ReleaseKeyMain(const std::vector<std::string>& args);

}  // namespace qv::qvrelay
