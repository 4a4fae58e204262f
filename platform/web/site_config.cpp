// site.toml, read strictly.
#include "platform/web/site_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "platform/web/admin_routes.h"
#include "platform/web/allowed_hosts.h"
#include "platform/web/content_coding.h"
#include "platform/web/cors.h"
#include "platform/web/credential_files.h"
#include "platform/web/detail/site_path.h"
#include "platform/web/toml_reader.h"

namespace asp::web {

namespace {

// site.toml's kinds of value, on the reader every TOML file of the site shares.
class SiteReader {
 public:
  SiteReader(TomlReader& reader, const std::filesystem::path& site)
      : reader_(reader), site_(site) {}

  // A whole number of at least `least`, or nullopt after a fault. The callers pass bounds of 0 or
  // more, so a negative number is refused before the cast to an unsigned type could turn it into a
  // huge one.
  std::optional<std::size_t> count(const toml::node& node, const std::string& key,
                                   std::int64_t least) {
    const auto value = reader_.integer(node, key);
    if (!value) return std::nullopt;
    if (*value < least) {
      reader_.fault(node, key, "must be at least " + std::to_string(least));
      return std::nullopt;
    }
    return static_cast<std::size_t>(*value);
  }

  // Leaves the lower bound of 1 to count(), so a value breaks one bound at most and gets one
  // message. With `most` 9, a 9 is returned and a 10 is a fault. The upper bound is checked before
  // narrowing to int.
  std::optional<int> level(const toml::node& node, const std::string& key, int most) {
    const auto value = count(node, key, 1);
    if (!value) return std::nullopt;
    if (*value > static_cast<std::size_t>(most)) {
      reader_.fault(node, key, "must be at most " + std::to_string(most));
      return std::nullopt;
    }
    return static_cast<int>(*value);
  }

  // A list of content codings the host may answer with, in the order it prefers them.
  std::optional<std::vector<ContentCoding>> codings(const toml::node& node,
                                                    const std::string& key) {
    const toml::array* list = node.as_array();
    if (!list) {
      reader_.fault(node, key, "must be an array of strings");
      return std::nullopt;
    }
    std::vector<ContentCoding> codings;
    for (const toml::node& element : *list) {
      const auto name = reader_.text(element, key);
      if (!name) return std::nullopt;
      const std::optional<ContentCoding> coding = codingOfToken(*name);
      // By a coding's own token only, as the response names it.
      if (!coding || *name != codingToken(*coding)) {
        std::string known;
        for (const CodingRow& row : kCodingRows) {
          known += (known.empty() ? "\"" : ", \"") + std::string(row.token) + "\"";
        }
        reader_.fault(element, key, "unknown encoding \"" + *name + "\" (known: " + known + ")");
        return std::nullopt;
      }
      // The order of the list is the host's preference, so a second mention of a coding would have
      // no clear rank and is refused.
      if (std::find(codings.begin(), codings.end(), *coding) != codings.end()) {
        reader_.fault(element, key, "\"" + *name + "\" is listed twice");
        return std::nullopt;
      }
      codings.push_back(*coding);
    }
    return codings;
  }

  // Takes whole and fractional numbers alike: 1.5 becomes 1500 milliseconds.
  std::optional<std::chrono::milliseconds> seconds(const toml::node& node, const std::string& key) {
    if (!node.is_number()) {
      reader_.fault(node, key, "must be a number of seconds");
      return std::nullopt;
    }
    const double value = *node.value<double>();
    // Written as a negation so that NaN, for which each comparison is false, is refused too. The
    // upper bound also refuses infinity and keeps value * 1000 at or below 1e10, well inside the
    // 64-bit result.
    if (!(value > 0) || value > 1e7) {
      reader_.fault(node, key, "must be a positive number of seconds");
      return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(value * 1000)));
  }

  // A wait of whole seconds' order: 1 or more (what a driver's time-out can be set to).
  std::optional<std::chrono::milliseconds> longWait(const toml::node& node,
                                                    const std::string& key) {
    // Catches just the values between 0 and 1, which seconds() would accept. Zero, negative
    // numbers and other types go on to seconds(), which reports them in its own words.
    if (node.is_number() && *node.value<double>() > 0 && *node.value<double>() < 1) {
      reader_.fault(node, key, "must be 1 or more seconds");
      return std::nullopt;
    }
    return seconds(node, key);
  }

