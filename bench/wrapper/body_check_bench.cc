// The engine's reading of received bodies (src/wrapper/received_body.h) on
// bodies made of one thing a check looks for, repeated: the cost of a body
// of 512 KiB against one of 64 KiB should be about eight times, never the
// square of it (a look for the XML declaration from each "<?xml" on took
// 0.5 s at 64 KiB and 32 s at 512 KiB). Each benchmark reads the body once
// per iteration; bytes_per_second stays about the same at both sizes.
//
//   build/bin/wrapper_body_check_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "inbound/received_body.h"

namespace {

struct Shape {
  const char* name;
  std::string head;   // a request's head lines, each ended by CRLF
  std::string start;  // written once before the repeated piece
  std::string piece;  // repeated up to the size
};

std::string head(const std::string& method, const std::vector<std::string>& lines) {
  std::string text = method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKb\r\n"
                     "From: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: b\r\nCSeq: 1 " +
                     method + "\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = [] {
    const std::string typing = head("MESSAGE", {"Content-Type: application/im-iscomposing+xml"});
    const std::string dialogs = head("NOTIFY", {"Event: dialog", "Content-Type: application/dialog-info+xml"});
    const std::string parts = head("MESSAGE", {"Content-Type: multipart/mixed;boundary=XbX"});
    const std::string list =
        head("NOTIFY", {"Event: presence", "Content-Type: multipart/related;type=\"application/rlmi+xml\";boundary=XbX"});
    const std::string cpim = head("MESSAGE", {"Content-Type: message/cpim"});
    const std::string text = head("MESSAGE", {"Content-Type: text/plain"});
    const std::string offer = head("INVITE", {"Content-Type: application/sdp"});
    const std::string frag = head("NOTIFY", {"Event: refer", "Content-Type: message/sipfrag"});
    return std::vector<Shape>{
        {"typing <?xml", typing, "", "<?xml"},
        {"typing <!", typing, "", "<!"},
        {"typing <", typing, "", "<"},
        {"typing =", typing, "<isComposing ", "="},
        {"typing a=''", typing, "<isComposing ", " a=''"},
        {"typing xmlns:p=''", typing, "<isComposing ", " xmlns:p=''"},
        {"typing ?>", typing, "<?xml version=\"1.0\"", "?>"},
        {"typing blank in a declaration", typing, "<?xml version=\"1.0\"", " "},
        {"dialogs <?xml", dialogs, "", "<?xml"},
        {"dialogs <?x?>", dialogs, "<dialog-info>", "<?x?>"},
        {"dialogs <!--", dialogs, "<dialog-info>", "<!--"},
        {"dialogs <![CDATA[", dialogs, "<dialog-info>", "<![CDATA["},
        {"dialogs <a/>", dialogs, "<dialog-info>", "<a/>"},
        {"dialogs <a>", dialogs, "<dialog-info>", "<a>"},
        {"dialogs \"", dialogs, "<dialog-info a=", "\""},
        {"dialogs UTF-8 letters", dialogs, "<dialog-info>", "\xC3\xBC"},
        {"parts --XbX", parts, "", "--XbX\r\n"},
        {"parts part", parts, "", "--XbX\r\nc: text/plain\r\n\r\nx\r\n"},
        {"parts -", parts, "--XbX\r\nContent-Type: text/plain\r\n\r\n", "-"},
        {"parts \\r\\n", parts, "--XbX\r\nContent-Type: text/plain\r\n\r\n", "\r\n"},
        {"parts \\r\\n--XbY", parts, "--XbX\r\nContent-Type: text/plain\r\n\r\n", "\r\n--XbY"},
        {"list parts", list, "", "--XbX\r\nContent-Type: application/pidf+xml\r\n\r\n<presence/>\r\n"},
        {"cpim header lines", cpim, "", "a: b\r\n"},
        {"cpim \\r\\n", cpim, "From: <sip:a@b>\r\n\r\nContent-Type: text/plain\r\n\r\n", "\r\n"},
        {"text UTF-8 letters", text, "", "\xC3\xBC"},
        {"offer lines", offer, "v=0\r\n", "a=x\r\n"},
        {"offer \\n", offer, "v=0", "\n"},
        {"sipfrag \\r\\n", frag, "SIP/2.0 200 OK", "\r\n"},
    };
  }();
  return all;
}

void BM_ReadBody(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  const auto size = static_cast<std::size_t>(state.range(1)) * 1024;
  std::string body = shape.start;
  while (body.size() + shape.piece.size() <= size) body += shape.piece;
  state.SetLabel(shape.name);
  for (auto _ : state) {
    pjw::BodyReading read = pjw::readBody(shape.head, body, pjw::DatagramLimits{.body = 1024 * 1024});
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void AllShapes(benchmark::internal::Benchmark* bench) {
  for (std::size_t i = 0; i < shapes().size(); ++i) {
    for (const int kib : {64, 512}) bench->Args({static_cast<long>(i), kib});
  }
}

BENCHMARK(BM_ReadBody)->Apply(AllShapes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
