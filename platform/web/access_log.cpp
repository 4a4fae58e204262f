// The access log, combined or JSON.
#include "platform/web/detail/access_log.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace asp::web {

namespace {

// Quotes, backslashes, control bytes and every byte from 0x80 as \xHH, the way web servers escape
// a logged field: a line is printable ASCII whatever the client sent.
void appendCombinedField(std::string& line, std::string_view text) {
  // An empty field becomes '-', so the fields after it keep their places in the line.
  if (text.empty()) {
    line += '-';
    return;
  }
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    // The test runs on the unsigned value: where plain char is signed, a byte such as 0xE9 would
    // be negative and the range checks would misjudge it. It goes out as \xE9, four characters,
    // which with the terminating NUL fill `escaped` exactly.
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      line += escaped;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
}

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF), or 0 when none starts there.
std::size_t wellFormedLength(std::string_view text) noexcept {
  // Reads without a bounds check: `text` must not be empty, and each index past 0 is read only
  // once the length has been compared.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // Only the second byte has bounds that depend on the first. E0 80 80 would be an overlong
    // form: 0x80 lies below the 0xA0 set here, so the result is 0.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  // The size test must come before byte(1), since the sequence may be cut off at the end of the
  // text.
  if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// A JSON string. A byte that does not start a well-formed UTF-8 sequence goes out as \u00HH of
// its own, so that the line stays valid UTF-8 and valid JSON whatever the client sent.
void appendJsonString(std::string& line, std::string_view text) {
  line += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      line += '\\';
      line.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      line += escaped;
    } else if (c < 0x80) {
      line.push_back(static_cast<char>(c));
    } else {
      if (const std::size_t length = wellFormedLength(text.substr(i))) {
        line.append(text.substr(i, length));
        // The loop's own ++i steps over the last byte of the sequence.
        i += length - 1;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
        line += escaped;
      }
    }
  }
  line += '"';
}

// Writes an empty value as the bare word null, so a reader of the log cannot tell an empty value
// from an absent one.
void appendJsonOptional(std::string& line, std::string_view text) {
  if (text.empty()) {
    line += "null";
  } else {
    appendJsonString(line, text);
  }
}

// Fixed notation with six decimals, which JSON takes as a plain number without quotes: 1500
// microseconds give 0.001500.
std::string seconds(std::chrono::steady_clock::duration taken) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(taken).count());
  return text;
}

std::string combinedLine(const AccessRecord& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.received);
  std::tm utc{};
  // gmtime_r fills the local `utc`; gmtime would share one static buffer, and lines are formatted
  // before write() takes its lock.
  gmtime_r(&seconds, &utc);
  char when[40];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  std::string line;
  appendCombinedField(line, record.remoteAddress);
  line += " - ";
  appendCombinedField(line, record.user);
  line += " [";
  line += when;
  line += "] \"";
  appendCombinedField(line, record.requestLine);
  line += "\" ";
  line += std::to_string(record.status);
  line += ' ';
  // A body of zero bytes is logged as '-', whereas the JSON line gives the number 0.
  line += record.bodyBytes == 0 ? std::string("-") : std::to_string(record.bodyBytes);
  line += " \"";
  appendCombinedField(line, record.referer);
  line += "\" \"";
  appendCombinedField(line, record.userAgent);
  line += '"';
  char taken[32];
  std::snprintf(taken, sizeof taken, " %.3fms",
                std::chrono::duration<double, std::milli>(record.taken).count());
  line += taken;
  if (record.cut) line += " cut";
  return line;
}

std::string jsonLine(const AccessRecord& record) {
  const auto since = record.received.time_since_epoch();
  const std::time_t whole = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Both parts come from the same `since`, so the fraction belongs to the second printed before
  // it: 1700000000123 ms gives 1700000000 s and 123.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char when[40];
  const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime's count leaves out the terminating NUL, so the fraction overwrites that NUL and
  // continues the same text.
  std::snprintf(when + n, sizeof when - n, ".%03dZ", static_cast<int>(millis));

  std::string line = "{\"time\":\"";
  line += when;
  line += "\",\"client\":";
  appendJsonOptional(line, record.remoteAddress);
  line += ",\"user\":";
  appendJsonOptional(line, record.user);
  line += ",\"method\":";
  appendJsonOptional(line, record.method);
  line += ",\"target\":";
  appendJsonOptional(line, record.target);
  line += ",\"status\":" + std::to_string(record.status);
  line += ",\"bytes\":" + std::to_string(record.bodyBytes);
  line += ",\"duration\":" + seconds(record.taken);
  line += ",\"ttfb\":" + seconds(record.firstByte);
  line += ",\"page\":";
  appendJsonOptional(line, record.page);
  line += ",\"rows\":" + std::to_string(record.rows);
  line += ",\"encoding\":";
  // An empty encoding is reported as "identity", not as null like the other optional fields.
  appendJsonString(line, record.encoding.empty() ? std::string_view("identity") : record.encoding);
  // The key appears only on cut responses; a reader has to take its absence as false.
  if (record.cut) line += ",\"cut\":true";
  line += '}';
  return line;
}

}  // namespace

std::string formatAccessLine(const AccessRecord& record, AccessLogFormat format) {
  return format == AccessLogFormat::Json ? jsonLine(record) : combinedLine(record);
}

AccessLog::AccessLog(const std::string& target, AccessLogFormat format)
    : path_(target), format_(format) {
  // An empty target opens nothing and returns without pointing `out_` at a stream; write() tests
  // that pointer first.
  if (target.empty()) return;
  if (target == "-") {
    out_ = &std::cout;
    return;
  }
  file_.open(target, std::ios::app);
  if (!file_) throw std::runtime_error("cannot open the access log " + target);
  out_ = &file_;
}

void AccessLog::write(const AccessRecord& record) {
  if (!out_) return;
  // Formatting happens outside the lock to keep it short, and the newline is part of the string,
  // so lines from several threads cannot interleave.
  const std::string line = formatAccessLine(record, format_) + '\n';
  std::lock_guard lock(mutex_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

bool AccessLog::reopen() {
  // Standard output or a log that is off has nothing to reopen, which counts as success.
  if (out_ != &file_) return true;
  // The new stream is opened before the old one is touched: on failure the log goes on writing to
  // the file it already has.
  std::ofstream fresh(path_, std::ios::app);
  if (!fresh) return false;
  std::lock_guard lock(mutex_);
  // The move closes the old file and must hold the lock write() takes. `out_` stays valid because
  // it points at the member `file_`, whose address does not change.
  file_ = std::move(fresh);
  return true;
}

}  // namespace asp::web