  // A wait that may be none at all: 0 or more seconds.
  std::optional<std::chrono::milliseconds> delay(const toml::node& node, const std::string& key) {
    // Zero has to be answered here because seconds() refuses it. Negative numbers get their own
    // message below, as "positive" would wrongly rule out 0.
    if (node.is_number() && *node.value<double>() == 0) return std::chrono::milliseconds(0);
    if (node.is_number() && *node.value<double>() < 0) {
      reader_.fault(node, key, "must be 0 or more seconds");
      return std::nullopt;
    }
    return seconds(node, key);
  }

  // A relative path is taken from the site folder, not from the process's working directory, so a
  // site means the same wherever the host is started. Whether the file exists is not checked here.
  std::optional<std::filesystem::path> path(const toml::node& node, const std::string& key) {
    const auto value = reader_.text(node, key);
    if (!value) return std::nullopt;
    const std::filesystem::path given(*value);
    return given.is_absolute() ? given : site_ / given;
  }

 private:
  TomlReader& reader_;
  // Both members are references, so a SiteReader must not outlive the reader and the path it was
  // made with; readSite keeps it as a local for that span.
  const std::filesystem::path& site_;
};

// The strings of the array `node`, or a fault naming `key` and nothing.
std::optional<std::vector<std::string>> texts(TomlReader& reader, const toml::node& node,
                                              const std::string& key) {
  const toml::array* array = node.as_array();
  if (!array) {
    reader.fault(node, key, "must be an array of strings");
    return std::nullopt;
  }
  std::vector<std::string> out;
  // A bad item does not end the loop, so the remaining items are still read in the same pass. One
  // bad item is enough for the whole list to be withheld.
  bool good = true;
  for (const toml::node& item : *array) {
    if (auto text = reader.text(item, key)) {
      out.push_back(std::move(*text));
    } else {
      good = false;
    }
  }
  if (!good) return std::nullopt;
  return out;
}

// Appends the addresses and networks of the array `node` to `into`, with a fault for each item
// that is none. Whether every item was one.
bool readNetworks(TomlReader& reader, const toml::node& node, const std::string& key,
                  std::vector<Network>& into) {
  // `into` is appended to as the items are read, so after a return of false it may already hold
  // the good ones. Callers must go by the result or by the recorded faults, not by whether the
  // list is empty.
  const toml::array* list = node.as_array();
  if (!list) {
    reader.fault(node, key, "must be an array of addresses and networks");
    return false;
  }
  bool good = true;
  for (const toml::node& item : *list) {
    const auto text = reader.text(item, key);
    if (!text) {
      good = false;
    } else if (const auto network = Network::parse(*text)) {
      into.push_back(*network);
    } else {
      reader.fault(item, key, "\"" + *text + "\" is not an address or ADDRESS/BITS");
      good = false;
    }
  }
  return good;
}

// A rule's path read as a request's path is: percent-decoded, checked as parseRequestTarget
// checks, without a trailing '/'. Nullopt for one no request can have.
std::optional<std::string> decodedRulePath(std::string_view text) {
  const std::string trimmed = normalizedRulePath(text);
  if (trimmed == "/") return trimmed;
  // Checked before parsing, since a '?' would begin a query in a request target and could never be
  // part of the path that rules are matched against.
  if (trimmed.find('?') != std::string::npos) return std::nullopt;
  RequestPath parsed = parseRequestTarget(trimmed);
  if (parsed.check != PathCheck::Ok) return std::nullopt;
  return std::move(parsed.path);
}

// One [[access]] table; nullopt when it has a fault (recorded).
std::optional<AccessRule> readAccessRule(TomlReader& reader, SiteReader& read,
                                         const toml::node& node, const std::string& key) {
  // Handlers fill `rule` and clear `good` when a value is bad, and reading goes on, so one pass
  // can report several mistakes in a table. The checks that involve more than one key wait until
  // after readKeys, because keys may come in any order.
  const toml::table* table = reader.table(node, key);
  if (!table) return std::nullopt;
  AccessRule rule;
  bool good = true;
  bool hasPath = false;
  // Remembers where allow_users stood, so that the later check for users or tokens can point its
  // fault at that line. The node belongs to the parsed document, which outlives this call.
  const toml::node* allowUsers = nullptr;
  // Makes the handler for a key that names a file, used for both users and tokens. The returned
  // lambda keeps a reference to the field passed in; the fields are members of `rule`, which lives
  // longer than the readKeys call.
  const auto file = [&](std::optional<std::filesystem::path>& into) {
    return [&](const toml::node& n, const std::string& k) {
      auto path = read.path(n, k);
      if (!path) {
        good = false;
        return;
      }
      // With an error code the test returns false instead of throwing, so a path that cannot be
      // examined is reported as a fault like a missing file.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(*path, ec)) {
        reader.fault(n, k, "no such file: " + path->string());
        good = false;
        return;
      }
      into = std::move(*path);
    };
  };
  const bool known = reader.readKeys(
      *table, key,
      {
          {"path",
           [&](auto& n, auto& k) {
             auto text = reader.text(n, k);
             if (!text) {
               good = false;
             } else if (text->empty() || text->front() != '/') {
               reader.fault(n, k, "must begin with '/'");
               good = false;
             } else if (auto decoded = decodedRulePath(*text)) {
               rule.path = std::move(*decoded);
               // Kept so that faults found after the table has been read can still name the rule's
               // place. The file and the message stay empty here: loadSiteConfig fills in the
               // file, rulesMatchingNothing the message.
               rule.origin = {{},
                              static_cast<std::uint32_t>(n.source().begin.line),
                              static_cast<std::uint32_t>(n.source().begin.column),
                              k,
                              {}};
               hasPath = true;
             } else {
               reader.fault(n, k,
                            "is not a path a request can have (no '?', encoded '/', '\\' or NUL, "
                            "empty, '.' or '..' segment)");
               good = false;
             }
           }},
          {"open",
           [&](auto& n, auto& k) {
             // `open = false` is a fault as well, not a way to spell the default; the tls key
             // below is read by the same rule.
             if (const auto* b = n.as_boolean(); b && b->get()) {
               rule.open = true;
             } else {
               reader.fault(n, k, "must be true (a rule without it checks what it names)");
               good = false;
             }
           }},
          {"tls",
           [&](auto& n, auto& k) {
             if (const auto* b = n.as_boolean(); b && b->get()) {
               rule.tls = true;
             } else {
               reader.fault(n, k, "must be true (a rule without it takes plain HTTP too)");
               good = false;
             }
           }},
          {"compress",
           [&](auto& n, auto& k) {
             // The mirror of open and tls: here `false` is the one value that changes something,
             // so `true` is refused.
             if (const auto* b = n.as_boolean(); b && !b->get()) {
               rule.compress = false;
             } else {
               reader.fault(n, k, "must be false (a rule without it compresses as the site does)");
               good = false;
             }
           }},
          {"from",
           [&](auto& n, auto& k) {
             if (!readNetworks(reader, n, k, rule.from)) {
               good = false;
             } else if (rule.from.empty()) {
               // An empty list would leave rule.from looking just as if the key had not been
               // given, and the rule would then restrict no address.
               reader.fault(n, k, "must name at least one address or network");
               good = false;
             }
           }},
          {"users", file(rule.users)},
          {"tokens", file(rule.tokens)},
          {"allow_users",
           [&](auto& n, auto& k) {
             allowUsers = &n;
             auto list = texts(reader, n, k);
             if (!list) {
               good = false;
               return;
             }
             // Goes through all the names, so each bad one gets its own fault.
             for (const std::string& name : *list) {
               if (!isCredentialName(name)) {
                 reader.fault(n, k, "\"" + name + "\" is not a user name");
                 good = false;
               }
             }
             rule.allowUsers = std::move(*list);
           }},
      },
      "an access rule takes path, from, users, allow_users, tokens, open, tls or compress");
  if (!known) good = false;
  // Reported just when nothing else failed: a path that was given but refused also leaves hasPath
  // false, and calling it missing would mislead.
  if (!hasPath && good) {
    reader.fault(node, key, "an access rule needs a path");
    good = false;
  }
  if (allowUsers && !rule.users && !rule.tokens) {
    reader.fault(*allowUsers, key + ".allow_users", "needs users or tokens in the same rule");
    good = false;
  }
  if (rule.open && (rule.users || rule.tokens)) {
    reader.fault(node, key, "an open rule asks for no credentials: it takes no users or tokens");
    good = false;
  }
  // A rule must do something. With a path alone it would have no effect, so at least one of these
  // keys is required; of the defaults, compress is the one that starts as true, hence the test for
  // it being true.
  if (good && !rule.open && rule.from.empty() && !rule.needsCredentials() && !rule.tls &&
      rule.compress) {
    reader.fault(node, key,
                 "an access rule needs from, users, tokens, open = true, tls = true or "
                 "compress = false");
    good = false;
  }
  if (!good) return std::nullopt;
  return rule;
}

