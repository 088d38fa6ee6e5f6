/*
 * Builds a Settings from KESSA_* variables and turns its addresses back into text.
 * SettingsFromEnvironment hands getenv to SettingsFromLookup, which works through the variables in
 * a fixed order: the URL comes before the CA file, whose check needs the transport kind, and the
 * user name before the password file, which is refused without one. ParseUrl splits a list of
 * brokers and gives each item to ParseOneUrl. The first bad value ends the run with a reason in
 * *error and no Settings.
 */
#include "kessa/settings.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace kessa {
namespace {

// The whole text must be the number: "80a" stops at the 'a' and fails, as do "", " 80" and "+80",
// which from_chars does not take. *out is written only on success, so a caller can put its default
// there first.
bool ParseInt(const std::string& text, int min, int max, int* out) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

const char* EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// The URL as it may be shown: a user name or password written into it is replaced.
std::string MaskedUrl(const std::string& url) {
  size_t at = url.rfind('@');
  if (at == std::string::npos) return url;
  size_t scheme = url.find("://");
  size_t from = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
  return url.substr(0, from) + "***" + url.substr(at);
}

// The URL in quotes, as it may be shown.
std::string Quoted(const std::string& url) {
  std::string quoted = "'";
  quoted += MaskedUrl(url);
  quoted += '\'';
  return quoted;
}

// A file of secrets or trust: its text, or "" and a reason in *error. It must be a regular
// file; a `secret` one must also not be world-readable or world-writable (what mosquitto
// warns of for its own password file); a CA file needs only to be readable.
bool ReadCheckedFile(const char* path, bool secret, std::string* text, std::string* error) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO; the check for a
  // regular file then refuses it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::string("cannot read '") + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so the checks and the read concern the same
  // file even if the name is moved to another one meanwhile.
  bool ok = fstat(fd, &st) == 0;
  constexpr off_t kMaxBytes = 1 << 20;
  if (!ok || !S_ISREG(st.st_mode)) {
    *error = std::string("'") + path + "' is not a regular file";
  } else if (secret && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    *error = std::string("'") + path +
             "' can be read or changed by every user of this machine; chmod 600 it";
  } else if (st.st_size > kMaxBytes) {
    *error = std::string("'") + path + "' is too large";
  } else {
    text->resize(static_cast<size_t>(st.st_size));
    // An empty file is no error here and gives "", which each caller must judge for itself. A read
    // that returns less than the size seen by fstat is refused, so a file cut short in between is
    // not taken for the whole.
    ssize_t n = st.st_size > 0 ? read(fd, text->data(), text->size()) : 0;
    if (n != st.st_size) *error = std::string("cannot read '") + path + "'";
  }
  close(fd);
  // Success is read off *error, so the caller must pass an empty string; text left from an earlier
  // failure would turn a good read into false.
  return error->empty();
}

// Whether `pem` holds at least one certificate, and nothing that fails to parse as one.
bool HoldsCertificates(const std::string& pem) {
  // The cast cannot overflow for text from ReadCheckedFile, which stops at 1 MiB. The BIO reads
  // from `pem` without copying it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  // The error queue belongs to the thread and may hold older entries; they must go, since the last
  // entry decides the result below.
  ERR_clear_error();
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  // The loop ends at the end of the text, or at a block that is not a certificate.
  unsigned long last = ERR_peek_last_error();
  // "No start line" means that the reader looked for another block and found none, the normal end.
  // A damaged block leaves another reason and fails the file, even after good certificates. Text
  // without any certificate also ends this way, hence the test of `count`.
  bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return count > 0 && at_end;
}

}  // namespace

// Returns "" for a usable namespace, else the reason. The empty one is accepted first, as front()
// and back() need at least one character.
std::string CheckNamespace(const std::string& ns) {
  if (ns.empty()) return "";
  // The explicit length 3 makes the NUL byte part of the refused set; without it the literal would
  // end after '#'.
  if (ns.front() == '/' || ns.back() == '/' || ns.find("//") != std::string::npos ||
      ns.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    return "'" + ns + "' must be topic levels joined by '/', without '+', '#' or an empty level";
  }
  // Owners answer commands below it: a table there could be written by any command's answer.
  std::string_view reserved = kReservedNamespace;
  // Matches the reserved level itself and what lies below it, not names that merely start alike:
  // "kessa-reply/x" is refused, "kessa-replyx" is not.
  if (ns.compare(0, reserved.size(), reserved) == 0 &&
      (ns.size() == reserved.size() || ns[reserved.size()] == '/')) {
    return "'" + ns + "' is below '" + std::string(reserved) +
           "', which the store keeps for itself";
  }
  return "";
}

