/*
 * Keeps the node's signing key in a JSON file and brings it back. load_or_create_identity first
 * asks load_existing_identity, which looks at the path before load_identity reads, parses and
 * decodes it; only an empty optional leads on to generate_signing_key and save_identity. Buffers
 * holding the secret as text are wiped as soon as the next form has been made from them.
 */
#include "node/identity.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/hex.h"
#include "node/file_io.h"

namespace kovra::node {
namespace {

Error file_error(const std::string& what, const std::filesystem::path& path, const Error& cause) {
  // The path and action become the message; the cause is kept and shows up in causes().
  return cause.context(what + " " + path.string());
}

}  // namespace

std::string PersistedIdentity::to_pretty_json() const { return json::write_json_pretty(*this); }

Result<PersistedIdentity> parse_persisted_identity(std::string_view text) {
  json::JsonReadResult<PersistedIdentity> r = json::read_json_bytes<PersistedIdentity>(text);
  if (!r.ok()) return Error(r.error().text());
  return std::move(r.value());
}

Result<NodeSigningKey> load_identity(const std::filesystem::path& path) {
  Result<std::string> text = read_utf8_file(path);
  if (!text.ok()) return file_error("failed to read identity file", path, text.error());
  Result<PersistedIdentity> record = parse_persisted_identity(*text);
  // Wiped before the result is looked at, so a parse error leaves by the return below with the
  // text already cleared.
  sodium_memzero(text->data(), text->size());
  if (!record.ok()) return record.error();
  Result<std::vector<uint8_t>> seed = hex_decode(record->secret_key_hex);
  sodium_memzero(record->secret_key_hex.data(), record->secret_key_hex.size());
  if (!seed.ok()) return seed.error();
  // The fixed-size span below needs exactly 32 bytes, that is 64 hex digits.
  if (seed->size() != 32) return Error("invalid persisted ed25519 secret length");
  NodeSigningKey key = signing_key_from_secret(std::span<const uint8_t, 32>(seed->data(), 32));
  sodium_memzero(seed->data(), seed->size());
  return key;
}

Status save_identity(const NodeSigningKey& key, const std::filesystem::path& path) {
  if (Status s = create_parent_dirs(path); !s.ok()) {
    return file_error("failed to create the directory of identity file", path, s.error());
  }
  PersistedIdentity record{hex_encode(key.seed)};
  std::string text = record.to_pretty_json();
  Status s = write_file_atomically(path, text, 0600);
  // Both copies are wiped before the status is checked, so a failed write clears them too.
  sodium_memzero(text.data(), text.size());
  sodium_memzero(record.secret_key_hex.data(), record.secret_key_hex.size());
  if (!s.ok()) return file_error("failed to write identity file", path, s.error());
  return s;
}

Result<std::optional<NodeSigningKey>> load_existing_identity(const std::filesystem::path& path) {
  // lstat, so that a link whose target is gone (an unmounted volume) is
  // seen as there: a new key written over it would replace the node.
  struct stat link_st;
  if (::lstat(path.c_str(), &link_st) != 0) {
    int err = errno;
    if (err != ENOENT) return file_error("failed to read identity file", path, Error(os_error_text(err)));
    // The one case that lets the caller make a new key.
    return std::optional<NodeSigningKey>();
  }
  struct stat st;
  // stat follows links, so after the lstat above a failure here, even ENOENT, means that something
  // is at the path but its target cannot be reached.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return Error(os_error_text(err))
        .context("identity file " + path.string() + " is a link whose target cannot be read");
  }
  // Checked before opening, because opening a named pipe for reading would block until a writer
  // came.
  if (!S_ISREG(st.st_mode)) {
    return Error("identity file " + path.string() + " is not a regular file");
  }
  Result<NodeSigningKey> key = load_identity(path);
  if (!key.ok()) return key.error();
  return std::optional<NodeSigningKey>(std::move(*key));
}

Result<NodeSigningKey> load_or_create_identity(const std::filesystem::path& path, bool* created) {
  if (created != nullptr) *created = false;
  Result<std::optional<NodeSigningKey>> existing = load_existing_identity(path);
  if (!existing.ok()) return existing.error();
  if (existing->has_value()) return std::move(**existing);
  NodeSigningKey key = generate_signing_key();
  // A key that could not be saved is not returned: the node would have another identity at its
  // next start.
  if (Status s = save_identity(key, path); !s.ok()) return s.error();
  if (created != nullptr) *created = true;
  return key;
}

}  // namespace kovra::node