// Stores `value` in `into` when it was read.
template <typename T, typename U>
void store(T& into, const std::optional<U>& value) {
  // An empty optional leaves the field at its default, so the handlers need no branch of their own
  // for a value that was refused.
  if (value) into = static_cast<T>(*value);
}

// Hands each key of the top-level table to a lambda that checks it and writes into `config`.
// Values are stored as they are met, so after a fault `config` may be half filled; loadSiteConfig
// throws in that case and the partial result is never returned.
void readSite(TomlReader& reader, const toml::table& table, const std::filesystem::path& site,
              SiteConfig& config) {
  SiteReader read(reader, site);
  HostSettings& host = config.host;
  Limits& limits = host.limits;
  // Most of these keys land in host.limits, but drain_delay and the database_ keys go to `config`
  // itself, though they share the table in site.toml. The number passed to count() is the least
  // value accepted: body may be 0, request_line not below 64.
  const auto limitsTable = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    reader.readKeys(
        *entries, key,
        {
            {"request_line",
             [&](auto& n, auto& k) { store(limits.requestLine, read.count(n, k, 64)); }},
            {"headers", [&](auto& n, auto& k) { store(limits.headers, read.count(n, k, 256)); }},
            {"body", [&](auto& n, auto& k) { store(limits.body, read.count(n, k, 0)); }},
            {"read_timeout",
             [&](auto& n, auto& k) { store(limits.readTimeout, read.seconds(n, k)); }},
            {"header_timeout",
             [&](auto& n, auto& k) { store(limits.headerTimeout, read.seconds(n, k)); }},
            {"write_timeout",
             [&](auto& n, auto& k) { store(limits.writeTimeout, read.seconds(n, k)); }},
            {"keep_alive", [&](auto& n, auto& k) { store(limits.keepAlive, read.seconds(n, k)); }},
            {"page_timeout",
             [&](auto& n, auto& k) { store(limits.pageTimeout, read.seconds(n, k)); }},
            {"drain_timeout",
             [&](auto& n, auto& k) { store(limits.drainTimeout, read.seconds(n, k)); }},
            {"drain_delay", [&](auto& n, auto& k) { store(config.drainDelay, read.delay(n, k)); }},
            {"connections",
             [&](auto& n, auto& k) { store(limits.connections, read.count(n, k, 1)); }},
            {"connections_per_client",
             [&](auto& n, auto& k) { store(limits.connectionsPerClient, read.count(n, k, 1)); }},
            {"pages_per_client",
             [&](auto& n, auto& k) { store(limits.pagesPerClient, read.count(n, k, 1)); }},
            {"database_sessions",
             [&](auto& n, auto& k) { store(config.databaseSessions, read.count(n, k, 1)); }},
            {"database_idle",
             [&](auto& n, auto& k) { store(config.databaseIdle, read.seconds(n, k)); }},
            {"database_lifetime",
             [&](auto& n, auto& k) { store(config.databaseLifetime, read.seconds(n, k)); }},
            {"database_timeout",
             [&](auto& n, auto& k) { store(config.databaseTimeout, read.longWait(n, k)); }},
        });
  };
  Compression& compression = host.compression;
  const auto compressionTable = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    reader.readKeys(
        *entries, key,
        {
            {"encodings",
             [&](auto& n, auto& k) { store(compression.encodings, read.codings(n, k)); }},
            {"gzip_level",
             [&](auto& n, auto& k) {
               // The upper bound comes from the coding's own row, so each coding keeps its own
               // range and a change there reaches this check by itself.
               store(compression.gzipLevel,
                     read.level(n, k, codingRow(ContentCoding::Gzip).mostLevel));
             }},
            {"zstd_level",
             [&](auto& n, auto& k) {
               store(compression.zstdLevel,
                     read.level(n, k, codingRow(ContentCoding::Zstd).mostLevel));
             }},
            {"min_size",
             [&](auto& n, auto& k) { store(compression.minSize, read.count(n, k, 0)); }},
        });
  };
  const auto trustedProxies = [&](const toml::node& node, const std::string& key) {
    // The result can be ignored: a bad item has recorded a fault, and a fault makes the whole load
    // fail.
    readNetworks(reader, node, key, host.trustedProxies);
  };
  const auto allowedHosts = [&](const toml::node& node, const std::string& key) {
    auto names = texts(reader, node, key);
    if (!names) return;
    try {
      // Called for its checks alone, and the object it makes is dropped. A name it refuses raises
      // invalid_argument, whose text becomes the fault; the list is stored only after the call has
      // passed.
      AllowedHosts::of(names, {});
      host.allowedHosts = std::move(*names);
    } catch (const std::invalid_argument& e) {
      reader.fault(node, key, e.what());
    }
  };
  const auto listen = [&](const toml::node& node, const std::string& key) {
    const auto text = reader.text(node, key);
    if (!text) return;
    // An empty string is a setting, not a mistake: it turns the plain listener off. Whether a TLS
    // listener remains is checked at the end of readSite, since [tls] may not have been read yet.
    if (text->empty()) {
      host.listenPlain = false;
      return;
    }
    try {
      parseListenAddress(*text, host.listenHost, host.listenPort);
    } catch (const std::runtime_error& e) {
      reader.fault(node, key, e.what());
    }
  };
  const auto tlsTable = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    // Made before its keys are read, so the presence of the table alone counts as having a TLS
    // listener in the checks at the end of readSite. A broken [tls] is thus not reported a second
    // time as an absent one.
    TlsSettings& tls = host.tls.emplace();
    // listenHost and listenPort have defaults, so their values cannot show whether the key was
    // there; the flag can.
    bool listenGiven = false;
    reader.readKeys(
        *entries, key,
        {
            {"listen",
             [&](auto& n, auto& k) {
               // Set before the value is examined, so an address that fails to parse is not also
               // reported as missing.
               listenGiven = true;
               const auto text = reader.text(n, k);
               if (!text) return;
               try {
                 parseListenAddress(*text, tls.listenHost, tls.listenPort);
               } catch (const std::runtime_error& e) {
                 reader.fault(n, k, e.what());
               }
             }},
            {"certificate", [&](auto& n, auto& k) { store(tls.certificate, read.path(n, k)); }},
            {"key", [&](auto& n, auto& k) { store(tls.key, read.path(n, k)); }},
        });
    // An empty path means that nothing was stored for the key. A missing certificate is reported
    // under "tls.certificate", at the position of the table, as there is no node of its own to
    // point at.
    for (const auto& [name, given] :
         {std::pair{"listen", listenGiven}, std::pair{"certificate", !tls.certificate.empty()},
          std::pair{"key", !tls.key.empty()}}) {
      if (!given) reader.fault(node, key + "." + name, "is required in [tls]");
    }
  };
  const auto accessLog = [&](const toml::node& node, const std::string& key) {
    const auto text = reader.text(node, key);
    if (!text) return;
    // These two have a meaning of their own, none and standard output, and must not be joined to
    // the site folder as a file name would be.
    if (text->empty() || *text == "-") {
      host.accessLog = *text;
    } else {
      // path() is empty just when the node holds no text, and the text has already been read
      // above, so the result can be dereferenced.
      host.accessLog = read.path(node, key)->string();
    }
  };
  // A closed set of names: the message lists them, so a typo is fixed without the docs.
  const auto oneOf = [&](const toml::node& node, const std::string& key,
                         std::initializer_list<std::string_view> names, auto set) {
    // Matches the text exactly, case included. `set` receives the entry from `names`, not the
    // user's text, so it has to deal with the listed names alone.
    const auto text = reader.text(node, key);
    if (!text) return;
    for (const std::string_view name : names) {
      if (*text == name) return set(name);
    }
    std::string message = "must be one of";
    for (const std::string_view name : names) message += " \"" + std::string(name) + "\"";
    reader.fault(node, key, message);
  };
  const auto accessLogFormat = [&](const toml::node& node, const std::string& key) {
    oneOf(node, key, {"combined", "json"}, [&](std::string_view name) {
      host.accessLogFormat = name == "json" ? AccessLogFormat::Json : AccessLogFormat::Combined;
    });
  };
  const auto logLevel = [&](const toml::node& node, const std::string& key) {
    // The handler dereferences what logLevelNamed returns, so each name in this list must be one
    // that function knows. Add a level there before adding it here.
    oneOf(node, key, {"debug", "info", "warning", "error"},
          [&](std::string_view name) { config.logLevel = *logLevelNamed(name); });
  };
  const auto adminTable = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    const auto path = [&](const toml::node& n, const std::string& k) {
      const auto text = reader.text(n, k);
      if (!text) return;
      if (const std::string fault = adminPathFault(*text); !fault.empty()) {
        reader.fault(n, k, fault);
      } else {
        host.admin.path = *text;
      }
    };
    const auto from = [&](const toml::node& n, const std::string& k) {
      const toml::array* list = n.as_array();
      if (!list) {
        reader.fault(n, k, "must be an array of addresses or networks");
        return;
      }
      // The list given replaces the earlier one instead of adding to it.
      host.admin.from.clear();
      for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& entry = *list->get(i);
        // Gives each item a key with its index, so the second entry of admin.from is reported as
        // "admin.from[1]".
        const std::string entryKey = k + "[" + std::to_string(i) + "]";
        const auto text = reader.text(entry, entryKey);
        // Moves on to the next entry, so all entries are examined even when one is bad.
        if (!text) continue;
        if (const std::string fault = adminFromFault(*text); !fault.empty()) {
          reader.fault(entry, entryKey, fault);
        } else {
          host.admin.from.push_back(*text);
        }
      }
    };
    reader.readKeys(*entries, key, {{"path", path}, {"from", from}});
  };
  const auto explorerTable = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    const auto enabled = [&](const toml::node& n, const std::string& k) {
      if (const auto* flag = n.as_boolean()) {
        config.explorer = flag->get();
      } else {
        reader.fault(n, k, "must be true or false");
      }
    };
    reader.readKeys(*entries, key, {{"enabled", enabled}});
  };
  const auto corsTable = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    const auto origins = [&](const toml::node& n, const std::string& k) {
      const auto list = texts(reader, n, k);
      if (!list) return;
      // The first bad origin ends the check, and the list is assigned only when all have passed,
      // so host.cors.origins never holds part of a list.
      for (const std::string& origin : *list) {
        if (const std::string fault = corsOriginFault(origin); !fault.empty()) {
          reader.fault(n, k, fault);
          return;
        }
      }
      host.cors.origins = *list;
    };
    reader.readKeys(*entries, key, {{"origins", origins}});
  };
  const auto connections = [&](const toml::node& node, const std::string& key) {
    const toml::table* entries = reader.table(node, key);
    if (!entries) return;
    // The keys here are names chosen by the site, so there is no fixed set for readKeys to check
    // against. Any name is taken, and just its value has to be text.
    for (auto&& [name, value] : *entries) {
      if (auto url = reader.text(value, dottedKey(key, name))) {
        config.connections[std::string(name.str())] = std::move(*url);
      }
    }
  };
  const auto access = [&](const toml::node& node, const std::string& key) {
    const toml::array* tables = node.as_array();
    if (!tables || !tables->is_array_of_tables()) {
      reader.fault(node, key, "must be an array of tables: [[access]]");
      return;
    }
    std::size_t index = 0;
    for (const toml::node& entry : *tables) {
      // The index advances for faulty tables too, so it matches the table's place in the file,
      // counted from 0: the second [[access]] is always "access[1]".
      const std::string entryKey = key + "[" + std::to_string(index++) + "]";
      auto rule = readAccessRule(reader, read, entry, entryKey);
      if (!rule) continue;
      const auto& rules = host.access.rules;
      // Compares decoded paths, so "/a%62" and "/ab" count as the same rule. The first one stays
      // and the later one is the fault, as two rules for one path would leave open which applies.
      if (std::any_of(rules.begin(), rules.end(),
                      [&](const AccessRule& r) { return r.path == rule->path; })) {
        reader.fault(entry, entryKey + ".path", "another access rule has the path " + rule->path);
        continue;
      }
      host.access.rules.push_back(std::move(*rule));
    }
  };
  // The empty key marks the top level. The handlers run for the keys the file holds, and a setting
  // that is not mentioned keeps the value it had in `config`.
  reader.readKeys(
      table, "",
      {
          {"listen", listen},
          {"access", access},
          {"registry", [&](auto& n, auto& k) { store(config.registry, read.path(n, k)); }},
          {"workers", [&](auto& n, auto& k) { store(host.workers, read.count(n, k, 1)); }},
          {"io_threads", [&](auto& n, auto& k) { store(host.ioThreads, read.count(n, k, 1)); }},
          {"queue", [&](auto& n, auto& k) { store(host.queue, read.count(n, k, 0)); }},
          {"response_buffer",
           [&](auto& n, auto& k) { store(host.responseBuffer, read.count(n, k, 1)); }},
          {"access_log", accessLog},
          {"access_log_format", accessLogFormat},
          {"log_level", logLevel},
          {"trusted_proxies", trustedProxies},
          {"allowed_hosts", allowedHosts},
          {"limits", limitsTable},
          {"compression", compressionTable},
          {"tls", tlsTable},
          {"connections", connections},
          {"admin", adminTable},
          {"explorer", explorerTable},
          {"cors", corsTable},
      });
  // Has to follow readKeys, when both listen and [tls] have been seen whatever their order.
  // Without this check the host would have nothing to listen on.
  if (!host.listenPlain && !host.tls) {
    reader.fault(table, "listen", "is \"\" (no plain listener) and there is no [tls] listener");
  }
  // Also left to the end, as [tls] may follow the rules in the file. Without a TLS listener such a
  // rule could not be met by any request on the host's own listeners.
  for (const AccessRule& rule : host.access.rules) {
    if (!rule.tls || host.tls) continue;
    // A rule keeps its line and column but not its node, so a region is rebuilt from them to give
    // the fault a position.
    toml::source_region where;
    where.begin = {rule.origin.line, rule.origin.column};
    // Cuts the last part off the key, so "access[0].path" becomes "access[0]" and the fault names
    // the rule rather than its path.
    reader.fault(where, rule.origin.key.substr(0, rule.origin.key.rfind('.')),
                 "tls = true needs a [tls] listener (behind a TLS proxy, the proxy enforces it)");
  }
}

}  // namespace