// The order is that of the URL list: ParseUrl puts the first item in host and port and the others
// in more_brokers.
std::vector<BrokerAddress> Settings::Brokers() const {
  std::vector<BrokerAddress> all{{host, port}};
  all.insert(all.end(), more_brokers.begin(), more_brokers.end());
  return all;
}

std::string Settings::DescribeBroker(const BrokerAddress& broker) const {
  std::string h =
      broker.host.find(':') != std::string::npos ? "[" + broker.host + "]" : broker.host;
  return std::string(kind == TransportKind::kMqtts ? "mqtts://" : "mqtt://") + h + ":" +
         std::to_string(broker.port);
}

std::string Settings::Describe() const {
  switch (kind) {
    case TransportKind::kMemory:
      return "memory://" + hub;
    case TransportKind::kMqtt:
    case TransportKind::kMqtts: {
      std::string list;
      for (const BrokerAddress& broker : Brokers()) {
        if (!list.empty()) list += ',';
        list += DescribeBroker(broker);
      }
      return list;
    }
  }
  return "?";
}

namespace {

constexpr const char* kExpectedForms =
    " (expected mqtt://HOST:PORT, mqtts://HOST:PORT or memory://NAME, or a comma-separated list "
    "of mqtt:// or of mqtts:// URLs)";

// One URL of a KESSA_URL; `list` is the whole of it, for the reason.
bool ParseOneUrl(const std::string& url, const std::string& list, Settings* out,
                 std::string* error) {
  // Returns false so that a check can end in `return fail(...)`. Both the item and the list go
  // through Quoted, which keeps a login out of the message.
  auto fail = [&](const std::string& why) {
    *error = Quoted(url) + " " + why;
    if (url != list) *error += " (in the list " + Quoted(list) + ")";
    *error += kExpectedForms;
    return false;
  };
  const std::string memory = "memory://";
  if (url.rfind(memory, 0) == 0) {
    std::string name = url.substr(memory.size());
    if (name.empty()) return fail("names no hub");
    out->kind = TransportKind::kMemory;
    out->hub = name;
    return true;
  }
  TransportKind kind;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    kind = TransportKind::kMqtt;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    kind = TransportKind::kMqtts;
    rest = url.substr(8);
  } else {
    return fail("has an unknown scheme");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('@') != std::string::npos) {
    return fail("carries a login; give it in KESSA_USERNAME and KESSA_PASSWORD_FILE");
  }
  std::string host;
  std::string port_text;
  // An IPv6 address has colons of its own, so the port is looked for only after the ']':
  // "[::1]:8883" splits into "::1" and "8883".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return fail("has an unclosed '['");
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("has text after the address");
      port_text = after.substr(1);
      if (port_text.empty()) return fail("has an empty port");
    }
  } else {
    size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return fail("has an empty port");
    }
    // Also catches an IPv6 address without brackets: "::1" is split at its last colon into host
    // ":" and port "1", and the colon left in the host gives it away.
    if (host.find_first_of(":/@?") != std::string::npos) return fail("has a malformed host");
  }
  if (host.empty()) return fail("names no host");
  // The scheme's default port, which stays when the URL names none.
  int port = kind == TransportKind::kMqtt ? 1883 : 8883;
  if (!port_text.empty() && !ParseInt(port_text, 1, 65535, &port)) {
    return fail("has a port that is not a number from 1 to 65535");
  }
  // Written after the last check, so a refused URL leaves *out as it was.
  out->kind = kind;
  out->host = host;
  out->port = port;
  return true;
}

}  // namespace

