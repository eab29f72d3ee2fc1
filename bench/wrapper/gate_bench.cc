// What the engine's checks of received bytes cost its network thread: one
// datagram with a text body of 1, 8 and 64 KB (src/wrapper/datagram_filter.h),
// and a megabyte of hostile bytes on a stream taken in pieces of 16 bytes,
// 1,500 (a segment) and 64 KiB (src/wrapper/stream_gate.h): one unending head,
// heads with 5,000-character URIs, line breaks, NUL bytes. The cost must
// follow the bytes, never their square: bytes_per_second stays about the same
// at every size and piece. The suite only checks that these take no stall
// (wrapper_peer_faults_test, wrapper_stream_gate_test).
//
//   build/bin/wrapper_gate_bench [--benchmark_filter=<part>]
//
// Measured on one core of the shared 8-core machine while other builds ran,
// processor time:
//   a datagram of 1 / 8 / 64 KB                  5.1 / 9.7 / 49 us (1.2 GB/s)
//   a megabyte on a stream, pieces of 16 B / 1,500 B / 64 KiB:
//     one unending head                          0.27 ms / 5 us / 2 us (the
//                                                stream ends at 64 KiB)
//     heads with 5,000-character URIs            140 / 139 / 139 ms (belle-sip
//                                                parses each new head once)
//     line breaks                                2.3 / 1.8 / 1.9 ms
//     NUL bytes                                  0.26 ms / 5 us / 2 us
// The suite's megabyte test took up to 0.93 s of wall time for the heads
// with long URIs on two cores running six tests; it now bounds the
// processor time (2 s) and tells only a stall.
#include <belle-sip/belle-sip.h>
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "inbound/datagram_filter.h"
#include "raw_sip.h"
#include "inbound/stream_gate.h"

namespace {


void BM_AdmitDatagram(benchmark::State& state) {
  const SipTarget target{"UDP", "127.0.0.1:5060", "127.0.0.1:40000"};
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const std::string datagram =
      sipRequest(target, "MESSAGE", "big", {"Content-Type: text/plain"}, std::string(bytes, 'b'));
  for (auto _ : state) {
    pjw::DatagramVerdict verdict = pjw::admitDatagram(datagram);
    if (!verdict.bytes) state.SkipWithError("the datagram was refused");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(datagram.size()));
}
BENCHMARK(BM_AdmitDatagram)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

const std::vector<std::pair<const char*, std::string>>& hostileStreams() {
  static const std::vector<std::pair<const char*, std::string>> all = [] {
    std::string longUris;
    while (longUris.size() < 1000000) {
      longUris += "MESSAGE sip:" + std::string(5000, 'u') +
                  "@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bKa\r\n"
                  "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
    }
    return std::vector<std::pair<const char*, std::string>>{
        {"unending head", "MESSAGE sip:a@h SIP/2.0\r\nSubject: " + std::string(1000000, 's')},
        {"long URIs", longUris},
        {"line breaks", std::string(1000000, '\n')},
        {"NUL bytes", std::string(1000000, '\0')},
    };
  }();
  return all;
}

void BM_StreamGate(benchmark::State& state) {
  const auto& [name, input] = hostileStreams()[static_cast<std::size_t>(state.range(0))];
  const auto piece = static_cast<std::size_t>(state.range(1));
  state.SetLabel(name);
  for (auto _ : state) {
    pjw::StreamGate gate;
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      gate.take(std::string_view(input).substr(at, piece), out, [](const std::string&) {});
      out.clear();
    }
    benchmark::DoNotOptimize(gate.pending());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void AllStreams(benchmark::internal::Benchmark* bench) {
  for (long i = 0; i < static_cast<long>(hostileStreams().size()); ++i) {
    for (const long piece : {16L, 1500L, 65536L}) bench->Args({i, piece});
  }
}
BENCHMARK(BM_StreamGate)->Apply(AllStreams)->Unit(benchmark::kMillisecond);

}  // namespace

// belle-sip's own complaints about the heads would be most of the cost.
int main(int argc, char** argv) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
