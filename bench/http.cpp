// The CPU one HTTPS request costs the client before a byte of HTTP moves: TLS set-up
// against the system's certificate authorities. The loopback TLS front's certificate is
// self-signed, so each handshake is refused after the store was used, as for a server
// whose certificate does not verify; the figure is the set-up, not the exchange.
#include <benchmark/benchmark.h>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/tls_front.hpp"
#include "platform/http.hpp"

namespace {
namespace http = mirovane::platform::http;

void BM_HttpsRequestSetUp(benchmark::State& state) {
  mirovane::test::FakeBackend backend;
  mirovane::test::TlsFront front(backend.port(), mirovane::test::make_self_signed({"IP:127.0.0.1"}));
  http::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(front.port()) + "/health";
  request.timeout = std::chrono::seconds(5);
  for (auto _ : state) benchmark::DoNotOptimize(http::send(request));
}
BENCHMARK(BM_HttpsRequestSetUp)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