bool ParseUrl(const std::string& url, Settings* out, std::string* error) {
  // A hub's name is any text, commas too.
  if (url.find(',') == std::string::npos || url.rfind("memory://", 0) == 0) {
    if (!ParseOneUrl(url, url, out, error)) return false;
    // *out may hold the brokers of an earlier list, which must not survive a single URL.
    out->more_brokers.clear();
    return true;
  }
  // The list is gathered in locals and reaches *out only once every item has passed.
  Settings first;
  std::vector<BrokerAddress> more;
  size_t from = 0;
  for (size_t index = 0;; ++index) {
    size_t comma = url.find(',', from);
    std::string item = url.substr(from, comma == std::string::npos ? comma : comma - from);
    Settings one;
    if (item.empty()) {
      *error = Quoted(url) + " has an empty item" + kExpectedForms;
      return false;
    }
    if (!ParseOneUrl(item, url, &one, error)) return false;
    if (one.kind == TransportKind::kMemory) {
      *error = Quoted(url) + " lists memory://, which is one hub, not a broker" + kExpectedForms;
      return false;
    }
    if (index == 0) {
      // Settings has one `kind` for all its brokers, so the first item's scheme binds the rest.
      first = one;
    } else if (one.kind != first.kind) {
      *error = Quoted(url) + " mixes mqtt:// and mqtts://" + kExpectedForms;
      return false;
    } else {
      more.push_back({one.host, one.port});
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // Copied field by field: `first` has defaults for everything else, and assigning it whole would
  // wipe a user name or namespace already in *out.
  out->kind = first.kind;
  out->host = first.host;
  out->port = first.port;
  out->more_brokers = std::move(more);
  return true;
}

std::optional<Settings> SettingsFromEnvironment(std::string* error) {
  return SettingsFromLookup(EnvironmentValue, error);
}

// A variable that is null or empty counts as unset and leaves the default of Settings. Each
// pointer from `lookup` is used only until the next call of it.
std::optional<Settings> SettingsFromLookup(const std::function<const char*(const char*)>& lookup,
                                           std::string* error) {
  auto Env = [&](const char* name) -> const char* {
    const char* value = lookup(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
  };
  Settings s;
  if (const char* url = Env("KESSA_URL")) {
    std::string why;
    if (!ParseUrl(url, &s, &why)) {
      *error = "KESSA_URL: " + why;
      return std::nullopt;
    }
  }
  if (const char* ns = Env("KESSA_NAMESPACE")) {
    s.ns = ns;
    if (std::string why = CheckNamespace(s.ns); !why.empty()) {
      *error = "KESSA_NAMESPACE: " + why;
      return std::nullopt;
    }
  }
  if (const char* user = Env("KESSA_USERNAME")) s.username = user;
  if (const char* path = Env("KESSA_PASSWORD_FILE")) {
    if (s.username.empty()) {
      *error = "KESSA_PASSWORD_FILE: is set but KESSA_USERNAME is not";
      return std::nullopt;
    }
    std::string why;
    if (!ReadCheckedFile(path, true, &s.password, &why)) {
      *error = "KESSA_PASSWORD_FILE: " + why;
      return std::nullopt;
    }
    // Editors end a file with a line break that is not part of the password: "pw\r\n" becomes
    // "pw". Spaces and inner line breaks stay.
    while (!s.password.empty() && (s.password.back() == '\n' || s.password.back() == '\r')) {
      s.password.pop_back();
    }
    // An empty file is a mistake (a wrong path to /dev/null, a file not written yet), not a
    // wish to log in without a password.
    if (s.password.empty()) {
      *error = std::string("KESSA_PASSWORD_FILE: '") + path + "' holds no password";
      return std::nullopt;
    }
  }
  if (const char* ca = Env("KESSA_CA_FILE")) {
    if (s.kind != TransportKind::kMqtts) {
      *error =
          "KESSA_CA_FILE: is set but KESSA_URL is not mqtts://, so nothing would be "
          "encrypted";
      return std::nullopt;
    }
    std::string pem;
    std::string why;
    if (!ReadCheckedFile(ca, false, &pem, &why)) {
      *error = "KESSA_CA_FILE: " + why;
      return std::nullopt;
    }
    if (!HoldsCertificates(pem)) {
      *error = std::string("KESSA_CA_FILE: '") + ca + "' is not a file of PEM certificates";
      return std::nullopt;
    }
    // The path is kept, not the text; `pem` served only for the check.
    s.ca_file = ca;
  }
  if (const char* flush = Env("KESSA_FLUSH_MS")) {
    // "250" sets flush_ms to 250, while "0" and "2.5" are refused.
    if (!ParseInt(flush, 1, 60000, &s.flush_ms)) {
      *error = std::string("KESSA_FLUSH_MS: '") + flush +
               "' is not a whole number of milliseconds from 1 to 60000";
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace kessa