// Giving an address through this overload also turns the plain listener back on, if an empty
// listen had turned it off. readSite uses the other overload, which leaves listenPlain alone and
// serves the TLS address too.
void parseListenAddress(std::string_view text, HostSettings& settings) {
  parseListenAddress(text, settings.listenHost, settings.listenPort);
  settings.listenPlain = true;
}

// Splits at the last colon and strips the brackets of an IPv6 host: "[::1]:8080" gives the host
// "::1" and the port 8080. Raises runtime_error for anything else than HOST:PORT. The host is not
// resolved or checked further.
void parseListenAddress(std::string_view text, std::string& hostOut, std::uint16_t& portOut) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw std::runtime_error("listen address \"" + std::string(text) + "\" is not HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    // This also refuses a lone "[", so the host has at least two characters when the brackets are
    // cut off and size() - 2 cannot wrap around.
    if (host.back() != ']') {
      throw std::runtime_error("listen address \"" + std::string(text) + "\" is not HOST:PORT");
    }
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole of the port text must be digits: "80x" stops early and an empty port is an error.
  // 65535 passes and 65536 does not, so the cast below loses nothing. The empty host is tested
  // here because "[]" becomes empty only once its brackets are gone.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
      host.empty()) {
    throw std::runtime_error("listen address \"" + std::string(text) + "\" is not HOST:PORT");
  }
  // Written after all the checks, so a failed parse leaves the caller's values as they were.
  hostOut = std::string(host);
  portOut = static_cast<std::uint16_t>(port);
}

