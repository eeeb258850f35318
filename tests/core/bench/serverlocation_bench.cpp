// Place of one server object, from the forms a catalogue holds.

#include "jsonfixture.h"
#include "serverlocation.h"

#include <benchmark/benchmark.h>

namespace {

// The JSON text is parsed once, before the loop, so the timed part is only
// ServerLocation::fromServer() on a ready object.
void fromServer(benchmark::State& state, const char* server)
{
    const QJsonObject object = json(server);
    for (auto _ : state) {
        const ServerLocation location = ServerLocation::fromServer(object);
        // The result is otherwise unused, and without DoNotOptimize the compiler could drop the
        // call that is being timed.
        benchmark::DoNotOptimize(location.coordinates);
    }
}

} // namespace

// Every row is tried before "Other locations": the slowest path.
BENCHMARK_CAPTURE(fromServer, unknown_name, R"({"name":"Copenhagen premium node 17"})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fromServer, last_row_name, R"({"name":"ru-msk-01.example.net"})")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fromServer, first_row_name, R"({"name":"Amsterdam 1"})")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fromServer, stated_code, R"({"name":"x","countryCode":"it","country":"Italy"})")
    ->Unit(benchmark::kMicrosecond);
// The raw string runs over two lines; the line break falls between two members, where JSON allows
// white space, so it does not change the object.
BENCHMARK_CAPTURE(fromServer, geolocation,
                  R"({"name":"x","geoLocation":{"countryCode":"NL","country":"Netherlands","city":"Haarlem",
                      "latitude":52.38,"longitude":4.64}})")
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
