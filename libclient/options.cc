// Connection options set one by one before connecting, and the handling of an
// options block's texts (copies, replacement, release).
#include <string.h>

#include "kasys/secret.h"
#include "libclient/client_internal.h"

namespace libclient {

// Leaves the block itself allocated and releases only the texts it owns. Every text must therefore
// be its own heap copy, and a text field added to the block needs an entry here and in
// copy_options.
void free_options(orvex_conn_options *options) {
  char *texts[] = {options->init_command, options->user,         options->host,
                   options->unix_socket,  options->db,           options->option_file,
                   options->option_group, options->charset_dir,  options->charset_name,
                   options->ssl_key,      options->ssl_cert,     options->ssl_ca,
                   options->ssl_capath,   options->ssl_cipher};
  for (char *text : texts) ka_no_flags_free(text);
  kasys::free_secret_text(options->password);
  // Zeroing also resets timeouts and flags, and it leaves no pointer to freed text behind, so the
  // block can be filled again.
  memset(options, 0, sizeof *options);
}

void replace_text(char **slot, const char *text) {
  // The copy is made before the old text is released, so text may point into *slot itself. A null
  // text, or a copy that fails, leaves the slot null.
  char *copy = text != nullptr ? ka_strdup(text, KA_REPORT_ERROR) : nullptr;
  kasys::free_secret_text(*slot);
  *slot = copy;
}

// The assignment carries over the plain values but leaves both blocks sharing their texts until
// the loop gives `to` its own. Whatever `to` held before is overwritten, not released.
bool copy_options(const orvex_conn_options &from, orvex_conn_options *to) {
  *to = from;
  char **texts[] = {&to->host,        &to->init_command, &to->user,        &to->password,
                    &to->unix_socket, &to->db,           &to->option_file, &to->option_group,
                    &to->charset_dir, &to->charset_name, &to->ssl_key,     &to->ssl_cert,
                    &to->ssl_ca,      &to->ssl_capath,   &to->ssl_cipher};
  bool ok = true;
  for (char **text : texts) {
    if (*text == nullptr) continue;
    *text = ka_strdup(*text, KA_REPORT_ERROR);
    // The loop goes on after a failed copy: stopping early would leave later slots pointing at the
    // texts of `from`, and free_options would then release those.
    ok = ok && *text != nullptr;
  }
  if (!ok) free_options(to);
  return ok;
}

}  // namespace libclient

namespace {

// The text slot of an option code that takes a copy of its argument, or null.
char **text_slot(orvex_conn_options &options, unsigned int option) {
  // Null means the code is not a text option; an unset text still yields its slot's address.
  switch (option) {
    case OPT_INIT_COMMAND: return &options.init_command;
    case OPT_OPTION_FILE: return &options.option_file;
    case OPT_OPTION_GROUP: return &options.option_group;
    case OPT_CHARSET_DIR: return &options.charset_dir;
    case OPT_CHARSET_NAME: return &options.charset_name;
    default: return nullptr;
  }
}

}  // namespace

int orvex_options(orvex_conn *conn, unsigned int option, const void *arg) {
  orvex_conn_options &options = conn->options;
  if (char **slot = text_slot(options, option); slot != nullptr) {
    // A null argument is refused here, so this call can't clear a text.
    if (arg == nullptr) return -1;
    libclient::replace_text(slot, static_cast<const char *>(arg));
    return 0;
  }
  switch (option) {
    case OPT_CONNECT_TIMEOUT:
      if (arg == nullptr) return -1;
      options.connect_timeout = *static_cast<const uint32 *>(arg);
      return 0;
    case OPT_COMPRESS:
      options.compress = 1;
      return 0;
    case OPT_NAMED_PIPE:
      options.named_pipe = 1;
      return 0;
    case OPT_READ_TIMEOUT:
    case OPT_WRITE_TIMEOUT:
    case OPT_RESULT_MEMORY: {
      if (arg == nullptr) return -1;
      // The value is read during the call, so the caller's variable need not outlive it.
      const uint32 value = *static_cast<const uint32 *>(arg);
      if (option == OPT_READ_TIMEOUT) options.read_timeout = value;
      else if (option == OPT_WRITE_TIMEOUT) options.write_timeout = value;
      else options.result_memory = value;
      return 0;
    }
    case OPT_SSL_REQUIRED:
      // Null counts as yes: only a pointer to 0 turns the requirement off.
      options.ssl_required = arg == nullptr || *static_cast<const uint32 *>(arg) != 0;
      return 0;
    case OPT_LOCAL_FILES:
      if (arg != nullptr && *static_cast<const uint32 *>(arg) == 0)
        options.client_flag &= ~CAP_LOCAL_FILES;
      else
        options.client_flag |= CAP_LOCAL_FILES;
      return 0;
    default:
      return -1;
  }
}

int orvex_ssl_set(orvex_conn *conn, const char *key, const char *cert, const char *ca,
                  const char *capath, const char *cipher) {
  orvex_conn_options &options = conn->options;
  // All five are replaced on each call, so a null argument drops an earlier setting instead of
  // keeping it.
  libclient::replace_text(&options.ssl_key, key);
  libclient::replace_text(&options.ssl_cert, cert);
  libclient::replace_text(&options.ssl_ca, ca);
  libclient::replace_text(&options.ssl_capath, capath);
  libclient::replace_text(&options.ssl_cipher, cipher);
  return 0;
}