// Starts from the defaults and lays site.toml over them. A site without the file gets the
// defaults; a file with faults raises one runtime_error carrying the text of all of them, so a
// configuration is returned whole or not at all.
SiteConfig loadSiteConfig(const std::filesystem::path& site) {
  SiteConfig config;
  config.host.site = site;
  // The Basic challenge names the site by its folder.
  if (const std::string name =
          std::filesystem::absolute(site).lexically_normal().filename().string();
      !name.empty()) {
    // A path without a last name, such as "/", leaves the realm at its default.
    config.host.access.realm = name;
  }
  // Set before the file is looked for, so a site without site.toml logs to standard output too,
  // whereas a plain HostSettings logs nowhere. An empty access_log in the file turns it off again.
  config.host.accessLog = "-";
  const std::filesystem::path file = site / "site.toml";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return config;

  TomlReader reader(file);
  if (const auto table = reader.parseFile()) readSite(reader, *table, site, config);
  // Comes after readSite, so faults of single values and those of the closing checks are reported
  // together.
  if (reader.failed()) throw std::runtime_error(textOf(reader.takeFaults()));
  // readAccessRule knew just the line and column. With the file added, faults made later from a
  // rule's origin, as in rulesMatchingNothing, can name the full place.
  for (AccessRule& rule : config.host.access.rules) rule.origin.file = file;
  return config;
}

