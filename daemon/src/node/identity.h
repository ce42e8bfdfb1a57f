#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "node/signing_key.h"
#include "codec/json/record.h"

// The identity file (identity.json in the data directory): the node key's
// secret seed as hexadecimal, readable by its owner only.
namespace kovra::node {

struct PersistedIdentity {
  std::string secret_key_hex;

  // The file's exact 90 bytes: two-space indented JSON, no final line feed.
  std::string to_pretty_json() const;
};

constexpr auto json_schema(json::Tag<PersistedIdentity>) {
  return json::record<PersistedIdentity>("PersistedIdentity",
                                         json::field("secret_key_hex", &PersistedIdentity::secret_key_hex));
}

// Object or one-element array form; unknown keys are ignored; only white
// space may follow. Errors are the JSON reader's, with line and column.
Result<PersistedIdentity> parse_persisted_identity(std::string_view text);

// Loads the key when the file exists. Only when nothing at all is at the
// path (ENOENT, the path itself not followed) is a new key made and written,
// and *created (when given) set. Anything else there that is not a readable
// regular file, or a link to one, is an error (a dangling link, a
// directory), as is any failure to look at or read the file; what is there
// is never replaced.
Result<NodeSigningKey> load_or_create_identity(const std::filesystem::path& path, bool* created = nullptr);

// The read half of load_or_create_identity: none when nothing at all is at
// the path, else the key or the error that load_or_create_identity gives.
// Writes nothing.
Result<std::optional<NodeSigningKey>> load_existing_identity(const std::filesystem::path& path);

// Reads and decodes the file: hex of either case, 32 bytes ("invalid
// persisted ed25519 secret length" otherwise).
Result<NodeSigningKey> load_identity(const std::filesystem::path& path);

// Creates the parent directories and replaces the file atomically (a crash
// leaves the old or the new file), mode 0600.
Status save_identity(const NodeSigningKey& key, const std::filesystem::path& path);

}  // namespace kovra::node
