// The reader of `aspservice fetch` over arbitrary bytes, into one of the writers. Only its own
// three failures come out of it (anything else ends the run as a crash). A network hands a document
// over in pieces of any size, so fed whole, in two pieces or one byte at a time it writes the same
// output and ends the same way (a broken input may count as cut in one and as malformed in another:
// it is both when it also stops short; and libxml2 may word a fault differently). Every proper
// prefix of a document that converts is cut, never malformed, and writes a prefix of the whole
// one's output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/convert/dataxml_reader.h"
#include "platform/convert/document_writers.h"
#include "platform/convert/output_buffer.h"

namespace {

using asp::fuzz::require;
using namespace asp::convert;

enum class End { Whole, Cut, Malformed, ErrorRecord };

struct Outcome {
  std::string output;
  End end = End::Whole;
  std::string message;
};

Outcome convert(std::string_view input, OutputFormat format, const std::vector<std::size_t>& cuts) {
  Outcome outcome;
  OutputBuffer out(outcome.output);
  const auto writer = makeDocumentWriter(format, out);
  DataXmlReader reader(*writer);
  try {
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      reader.feed(input.substr(from, cut - from));
      from = cut;
    }
    reader.feed(input.substr(from));
    reader.finish();
  } catch (const CutDocument& e) {
    writer->abandon();
    outcome = {{}, End::Cut, e.what()};
  } catch (const MalformedDocument& e) {
    writer->abandon();
    outcome = {{}, End::Malformed, e.what()};
  } catch (const ErrorRecord& e) {
    outcome = {{}, End::ErrorRecord, e.what()};
  }
  out.flush();
  return outcome;
}

bool broken(End end) { return end == End::Cut || end == End::Malformed; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // One writer for each input, chosen by its last byte, so each meets every kind of document.
  constexpr OutputFormat kFormats[] = {OutputFormat::Csv, OutputFormat::Json, OutputFormat::Ndjson,
                                       OutputFormat::Table};
  const OutputFormat format = kFormats[size ? data[size - 1] % 4 : 0];
  const Outcome whole = convert(input, format, {});
  std::vector<std::size_t> small;
  const std::size_t step = size <= 256 ? 1 : 7;
  for (std::size_t i = step; i < size; i += step) small.push_back(i);
  const std::vector<std::size_t> splits[] = {{size / 2}, small};
  for (const std::vector<std::size_t>& cuts : splits) {
    const Outcome pieces = convert(input, format, cuts);
    require(pieces.output == whole.output, "pieces give the output the whole does",
            whole.output + "\n  in pieces: " + pieces.output);
    // libxml2 may word a fault differently when it meets it in another piece; cuts and error
    // records are worded by the reader alone.
    require(pieces.end == whole.end
                ? pieces.end == End::Malformed || pieces.message == whole.message
                : broken(pieces.end) && broken(whole.end),
            "pieces end as the whole does", whole.message + "\n  in pieces: " + pieces.message);
  }
  if (whole.end != End::Whole) return 0;
  for (const std::size_t length : {size / 3, size / 2, size - 1}) {
    if (length == 0 || length >= size) continue;
    const Outcome prefix = convert(input.substr(0, length), format, {});
    require(prefix.end == End::Whole || prefix.end == End::Cut,
            "a prefix of a whole document is cut", prefix.message);
    // The table lays out what it holds when it is cut, so only its ending is compared.
    require(format == OutputFormat::Table || prefix.end == End::Whole ||
                std::string_view(whole.output).starts_with(prefix.output),
            "a cut prefix writes a prefix of the whole output",
            whole.output + "\n  prefix: " + prefix.output);
  }
  return 0;
}