// Looks at the disk for each rule and returns a fault for each that fits nothing there; it throws
// none of them, so what to do about them is left to the caller. The answer holds for the moment of
// the call, since pages can be added later.
std::vector<TomlFault> rulesMatchingNothing(const HostSettings& settings,
                                            std::span<const std::string> extensions) {
  std::vector<TomlFault> faults;
  const std::string_view admin = settings.admin.path;  // "/_aspservice/"
  for (const AccessRule& rule : settings.access.rules) {
    const std::string_view path = rule.path;
    // The root covers the whole site, and the admin pages have no files below the site folder, so
    // neither is looked up on disk. The last test takes the admin prefix without its closing '/',
    // because rule paths are kept without one: "/_aspservice" matches "/_aspservice/".
    bool matches = path == "/" || path.starts_with(admin) ||
                   (admin.size() > 1 && path == admin.substr(0, admin.size() - 1));
    // The leading '/' has to go: joining an absolute path to the site folder would replace the
    // folder instead of extending it.
    const std::filesystem::path below = settings.site / std::filesystem::path(path.substr(1));
    std::error_code ec;
    matches = matches || std::filesystem::is_directory(below, ec);
    for (const std::string& extension : extensions) {
      std::filesystem::path file = below;
      // Appends without a separator, unlike `/=`, so the extension has to bring its own dot:
      // "reports" and ".asp" make "reports.asp". A rule can thus name a page without its
      // extension.
      file += extension;
      matches = matches || std::filesystem::is_regular_file(file, ec);
    }
    if (matches) continue;
    // Copies the place recorded when the rule was read and adds the message, so the report points
    // at the rule's path in site.toml.
    TomlFault fault = rule.origin;
    fault.message = rule.path +
                    " matches no page or folder of the site (paths are decoded and matched case "
                    "by case, as request paths are), so the rule would never apply";
    faults.push_back(std::move(fault));
  }
  return faults;
}

}  // namespace asp::web
